// The context menus: which items a menu offers for what lies under the pointer, and what
// each item does.

#include <algorithm>

#include "app/chat_app.h"

namespace chat {
namespace {

using MenuItemKind = ChatState::MenuItemKind;
using MenuTargetKind = ChatState::MenuTargetKind;

// How one menu item is shown: its id string, label, icon glyph, and whether it is marked as
// destructive.
struct ItemLook {
  std::string_view id, label, icon;
  bool destructive;
};

// Each kind maps to a fixed look; the final return covers values outside the enum and gives empty
// strings.
ItemLook look(MenuItemKind k) {
  switch (k) {
    case MenuItemKind::Rename: return {"rename", "Rename", "✏️", false};
    case MenuItemKind::Delete: return {"delete", "Delete", "🗑", true};
    case MenuItemKind::MoveUp: return {"move-up", "Move up", "⬆️", false};
    case MenuItemKind::MoveDown: return {"move-down", "Move down", "⬇️", false};
    case MenuItemKind::NewTextChannel: return {"new-text-channel", "New text channel", "#", false};
    case MenuItemKind::NewVoiceChannel: return {"new-voice-channel", "New voice channel", "🔊", false};
    case MenuItemKind::NewCategory: return {"new-category", "New category", "📁", false};
    case MenuItemKind::CollapseExpand: return {"collapse-expand", "Collapse / expand", "↕", false};
    case MenuItemKind::ArchiveUnarchive: return {"archive", "Archive / unarchive", "📦", false};
    case MenuItemKind::EditMessage: return {"edit-message", "Edit message", "✏️", false};
    case MenuItemKind::PinUnpin: return {"pin", "Pin / unpin", "📌", false};
    case MenuItemKind::DeleteMessage: return {"delete-message", "Delete message", "🗑", true};
    case MenuItemKind::InvitePeople: return {"invite-people", "Invite people", "✉️", false};
    case MenuItemKind::JoinWithInvite: return {"join-with-invite", "Join with an invite", "🔑", false};
  }
  return {"", "", "", false};
}

// What a menu opened over `under` is for, and its items in order.
ChatState::MenuTarget context_menu_target(const ChatState& s, const HitTarget* under,
                                          std::vector<ChatState::MenuItemKind>& items) {
  // items is cleared first, and every path then assigns a new list.
  items.clear();
  if (under) {
    const std::string* channel = nullptr;
    // Text and voice channel rows share the channel menu. The checks run in order: channel, then a
    // category toggle or add-channel button, then a message's menu button.
    if (const auto* c = std::get_if<hit::Channel>(under)) channel = &c->channel;
    if (const auto* c = std::get_if<hit::VoiceChannel>(under)) channel = &c->channel;
    if (channel) {
      items = {MenuItemKind::Delete, MenuItemKind::ArchiveUnarchive, MenuItemKind::Rename, MenuItemKind::MoveUp,
               MenuItemKind::MoveDown};
      return {MenuTargetKind::Channel, *channel};
    }
    const std::string* category = nullptr;
    if (const auto* t = std::get_if<hit::CategoryToggle>(under)) category = &t->category;
    if (const auto* a = std::get_if<hit::AddChannel>(under)) category = &a->category;
    if (category) {
      items = {MenuItemKind::NewTextChannel, MenuItemKind::NewVoiceChannel, MenuItemKind::Rename,
               MenuItemKind::CollapseExpand, MenuItemKind::Delete};
      return {MenuTargetKind::Category, *category};
    }
    if (const auto* m = std::get_if<hit::MessageMenu>(under)) {
      items = {MenuItemKind::EditMessage, MenuItemKind::PinUnpin, MenuItemKind::DeleteMessage};
      return {MenuTargetKind::Message, m->message};
    }
  }
  // Anything else, including a null target, opens the workspace menu for the current workspace.
  items = {MenuItemKind::NewCategory, MenuItemKind::InvitePeople, MenuItemKind::JoinWithInvite};
  return {MenuTargetKind::Workspace, s.nav.current_workspace};
}

}  // namespace

void ChatApp::open_context_menu(ruvo_ui::Point at, const HitTarget* under, const ruvo_ui::TextRenderer& text) {
  // The kinds kept in state_ and the entries pushed to menu_ come from the same list in the same
  // order, so a menu index maps directly to menu_items in run_menu_item.
  state_.popups.menu_target = context_menu_target(state_, under, state_.popups.menu_items);
  menu_.clear();
  for (const MenuItemKind kind : state_.popups.menu_items) {
    const ItemLook l = look(kind);
    menu_.push({std::string(l.id), std::string(l.label), std::string(l.icon), l.destructive, true});
  }
  menu_.open_at_clamped(at, window_, text);
}

void ChatApp::run_menu_item(size_t index) {
  // Read-only sessions and out-of-range indexes do nothing. The action uses the target saved when
  // the menu opened, not what is under the pointer now.
  if (!can_write_ || index >= state_.popups.menu_items.size()) return;
  ChatState& s = state_;
  const MenuItemKind item = s.popups.menu_items[index];
  const ChatState::MenuTarget target = s.popups.menu_target;
  switch (target.kind) {
    case MenuTargetKind::Channel: {
      const ChannelView* c = s.channel(target.id);
      if (item == MenuItemKind::Rename) {
        start_rename(ChatState::RenameKind::Channel, target.id);
      } else if (item == MenuItemKind::Delete) {
        // Delete only opens a confirmation for the channel; nothing is removed here.
        s.popups.delete_confirm = target.id;
      } else if (item == MenuItemKind::MoveUp || item == MenuItemKind::MoveDown) {
        dispatch_here(ReorderChannel{target.id, item == MenuItemKind::MoveUp});
      } else if (item == MenuItemKind::ArchiveUnarchive) {
        // Archives unless the channel is known and already archived, so an unknown id is archived.
        // Archiving the open channel also clears current_channel.
        const bool archive = !(c && c->archived);
        dispatch_here(ArchiveChannel{target.id, archive});
        if (archive && s.nav.current_channel == target.id) s.nav.current_channel.clear();
      }
      break;
    }
    case MenuTargetKind::Category: {
      // New channels go to the category's own workspace when the category is found; otherwise they
      // use the current workspace, and collapsed stays false so CollapseExpand collapses it.
      std::string workspace = s.nav.current_workspace;
      bool collapsed = false;
      for (const CategoryView& c : s.categories) {
        if (c.id == target.id) {
          workspace = c.workspace;
          collapsed = c.collapsed;
        }
      }
      if (item == MenuItemKind::NewTextChannel) create_channel(workspace, target.id, ChannelKind::Text);
      if (item == MenuItemKind::NewVoiceChannel) create_channel(workspace, target.id, ChannelKind::Voice);
      if (item == MenuItemKind::Rename) start_rename(ChatState::RenameKind::Category, target.id);
      if (item == MenuItemKind::CollapseExpand) dispatch_here(SetCategoryCollapsed{target.id, !collapsed});
      if (item == MenuItemKind::Delete) dispatch_here(DeleteCategory{target.id});
      break;
    }
    case MenuTargetKind::Message: {
      const MessageView* m = s.message(target.id);
      if (item == MenuItemKind::EditMessage) start_edit(target.id);
      if (item == MenuItemKind::PinUnpin) {
        // Pins unless the message is known and already pinned. Pin and delete are both addressed
        // to the current channel.
        dispatch_here(PinMessage{s.nav.current_channel, target.id, !m || !m->pinned});
      }
      if (item == MenuItemKind::DeleteMessage) dispatch_here(DeleteMessage{s.nav.current_channel, target.id});
      break;
    }
    case MenuTargetKind::Workspace:
      if (item == MenuItemKind::NewCategory) create_category(target.id);
      if (item == MenuItemKind::InvitePeople) invite_people();
      if (item == MenuItemKind::JoinWithInvite) open_join_dialog();
      break;
  }
  // Every item past the guard ends with an immediate refresh, including items that only change
  // local state, such as rename or the delete confirmation.
  refresh_now();
}

}  // namespace chat
