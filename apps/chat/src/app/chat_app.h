#pragma once
// The root widget of the chat window.

#include <memory>

#include "ruvo_ui/widget.h"

namespace chat {

class ChatApp : public ruvo_ui::Widget {
 public:
  // The live window's widget.
  static std::unique_ptr<ChatApp> create();

  void sync(ruvo_ui::Document* doc) override;
  void draw(ruvo_ui::DrawCtx& ctx) override;
  bool handle_event(const ruvo_ui::Event& event, ruvo_ui::EventCtx& ctx) override;
  std::string_view name() const override { return "ChatApp"; }
  ruvo_ui::AccessNode accessibility() const override;

 private:
  ruvo_ui::Rect window_;
};

}  // namespace chat
