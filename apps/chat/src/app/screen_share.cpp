/*
 * Wraps a screen-cast portal. start clears any earlier stream and asks the portal to pick. The
 * reply either stores the stream or reports a message, empty on cancel. capture then describes the
 * stream's source.
 */
#include "app/screen_share.h"

#include <unistd.h>

#include <fmt/core.h>

namespace chat {

PortalScreenSource::PortalScreenSource(std::function<void(std::optional<std::string>)> answered,
                                       std::unique_ptr<ruvo_ui::ScreenCastPortal> portal)
    : portal_(std::move(portal)), answered_(std::move(answered)) {}

PortalScreenSource::~PortalScreenSource() { stop(); }

bool PortalScreenSource::start() {
  stop();
  return portal_->pick([this](ruvo_ui::ScreenCastResult r) {
    if (r.stream) {
      stream_ = r.stream;
      answered_(std::nullopt);
    } else {
      answered_(r.cancelled ? std::string() : "Screen sharing unavailable: " + r.failure);
    }
  });
}

void PortalScreenSource::stop() {
  portal_->close();
  // The stream's descriptor is closed here, which is why start stops first.
  if (stream_) ::close(stream_->fd);
  stream_.reset();
}

std::optional<std::string> PortalScreenSource::capture() const {
  if (!stream_) return std::nullopt;
  return fmt::format("pipewiresrc fd={} path={} do-timestamp=true", stream_->fd, stream_->node);
}

}  // namespace chat
