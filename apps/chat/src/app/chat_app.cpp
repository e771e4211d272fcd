#include "app/chat_app.h"

#include "actions/resources.h"
#include "actions/search.h"
#include "ruvo_ui/app.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {

std::unique_ptr<ChatApp> ChatApp::create(ruvo_ui::App& app) {
  return std::make_unique<ChatApp>(load_local_identity(), &app.action_host(), true);
}

ChatApp::ChatApp(LocalIdentity identity, ruvo_actions::ActionHost* host, bool live) : host_(host) {
  state_.identity = std::move(identity);
  state_.live = live;
}

void ChatApp::dispatch(const ChatAction& action, std::string_view origin) {
  if (!host_) return;
  dispatch_chat_action(*host_, ruvo_actions::ActionContext{std::string(origin), std::nullopt}, action);
  if (doc_) refresh(state_, *doc_);
}

void ChatApp::sync(ruvo_ui::Document* doc) {
  doc_ = doc;
  if (!doc) return;
  {
    auto tx = doc->transaction();
    seed_and_greet(state_, tx);
  }
  refresh(state_, *doc);
  repair_selection(state_, *doc);
  if (auto marker = pending_read_marker(state_, *doc)) {
    dispatch(*marker, "sync");
    for (ChannelView& c : state_.channels) {
      if (c.id == marker->channel) c.unread = 0;
    }
  }
}

void ChatApp::draw_with_contexts(ruvo_ui::DrawCtx& ctx, const ruvo_ui::PermissionContext&,
                                 const ruvo_ui::PresenceCtx& presence) {
  apply_presence(presence, state_.identity, state_.aliases, state_.presence);
  draw(ctx);
}

void ChatApp::draw(ruvo_ui::DrawCtx& ctx) {
  window_ = ctx.window;
  // The workspace view arrives with the document; until then a calm, empty window.
  ctx.painter.fill_rect(ctx.window, ctx.theme.background);
  ctx.text.draw_text_in(ctx.painter, "Ruvo Chat", ctx.window, 15, ruvo_ui::weight::medium, ctx.theme.text_muted, 0);
}

bool ChatApp::handle_event(const ruvo_ui::Event&, ruvo_ui::EventCtx&) { return false; }

ruvo_ui::AccessNode ChatApp::accessibility() const {
  ruvo_ui::AccessNode root;
  root.role = ruvo_ui::AccessRole::Window;
  root.label = "Chat";
  root.rect = window_;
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
  return ChatSearchProvider::build(ResourceSource::read(*doc_, state_.identity.id));
}

}  // namespace chat
