#include "media/audio_io.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>

#include "media/echo_delay.h"

namespace chat {

// What a speaker and the microphone beside it share, for the canceller.
struct EchoPath {
  // How long a frame waits in the speaker's pipeline before it is heard, in nanoseconds,
  // once the pipeline has worked it out.
  std::atomic<uint64_t> held{0};
  EchoDelay delay;  // how late what the speaker plays comes back in the microphone
};

namespace {

constexpr const char* raw_voice = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1";

// A sound card's sink follows the pipelines' shared clock by skewing: once the card's own
// idea of time has wandered a segment from it, it jumps, 20 ms at a time. A sound server's
// timing reports wander that far within seconds, and each jump is a click for whoever
// listens and moves what is played away from where the echo canceller looks for it (on a
// sound server it lost the far end's echo for whole calls). So the speaker plays its frames
// back to back, placed once by their stamps; a card's real drift against the system clock,
// tens of parts per million, takes many minutes to reach the sink's realignment threshold.
void play_back_to_back(GstElement* element) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "slave-method")) {
    gst_util_set_object_arg(G_OBJECT(element), "slave-method", "none");
  }
}

void play_added_sink_back_to_back(GstBin*, GstBin*, GstElement* element, gpointer) { play_back_to_back(element); }

void play_sinks_back_to_back(GstElement* pipeline) {
  for_each_element(pipeline, [](GstElement* e) {
    play_back_to_back(e);
    return true;
  });
  // And those a chooser such as autoaudiosink makes as it starts.
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(play_added_sink_back_to_back), nullptr);
}

using Path = std::shared_ptr<EchoPath>;

void forget_path(gpointer path) { delete static_cast<Path*>(path); }

// Hands a buffer's samples to `take`, with its stamp; those without a stamp are passed by.
template <typename Take>
void with_samples(GstBuffer* buffer, Take take) {
  GstMapInfo map;
  if (!GST_BUFFER_PTS_IS_VALID(buffer) || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  take(GST_BUFFER_PTS(buffer), std::span(reinterpret_cast<const int16_t*>(map.data), map.size / sizeof(int16_t)));
  gst_buffer_unmap(buffer, &map);
}

// What the speaker's pipeline holds before a frame is heard, as the canceller's probe is
// told it.
GstPadProbeReturn note_held(GstPad*, GstPadProbeInfo* info, gpointer path) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) == GST_EVENT_LATENCY) {
    GstClockTime latency = 0;
    gst_event_parse_latency(event, &latency);
    (*static_cast<Path*>(path))->held.store(GST_CLOCK_TIME_IS_VALID(latency) ? latency : 0);
  }
  return GST_PAD_PROBE_OK;
}

// What the canceller's probe takes, stamped with when it is heard, as the probe reckons it.
GstPadProbeReturn note_played(GstPad*, GstPadProbeInfo* info, gpointer path) {
  EchoPath& echo = **static_cast<Path*>(path);
  with_samples(GST_PAD_PROBE_INFO_BUFFER(info), [&](uint64_t pts, std::span<const int16_t> samples) {
    echo.delay.played(pts + echo.held.load(), samples);
  });
  return GST_PAD_PROBE_OK;
}

// The microphone's side of the canceller: where its buffers are stamped to.
struct Canceller {
  Path path;
  std::optional<int64_t> ahead;  // nanoseconds; none chosen yet
};

void forget_canceller(gpointer c) { delete static_cast<Canceller*>(c); }

// The canceller takes the speaker's sound for the moment a captured buffer is stamped with
// and finds an echo that comes back from about 10 to 50 ms after it. On a sound server the
// echo comes back anywhere from 6 to 85 ms after the moment the speaker reports playing
// it, differing from one stream to the next: near that reach's edges or past them. So the
// delay is measured while the far end talks, and the microphone's buffers are restamped on
// their way into the canceller to put the echo in the middle: stamped later, the
// microphone's sound is set beside the speaker's from later and the echo sits further
// behind it. Until the delay is known, 15 ms later, which centres the usual case. Never
// later than a quarter of what the speaker holds, so that the sound looked for has reached
// the speaker by then; and the stamps move only once the echo would sit more than 10 ms
// from the middle, since each move costs the canceller a moment to find the echo again (on
// a sound server the delay wanders by a few milliseconds within a call). Nothing after the
// canceller goes by these stamps.
GstPadProbeReturn look_ahead(GstPad*, GstPadProbeInfo* info, gpointer canceller) {
  constexpr int64_t ms = GST_MSECOND, centre = 30 * ms, usual = 15 * ms, earliest = -60 * ms;
  auto& c = *static_cast<Canceller*>(canceller);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  with_samples(buffer, [&](uint64_t pts, std::span<const int16_t> samples) { c.path->delay.heard(pts, samples); });
  const auto delay = c.path->delay.delay_ns();
  const int64_t latest = static_cast<int64_t>(c.path->held.load() / 4);
  const int64_t wanted = std::clamp(delay ? centre - *delay : usual, earliest, latest);
  if (!c.ahead || std::abs(wanted - *c.ahead) > 10 * ms) c.ahead = wanted;
  const int64_t ahead = *c.ahead;
  if (ahead == 0 || !GST_BUFFER_PTS_IS_VALID(buffer) || static_cast<int64_t>(GST_BUFFER_PTS(buffer)) + ahead < 0) {
    return GST_PAD_PROBE_OK;
  }
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(static_cast<int64_t>(GST_BUFFER_PTS(buffer)) + ahead);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::string microphone_description(const AudioDevices& d, std::string_view echo_probe) {
  std::string text = d.source + " ! audioconvert ! audioresample ! " + raw_voice + " ! ";
  if (!echo_probe.empty()) text += "webrtcdsp name=processing probe=" + std::string(echo_probe) + " ! ";
  // Taken as they come (see take_samples); should nobody take them, at most 100 buffers
  // wait, the oldest going first.
  return text + "appsink name=mic sync=false max-buffers=100 drop=true";
}

std::string speaker_description(const AudioDevices& d, std::string_view echo_probe) {
  // At most 200 ms wait to be played; what a stall piles up beyond that goes, oldest first.
  // Frames come stamped with the moment they are due (see play_frame).
  std::string text = std::string("appsrc name=speaker is-live=true format=time max-bytes=19200 "
                                 "leaky-type=downstream caps=\"") +
                     raw_voice + "\" ! ";
  if (!echo_probe.empty()) text += "webrtcechoprobe name=" + std::string(echo_probe) + " ! ";
  return text + "audioconvert ! audioresample ! " + d.sink;
}

base::Result<std::unique_ptr<MicCapture>> start_mic_capture(const AudioDevices& devices, const AudioPlayback* beside,
                                                           std::function<void(MicPacket)> on_packet) {
  const std::string probe = devices.processing && beside ? beside->echo_probe() : std::string();
  auto mic = std::unique_ptr<MicCapture>(new MicCapture(std::move(on_packet)));
  auto p = MediaPipeline::launch(microphone_description(devices, probe));
  if (!p) return base::err(p.error());
  GstElement* sink = (*p)->element("mic");
  if (!GST_IS_APP_SINK(sink)) return base::err("no application sink");
  mic->pipeline_ = std::move(*p);
  if (!probe.empty()) {
    GstPad* into = gst_element_get_static_pad(mic->pipeline_->element("processing"), "sink");
    gst_pad_add_probe(into, GST_PAD_PROBE_TYPE_BUFFER, look_ahead, new Canceller{beside->echo_, std::nullopt}, forget_canceller);
    gst_object_unref(into);
  }
  // Samples are taken as they come, on GStreamer's thread.
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* s, gpointer self) {
    static_cast<MicCapture*>(self)->take_samples(GST_ELEMENT(s));
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, mic.get(), nullptr);
  mic->take_samples(sink);  // what came before the callbacks were in place
  return mic;
}

void MicCapture::take_samples(GstElement* element) {
  // At most a second waits; a stalled sender loses the oldest sound, not the newest.
  constexpr size_t most_waiting = voice_rate;
  auto* sink = GST_APP_SINK(element);
  std::lock_guard lock(m_);
  while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 0)) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const auto* samples = reinterpret_cast<const int16_t*>(map.data);
      captured_.insert(captured_.end(), samples, samples + map.size / sizeof(int16_t));
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  if (on_packet_) {
    for (MicPacket& packet : encode_whole_frames()) on_packet_(std::move(packet));
    return;
  }
  if (captured_.size() > most_waiting) {
    const size_t excess = (captured_.size() - most_waiting + voice_frame_samples - 1) / voice_frame_samples;
    captured_.erase(captured_.begin(), captured_.begin() + static_cast<ptrdiff_t>(excess * voice_frame_samples));
  }
}

std::vector<MicPacket> MicCapture::encode_whole_frames() {
  const size_t n = captured_.size() / voice_frame_samples * voice_frame_samples;
  std::vector<MicPacket> packets;
  VoiceFrame frame;
  for (size_t at = 0; at < n; at += voice_frame_samples) {
    std::memcpy(frame.data(), captured_.data() + at, sizeof frame);
    packets.push_back(MicPacket{encoder_.encode(frame), level_db(frame)});
  }
  captured_.erase(captured_.begin(), captured_.begin() + static_cast<ptrdiff_t>(n));
  return packets;
}

std::vector<MicPacket> pull_mic_packets(MicCapture& mic) {
  std::lock_guard lock(mic.m_);
  return mic.encode_whole_frames();
}

base::Result<std::unique_ptr<AudioPlayback>> start_playback(const AudioDevices& devices) {
  // The canceller finds its probe by name among every probe of the process: each speaker
  // has its own.
  static std::atomic<uint64_t> speakers{0};
  const std::string probe = devices.processing ? "ruvo-echo-probe-" + std::to_string(++speakers) : std::string();
  auto echo = std::make_shared<EchoPath>();
  auto p = MediaPipeline::launch(speaker_description(devices, probe), [&](GstElement* pipeline) {
    play_sinks_back_to_back(pipeline);
    if (probe.empty()) return;
    GstElement* canceller_probe = gst_bin_get_by_name(GST_BIN(pipeline), probe.c_str());
    GstPad* out = gst_element_get_static_pad(canceller_probe, "src");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, note_held, new Path(echo), forget_path);
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, note_played, new Path(echo), forget_path);
    gst_object_unref(out);
    gst_object_unref(canceller_probe);
  });
  if (!p) return base::err(p.error());
  GstElement* source = (*p)->element("speaker");
  if (!GST_IS_APP_SRC(source)) return base::err("no application source");
  return std::unique_ptr<AudioPlayback>(new AudioPlayback(std::move(*p), source, probe, std::move(echo)));
}

std::optional<int64_t> AudioPlayback::echo_delay_ns() const { return echo_->delay.delay_ns(); }

void play_frame(AudioPlayback& playback, const VoiceFrame& frame, std::chrono::steady_clock::time_point due) {
  // Stamped with when the frame is due rather than when it happens to be pushed: the sink
  // plays the frames one after another whatever the stamps, but the canceller places each
  // by its stamp, and stamps off by a push's lateness would show it a far end that jumps
  // back and forth against what the microphone hears. A frame that follows the last one
  // is stamped exactly after it; one that does not starts a new stretch.
  constexpr GstClockTime period = 20 * GST_MSECOND;
  GstClockTime pts = playback.pipeline_->running_time(due);
  const GstClockTime next = playback.next_pts_;
  const bool follows = next != GST_CLOCK_TIME_NONE && (pts > next ? pts - next : next - pts) < GST_MSECOND;
  if (follows) pts = next;
  playback.next_pts_ = pts + period;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, sizeof frame, nullptr);
  gst_buffer_fill(buffer, 0, frame.data(), sizeof frame);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = period;
  if (!follows) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
  gst_app_src_push_buffer(GST_APP_SRC(playback.source_), buffer);  // takes the buffer
}

}  // namespace chat
