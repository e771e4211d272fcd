#include "app/chat_app.h"

#include "actions/resources.h"
#include "actions/search.h"
#include "app/regions.h"
#include "app/shell_draw.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/presence.h"
#include "ruvo_ui/app.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

#include <algorithm>

namespace chat {

std::unique_ptr<ChatApp> ChatApp::create(ruvo_ui::App& app) {
  return std::make_unique<ChatApp>(load_local_identity(), &app.action_host(), true);
}

ChatApp::ChatApp(LocalIdentity identity, ruvo_actions::ActionHost* host, bool live) : host_(host) {
  state_.identity = std::move(identity);
  state_.live = live;
}

ChatApp::ReadKey ChatApp::read_key() const {
  return {doc_ ? doc_->revision() : 0, state_.current_workspace, state_.current_channel, state_.identity.id};
}

void ChatApp::refresh_now() {
  if (!doc_) return;
  refresh(state_, *doc_);
  repair_selection(state_, *doc_);
  last_read_ = read_key();
}

void ChatApp::dispatch(const ChatAction& action, std::string_view origin) {
  if (!host_) return;
  dispatch_chat_action(*host_, ruvo_actions::ActionContext{std::string(origin), std::nullopt}, action);
  refresh_now();
}

void ChatApp::sync(ruvo_ui::Document* doc) {
  if (doc != doc_) {
    last_read_.reset();
    state_.forget_reads();
  }
  doc_ = doc;
  if (!doc) return;
  {
    auto tx = doc->transaction();
    seed_and_greet(state_, tx);
  }
  // The lists are read again only when the document or the selection moved on: reading a
  // large workspace every frame would cost more than drawing it.
  if (last_read_ != read_key()) refresh_now();
  if (auto marker = pending_read_marker(state_, *doc)) {
    dispatch(*marker, "sync");
    for (ChannelView& c : state_.channels) {
      if (c.id == marker->channel) c.unread = 0;
    }
  }
}

void ChatApp::draw_with_contexts(ruvo_ui::DrawCtx& ctx, const ruvo_ui::PermissionContext& permissions,
                                 const ruvo_ui::PresenceCtx& presence) {
  apply_presence(presence, state_.identity, state_.aliases, state_.presence);
  can_write_ = permissions.can_write();
  permissions_ = &permissions;
  draw(ctx);
  permissions_ = nullptr;
}

void ChatApp::draw(ruvo_ui::DrawCtx& ctx) {
  window_ = ctx.window;
  hits_.clear();
  rows_.clear();
  const double scale = ctx.text.text_scale();
  const Breakpoints bp = breakpoints_for(window_.width(), scale);
  animating_ = state_.left.update(bp.narrow, ctx.now);
  animating_ = state_.right.update(bp.compact, ctx.now) || animating_;
  Frame f{ctx.painter, ctx.text, ctx.theme, state_, hits_, compute_regions(window_, scale, bp, state_), scale, can_write_,
          &rows_, &list_, permissions_};
  header_ = f.r.header;

  ctx.painter.fill_rect(window_, ctx.theme.background);
  draw_header(f);
  ruvo_ui::Rect conversation{f.r.conversation_left, f.r.header.bottom, f.r.conversation_right, window_.bottom};
  if (!can_write_ && !state_.current_channel.empty()) {
    const double banner = 72 * scale;
    draw_view_only_banner(f, {conversation.left, conversation.bottom - banner, conversation.right, conversation.bottom});
    conversation.bottom -= banner;
  }
  if (!state_.current_channel.empty()) draw_message_list(f, conversation);

  const double right_open = state_.right.eased();
  const bool detail_shown = f.r.detail_beside || (bp.compact && right_open > 0);
  if (bp.compact && right_open > 0) {
    ctx.painter.fill_rect(window_, ctx.theme.scrim.with_alpha(static_cast<float>(0.55 * right_open)));
    hits_.add(conversation, hit::Dismiss{});
  }
  if (detail_shown) draw_detail(f);

  const double left_open = state_.left.eased();
  if (bp.narrow && left_open > 0) {
    ctx.painter.fill_rect(window_, ctx.theme.scrim.with_alpha(static_cast<float>(0.55 * left_open)));
    hits_.add(window_, hit::Dismiss{});
  }
  if (f.r.left_beside || (bp.narrow && left_open > 0)) draw_navigation(f);
  if (!f.r.left_beside) {
    const ruvo_ui::Rect menu{f.r.header.left + 10, f.r.header.top + 12, f.r.header.left + 46, f.r.header.bottom - 12};
    ctx.text.draw_text_in(ctx.painter, "☰", menu, 16, ruvo_ui::weight::regular, ctx.theme.text, 0);
    hits_.add(menu, hit::ToggleLeftFlap{});
  }
  draw_edit_history(f);
}

ruvo_ui::LayoutNode ChatApp::build_layout(ruvo_ui::Rect window) {
  ruvo_ui::LayoutNode root = ruvo_ui::LayoutNode::fill("chat");
  // The call's video surface: docked in the middle of the window until the stage takes it.
  root.children.push_back(ruvo_ui::LayoutNode::fraction_of("call-video", 0.505, 0.30, 0.25, 0.23));
  return root;
}

void ChatApp::apply_layout(const ruvo_ui::ResolvedLayout& layout) {
  if (const ruvo_ui::Rect* root = layout.find("chat")) window_ = *root;
  if (const ruvo_ui::Rect* video = layout.find("call-video")) video_rect_ = *video;
}

bool ChatApp::handle_event(const ruvo_ui::Event&, ruvo_ui::EventCtx&) { return false; }

ruvo_ui::AccessNode ChatApp::accessibility() const {
  using ruvo_ui::AccessNode;
  using ruvo_ui::AccessRole;
  AccessNode root;
  root.role = AccessRole::Window;
  root.label = "Chat";
  root.description =
      state_.inbox_mode ? "Inbox: conversations across Ruvo workspaces" : "Channels in the current Ruvo workspace";
  root.rect = window_;
  for (const Hit& h : hits_.hits()) {
    auto label = accessibility_label(h.target, state_);
    if (!label) continue;
    AccessNode node;
    const bool row = std::holds_alternative<hit::Channel>(h.target) || std::holds_alternative<hit::VoiceChannel>(h.target);
    node.role = row ? AccessRole::ListItem : AccessRole::Button;
    node.id = semantic_id(h.target);
    node.label = std::move(*label);
    node.rect = h.rect;
    node.focusable = true;
    root.children.push_back(std::move(node));
  }
  AccessNode list;
  list.role = AccessRole::List;
  list.id = "message-list";
  list.label = "Messages";
  for (const VisibleRow& r : rows_) {
    AccessNode item;
    item.role = AccessRole::ListItem;
    item.id = "chat.message:" + r.id;
    item.label = r.label;
    item.rect = r.rect;
    list.rect = list.children.empty() ? r.rect
                                      : ruvo_ui::Rect{std::min(list.rect.left, r.rect.left), std::min(list.rect.top, r.rect.top),
                                                      std::max(list.rect.right, r.rect.right),
                                                      std::max(list.rect.bottom, r.rect.bottom)};
    list.children.push_back(std::move(item));
  }
  root.children.push_back(std::move(list));
  AccessNode heading;
  heading.role = AccessRole::Heading;
  heading.id = "conversation-heading";
  heading.rect = header_;
  const ChannelView* ch = state_.channel(state_.current_channel);
  heading.label = ch ? std::string(ch->is_voice ? "🔊" : "#") + " " + ch->name : "#";
  root.children.push_back(std::move(heading));
  return root;
}

ruvo_ui::OperationOutcome ChatApp::handle_operation(ruvo_ui::OperationKind kind, std::string_view type_key,
                                                    std::span<const uint8_t> json, ruvo_ui::Document* doc) {
  if (doc) doc_ = doc;
  if (!doc_) return ruvo_ui::OperationOutcome::not_handled();
  // Attachment import arrives with the attachment work; until then nothing accepts it.
  StateNavigator navigator(state_, *doc_, nullptr);
  const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
  return handle_chat_operation(kind, type_key, text, navigator);
}

std::vector<ruvo_actions::Resource> ChatApp::resource_tree() const {
  if (!doc_) return {};
  return chat::resource_tree(ResourceSource::read(*doc_, state_.identity.id));
}

std::optional<ruvo_actions::Resource> ChatApp::resource_for_address(std::string_view address) const {
  if (!doc_) return std::nullopt;
  return chat::resource_for_address(ResourceSource::read(*doc_, state_.identity.id), address);
}

std::unique_ptr<ruvo_ui::SearchProvider> ChatApp::search_provider() const {
  if (!doc_) return nullptr;
  return ChatSearchProvider::build(ResourceSource::read(*doc_, state_.identity.id), true);
}

}  // namespace chat
