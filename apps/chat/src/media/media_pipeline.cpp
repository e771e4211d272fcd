/*
 * Starts GStreamer pipelines from text and wraps each in a MediaPipeline that owns its top element
 * until it is destroyed. launch initialises GStreamer once per process, pins the pipeline to the
 * system clock and to one base time taken on the first launch, runs the caller's configure step,
 * then sets it playing. failure reads the bus for the first error or end of stream and keeps it,
 * so later calls return the same text. running_time turns a steady-clock moment into that
 * pipeline's running time.
 */
#include "media/media_pipeline.h"

#include <gst/gst.h>

#include <mutex>
#include <string_view>

namespace chat {
namespace {

// One clock and one time base for every pipeline: the canceller lines up what the
// microphone hears with what the speaker played by their running times.
GstClockTime shared_base_time(GstClock* clock) {
  // A function-local static: read once, on the first launch, and returned unchanged to every later
  // pipeline.
  static const GstClockTime base = gst_clock_get_time(clock);
  return base;
}

}  // namespace

base::Result<std::unique_ptr<MediaPipeline>> MediaPipeline::launch(const std::string& description,
                                                                   const std::function<void(GstElement*)>& configure) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { gst_init(nullptr, nullptr); });
  GError* error = nullptr;
  GstElement* element = gst_parse_launch(description.c_str(), &error);
  if (error) {
    std::string text = error->message;
    g_error_free(error);
    if (element) gst_object_unref(element);
    return base::err(text);
  }
  if (!element || !GST_IS_PIPELINE(element)) {
    if (element) gst_object_unref(element);
    return base::err("not a pipeline: " + description);
  }
  std::unique_ptr<MediaPipeline> p(new MediaPipeline(element));
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(element), clock);
  // With no start time, GStreamer does not pick a new base time on the way to playing, so the
  // shared one set next holds.
  gst_element_set_start_time(element, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time(element, shared_base_time(clock));
  gst_object_unref(clock);
  if (configure) configure(element);
  // A failed start usually leaves its reason on the bus for failure() to read; returning here
  // destroys p, which stops the element and drops its reference.
  if (gst_element_set_state(element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    if (auto why = p->failure()) return base::err(*why);
    return base::err("could not start: " + description);
  }
  return p;
}

MediaPipeline::~MediaPipeline() {
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

uint64_t MediaPipeline::running_time(std::chrono::steady_clock::time_point at) const {
  // Both clocks are read now and the moment is placed by its distance from now, so that
  // nothing assumes the two count from the same origin.
  GstClock* clock = gst_pipeline_get_pipeline_clock(GST_PIPELINE(pipeline_));
  const auto now = std::chrono::steady_clock::now();
  const GstClockTime pipeline_now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - at).count();
  // Example: the pipeline clock is 5 s past the base and the moment was 2 ms ago, so running =
  // 5,000,000,000 − 2,000,000 = 4,998,000,000 ns; a moment before the base comes out negative and
  // is clamped to 0.
  const int64_t running = static_cast<int64_t>(pipeline_now - gst_element_get_base_time(pipeline_)) - since;
  return running > 0 ? static_cast<uint64_t>(running) : 0;
}

GstElement* MediaPipeline::element(const char* name) const {
  GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
  if (e) gst_object_unref(e);  // the pipeline keeps its own reference
  return e;
}

bool MediaPipeline::contains(const char* factory) const {
  bool found = false;
  for_each_element(pipeline_, [&](GstElement* e) {
    GstElementFactory* f = gst_element_get_factory(e);
    found = f && std::string_view(GST_OBJECT_NAME(f)) == factory;
    // Returning false ends the walk at the first match, so found is left true; with no match every
    // element is visited and found ends false.
    return !found;
  });
  return found;
}

void for_each_element(GstElement* bin, const std::function<bool(GstElement*)>& visit) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  bool more = true;
  while (more && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    more = visit(GST_ELEMENT(g_value_get_object(&item)));
    // Drops the reference the iterator stored in item before the next one is fetched; a resync or
    // error from the iterator simply ends the loop.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

std::optional<std::string> MediaPipeline::failure() {
  // Once recorded, the failure is kept and the bus is not read again.
  if (failure_) return failure_;
  GstBus* bus = gst_element_get_bus(pipeline_);
  while (GstMessage* m = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
      failure_ = "the stream ended";
    } else {
      GError* error = nullptr;
      gst_message_parse_error(m, &error, nullptr);
      failure_ = error ? error->message : "unknown error";
      if (error) g_error_free(error);
    }
    gst_message_unref(m);
    // At most one message is taken per call; whatever follows it stays on the bus.
    break;
  }
  gst_object_unref(bus);
  return failure_;
}

}  // namespace chat
