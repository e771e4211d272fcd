#pragma once
// A GStreamer pipeline of the call's media: the microphone, the speaker, the camera, the
// screen. A pipeline that fails after it started (a device that cannot open, one unplugged)
// says so through `failure()`; its owner drops it and tries again later.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

typedef struct _GstElement GstElement;

namespace chat {

// Every element inside a bin, in automatic choices too, until `visit` says to stop.
void for_each_element(GstElement* bin, const std::function<bool(GstElement*)>& visit);

// One running pipeline of GStreamer's textual syntax.
class MediaPipeline {
 public:
  // Parsed, with its elements found, and playing; it shares one clock and one time base
  // with every other pipeline of the process, as echo cancellation needs. `configure`, if
  // given, sees the pipeline before it starts.
  static base::Result<std::unique_ptr<MediaPipeline>> launch(const std::string& description,
                                                             const std::function<void(GstElement*)>& configure = {});
  ~MediaPipeline();
  MediaPipeline(const MediaPipeline&) = delete;
  MediaPipeline& operator=(const MediaPipeline&) = delete;

  // An element by its name, owned by the pipeline; null when there is none.
  GstElement* element(const char* name) const;
  // Whether an element made by `factory` runs anywhere inside, in automatic choices too.
  bool contains(const char* factory) const;
  // The first error, or an end of stream, that the pipeline reported since it started.
  std::optional<std::string> failure();
  // The pipeline's running time, in nanoseconds, at a moment of the steady clock: where a
  // buffer meant for that moment is stamped; 0 for a moment before the pipelines' start.
  uint64_t running_time(std::chrono::steady_clock::time_point at) const;

 private:
  explicit MediaPipeline(GstElement* pipeline) : pipeline_(pipeline) {}
  GstElement* pipeline_;
  std::optional<std::string> failure_;
};

}  // namespace chat
