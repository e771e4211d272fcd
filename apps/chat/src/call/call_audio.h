#pragma once
// The voice of a call, on a media clock of its own: a thread that wakes every 20 ms, whether
// or not the window paints, takes what arrived, passes voice through each speaker's jitter
// buffer and decoder and plays the mix every 20 ms; and hands everything else (camera,
// screen) to the window. What the microphone captures is encoded and sent on the
// microphone's own thread the moment a frame is whole. The window only says what it wants
// (in a call or not, the microphone open, the sound on) and reads back who is talking and
// whether a device failed.
//
// A device that fails, at once or later on its pipeline's bus, is dropped and tried again,
// one second later and then less and less often, and its failure is reported until it works.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call/call_state.h"
#include "call/kept_device.h"
#include "call/media_loop.h"
#include "media/audio_io.h"
#include "media/jitter_buffer.h"
#include "media/transport.h"
#include "media/voice_mixer.h"

namespace chat {

class CallAudio {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    AudioDevices devices;
    JitterBuffer::Options jitter;
    std::chrono::milliseconds tick{20};
    // Louder than this within `talking_hold` counts as talking.
    double talking_db = -45;
    std::chrono::milliseconds talking_hold{300};
    // Called on the media thread whenever the report changes: it should only ask the window
    // for a look.
    std::function<void()> wake;
    // Called on the media thread as each device's pipeline opens, with "Microphone" or
    // "Speaker": tools that inject sound or listen to it find their elements here.
    std::function<void(std::string_view device, MediaPipeline& pipeline)> opened;
  };

  struct Wanted {
    bool in_call = false;
    bool capture = false;  // the microphone open: permitted, neither muted nor deafened
    bool play = false;     // not deafened
    CallSelf self;
    std::vector<std::string> people;  // the others in the call
    bool operator==(const Wanted&) const;
  };

  struct Report {
    std::vector<std::string> talking;  // the local person among them when the microphone hears them
    std::optional<std::string> status;  // a device that failed, until it works again
    bool operator==(const Report&) const = default;
  };

  struct Stats {
    uint64_t frames_sent = 0;
    uint64_t frames_decoded = 0;    // of anyone's voice, heard or (deafened) only measured
    uint64_t frames_concealed = 0;  // of those, made up for frames that did not come in time
    uint64_t periods_played = 0;    // frame periods in which someone's voice reached the speaker
    uint64_t microphone_opened = 0;
    uint64_t speaker_opened = 0;
    bool microphone_open = false;
    bool speaker_open = false;
  };

  // `transport` must be safe to use from two threads, and outlive this.
  CallAudio(MediaTransport& transport, Options options);
  ~CallAudio();
  CallAudio(const CallAudio&) = delete;
  CallAudio& operator=(const CallAudio&) = delete;

  // Takes effect on the next tick of the media clock.
  void want(Wanted wanted);
  Report report() const;
  Stats stats() const;
  // Media other than voice that arrived from the others in the call, oldest first: at most
  // 256 wait, the oldest going first.
  std::vector<MediaPacket> take_other_media();

 private:
  void step(const Wanted& w, Clock::time_point now);
  void stop_all();
  void keep_speaker(Clock::time_point now);
  void keep_microphone(const Wanted& w, Clock::time_point now);
  void receive(const Wanted& w, Clock::time_point now);
  void play(const Wanted& w, Clock::time_point now);
  void publish(const Wanted& w, Clock::time_point now);
  void captured(MicPacket packet);

  MediaTransport& transport_;
  Options o_;

  mutable std::mutex m_;
  Report report_;
  Stats stats_;
  std::deque<MediaPacket> others_;

  // The media thread's own.
  bool active_ = false;
  std::vector<std::string> people_;
  KeptDevice<AudioPlayback> speaker_{"Speaker"};
  KeptDevice<MicCapture> microphone_{"Microphone"};
  bool microphone_processed_ = false;
  VoiceMixer mixer_;
  Clock::time_point next_play_{};
  std::map<std::string, Clock::time_point> loud_at_;
  uint64_t periods_played_ = 0;

  // Shared with the microphone's thread, which numbers and sends what it captures.
  std::mutex capture_m_;
  std::string sender_;  // who the microphone speaks as
  uint64_t voice_index_ = 0;
  std::optional<Clock::time_point> last_captured_;  // a frame, in this call, or when counting up to here
  std::optional<Clock::time_point> self_loud_at_;
  std::atomic<uint64_t> frames_sent_{0};

  MediaLoop<Wanted> loop_;  // last: everything above exists before it starts, and outlives it
};

}  // namespace chat
