#include "app/chat_app.h"
#include "app/screen_share.h"

#include "actions/resources.h"
#include "actions/search.h"
#include "app/image_source.h"
#include "app/popups.h"
#include "app/regions.h"
#include "app/shell_draw.h"
#include "doc/text.h"
#include "doc/view.h"
#include "media/peer_transport.h"
#include "ruvo_ui/app.h"
#include "ruvo_ui/links.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/presence.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

#include <algorithm>
#include <cstdlib>

namespace chat {

std::unique_ptr<ChatApp> ChatApp::create(ruvo_ui::App& app) {
  auto chat = std::make_unique<ChatApp>(load_local_identity(), &app.action_host(), true);
  chat->share_through(app, {network_host(), 0, mirvane::blobstore::installed_store()});
  return chat;
}

ChatApp::ChatApp(LocalIdentity identity, ruvo_actions::ActionHost* host, bool live)
    : host_(host),
      images_(std::make_unique<ruvo_ui::ImageStore>(image_source)),
      transport_(std::make_unique<SharedTransport>(live ? create_transport() : std::make_unique<LoopbackTransport>())) {
  open_link = ruvo_ui::open_link;
  state_.identity = std::move(identity);
  state_.live = live;
  // Join and leave tones in a real window, unless turned off; never in screenshots or tests.
  const char* sounds = std::getenv("RUVO_CHAT_SOUNDS");
  state_.call.sounds_enabled = live && !(sounds && std::string_view(sounds) == "0");
  if (live) {
    // The sound devices are GStreamer's automatic choice unless named. Echo cancellation,
    // noise suppression and gain control stay on unless turned off (for a headset, or to
    // hear the microphone as it is).
    CallAudio::Options audio;
    if (const char* source = std::getenv("RUVO_CHAT_AUDIO_SOURCE"); source && *source) audio.devices.source = source;
    if (const char* sink = std::getenv("RUVO_CHAT_AUDIO_SINK"); sink && *sink) audio.devices.sink = sink;
    const char* processing = std::getenv("RUVO_CHAT_VOICE_PROCESSING");
    audio.devices.processing = !(processing && std::string_view(processing) == "0");
    audio.wake = [this] { media_wake_(); };
    audio_ = std::make_unique<CallAudio>(*transport_, std::move(audio));
    CallVideo::Options video;
    if (const char* camera = std::getenv("RUVO_CHAT_CAMERA_SOURCE"); camera && *camera) video.sources.camera = camera;
    video.take_media = [this] { return audio_->take_other_media(); };
    video.wake = [this] { media_wake_(); };
    video_ = std::make_unique<CallVideo>(*transport_, std::move(video));
    screen_ = std::make_unique<PortalScreenSource>([this](std::optional<std::string> refusal) {
      screen_answered(state_.call, call_deps(), std::move(refusal));
      if (waker_) waker_();
    });
  }
  apply_focus_rule(state_, editors_);
}

bool ChatApp::needs_animation_frame() const {
  const auto now = ruvo_ui::Clock::now();
  return animating_ || tooltip_.waiting(now) || images_->is_loading() || placement_.is_handoff_animating(now) ||
         details_.animating(now);
}

ChatApp::ReadKey ChatApp::read_key() const {
  return {doc_ ? doc_->revision() : 0, state_.nav.current_workspace, state_.nav.current_channel, state_.identity.id};
}

void ChatApp::refresh_now() {
  if (!doc_) return;
  refresh(state_, *doc_);
  repair_selection(state_, *doc_);
  // The composers show the unsent text the document keeps for them.
  const ChannelView* open = state_.channel(state_.nav.current_channel);
  editors_.composer.set_placeholder("Message #" + (open ? open->name : std::string()));
  editors_.thread.set_placeholder("Reply…");
  for (InputKind kind : {InputKind::Composer, InputKind::Thread}) {
    ruvo_ui::TextInput& in = input(editors_, kind);
    in.set_author(state_.identity.id);
    const std::string key = composer_key_for(state_, kind);
    in.set_text(key.empty() ? std::string() : read_draft(*doc_, key));
  }
  apply_focus_rule(state_, editors_);
  last_read_ = read_key();
}

bool ChatApp::dispatch(const ChatAction& action, std::string_view origin) {
  if (!host_) return false;
  const bool done = dispatch_chat_action(*host_, ruvo_actions::ActionContext{std::string(origin), std::nullopt}, action);
  refresh_now();
  return done;
}

// What sharing a file asks of the permission context.
const ruvo_ui::PermissionRequest ChatApp::share_request{"share_attachment", {}, ruvo_ui::Access::Write};

void ChatApp::sync(ruvo_ui::Document* doc) {
  if (doc != doc_) {
    last_read_.reset();
    state_.forget_reads();
    if (doc_) {  // another document: shared or not, as it says
      share_.reset();
      share_checked_ = false;
    }
  }
  doc_ = doc;
  if (!doc) return;
  // Keeping in step first: what was just written goes out at once, and what came in is read
  // with the rest.
  if (!share_checked_) start_sharing(*doc);
  if (share_) pump_share();
  sync_call_requests(state_.call, call_deps());  // a hand-over's leave or continuation, first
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
  poll_attachment_results();
  sync_call_media(state_.call, *doc, call_deps());
  take_pictures();
  for (std::string& said : announcer_.look(state_)) announcements_.push_back(std::move(said));
  // Nobody took them (no toolkit window): only the newest could still matter.
  constexpr size_t kept = 16;
  if (announcements_.size() > kept) announcements_.erase(announcements_.begin(), announcements_.end() - kept);
}

void ChatApp::draw_with_contexts(ruvo_ui::DrawCtx& ctx, const ruvo_ui::PermissionContext& permissions,
                                 const ruvo_ui::PresenceCtx& presence) {
  apply_presence(presence, state_.identity, state_.aliases, state_.presence);
  can_write_ = permissions.can_write();
  can_share_ = permissions.check(share_request);
  permissions_ = &permissions;
  draw(ctx);
  permissions_ = nullptr;
}

void ChatApp::draw(ruvo_ui::DrawCtx& ctx) {
  window_ = ctx.window;
  hits_.clear();
  rows_.clear();
  pane_.clear();
  const double scale = ctx.text.text_scale();
  const Breakpoints bp = breakpoints_for(window_.width(), scale);
  bp_ = bp;
  scale_ = scale;
  animating_ = state_.left.update(bp.narrow, ctx.now);
  animating_ = state_.right.update(bp.compact, ctx.now) || animating_;
  now_ = ctx.now;
  Frame f{ctx.painter, ctx.text,   ctx.theme,    state_,       hits_, compute_regions(window_, scale, bp, state_),
          scale,       can_write_, &rows_,       &list_,       permissions_,
          &editors_,   images_.get()};
  header_ = f.r.header;
  f.pane = &pane_;
  if (menu_.is_open() && state_.popups.menu_target.kind == ChatState::MenuTargetKind::Message) {
    f.menu_message = state_.popups.menu_target.id;
  }

  ctx.painter.fill_rect(window_, ctx.theme.background);
  draw_header(f);
  ruvo_ui::Rect conversation{f.r.conversation_left, f.r.header.bottom, f.r.conversation_right, window_.bottom};
  if (state_.joining) {
    draw_joining(f, conversation);
  } else if (!state_.nav.current_channel.empty()) {
    // The composer, or for readers the banner, takes the foot of the conversation.
    const double foot = can_write_ ? composer_block_height(f, conversation.width(), InputKind::Composer) : 72 * scale;
    const ruvo_ui::Rect strip{conversation.left, conversation.bottom - foot, conversation.right, conversation.bottom};
    conversation.bottom = strip.top;
    draw_message_list(f, layout_message_list(f, conversation));
    if (can_write_) {
      draw_composer_block(f, strip, InputKind::Composer);
    } else {
      draw_view_only_banner(f, strip);
    }
  }

  const double right_open = state_.right.eased();
  const bool detail_shown = f.r.detail_beside || (bp.compact && right_open > 0);
  // The navigation's button belongs to the header: a pane or the navigation itself that
  // opens over the header covers it too.
  const ruvo_ui::Rect menu{f.r.header.left + 10, f.r.header.top + 12, f.r.header.left + 46, f.r.header.bottom - 12};
  if (!f.r.left_beside && !(detail_shown && f.r.detail.left <= menu.right)) {
    ctx.text.draw_text_in(ctx.painter, "☰", menu, 16, ruvo_ui::weight::regular, ctx.theme.text, 0);
    hits_.add(menu, hit::ToggleLeftFlap{});
  }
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
  draw_call(f);
  draw_popups(f);
  draw_hover(f);
  draw_focus_ring(f);
}

// What the pointer rests on and would press lightens a little. The call's controls show
// their own hover, and inputs their caret.
void ChatApp::draw_hover(Frame& f) {
  if (!state_.pointer || state_.swipe || menu_.is_open()) return;
  const Hit* h = hits_.topmost_at(*state_.pointer, true);
  if (!h || is_input_target(h->target)) return;
  const bool own_hover = std::visit(
      [](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        return std::is_same_v<T, hit::Dismiss> || std::is_same_v<T, hit::CallDragHandle> ||
               std::is_same_v<T, hit::CallMute> || std::is_same_v<T, hit::CallDeafen> ||
               std::is_same_v<T, hit::CallAudioOnly> || std::is_same_v<T, hit::CallShareScreen> ||
               std::is_same_v<T, hit::CallExpand> || std::is_same_v<T, hit::CallLeave>;
      },
      h->target);
  if (!own_hover) f.p.fill_rounded(h->rect, 8, f.theme.text.with_alpha(f.theme.is_dark() ? 0.07f : 0.06f));
}

// Where Tab has brought the keyboard, drawn over everything so that it is never hidden.
void ChatApp::draw_focus_ring(Frame& f) {
  if (!state_.nav.keyboard_focus) return;
  const Hit* h = hits_.find(*state_.nav.keyboard_focus);
  if (!h || is_input_target(h->target)) return;
  const ruvo_ui::Rect r{h->rect.left - 2, h->rect.top - 2, h->rect.right + 2, h->rect.bottom + 2};
  f.p.stroke_rounded(r, 8, 2, f.theme.accent);
}

void ChatApp::draw_popups(Frame& f) {
  draw_emoji_picker(f);
  draw_edit_history(f);
  const Hit* attach = hits_.find("chat.attach");
  const ruvo_ui::Point above = attach ? ruvo_ui::Point{attach->rect.left, attach->rect.top}
                                      : ruvo_ui::Point{f.r.conversation_left + 16, window_.bottom - 60};
  draw_attachment_picker(f, above);
  draw_delete_confirm(f);
  draw_invite_card(f);
  draw_join_dialog(f);
  if (menu_.is_open()) {
    hits_.add(window_, hit::Dismiss{});
    menu_.draw(f.p, f.text, f.theme);
  }
  ruvo_ui::draw_hover_tooltip(f.p, f.text, f.theme, tooltip_, window_, now_);
}

ruvo_ui::LayoutNode ChatApp::build_layout(ruvo_ui::Rect window) {
  ruvo_ui::LayoutNode root = ruvo_ui::LayoutNode::fill("chat");
  if (state_.call.stage_expanded) {
    // The stage's own tile for the local person takes the video.
    const ruvo_ui::Rect card = floating_call_rect(state_, placement_, window, window, scale_);
    const bool sized = card.width() >= 1 && card.height() >= 1;
    root.children.push_back(ruvo_ui::LayoutNode::fixed_at(
        "call-video", sized ? ruvo_ui::Rect{card.left - window.left, card.top - window.top, card.right - window.left,
                                            card.bottom - window.top}
                            : ruvo_ui::Rect{}));
  } else {
    // Docked in the middle of the window until the stage takes it.
    root.children.push_back(ruvo_ui::LayoutNode::fraction_of("call-video", 0.505, 0.30, 0.25, 0.23));
  }
  return root;
}

void ChatApp::apply_layout(const ruvo_ui::ResolvedLayout& layout) {
  if (const ruvo_ui::Rect* root = layout.find("chat")) window_ = *root;
  if (const ruvo_ui::Rect* video = layout.find("call-video")) video_rect_ = *video;
  // The floating card's size and the chrome it attaches under.
  placement_.set_size_hint(floating_card_size(window_, scale_));
  const double e = details_.value(ruvo_ui::Clock::now());
  placement_.set_attached_chrome({12, 40, 12, 116 + 40 * e});
}

// A pressable element as assistive technology reads it: its role, label and state.
ruvo_ui::AccessNode ChatApp::element_node(const Hit& h, std::string id, std::string label) const {
  using ruvo_ui::AccessNode;
  using ruvo_ui::AccessRole;
  AccessNode node;
  const bool row = std::holds_alternative<hit::Channel>(h.target) || std::holds_alternative<hit::VoiceChannel>(h.target);
  node.role = row ? AccessRole::ListItem : AccessRole::Button;
  node.id = std::move(id);
  node.label = std::move(label);
  node.rect = h.rect;
  node.focusable = true;
  node.focused = !menu_.is_open() && state_.nav.keyboard_focus == node.id;  // an open menu has the focus
  // What a switch is set to, and which channel is open, are states, not just pictures.
  if (const auto* c = std::get_if<hit::Channel>(&h.target)) node.selected = c->channel == state_.nav.current_channel;
  if (const auto* c = std::get_if<hit::VoiceChannel>(&h.target)) {
    node.selected = c->channel == state_.nav.current_channel;
    // Who is in the call, under its channel.
    if (const auto it = state_.voice_members.find(c->channel); it != state_.voice_members.end()) {
      for (const VoiceMemberView& m : it->second) {
        AccessNode member;
        member.role = AccessRole::ListItem;
        member.id = "voice-member:" + c->channel + ":" + m.user;
        member.label = author_name(state_, m.user) + (m.talking && !m.muted ? ", talking" : "") +
                       (m.muted ? ", microphone off" : "") + (m.deafened ? ", sound off" : "");
        const double top = h.rect.bottom + 26 * static_cast<double>(node.children.size());
        member.rect = {h.rect.left, top, h.rect.right, top + 26};
        node.children.push_back(std::move(member));
      }
    }
  }
  if (std::holds_alternative<hit::CallMute>(h.target) || std::holds_alternative<hit::CallDeafen>(h.target)) {
    node.checkable = true;
    node.checked = std::holds_alternative<hit::CallMute>(h.target) ? state_.call.muted : state_.call.deafened;
  }
  // Buttons whose picture changes with what they would do say so in words too.
  if (std::holds_alternative<hit::StartCall>(h.target) && state_.call.in_call) node.label = "Open call";
  if (std::holds_alternative<hit::ToggleRightFlap>(h.target) && state_.right.effective_open(bp_.compact)) {
    node.label = "Hide people or thread";
  }
  // The four text fields say what they hold and whether typing goes to them.
  std::optional<InputKind> field;
  if (std::holds_alternative<hit::FocusMain>(h.target)) field = InputKind::Composer;
  if (std::holds_alternative<hit::FocusThread>(h.target)) field = InputKind::Thread;
  if (std::holds_alternative<hit::FocusEdit>(h.target)) field = InputKind::Edit;
  if (std::holds_alternative<hit::FocusRename>(h.target)) field = InputKind::Rename;
  if (std::holds_alternative<hit::FocusInvite>(h.target)) field = InputKind::Invite;
  if (field) {
    const ruvo_ui::TextInput& in = input(editors_, *field);
    node.role = AccessRole::TextInput;
    node.value = in.text();
    node.description = in.placeholder();
    node.focused = node.focused || (!menu_.is_open() && !state_.nav.keyboard_focus && in.focused());
  }
  return node;
}

ruvo_ui::AccessNode ChatApp::accessibility() const {
  using ruvo_ui::AccessNode;
  using ruvo_ui::AccessRole;
  AccessNode root;
  root.role = AccessRole::Window;
  root.label = "Chat";
  root.description =
      state_.nav.inbox_mode ? "Inbox: conversations across Ruvo workspaces" : "Channels in the current Ruvo workspace";
  root.rect = window_;
  // Reading order (the order Tab takes too): the navigation with its channels as one list,
  // the conversation's heading and its buttons, the messages, then the rest (the composer, a
  // message's own buttons, the call), each part in the order it is drawn.
  std::vector<AccessNode> navigation, header, rest;
  AccessNode channels;
  channels.role = AccessRole::List;
  channels.id = "channel-list";
  channels.label = "Channels";
  AccessNode picker;
  picker.role = AccessRole::Group;
  picker.id = "emoji-picker";
  picker.label = state_.popups.emoji.reaction_target ? "Add reaction" : "Emoji";
  const auto cover = [](AccessNode& list, const ruvo_ui::Rect& r) {
    list.rect = list.children.empty() ? r
                                      : ruvo_ui::Rect{std::min(list.rect.left, r.left), std::min(list.rect.top, r.top),
                                                      std::max(list.rect.right, r.right), std::max(list.rect.bottom, r.bottom)};
  };
  std::unordered_set<std::string> ids;  // an element drawn twice is one node, the first
  for (const Hit& h : hits_.hits()) {
    auto label = accessibility_label(h.target, state_);
    std::string id = semantic_id(h.target);
    if (!label || !ids.insert(id).second) continue;
    AccessNode node = element_node(h, std::move(id), std::move(*label));
    const bool row = node.role == AccessRole::ListItem;
    if (row || std::holds_alternative<hit::EmojiChoice>(h.target)) {
      AccessNode& group = row ? channels : picker;
      cover(group, node.rect);
      group.children.push_back(std::move(node));
      continue;
    }
    const int part = reading_part(node.rect);
    (part == 0 ? navigation : part == 1 ? header : rest).push_back(std::move(node));
  }
  const auto append = [&root](std::vector<AccessNode>& nodes) {
    for (AccessNode& n : nodes) root.children.push_back(std::move(n));
  };
  append(navigation);
  if (!channels.children.empty()) root.children.push_back(std::move(channels));
  AccessNode list;
  list.role = AccessRole::List;
  list.id = "message-list";
  list.label = "Messages";
  list.scrollable = true;
  for (const VisibleRow& r : rows_) {
    AccessNode item;
    item.role = AccessRole::ListItem;
    item.id = "chat.message:" + r.id;
    item.label = r.label;
    item.rect = r.rect;
    cover(list, r.rect);
    list.children.push_back(std::move(item));
  }
  AccessNode heading;
  heading.role = AccessRole::Heading;
  heading.id = "conversation-heading";
  heading.rect = header_;
  const ChannelView* ch = state_.channel(state_.nav.current_channel);
  heading.label = ch ? std::string(ch->is_voice ? "🔊" : "#") + " " + ch->name : "#";
  root.children.push_back(std::move(heading));
  if (const std::string_view topic = ch ? trim_white_space(ch->topic) : std::string_view(); !topic.empty()) {
    AccessNode line;
    line.role = AccessRole::StaticText;
    line.id = "conversation-topic";
    line.label = "Topic: " + std::string(topic);
    line.rect = header_;
    root.children.push_back(std::move(line));
  }
  append(header);
  root.children.push_back(std::move(list));
  append(rest);
  for (const AccessNode& n : pane_) root.children.push_back(n);
  if (!picker.children.empty()) root.children.push_back(std::move(picker));
  if (menu_.is_open()) root.children.push_back(menu_.accessibility());
  return root;
}

ruvo_ui::AccessNode ChatApp::desktop_surface_accessibility() const {
  ruvo_ui::AccessNode root;
  root.role = ruvo_ui::AccessRole::Window;
  root.label = "Call";
  const ChannelView* c = state_.channel(state_.call.call_channel);
  root.description = c ? "Call in 🔊 " + c->name : "Call";
  std::unordered_set<std::string> ids;
  for (const Hit& h : desktop_hits_.hits()) {
    auto label = accessibility_label(h.target, state_);
    std::string id = semantic_id(h.target);
    if (!label || !ids.insert(id).second) continue;
    ruvo_ui::AccessNode node = element_node(h, std::move(id), std::move(*label));
    node.focused = false;  // keyboard focus stays in the window
    root.children.push_back(std::move(node));
  }
  return root;
}

bool ChatApp::perform_desktop_surface_action(std::string_view id, ruvo_ui::EventCtx& ctx) {
  if (ctx.doc) doc_ = ctx.doc;
  const Hit* h = desktop_hits_.find(id);
  if (!h || std::holds_alternative<hit::CallDragHandle>(h->target)) return false;
  activate(HitTarget(h->target));
  return true;
}

ruvo_ui::OperationOutcome ChatApp::handle_operation(ruvo_ui::OperationKind kind, std::string_view type_key,
                                                    std::span<const uint8_t> json, ruvo_ui::Document* doc) {
  if (doc) doc_ = doc;
  if (!doc_) return ruvo_ui::OperationOutcome::not_handled();
  const auto invite = [this] {
    invite_people();
    return state_.popups.invite.has_value();
  };
  StateNavigator navigator(
      state_, *doc_, [this](std::string_view channel, std::string_view path) { return import_attachment(channel, path); },
      invite);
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
