#pragma once
// The toolkit's application object: what it holds for the running program.

#include <string>

#include "ruvo_ui/persist_handle.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace ruvo_ui {

class App {
 public:
  explicit App(std::string app_id, Theme theme = Theme::dark())
      : app_id_(std::move(app_id)), theme_(theme), text_(theme.text_scale) {}

  const std::string& app_id() const { return app_id_; }
  const persist::Handle& document() const { return document_; }
  void set_document(persist::Handle doc) { document_ = std::move(doc); }
  const Theme& theme() const { return theme_; }
  void set_theme(const Theme& theme) {
    theme_ = theme;
    text_.set_text_scale(theme.text_scale);
  }
  const TextRenderer& text() const { return text_; }

 private:
  std::string app_id_;
  persist::Handle document_;
  Theme theme_;
  TextRenderer text_;
};

}  // namespace ruvo_ui
