#include "media/video_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstring>
#include <fmt/core.h>

namespace chat {

std::string video_capture_description(const std::string& source, uint32_t width, uint32_t height) {
  // Square pixels on the way out make the scaler keep the picture's shape and add bars,
  // instead of stretching a 16:9 camera or screen into 4:3.
  return fmt::format(
      "{} ! videoconvert ! videoscale add-borders=true ! "
      "video/x-raw,format=RGBA,width={},height={},pixel-aspect-ratio=1/1 ! "
      "appsink name=sink sync=false max-buffers=2 drop=true",
      source, width, height);
}

base::Result<std::unique_ptr<VideoCapture>> start_video_capture(const std::string& source, uint32_t width,
                                                                uint32_t height) {
  auto p = MediaPipeline::launch(video_capture_description(source, width, height));
  if (!p) return base::err(p.error());
  if (!GST_IS_APP_SINK((*p)->element("sink"))) return base::err("no application sink");
  // Without a camera the automatic source shows a test pattern; nobody wants to send that.
  if (source.starts_with("autovideosrc") && (*p)->contains("videotestsrc")) return base::err("no camera found");
  return std::unique_ptr<VideoCapture>(new VideoCapture(std::move(*p), width, height));
}

std::optional<std::vector<uint8_t>> pull_latest_frame(VideoCapture& capture) {
  auto* sink = GST_APP_SINK(capture.pipeline().element("sink"));
  GstSample* newest = nullptr;
  while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 0)) {
    if (newest) gst_sample_unref(newest);
    newest = sample;
  }
  if (!newest) return std::nullopt;
  std::optional<std::vector<uint8_t>> frame;
  GstBuffer* buffer = gst_sample_get_buffer(newest);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // A picture of another size (caps that did not hold) is not a picture.
    if (map.size == size_t{capture.width()} * capture.height() * 4) frame.emplace(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(newest);
  return frame;
}

}  // namespace chat
