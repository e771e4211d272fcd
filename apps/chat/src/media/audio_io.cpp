#include "media/audio_io.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <cstring>

namespace chat {
namespace {

constexpr const char* raw_voice = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1";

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

base::Result<std::unique_ptr<MicCapture>> start_mic_capture(const AudioDevices& devices,
                                                           const AudioPlayback* beside) {
  const std::string probe = devices.processing && beside ? beside->echo_probe() : std::string();
  auto p = MediaPipeline::launch(microphone_description(devices, probe));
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
  auto p = MediaPipeline::launch(speaker_description(devices, probe));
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
