#pragma once
// The sound devices of a call, over GStreamer: the microphone, with echo cancellation, noise
// suppression and gain control, delivering 20 ms frames; and the speaker, playing 20 ms
// frames. Both run on GStreamer's threads and are driven without waiting: frames are taken
// when they are there and pushed into a live source.
//
// A pipeline that fails after it started (a device that cannot open, one unplugged) says so
// through `failure()`; the owner drops it and tries again later.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/media_pipeline.h"
#include "media/voice_codec.h"

typedef struct _GstElement GstElement;

namespace chat {

struct AudioDevices {
  // GStreamer descriptions of where sound comes from and goes to: the automatic choice, or
  // an injected source or sink in tests and benchmarks.
  std::string source = "autoaudiosrc";
  std::string sink = "autoaudiosink";
  // Cancels the speaker's sound out of the microphone, suppresses noise, evens out the gain.
  bool processing = true;
};

class AudioPlayback;
struct EchoPath;

// One 20 ms frame of the microphone, encoded (empty: a frame of a pause the others already
// know of, nothing to send), and how loud it was.
struct MicPacket {
  std::vector<uint8_t> bytes;
  double level_db = -100;
};

// The microphone's pipeline and the encoder of what it captures; closing the microphone is
// dropping it.
class MicCapture {
 public:
  std::optional<std::string> failure() { return pipeline_->failure(); }
  MediaPipeline& pipeline() { return *pipeline_; }

 private:
  friend base::Result<std::unique_ptr<MicCapture>> start_mic_capture(const AudioDevices& devices,
                                                                     const AudioPlayback* beside,
                                                                     std::function<void(MicPacket)> on_packet);
  friend std::vector<MicPacket> pull_mic_packets(MicCapture& mic);
  explicit MicCapture(std::function<void(MicPacket)> on_packet) : on_packet_(std::move(on_packet)) {}
  void take_samples(GstElement* sink);
  std::vector<MicPacket> encode_whole_frames();

  std::function<void(MicPacket)> on_packet_;
  std::mutex m_;  // held while samples are taken, encoded or handed on, so that they stay in order
  std::vector<int16_t> captured_;  // taken from the device, not yet encoded
  VoiceEncoder encoder_;
  std::unique_ptr<MediaPipeline> pipeline_;  // last: stopped before what its thread fills goes
};

// With processing, the echo cancelled is that of the speaker `beside`; without a speaker the
// microphone is opened unprocessed. With `on_packet`, each frame is encoded and handed to it
// as soon as it is whole, in order, on GStreamer's thread: a frame goes out the moment it
// is captured, and no other thread need wake for it. Without, frames wait for
// `pull_mic_packets`.
base::Result<std::unique_ptr<MicCapture>> start_mic_capture(const AudioDevices& devices, const AudioPlayback* beside,
                                                           std::function<void(MicPacket)> on_packet = {});
// Every whole frame captured since the last call, encoded, oldest first; never waits.
std::vector<MicPacket> pull_mic_packets(MicCapture& mic);

// The speaker's pipeline: the mix of everyone heard goes in, 20 ms at a time.
class AudioPlayback {
 public:
  std::optional<std::string> failure() { return pipeline_->failure(); }
  MediaPipeline& pipeline() { return *pipeline_; }
  // The name of the canceller's probe on this speaker; empty without processing.
  const std::string& echo_probe() const { return probe_; }
  // How long after it is played the speaker's sound comes back in the microphone beside
  // it, once measured.
  std::optional<int64_t> echo_delay_ns() const;

 private:
  friend base::Result<std::unique_ptr<AudioPlayback>> start_playback(const AudioDevices& devices);
  friend void play_frame(AudioPlayback& playback, const VoiceFrame& frame, std::chrono::steady_clock::time_point due);
  friend base::Result<std::unique_ptr<MicCapture>> start_mic_capture(const AudioDevices& devices,
                                                                     const AudioPlayback* beside,
                                                                     std::function<void(MicPacket)> on_packet);
  AudioPlayback(std::unique_ptr<MediaPipeline> p, GstElement* source, std::string probe, std::shared_ptr<EchoPath> echo)
      : pipeline_(std::move(p)), source_(source), probe_(std::move(probe)), echo_(std::move(echo)) {}
  std::unique_ptr<MediaPipeline> pipeline_;
  GstElement* source_;  // where frames go in, found once; owned by the pipeline
  std::string probe_;
  std::shared_ptr<EchoPath> echo_;  // shared with the microphone's canceller
  uint64_t next_pts_ = UINT64_MAX;  // where a frame following the last one goes; none yet
};

base::Result<std::unique_ptr<AudioPlayback>> start_playback(const AudioDevices& devices);
// One frame, to be heard at `due` (plus the sink's own latency); frames may come early and
// wait in the pipeline.
void play_frame(AudioPlayback& playback, const VoiceFrame& frame, std::chrono::steady_clock::time_point due);

// The descriptions the two open, with the canceller's probe named (or none).
std::string microphone_description(const AudioDevices& devices, std::string_view echo_probe);
std::string speaker_description(const AudioDevices& devices, std::string_view echo_probe);

}  // namespace chat
