#pragma once
// The root widget of the chat window.

#include <memory>

#include "doc/identity.h"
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
  std::vector<ruvo_actions::Resource> resource_tree() const override;
  std::optional<ruvo_actions::Resource> resource_for_address(std::string_view address) const override;
  std::unique_ptr<ruvo_ui::SearchProvider> search_provider() const override;

  explicit ChatApp(LocalIdentity identity) : identity_(std::move(identity)) {}

 private:
  LocalIdentity identity_;
  const ruvo_ui::Document* doc_ = nullptr;
  ruvo_ui::Rect window_;
};

}  // namespace chat
