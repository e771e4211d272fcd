// The window's side of sharing the workspace: keeping it in step with the other devices in
// the background, who of them is connected, inviting people, and joining with an invite.

#include <fmt/core.h>

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include "app/chat_app.h"
#include "app/launch_description.h"
#include "base/utf8.h"
#include "control/commands.h"
#include "doc/data_dir.h"
#include "ruvo_ui/app.h"
#include "share/joining.h"

namespace chat {

namespace {

using namespace std::chrono_literals;

// Keeping in step needs a turn now and then even when nothing arrives: a silent peer is
// spoken to again, a lost one redialled.
constexpr std::chrono::milliseconds share_tick{100};

// Messages notified of are remembered (so that a reaction to one does not tell of it again)
// up to this many; at most this many notifications come of one turn.
constexpr size_t max_mentions_remembered = 4096;
constexpr size_t max_mention_notifications = 3;

std::string message_address(std::string_view id) { return "chat.message:" + std::string(id); }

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
  file_.reset();
  data_dir_.reset();
  calls_.reset();
  if (app.session() && app.session()->path()) {
    file_ = *app.session()->path();
    data_dir_ = data_dir_of(*file_);
    // The document tool reaches the workspace through the window while it is open.
    auto listening = control::Server::listen(*file_);
    if (listening) {
      calls_ = std::move(*listening);
      if (waker_) calls_->set_waker(waker_);
    } else {
      notice_ = "Other programs cannot reach this workspace while it is open here: " + listening.error();
    }
  }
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
  const uint64_t messages_before = doc_ ? messages_touched(*doc_) : 0;
  bool changed = share_->pump();
  // What a join brings is the workspace's past, not news.
  if (changed && doc_ && !state_.joining) note_mentions(messages_before);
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

bool ChatApp::answer_calls(crdt::Document& doc) {
  if (!calls_) return false;
  const control::Holder holder{
      .doc = doc,
      .file = *file_,
      .local_person = state_.identity.id,
      .apply = [&](const ChatAction& action) -> base::Result<void> {
        if (!dispatch(action, "ruvo-chat-doc")) return base::err("the window did not take the action");
        return {};
      },
      .invite = [&]() -> base::Result<std::string> {
        auto invite = make_invite();
        if (!invite) return invite.failure();
        return replica::serialize_invite(*invite);
      },
      .remove_device = [&](const p2p::PublicKey& device) -> base::Result<void> {
        if (!share_) return base::err("this workspace is not shared");
        return share_->remove_device(device);
      },
      .keep = [&] {
        if (!app_ || !app_->session()) return;
        app_->session()->note_changes();
        app_->session()->flush();
      }};
  return calls_->answer([&](const std::vector<std::string>& args) { return control::answer(holder, args); });
}

bool ChatApp::tick(ruvo_ui::Document* doc, ruvo_ui::Clock::time_point) {
  if (!doc || doc != doc_) return false;
  // What the document tool wrote for someone else is news as a peer's would be.
  const uint64_t messages_before = calls_ ? messages_touched(*doc) : 0;
  const bool answered = answer_calls(*doc);
  if (answered && !state_.joining) note_mentions(messages_before);
  return (share_ && pump_share()) || answered || call_media_moved();
}

std::chrono::milliseconds ChatApp::tick_interval() const { return share_ ? share_tick : 0ms; }

void ChatApp::set_waker(std::function<void()> wake) {
  waker_ = std::move(wake);
  media_wake_.set(waker_);
  if (share_) share_->on_arrival(waker_);
  if (calls_) calls_->set_waker(waker_);
}

std::optional<std::string> ChatApp::take_notice() { return std::exchange(notice_, std::nullopt); }

void ChatApp::note_mentions(uint64_t since) {
  const std::string& me = state_.identity.id;
  std::vector<MessageView> news;
  for (MessageView& m : messages_changed_since(*doc_, since)) {
    if (m.author == me ||
        std::none_of(m.mentions.begin(), m.mentions.end(), [&](const Mention& x) { return x.user == me; })) {
      continue;
    }
    if (!mentioned_.insert(m.id).second) continue;
    mentioned_order_.push_back(m.id);
    if (mentioned_order_.size() > max_mentions_remembered) {
      mentioned_.erase(mentioned_order_.front());
      mentioned_order_.pop_front();
    }
    news.push_back(std::move(m));
  }
  if (news.empty()) return;
  std::sort(news.begin(), news.end(), [](const MessageView& a, const MessageView& b) { return a.ts < b.ts; });
  std::unordered_map<std::string, std::string> names, channels;
  for (const PersonView& p : list_people(*doc_)) names.emplace(p.id, p.name);
  for (const ChannelView& c : list_channels(*doc_)) channels.emplace(c.id, c.name);
  // A burst (back from being away) is a few notifications and a count, never a flood.
  const size_t shown = news.size() > max_mention_notifications ? max_mention_notifications - 1 : news.size();
  for (size_t i = 0; i < shown; ++i) {
    const MessageView& m = news[i];
    const auto name = names.find(m.author);
    notifications_.push_back({fmt::format("{} mentioned you in #{}", name != names.end() ? name->second : m.author,
                                          channels.contains(m.channel) ? channels[m.channel] : m.channel),
                              shortened(m.text, 280), message_address(m.id)});
    // A mention in the open conversation is said as it arrives there; elsewhere, here.
    if (m.channel != state_.nav.current_channel) {
      announcements_.push_back(notifications_.back().title + ": " + shortened(m.text, 200));
    }
  }
  if (shown < news.size()) {
    notifications_.push_back(
        {fmt::format("{} more mentions of you", news.size() - shown), "", message_address(news.back().id)});
  }
}

std::vector<ruvo_ui::Notification> ChatApp::take_notifications() { return std::exchange(notifications_, {}); }

std::vector<std::string> ChatApp::take_announcements() { return std::exchange(announcements_, {}); }

void ChatApp::open_notification(std::string_view target) {
  const auto resource = resource_for_address(target);
  if (const ruvo_actions::ActionSpec* open = resource ? resource->action("open") : nullptr) {
    const auto built = open->build({});
    if (const auto* op = std::get_if<ruvo_actions::EncodedAction>(&built)) {
      handle_operation(ruvo_ui::OperationKind::View, op->type_key,
                       std::span(reinterpret_cast<const uint8_t*>(op->json.data()), op->json.size()), doc_);
      refresh_now();
      return;
    }
  }
  notice_ = "That message is no longer there.";
}

base::Result<replica::Invite> ChatApp::make_invite() {
  if (!doc_ || !data_dir_) return base::err("This workspace is not saved, so it cannot be shared.");
  if (!share_) {
    auto opened = SharedWorkspace::open(*doc_, *data_dir_, state_.identity.id, network_);
    if (!opened) return base::err("The workspace cannot be shared: " + opened.error());
    share_ = std::move(*opened);
    if (waker_) share_->on_arrival(waker_);
  }
  auto invite = share_->invite(invite_lifetime);
  if (!invite) return base::err("No invite could be made: " + invite.error());
  return invite;
}

void ChatApp::invite_people() {
  auto invite = make_invite();
  if (!invite) {
    notice_ = invite.error();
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

void ChatApp::cancel_joining() {
  if (!state_.joining || !app_ || !data_dir_) return;
  share_.reset();
  app_->set_session(nullptr);
  auto back = cancel_join(*data_dir_ / document_file_name);
  app_->set_session(open_document_file(*data_dir_ / document_file_name));
  doc_ = app_->doc();
  state_.joining = false;
  state_.reach.reset();  // alone again
  state_.forget_reads();
  share_checked_ = false;
  last_read_.reset();
  kept_aside_.clear();
  notice_ = back ? "You did not join. Your own workspace is back." : "Giving up the join failed: " + back.error();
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
