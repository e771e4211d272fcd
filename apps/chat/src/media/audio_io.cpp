#include "media/audio_io.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace chat {
namespace {

constexpr const char* raw_voice = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1";

// One clock and one time base for every pipeline: the canceller lines up what the
// microphone hears with what the speaker played by their running times.
GstClockTime shared_base_time(GstClock* clock) {
  static const GstClockTime base = gst_clock_get_time(clock);
  return base;
}

}  // namespace

std::string microphone_description(const AudioDevices& d, std::string_view echo_probe) {
  std::string text = d.source + " ! audioconvert ! audioresample ! " + raw_voice + " ! ";
  if (!echo_probe.empty()) text += "webrtcdsp name=processing probe=" + std::string(echo_probe) + " ! ";
  // At most 100 buffers (a second or two of sound) wait here, the oldest going first.
  return text + "appsink name=mic sync=false max-buffers=100 drop=true";
}

std::string speaker_description(const AudioDevices& d, std::string_view echo_probe) {
  // At most 200 ms wait to be played; what a stall piles up beyond that goes, oldest first.
  std::string text = std::string("appsrc name=speaker is-live=true format=time do-timestamp=true max-bytes=19200 "
                                 "leaky-type=downstream caps=\"") +
                     raw_voice + "\" ! ";
  if (!echo_probe.empty()) text += "webrtcechoprobe name=" + std::string(echo_probe) + " ! ";
  return text + "audioconvert ! audioresample ! " + d.sink;
}

base::Result<std::unique_ptr<AudioPipeline>> AudioPipeline::launch(const std::string& description) {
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
  std::unique_ptr<AudioPipeline> p(new AudioPipeline(element));
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(element), clock);
  gst_element_set_start_time(element, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time(element, shared_base_time(clock));
  gst_object_unref(clock);
  if (gst_element_set_state(element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    if (auto why = p->failure()) return base::err(*why);
    return base::err("could not start: " + description);
  }
  return p;
}

AudioPipeline::~AudioPipeline() {
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

GstElement* AudioPipeline::element(const char* name) const {
  GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
  if (e) gst_object_unref(e);  // the pipeline keeps its own reference
  return e;
}

std::optional<std::string> AudioPipeline::failure() {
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
    break;
  }
  gst_object_unref(bus);
  return failure_;
}

base::Result<std::unique_ptr<MicCapture>> start_mic_capture(const AudioDevices& devices,
                                                           const AudioPlayback* beside) {
  const std::string probe = devices.processing && beside ? beside->echo_probe() : std::string();
  auto p = AudioPipeline::launch(microphone_description(devices, probe));
  if (!p) return base::err(p.error());
  if (!GST_IS_APP_SINK((*p)->element("mic"))) return base::err("no application sink");
  return std::unique_ptr<MicCapture>(new MicCapture(std::move(*p)));
}

std::vector<MicPacket> pull_mic_packets(MicCapture& mic) {
  auto* sink = GST_APP_SINK(mic.pipeline_->element("mic"));
  std::vector<int16_t>& partial = mic.partial_;
  while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 0)) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const size_t n = map.size / sizeof(int16_t);
      const size_t at = partial.size();
      partial.resize(at + n);
      std::memcpy(partial.data() + at, map.data, n * sizeof(int16_t));
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  std::vector<MicPacket> packets;
  size_t used = 0;
  VoiceFrame frame;
  for (; partial.size() - used >= voice_frame_samples; used += voice_frame_samples) {
    std::memcpy(frame.data(), partial.data() + used, sizeof frame);
    MicPacket p{mic.encoder_.encode(frame), level_db(frame)};
    if (!p.bytes.empty()) packets.push_back(std::move(p));
  }
  partial.erase(partial.begin(), partial.begin() + static_cast<ptrdiff_t>(used));
  return packets;
}

base::Result<std::unique_ptr<AudioPlayback>> start_playback(const AudioDevices& devices) {
  // The canceller finds its probe by name among every probe of the process: each speaker
  // has its own.
  static std::atomic<uint64_t> speakers{0};
  const std::string probe = devices.processing ? "ruvo-echo-probe-" + std::to_string(++speakers) : std::string();
  auto p = AudioPipeline::launch(speaker_description(devices, probe));
  if (!p) return base::err(p.error());
  if (!GST_IS_APP_SRC((*p)->element("speaker"))) return base::err("no application source");
  return std::unique_ptr<AudioPlayback>(new AudioPlayback(std::move(*p), probe));
}

void play_frame(AudioPlayback& playback, const VoiceFrame& frame) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, sizeof frame, nullptr);
  gst_buffer_fill(buffer, 0, frame.data(), sizeof frame);
  GST_BUFFER_DURATION(buffer) = 20 * GST_MSECOND;
  gst_app_src_push_buffer(GST_APP_SRC(playback.pipeline_->element("speaker")), buffer);  // takes the buffer
}

}  // namespace chat
