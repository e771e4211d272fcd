#include "app/chat_app.h"

#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {

std::unique_ptr<ChatApp> ChatApp::create() { return std::make_unique<ChatApp>(); }

void ChatApp::sync(ruvo_ui::Document*) {}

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
