// Everything a person does to the window. Pointer, keys and assistive technology all end
// in one activation routine per target; the keyboard rules are here too.

#include <algorithm>

#include "app/chat_app.h"
#include "app/popups.h"
#include "app/regions.h"
#include "call/call_control.h"
#include "doc/ids.h"
#include "doc/text.h"
#include "ruvo_ui/links.h"
#include "ruvo_ui/text.h"

namespace chat {
namespace {

using ruvo_ui::Point;

// Merges the lambdas into one visitor for std::visit. The deduction guide lets overloaded{...} be
// written without template arguments.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// A release with a swipe distance between swipe_slop and swipe_delete neither deletes nor opens
// the channel.
constexpr double swipe_delete = 88;  // pixels to the left that delete a channel
constexpr double swipe_slop = 6;     // less than this is a click
// Pixels scrolled per wheel line.
constexpr double wheel_line = 44;

}  // namespace

// Every action from this file is dispatched with the origin "input".
void ChatApp::dispatch_here(const ChatAction& action) { dispatch(action, "input"); }

// Refreshes first so the read marker is computed from the state as it is now. Without a document,
// nothing is marked.
void ChatApp::mark_read_now() {
  if (!doc_) return;
  refresh_now();
  if (auto marker = pending_read_marker(state_, *doc_)) dispatch(*marker, "input");
}

// Toggles the local person's reaction. If any user on that emoji's reaction is local, it is
// removed; otherwise it is added, including when the message is not in state.
void ChatApp::react(const std::string& message, const std::string& emoji) {
  if (!can_write_) return;
  const MessageView* m = state_.message(message);
  bool mine = false;
  if (m) {
    for (const ReactionView& r : m->reactions) {
      if (r.emoji == emoji) mine = std::any_of(r.users.begin(), r.users.end(), [&](const auto& u) { return state_.is_local(u); });
    }
  }
  if (mine) {
    dispatch_here(RemoveReaction{state_.nav.current_channel, message, emoji, state_.identity.id});
  } else {
    dispatch_here(AddReaction{state_.nav.current_channel, message, emoji, state_.identity.id});
  }
}

// New channels get a placeholder name, then rename starts at once on the new id, so the person
// types the real name in place.
void ChatApp::create_channel(const std::string& workspace, const std::string& category, ChannelKind kind) {
  const std::string id = new_id("c_");
  dispatch_here(CreateChannel{workspace, category, id, kind == ChannelKind::Voice ? "New Voice" : "new-channel", kind});
  start_rename(ChatState::RenameKind::Channel, id);
}

void ChatApp::create_category(const std::string& workspace) {
  const std::string id = new_id("cat_");
  dispatch_here(CreateCategory{workspace, id, "New Category"});
  start_rename(ChatState::RenameKind::Category, id);
}

// While already in a call, this only expands the stage. Otherwise it joins the first non-archived
// voice channel of the current workspace in s.channels order. If there is none, it creates one
// named "Voice" in the workspace's first category (an empty category id if there is none) and
// joins that.
void ChatApp::start_call() {
  if (state_.call.in_call) {
    state_.call.stage_expanded = true;
    layout_dirty_ = true;
    return;
  }
  std::string voice;
  for (const ChannelView& c : state_.channels) {
    if (c.workspace == state_.nav.current_workspace && c.is_voice && !c.archived && voice.empty()) voice = c.id;
  }
  if (voice.empty()) {
    std::string category;
    for (const CategoryView& c : state_.categories) {
      if (c.workspace == state_.nav.current_workspace && category.empty()) category = c.id;
    }
    voice = new_id("c_");
    dispatch_here(CreateChannel{state_.nav.current_workspace, category, voice, "Voice", ChannelKind::Voice});
  }
  join_call(state_.call, voice, call_deps());
}

// Every activation first drops the revealed message, the selected person and any open menu. At the
// end it re-applies the focus rule and picker focus, because the branches change which editor or
// popup is live.
void ChatApp::activate(const HitTarget& target) {
  ChatState& s = state_;
  s.nav.revealed_message.reset();
  s.nav.reveal_pending = false;
  s.nav.selected_person.reset();
  menu_.close();
  const bool write = can_write_;
  // Read once, so every branch sees the same write permission and call dependencies.
  const CallDeps call = call_deps();
  std::visit(
      overloaded{
          [&](const hit::Inbox&) {
            s.nav.inbox_mode = true;
            s.nav.thread_parent.reset();
            s.nav.thread_focus = false;
          },
          [&](const hit::CurrentContext&) {
            s.nav.inbox_mode = false;
            if (s.nav.context_workspace != s.nav.current_workspace) s.nav.current_workspace = s.nav.context_workspace;
            s.nav.current_channel.clear();
            leave_conversation(s);
            refresh_now();
          },
          [&](const hit::Channel& t) {
            const ChannelView* c = s.channel(t.channel);
            // A Channel target that names a voice channel behaves exactly like a VoiceChannel
            // target.
            if (c && c->is_voice) {
              activate(hit::VoiceChannel{t.channel});
              return;
            }
            if (c) s.nav.current_workspace = c->workspace;
            s.nav.current_channel = t.channel;
            leave_conversation(s);
            // In a narrow window the navigation pane covers the conversation, so it is closed once
            // a channel is picked.
            if (bp_.narrow) s.left.override_choice = FlapState::closed;
            mark_read_now();
          },
          [&](const hit::VoiceChannel& t) {
            if (s.call.in_call && s.call.call_channel == t.channel) {
              s.call.stage_expanded = true;
              layout_dirty_ = true;
            } else if (write) {
              join_call(s.call, t.channel, call);
            }
          },
          [&](const hit::CategoryToggle& t) {
            // Read-only access leaves categories as they are. An unknown category id is treated as
            // expanded and gets collapsed.
            if (!write) return;
            bool collapsed = false;
            for (const CategoryView& c : s.categories) {
              if (c.id == t.category) collapsed = c.collapsed;
            }
            dispatch_here(SetCategoryCollapsed{t.category, !collapsed});
          },
          [&](const hit::AddChannel& t) {
            if (write) create_channel(t.workspace, t.category, ChannelKind::Text);
          },
          [&](const hit::AddCategory& t) {
            if (write) create_category(t.workspace);
          },
          [&](const hit::Reaction& t) { react(t.message, t.emoji); },
          [&](const hit::AddReaction& t) {
            // A popup with a message id makes EmojiChoice react to that message; a popup without
            // one (from ComposerEmoji) inserts the emoji into the composer.
            if (write) s.popups.emoji = {true, t.message, t.anchor};
          },
          [&](const hit::ComposerEmoji& t) {
            if (write) s.popups.emoji = {true, std::nullopt, t.anchor};
          },
          [&](const hit::EmojiChoice& t) {
            if (s.popups.emoji.reaction_target) {
              react(*s.popups.emoji.reaction_target, t.emoji);
            } else {
              insert_emoji(t.emoji);
            }
            // The popup closes after any choice, whichever way it went.
            s.popups.emoji = {};
          },
          [&](const hit::OpenThread& t) {
            // A thread counts as open only while its pane shows; otherwise asking for it
            // would close what the person cannot see.
            if (s.nav.thread_parent == t.message && s.right.effective_open(bp_.compact)) {
              s.nav.thread_parent.reset();
              s.nav.thread_focus = false;
            } else {
              s.nav.thread_parent = t.message;
              s.nav.thread_focus = true;
              s.right.override_choice = FlapState::open;
            }
            refresh_now();
          },
          [&](const hit::CloseThread&) {
            s.nav.thread_parent.reset();
            s.nav.thread_focus = false;
          },
          [&](const hit::EditHistory& t) {
            s.popups.edit_history_target = t.message;
            s.popups.edit_history_anchor = t.anchor;
          },
          [&](const hit::EditSave&) { save_edit(); },
          [&](const hit::EditCancel&) { cancel_edit(); },
          [&](const hit::FocusMain&) { s.nav.thread_focus = false; },
          [&](const hit::FocusThread&) { s.nav.thread_focus = true; },
          [&](const hit::FocusRename&) {},
          [&](const hit::FocusEdit&) {},
          [&](const hit::Send&) { send(); },
          [&](const hit::JumpToLatest&) {
            s.nav.list_scroll = 0;
            s.nav.follow_latest = true;
          },
          [&](const hit::Attach&) {
            if (!write) return;
            s.popups.emoji = {};
            s.popups.edit_history_target.reset();
            open_attachment_picker();
          },
          [&](const hit::AttachPick& t) { import_attachment(s.nav.current_channel, t.path); },
          [&](const hit::StartCall&) {
            if (write) start_call();
          },
          [&](const hit::CallMute&) {
            if (write) toggle_mute(s.call, call);
          },
          [&](const hit::CallDeafen&) {
            if (write) toggle_deafen(s.call, call);
          },
          [&](const hit::CallAudioOnly&) {
            if (write) toggle_audio_only(s.call, call);
          },
          [&](const hit::CallShareScreen&) { toggle_screen_share(s.call, call, write); },
          [&](const hit::CallExpand&) {
            if (!write || !s.call.in_call) return;
            s.call.stage_expanded = !s.call.stage_expanded;
            layout_dirty_ = true;
            // Expanding from the desktop brings the call back into the window.
            if (placement_.mode() == ruvo_ui::FloatingPlacement::Mode::Desktop) placement_.return_to_window(now_);
          },
          [&](const hit::CallParticipantsToggle&) {
            s.call.details_expanded = !s.call.details_expanded;
            details_.set_open(s.call.details_expanded, now_);
          },
          [&](const hit::CallLeave&) { leave_call(s.call, call); },
          [&](const hit::ToggleLeftFlap&) { s.left.toggle(bp_.narrow); },
          [&](const hit::ToggleRightFlap&) { s.right.toggle(bp_.compact); },
          [&](const hit::Dismiss&) {
            // Dismiss closes one thing per press, in this order. The flaps are closed only when
            // they were manually opened at the narrow or compact breakpoint.
            if (s.popups.delete_confirm) {
              s.popups.delete_confirm.reset();
            } else if (s.popups.invite) {
              s.popups.invite.reset();
            } else if (s.popups.join.open) {
              close_join_dialog();
            } else if (s.attachments.picker_open) {
              s.attachments.picker_open = false;
            } else if (s.popups.emoji.open) {
              s.popups.emoji = {};
            } else if (s.popups.edit_history_target) {
              s.popups.edit_history_target.reset();
            } else if (bp_.narrow && s.left.override_choice == FlapState::open) {
              s.left.override_choice = FlapState::closed;
            } else if (bp_.compact && s.right.override_choice == FlapState::open) {
              s.right.override_choice = FlapState::closed;
            }
          },
          [&](const hit::MessageMenu&) {},
          [&](const hit::CallDragHandle&) {},
          [&](const hit::ConfirmDeleteChannel& t) {
            // The confirmation closes even without write access, so the person is never stuck with
            // it.
            s.popups.delete_confirm.reset();
            if (!write) return;
            dispatch_here(DeleteChannel{t.channel});
            // Deleting the channel being read leaves no current channel rather than one that no
            // longer exists.
            if (s.nav.current_channel == t.channel) s.nav.current_channel.clear();
            refresh_now();
          },
          [&](const hit::KeepChannel&) { s.popups.delete_confirm.reset(); },
          [&](const hit::OpenLink& t) { open_link(t.url); },
          [&](const hit::ExpandMessage& t) { s.expanded_messages.insert(t.message); },
          [&](const hit::CopyInvite&) {
            // copied records whether the copy succeeded; the button's spoken label then changes to
            // "Invite copied".
            if (s.popups.invite) s.popups.invite->copied = ruvo_ui::copy_text(s.popups.invite->code);
          },
          [&](const hit::CloseInvite&) { s.popups.invite.reset(); },
          [&](const hit::FocusInvite&) {},
          [&](const hit::JoinWithInvite&) { join_with_invite(editors_.invite.text()); },
          [&](const hit::CancelJoin&) { s.joining ? cancel_joining() : close_join_dialog(); },
          [&](const hit::InvitePeople&) { invite_people(); },
          [&](const hit::OpenJoinDialog&) { open_join_dialog(); },
      },
      target);
  apply_focus_rule(s, editors_);
  follow_picker_focus();
}

// Text is written back only when the input reports a change, and before submit, so submit sees the
// stored text.
void ChatApp::after_input(InputKind kind, const ruvo_ui::TextInput::Response& r) {
  ruvo_ui::TextInput& in = input(editors_, kind);
  if (in.take_dirty()) write_back(kind);
  if (r.submitted) submit(kind);
}

// Shown only over the header where no hit target lies, as "# name — topic". A topic that trims to
// nothing is left out.
std::optional<std::string> ChatApp::header_tooltip(Point p) const {
  const bool inside = p.x >= header_.left && p.x < header_.right && p.y >= header_.top && p.y < header_.bottom;
  if (!inside || hits_.topmost_at(p)) return std::nullopt;
  const ChannelView* c = state_.channel(state_.nav.current_channel);
  if (!c) return std::nullopt;
  std::string text = std::string(c->is_voice ? "🔊" : "#") + " " + c->name;
  const std::string_view topic = trim_white_space(c->topic);
  if (!topic.empty()) text += " — " + std::string(topic);
  return text;
}

bool ChatApp::handle_event(const ruvo_ui::Event& event, ruvo_ui::EventCtx& ctx) {
  // Keeps the last document the host supplied when this event carries none.
  if (ctx.doc) doc_ = ctx.doc;
  now_ = ctx.now;
  return std::visit(
      overloaded{
          [&](const ruvo_ui::PointerMove& e) { return on_move(e, ctx); },
          [&](const ruvo_ui::PointerPress& e) { return on_press(e, ctx); },
          [&](const ruvo_ui::PointerRelease& e) { return on_release(e, ctx); },
          [&](const ruvo_ui::Wheel& e) { return on_wheel(e); },
          [&](const ruvo_ui::KeyPress& e) { return on_key(e, ctx); },
          [&](const ruvo_ui::TextCommit& e) {
            // Committed text always goes to whichever input the focus rule names.
            const InputKind kind = focused_input(state_);
            const auto r = input(editors_, kind).handle_event(e, ctx.text);
            after_input(kind, r);
            return r.consumed;
          },
          [&](const ruvo_ui::FilesDropped& e) {
            // One import at a time: the first file goes, the rest wait for another drop.
            if (!can_write_ || state_.nav.current_channel.empty() || e.paths.empty()) return false;
            import_attachment(state_.nav.current_channel, e.paths.front());
            return true;
          },
          [&](const ruvo_ui::PointerLeave&) {
            tooltip_.hide();
            state_.pointer.reset();
            return false;
          },
      },
      event);
}

bool ChatApp::on_move(const ruvo_ui::PointerMove& e, ruvo_ui::EventCtx& ctx) {
  // Tooltip and pointer position update on every move. After that, an open menu, a swipe and a
  // card drag each take the move ahead of text selection, in that order.
  tooltip_.update(header_tooltip(e.pos), e.pos, ctx.now);
  state_.pointer = e.pos;
  if (menu_.is_open()) return menu_.handle_event(e).consumed;
  if (state_.swipe) {
    state_.swipe->current = e.pos;
    return true;
  }
  if (placement_.dragging()) {
    placement_.update_drag(e.pos);
    return true;
  }
  // A selection being dragged out in the focused input.
  return input(editors_, focused_input(state_)).handle_event(e, ctx.text).consumed;
}

bool ChatApp::on_press(const ruvo_ui::PointerPress& e, ruvo_ui::EventCtx& ctx) {
  tooltip_.hide();
  // The pointer takes over from the keyboard: what Tab had reached is no longer focused.
  state_.nav.keyboard_focus.reset();
  if (menu_.is_open()) {
    const ruvo_ui::ContextMenu::Response r = menu_.handle_event(e);
    if (r.chosen) run_menu_item(*r.chosen);
    if (r.consumed) return true;
  }
  // The secondary button does not skip message menus, so a right-click on a row opens that
  // message's menu.
  if (e.button == ruvo_ui::MouseButton::Secondary) {
    const Hit* h = hits_.topmost_at(e.pos);
    open_context_menu(e.pos, h ? &h->target : nullptr, ctx.text);
    return true;
  }
  const Hit* h = hits_.topmost_at(e.pos, true);
  if (e.button != ruvo_ui::MouseButton::Primary || !h) return false;
  // A channel press only starts a swipe; whether it opens, asks to delete or does nothing is
  // decided on release.
  if (const auto* c = std::get_if<hit::Channel>(&h->target)) {
    state_.swipe = ChatState::Swipe{c->channel, e.pos, e.pos};
    return true;
  }
  if (std::holds_alternative<hit::CallDragHandle>(h->target)) {
    placement_.begin_drag(e.pos, card_content(compute_regions(window_, scale_, bp_, state_)), window_);
    return true;
  }
  const HitTarget target = h->target;  // activation redraws nothing, but may clear the list
  activate(target);
  // After activation has moved focus to the input, the same press is forwarded to it so the caret
  // lands where the pointer is.
  if (is_input_target(target)) {
    const InputKind kind = focused_input(state_);
    after_input(kind, input(editors_, kind).handle_event(e, ctx.text));  // caret and selection are the input's
  }
  return true;
}

bool ChatApp::on_release(const ruvo_ui::PointerRelease& e, ruvo_ui::EventCtx& ctx) {
  if (menu_.is_open()) return menu_.handle_event(e).consumed;
  if (placement_.dragging()) {
    placement_.update_drag(e.pos);
    placement_.end_drag(window_, ctx.now);
    return true;
  }
  if (state_.swipe) {
    ChatState::Swipe swipe = *state_.swipe;
    swipe.current = e.pos;
    state_.swipe.reset();
    // For example, a 100-pixel swipe asks to delete (when writable), a 3-pixel one opens the
    // channel, and a 40-pixel one does nothing.
    const double d = swipe.distance();
    if (d >= swipe_delete) {
      if (can_write_) state_.popups.delete_confirm = swipe.channel;
    } else if (d < swipe_slop) {
      activate(hit::Channel{swipe.channel});
    }
    return true;
  }
  return input(editors_, focused_input(state_)).handle_event(e, ctx.text).consumed;
}

bool ChatApp::on_wheel(const ruvo_ui::Wheel& e) {
  if (menu_.is_open()) return true;
  const Regions r = compute_regions(window_, scale_, bp_, state_);
  // The navigation column runs 248 pixels wide from 68 pixels into the left flap, excluding the
  // bottom 56 pixels of the window. It counts only while the flap is at least partly open.
  const double nav_left = r.left_flap.left + 68;
  const bool over_nav = (r.left_beside || bp_.narrow) && state_.left.eased() > 0 && e.pos.x >= nav_left &&
                        e.pos.x < nav_left + 248 && e.pos.y < window_.bottom - 56;
  if (over_nav) {
    // Both scrolls are clamped at 0. nav_scroll subtracts the wheel lines while list_scroll adds
    // them: with lines = 2, list_scroll grows by 88.
    state_.nav.nav_scroll = std::max(0.0, state_.nav.nav_scroll - e.lines * wheel_line);
    return true;
  }
  const double before = state_.nav.list_scroll;
  state_.nav.list_scroll = std::max(0.0, state_.nav.list_scroll + e.lines * wheel_line);
  // A growing list_scroll means moving away from the latest messages, so following the newest
  // stops; scrolling back toward 0 leaves the flag as it was.
  if (state_.nav.list_scroll > before) state_.nav.follow_latest = false;
  return true;
}

// Groups rectangles for Tab order: 0 lies wholly left of the header, 1 lies within the header's
// vertical band, and 2 is everything else.
int ChatApp::reading_part(const ruvo_ui::Rect& r) const {
  if (r.right <= header_.left) return 0;
  if (r.top >= header_.top && r.bottom <= header_.bottom) return 1;
  return 2;
}

std::vector<const Hit*> ChatApp::focus_ring() const {
  std::vector<const Hit*> ring;
  std::unordered_set<std::string> ids;  // an element drawn twice is one stop, the first
  for (const Hit& h : hits_.hits()) {
    // An open emoji picker keeps Tab to itself until it closes.
    if (state_.popups.emoji.open && !std::holds_alternative<hit::EmojiChoice>(h.target)) continue;
    // Only labelled targets are stops. Duplicates by semantic id keep their first, paint-order
    // occurrence.
    if (accessibility_label(h.target, state_) && ids.insert(semantic_id(h.target)).second) ring.push_back(&h);
  }
  // Tab goes the way the window reads, each part in the order it is drawn.
  std::stable_sort(ring.begin(), ring.end(),
                   [this](const Hit* a, const Hit* b) { return reading_part(a->rect) < reading_part(b->rect); });
  return ring;
}

bool ChatApp::move_keyboard_focus(bool back) {
  const std::vector<const Hit*> ring = focus_ring();
  if (ring.empty()) return false;
  // With no remembered focus, or one no longer in the ring, Tab starts at the first stop and
  // Shift+Tab at the last. Otherwise it wraps: in a ring of 5, forward from index 4 gives 0 and
  // back from 0 gives 4.
  size_t at = back ? ring.size() - 1 : 0;
  if (state_.nav.keyboard_focus) {
    for (size_t i = 0; i < ring.size(); ++i) {
      if (semantic_id(ring[i]->target) == *state_.nav.keyboard_focus) {
        at = back ? (i + ring.size() - 1) % ring.size() : (i + 1) % ring.size();
        break;
      }
    }
  }
  focus_element(*ring[at]);
  return true;
}

void ChatApp::focus_element(const Hit& h) {
  state_.nav.keyboard_focus = semantic_id(h.target);
  // Focusing a composer by keyboard also moves typing there, the same as clicking it.
  if (std::holds_alternative<hit::FocusMain>(h.target)) state_.nav.thread_focus = false;
  if (std::holds_alternative<hit::FocusThread>(h.target)) state_.nav.thread_focus = true;
  apply_focus_rule(state_, editors_);
}

void ChatApp::follow_picker_focus() {
  ChatState& s = state_;
  const bool inside = s.nav.keyboard_focus && s.nav.keyboard_focus->starts_with("chat.emoji-choice:");
  if (s.popups.emoji.open && !inside) {
    s.nav.focus_before_picker = s.nav.keyboard_focus;
    // Opening the picker saves the previous focus and puts focus on the first emoji of the first
    // section, which must therefore be non-empty. Closing restores the saved focus and clears it.
    s.nav.keyboard_focus = semantic_id(hit::EmojiChoice{std::string(emoji_sections().front().emoji.front())});
  } else if (!s.popups.emoji.open && inside) {
    s.nav.keyboard_focus = std::exchange(s.nav.focus_before_picker, std::nullopt);
  }
}

bool ChatApp::escape() {
  ChatState& s = state_;
  // Escape closes one layer per press, editors and popups before the expanded call stage and the
  // thread. It returns false only when there is nothing to close, so the key can go elsewhere.
  if (s.popups.delete_confirm) {
    s.popups.delete_confirm.reset();
  } else if (s.popups.invite) {
    s.popups.invite.reset();
  } else if (s.popups.join.open) {
    close_join_dialog();
  } else if (s.editors.edit_target) {
    cancel_edit();
  } else if (s.editors.rename_target) {
    cancel_rename();
  } else if (s.attachments.picker_open) {
    s.attachments.picker_open = false;
  } else if (menu_.is_open()) {
    menu_.close();
  } else if (s.popups.emoji.open) {
    s.popups.emoji = {};
  } else if (s.popups.edit_history_target) {
    s.popups.edit_history_target.reset();
  } else if (s.call.in_call && s.call.stage_expanded) {
    s.call.stage_expanded = false;
    layout_dirty_ = true;
  } else if (s.nav.thread_parent) {
    s.nav.thread_parent.reset();
    s.nav.thread_focus = false;
  } else {
    return false;
  }
  apply_focus_rule(s, editors_);
  follow_picker_focus();
  return true;
}

bool ChatApp::on_key(const ruvo_ui::KeyPress& e, ruvo_ui::EventCtx& ctx) {
  using ruvo_ui::Key;
  // Escape is handled before the menu sees it, and it closes the menu only after the dialogs and
  // editors listed earlier.
  if (e.key == Key::Escape) return escape();
  if (menu_.is_open()) {
    const ruvo_ui::ContextMenu::Response r = menu_.handle_event(e);
    if (r.chosen) run_menu_item(*r.chosen);
    if (r.consumed) return true;
  }
  if (e.key == Key::Tab) return move_keyboard_focus(e.mods.shift);
  if ((e.key == Key::PageUp || e.key == Key::PageDown) && e.mods.none()) {
    page_messages(e.key == Key::PageUp ? -1 : 1);
    return true;
  }
  if (e.key == Key::Jump && e.mods.none()) {
    state_.nav.list_scroll = 0;
    state_.nav.follow_latest = true;
    return true;
  }
  // Plain Enter presses a focused button. Shift+Enter, and Enter on a focused input, fall through
  // to the text input.
  if (e.key == Key::Enter && !e.mods.shift && state_.nav.keyboard_focus) {
    // A focused button is pressed; a focused input takes Enter itself below.
    if (const Hit* h = hits_.find(*state_.nav.keyboard_focus); h && !is_input_target(h->target)) {
      activate(HitTarget(h->target));
      return true;
    }
  }
  const InputKind kind = focused_input(state_);
  // Up with no modifiers in an empty-looking composer is consumed only when recall_last_message
  // reports that it recalled something; otherwise the input moves its caret.
  if (e.key == Key::Up && e.mods.none() && (kind == InputKind::Composer || kind == InputKind::Thread) &&
      recall_last_message(kind)) {
    return true;
  }
  const ruvo_ui::TextInput::Response r = input(editors_, kind).handle_event(e, ctx.text);
  after_input(kind, r);
  return r.consumed;
}

bool ChatApp::perform_semantic_action(std::string_view id, ruvo_ui::EventCtx& ctx) {
  if (ctx.doc) doc_ = ctx.doc;
  // Menu item ids are served only while the menu is open; any other menu id reports failure.
  if (id.starts_with(ruvo_ui::ContextMenu::semantic_prefix)) {
    if (!menu_.is_open()) return false;
    const std::optional<size_t> chosen = menu_.perform_semantic_action(id);
    if (!chosen) return false;
    run_menu_item(*chosen);
    return true;
  }
  const Hit* h = hits_.find(id);
  if (!h) return false;
  const HitTarget target = h->target;
  activate(target);
  if (is_input_target(target)) focus_element(Hit{{}, target});
  return true;
}

// Replaces the input's whole text. The empty Response has submitted false, so the text is written
// back but never sent.
bool ChatApp::set_semantic_text(std::string_view id, std::string_view text, ruvo_ui::EventCtx& ctx) {
  if (ctx.doc) doc_ = ctx.doc;
  const Hit* h = hits_.find(id);
  if (!h || !is_input_target(h->target)) return false;
  const HitTarget target = h->target;
  activate(target);
  const InputKind kind = focused_input(state_);
  ruvo_ui::TextInput& in = input(editors_, kind);
  in.select_all();
  in.insert_at_cursor(text);
  after_input(kind, {});
  return true;
}

bool ChatApp::scroll_semantic(std::string_view id, int pages, ruvo_ui::EventCtx&) {
  // Only the message list scrolls by page; every other id is refused.
  if (id != "message-list") return false;
  page_messages(pages);
  return true;
}

void ChatApp::page_messages(int pages) {
  // A page keeps a little of the last in view, so that reading goes on from it.
  const double page = std::max(120.0, window_.height() * 0.6);
  state_.nav.list_scroll = std::max(0.0, state_.nav.list_scroll - pages * page);
  state_.nav.follow_latest = state_.nav.list_scroll == 0;
}

std::optional<ruvo_ui::Rect> ChatApp::synthetic_accessibility_rect(std::string_view id) const {
  // Lookup order: a recorded hit, then a visible message row as "chat.message:" plus its id, then
  // the conversation heading.
  if (const Hit* h = hits_.find(id)) return h->rect;
  for (const VisibleRow& r : rows_) {
    if (id == "chat.message:" + r.id) return r.rect;
  }
  if (id == "conversation-heading") return header_;
  return std::nullopt;
}

bool ChatApp::focus_synthetic_accessibility(std::string_view id) {
  // Only recorded hit targets can take focus; message rows and the heading cannot.
  const Hit* h = hits_.find(id);
  if (!h) return false;
  focus_element(*h);
  return true;
}

}  // namespace chat
