/*
 * Plays a short tone by building a GStreamer test-source pipeline from a text description on a
 * detached thread of its own, so the caller never waits.
 */
#include "call/tones.h"

#include <gst/gst.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace chat {

void play_tone(int hz) {
  static std::once_flag initialised;
  // GStreamer is initialised once per process, before the first pipeline, even when several
  // threads call at once.
  std::call_once(initialised, [] { gst_init(nullptr, nullptr); });
  std::thread([hz] {
    const std::string description =
        "audiotestsrc num-buffers=8 freq=" + std::to_string(hz) + " volume=0.3 ! audioconvert ! autoaudiosink";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // The error's text is dropped; only a null pipeline ends the thread silently.
    if (error) g_error_free(error);
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // The sleep bounds how long the pipeline plays before it is stopped and released.
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }).detach();
}

}  // namespace chat
