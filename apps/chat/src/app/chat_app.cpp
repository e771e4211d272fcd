#include "app/chat_app.h"

#include "actions/resources.h"
#include "actions/search.h"

#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {

std::unique_ptr<ChatApp> ChatApp::create() { return std::make_unique<ChatApp>(load_local_identity()); }

void ChatApp::sync(ruvo_ui::Document* doc) { doc_ = doc; }

std::vector<ruvo_actions::Resource> ChatApp::resource_tree() const {
  if (!doc_) return {};
  return chat::resource_tree(ResourceSource::read(*doc_, identity_.id));
}

std::optional<ruvo_actions::Resource> ChatApp::resource_for_address(std::string_view address) const {
  if (!doc_) return std::nullopt;
  return chat::resource_for_address(ResourceSource::read(*doc_, identity_.id), address);
}

std::unique_ptr<ruvo_ui::SearchProvider> ChatApp::search_provider() const {
  if (!doc_) return nullptr;
  return ChatSearchProvider::build(ResourceSource::read(*doc_, identity_.id));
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

}  // namespace chat
