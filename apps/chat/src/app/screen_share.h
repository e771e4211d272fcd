#pragma once
// Presenting a screen chosen through the desktop's portal: asking is asynchronous, and the
// answer reaches the window through `answered` on its own thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "call/call_control.h"
#include "ruvo_ui/screencast.h"

namespace chat {

class PortalScreenSource final : public ScreenSource {
 public:
  // `answered` gets nothing when a screen was chosen, or what to tell the person (empty
  // when they cancelled themselves).
  explicit PortalScreenSource(std::function<void(std::optional<std::string> refusal)> answered,
                              std::unique_ptr<ruvo_ui::ScreenCastPortal> portal = ruvo_ui::screencast_portal());
  ~PortalScreenSource() override;
  bool start() override;
  void stop() override;
  std::optional<std::string> capture() const override;

 private:
  std::unique_ptr<ruvo_ui::ScreenCastPortal> portal_;
  std::function<void(std::optional<std::string>)> answered_;
  std::optional<ruvo_ui::ScreenCastStream> stream_;
};

}  // namespace chat
