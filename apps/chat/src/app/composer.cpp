// Writing: sending from the composers, editing a message in place, renaming a channel or a
// category, inserting emoji, and keeping unsent text in the document.

#include <algorithm>

#include "actions/mentions.h"
#include "app/chat_app.h"
#include "doc/apply.h"
#include "doc/ids.h"
#include "doc/records.h"
#include "doc/text.h"
#include "doc/view.h"

namespace chat {

// Stores the input's text as the document draft for the current channel or thread. Nothing is
// stored when there is no document, no channel, no thread parent for a thread, or when the kind is
// Edit, Rename or Invite, because composer_key_for gives those an empty key. A notice for the same
// kind is cleared first because the text it described has changed.
void ChatApp::write_back(InputKind kind) {
  const std::string key = composer_key_for(state_, kind);
  if (key.empty() || !doc_) return;
  if (state_.editors.composer_notice && state_.editors.composer_notice->thread == (kind == InputKind::Thread)) {
    state_.editors.composer_notice.reset();  // what it said was about another text
  }
  {
    auto tx = doc_->transaction();
    set_draft(tx, key, input(editors_, kind).text());
  }
  refresh_now();
}

void ChatApp::send() {
  if (!can_write_ || !doc_ || state_.nav.current_channel.empty()) return;
  const bool in_thread = state_.nav.thread_focus && state_.nav.thread_parent.has_value();
  const std::string key = composer_key_for(state_, in_thread ? InputKind::Thread : InputKind::Composer);
  // The text sent is the draft held in the document, not the live input text; the input's text
  // reaches the document through write_back.
  const std::string text = read_draft(*doc_, key);
  // A draft that is only white space is ignored without a notice.
  if (trim_white_space(text).empty()) return;
  std::vector<MentionCandidate> people;
  // Mentions are resolved against everyone listed in the document.
  for (const PersonView& p : list_people(*doc_)) people.push_back({p.id, p.name, p.agent});
  const SendMessage message{state_.nav.current_channel, new_id("m_"),  state_.identity.id, stamp_now(),
                            text, in_thread ? state_.nav.thread_parent : std::nullopt, std::nullopt,
                            extract_mentions(text, people), std::nullopt};
  // A message the document would not take keeps its draft, and the composer says why.
  std::optional<std::string_view> refusal =
      send_refusal(*doc_, message.channel, message.id, message.text, message.parent, message.attachment);
  // A refusal from send_refusal is shown as given, and a failed dispatch gets its own reason.
  // Either way the draft is kept, because the function returns before clearing it.
  if (!refusal && !dispatch(message, "composer")) refusal = "it could not be written to the workspace";
  if (refusal) {
    state_.editors.composer_notice = ChatState::ComposerNotice{state_.nav.current_channel, in_thread,
                                                               "Message not sent: " + std::string(*refusal), true};
    return;
  }
  state_.editors.composer_notice.reset();
  {
    auto tx = doc_->transaction();
    clear_draft(tx, key);
  }
  // Only a main-channel send scrolls the list to the latest message; a thread reply leaves the
  // scroll where it is.
  if (!in_thread) {
    state_.nav.list_scroll = 0;
    state_.nav.follow_latest = true;
  }
  refresh_now();
}

// Starts editing the last of the local user's messages in state_.messages that sits in the same
// place as the input: under the open parent for a thread, top level otherwise. Returns false when
// the input already has text or no such message exists.
bool ChatApp::recall_last_message(InputKind kind) {
  if (!input(editors_, kind).text().empty()) return false;
  const std::optional<std::string> parent = kind == InputKind::Thread ? state_.nav.thread_parent : std::nullopt;
  const auto own = std::find_if(state_.messages.rbegin(), state_.messages.rend(), [&](const MessageView& m) {
    return state_.is_local(m.author) && m.parent == parent;
  });
  if (own == state_.messages.rend()) return false;
  start_edit(own->id);
  return true;
}

void ChatApp::start_edit(std::string_view message) {
  if (!can_write_) return;
  const MessageView* m = state_.message(message);
  if (!m) return;
  editors_.edit.set_text(m->text);
  editors_.edit.set_cursor_end();
  // Thread focus, the menu and the emoji picker are all dropped so that the edit box is the only
  // thing taking input.
  state_.nav.thread_focus = false;
  menu_.close();
  state_.popups.emoji.open = false;
  // This is set before apply_focus_rule, which picks the edit input because edit_target is set.
  state_.editors.edit_target = std::string(message);
  apply_focus_rule(state_, editors_);
  follow_picker_focus();
}

void ChatApp::save_edit() {
  // The target is taken out first so that focus leaves the edit box even when nothing is saved. An
  // empty or white-space edit is discarded, not sent.
  const std::optional<std::string> target = std::exchange(state_.editors.edit_target, std::nullopt);
  const std::string text = editors_.edit.text();
  editors_.edit.set_text("");
  apply_focus_rule(state_, editors_);
  if (!target || trim_white_space(text).empty()) return;
  // The edit is addressed to the current channel.
  dispatch(EditMessage{state_.nav.current_channel, *target, text, stamp_now()}, "edit");
}

void ChatApp::cancel_edit() {
  state_.editors.edit_target.reset();
  editors_.edit.set_text("");
  apply_focus_rule(state_, editors_);
}

void ChatApp::start_rename(ChatState::RenameKind kind, std::string_view id) {
  std::string name;
  if (kind == ChatState::RenameKind::Channel) {
    if (const ChannelView* c = state_.channel(id)) name = c->name;
  } else {
    for (const CategoryView& c : state_.categories) {
      if (c.id == id) name = c.name;
    }
  }
  editors_.rename.set_text(name);
  // Selected, so that typing replaces the name and an arrow key keeps it.
  editors_.rename.select_all();
  state_.editors.rename_target = ChatState::RenameTarget{kind, std::string(id)};
  apply_focus_rule(state_, editors_);
}

void ChatApp::commit_rename() {
  const std::optional<ChatState::RenameTarget> target = std::exchange(state_.editors.rename_target, std::nullopt);
  // The trimmed name is what gets sent; an empty name cancels like a missing target, but refreshes
  // the view.
  const std::string name(trim_white_space(editors_.rename.text()));
  editors_.rename.set_text("");
  apply_focus_rule(state_, editors_);
  if (!target || name.empty()) {
    refresh_now();
    return;
  }
  if (target->kind == ChatState::RenameKind::Channel) {
    dispatch(RenameChannel{target->id, name}, "rename");
  } else {
    dispatch(RenameCategory{target->id, name}, "rename");
  }
}

void ChatApp::cancel_rename() {
  state_.editors.rename_target.reset();
  editors_.rename.set_text("");
  apply_focus_rule(state_, editors_);
}

void ChatApp::insert_emoji(std::string_view emoji) {
  if (!can_write_) return;
  InputKind kind = InputKind::Composer;
  // Emoji go to the input that would have focus, in the same order focused_input uses, except that
  // rename and invite are never targets: edit first, then the thread only while it has both a
  // parent and focus, else the composer.
  if (state_.editors.edit_target) {
    kind = InputKind::Edit;
  } else if (state_.nav.thread_parent && state_.nav.thread_focus) {
    kind = InputKind::Thread;
  }
  input(editors_, kind).insert_at_cursor(emoji);
  // The change is written back right away by write_back rather than left flagged on the input.
  input(editors_, kind).take_dirty();
  write_back(kind);
}

void ChatApp::submit(InputKind kind) {
  switch (kind) {
    case InputKind::Composer:
    case InputKind::Thread: send(); break;
    case InputKind::Edit: save_edit(); break;
    case InputKind::Rename: commit_rename(); break;
    // The invite input's raw text is passed to join_with_invite.
    case InputKind::Invite: join_with_invite(editors_.invite.text()); break;
  }
}

}  // namespace chat
