#pragma once
// The toolkit's application object: what it holds for the running program.

#include <string>

#include "ruvo_actions/host.h"

#include "ruvo_ui/persist.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace ruvo_ui {

class App {
 public:
  explicit App(std::string app_id, Theme theme = Theme::dark())
      : app_id_(std::move(app_id)), theme_(theme), text_(theme.text_scale), host_(registry_, [this] { return doc(); }) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& app_id() const { return app_id_; }
  // The open document, or null while there is none.
  crdt::Document* doc() const { return session_ ? &session_->doc() : nullptr; }
  const persist::Handle& session() const { return session_; }
  void set_session(persist::Handle session) { session_ = std::move(session); }
  const Theme& theme() const { return theme_; }
  void set_theme(const Theme& theme) {
    theme_ = theme;
    text_.set_text_scale(theme.text_scale);
  }
  const TextRenderer& text() const { return text_; }
  // Decoders for the payload types the application registers at start-up.
  ruvo_actions::ActionRegistry& action_registry_mut() { return registry_; }
  const ruvo_actions::ActionRegistry& action_registry() const { return registry_; }
  // Runs actions on the open document.
  ruvo_actions::ActionHost& action_host() { return host_; }

 private:
  std::string app_id_;
  persist::Handle session_;
  Theme theme_;
  TextRenderer text_;
  ruvo_actions::ActionRegistry registry_;
  ruvo_actions::ActionHost host_;
};

}  // namespace ruvo_ui
