// The window's side of sharing the workspace: keeping it in step with the other devices in
// the background, who of them is connected, inviting people, and joining with an invite.

#include <fmt/core.h>

#include <ctime>

#include "app/chat_app.h"
#include "app/launch_description.h"
#include "doc/data_dir.h"
#include "ruvo_ui/app.h"
#include "share/joining.h"

namespace chat {

namespace {

using namespace std::chrono_literals;

// Keeping in step needs a turn now and then even when nothing arrives: a silent peer is
// spoken to again, a lost one redialled.
constexpr std::chrono::milliseconds share_tick{100};

std::string local_date(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%A %e %B, %H:%M", &local);
  return text;
}

}  // namespace

void ChatApp::share_through(ruvo_ui::App& app, SharedWorkspace::Options network) {
  app_ = &app;
  network_ = std::move(network);
  data_dir_.reset();
  if (app.session() && app.session()->path()) data_dir_ = data_dir_of(*app.session()->path());
  share_checked_ = false;
}

void ChatApp::start_sharing(crdt::Document& doc) {
  share_checked_ = true;
  if (!data_dir_) return;
  if (auto invite = pending_join(*data_dir_)) {
    if (doc.change_count() == 0) {
      auto joined = SharedWorkspace::join(doc, *data_dir_, state_.identity.id, *invite, network_);
      if (joined) {
        share_ = std::move(*joined);
        state_.joining = true;
      } else {
        notice_ = "Joining the workspace failed: " + joined.error();
      }
    } else {
      forget_join(*data_dir_);  // joined before the last stop, or the invite came to nothing
    }
  }
  if (!share_ && SharedWorkspace::is_shared(doc)) {
    auto opened = SharedWorkspace::open(doc, *data_dir_, state_.identity.id, network_);
    if (opened) {
      share_ = std::move(*opened);
    } else {
      notice_ = "This workspace is not kept in step with the others: " + opened.error();
    }
  }
  if (share_ && waker_) share_->on_arrival(waker_);
}

bool ChatApp::pump_share() {
  bool changed = share_->pump();
  if (state_.joining && share_->joined()) {
    state_.joining = false;
    if (data_dir_) forget_join(*data_dir_);
    notice_ = "You joined the workspace." + std::exchange(kept_aside_, std::string());
    changed = true;
  }
  // Pictures whose blob came in are loaded again; the others still on their way say so.
  for (const std::string& blob : share_->take_arrived_blobs()) {
    images_->retry(attachment_url(blob));
    changed = true;
  }
  if (messages_wanted_ != state_.messages_version) {
    messages_wanted_ = state_.messages_version;
    for (const MessageView& m : state_.messages) {
      if (m.attachment && share_->want_blob(attachment_blob(*m.attachment))) {
        changed = state_.fetching_blobs.insert(attachment_blob(*m.attachment)).second || changed;
      }
    }
  }
  changed = std::erase_if(state_.fetching_blobs, [&](const std::string& b) { return !share_->fetching_blob(b); }) > 0 ||
            changed;
  auto [with_devices, connected] = share_->people();
  ChatState::Reach reach{std::move(with_devices), std::move(connected)};
  if (reach != state_.reach) {
    state_.reach = std::move(reach);
    last_read_.reset();  // the people's dots are read with the lists
    changed = true;
  }
  return changed;
}

bool ChatApp::tick(ruvo_ui::Document* doc, ruvo_ui::Clock::time_point) {
  if (!share_ || !doc || doc != doc_) return false;
  return pump_share();
}

std::chrono::milliseconds ChatApp::tick_interval() const { return share_ ? share_tick : 0ms; }

void ChatApp::set_waker(std::function<void()> wake) {
  waker_ = std::move(wake);
  if (share_) share_->on_arrival(waker_);
}

std::optional<std::string> ChatApp::take_notice() { return std::exchange(notice_, std::nullopt); }

void ChatApp::invite_people() {
  if (!doc_ || !data_dir_) {
    notice_ = "This workspace is not saved, so it cannot be shared.";
    return;
  }
  if (!share_) {
    auto opened = SharedWorkspace::open(*doc_, *data_dir_, state_.identity.id, network_);
    if (!opened) {
      notice_ = "The workspace cannot be shared: " + opened.error();
      return;
    }
    share_ = std::move(*opened);
    if (waker_) share_->on_arrival(waker_);
  }
  auto invite = share_->invite(invite_lifetime);
  if (!invite) {
    notice_ = "No invite could be made: " + invite.error();
    return;
  }
  state_.popups.invite = ChatState::InviteCard{replica::serialize_invite(*invite),
                                               local_date(std::chrono::system_clock::now() + invite_lifetime)};
  refresh_now();
}

void ChatApp::tell_kept_aside(const std::optional<std::filesystem::path>& aside) {
  kept_aside_ = aside ? fmt::format(" Your own workspace is kept as {}.", aside->string()) : std::string();
}

void ChatApp::open_join_dialog() {
  state_.popups.join = {true, std::nullopt};
  editors_.invite.set_text("");
  apply_focus_rule(state_, editors_);
}

void ChatApp::close_join_dialog() {
  state_.popups.join = {};
  editors_.invite.set_text("");
  apply_focus_rule(state_, editors_);
}

bool ChatApp::join_with_invite(std::string_view text) {
  auto& join = state_.popups.join;
  const auto invite = replica::parse_invite(trim_invite(text));
  if (!invite) {
    join.error = "This is not an invite: " + invite.error();
    return false;
  }
  if (!app_ || !data_dir_) {
    join.error = "This window keeps no workspace file, so it cannot join one.";
    return false;
  }
  // The workspace open now is saved and closed, set aside whole, and an empty one takes its
  // place, to be filled by the inviter.
  share_.reset();
  const std::filesystem::path file = *data_dir_ / document_file_name;
  app_->set_session(nullptr);
  auto aside = prepare_join(file, text);
  app_->set_session(open_document_file(file));  // the empty one to join into, or as it was
  doc_ = app_->doc();
  state_.forget_reads();
  share_checked_ = false;
  last_read_.reset();
  if (!aside) {
    join.error = aside.error();
    return false;
  }
  close_join_dialog();
  state_.demo_migrated = false;
  tell_kept_aside(*aside);
  notice_ = "Joining the workspace…" + kept_aside_;
  return true;
}

}  // namespace chat
