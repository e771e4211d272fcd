#pragma once
// Pictures from a camera or a shared screen, over GStreamer: every picture is scaled to the
// size asked for, its shape kept (bars fill the rest, the pixels stay square), and handed
// over as tightly packed RGBA. Only the newest waits; older ones are dropped unread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "media/media_pipeline.h"

namespace chat {

struct VideoSources {
  // A GStreamer description of where the camera's pictures come from: the automatic choice,
  // or an injected source in tests and benchmarks.
  std::string camera = "autovideosrc";
};

inline constexpr uint32_t camera_width = 640;
inline constexpr uint32_t camera_height = 480;
inline constexpr uint32_t screen_width = 1280;
inline constexpr uint32_t screen_height = 960;

class VideoCapture {
 public:
  std::optional<std::string> failure() { return pipeline_->failure(); }
  MediaPipeline& pipeline() { return *pipeline_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  friend base::Result<std::unique_ptr<VideoCapture>> start_video_capture(const std::string& source, uint32_t width,
                                                                         uint32_t height);
  VideoCapture(std::unique_ptr<MediaPipeline> p, uint32_t w, uint32_t h)
      : pipeline_(std::move(p)), width_(w), height_(h) {}
  std::unique_ptr<MediaPipeline> pipeline_;
  uint32_t width_, height_;
};

// The pipeline a source is captured through, at `width` × `height`.
std::string video_capture_description(const std::string& source, uint32_t width, uint32_t height);
base::Result<std::unique_ptr<VideoCapture>> start_video_capture(const std::string& source, uint32_t width,
                                                                uint32_t height);
// The newest picture captured since the last call, if any; never waits.
std::optional<std::vector<uint8_t>> pull_latest_frame(VideoCapture& capture);

}  // namespace chat
