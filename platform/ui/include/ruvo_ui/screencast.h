#pragma once
// Asking the desktop for a screen to present, through its ScreenCast portal on the session
// bus. Every step is asynchronous on the window's event loop: the window keeps drawing
// while the person chooses in the desktop's own dialog. The session stays open while the
// screen is presented and is closed with `close` (or when the portal object goes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ruvo_ui {

struct ScreenCastStream {
  int fd = -1;        // the PipeWire connection; the caller's to close
  uint32_t node = 0;  // the stream's node on it
};

struct ScreenCastResult {
  std::optional<ScreenCastStream> stream;
  bool cancelled = false;  // the person closed the dialog
  std::string failure;     // why there is no stream otherwise
};

class ScreenCastPortal {
 public:
  virtual ~ScreenCastPortal() = default;
  // `done` is called once, on the event loop's thread. False when a choice is already
  // being made.
  virtual bool pick(std::function<void(ScreenCastResult)> done) = 0;
  // Ends the session: the desktop stops the stream.
  virtual void close() = 0;
};

// The portal on the session bus, or on the bus at `bus_address` when given. A portal that
// does not answer within `limit` counts as a failure.
std::unique_ptr<ScreenCastPortal> screencast_portal(const std::string& bus_address = {},
                                                    std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace ruvo_ui
