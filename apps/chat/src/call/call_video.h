#pragma once
// The pictures of a call, on a media thread of their own: about thirty times a second it
// takes the camera's newest picture, encodes it and sends it; takes the camera and screen
// packets that arrived, decodes each person's with their own decoder, and keeps everyone's
// newest picture for the window. Encoding a picture can take tens of milliseconds; here it
// holds up neither the window nor the voice.
//
// The window says what it wants and takes the pictures (shared, never copied) when
// `serial()` moves. A camera that fails is dropped and tried again as the microphone is.

#include <chrono>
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
#include "call/video_rate.h"
#include "media/transport.h"
#include "media/video_capture.h"
#include "ruvo_callstream/h264.h"
#include "ruvo_callstream/video_stream.h"

namespace chat {

using Picture = std::shared_ptr<const ruvo_callstream::VideoFrame>;

class CallVideo {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    VideoSources sources;
    // Often enough that a picture waits little to be sent or shown, whatever the camera's phase.
    std::chrono::milliseconds tick{10};
    uint32_t camera_bitrate = 600'000;
    // Besides whenever someone joins or asks.
    std::chrono::milliseconds key_frame_every{2000};
    // The camera and screen packets that arrived from the others, oldest first.
    std::function<std::vector<MediaPacket>()> take_media;
    // Called on the media thread when a picture or the status changed: it should only ask
    // the window for a look.
    std::function<void()> wake;
    std::function<void(std::string_view device, MediaPipeline& pipeline)> opened;
  };

  struct Wanted {
    bool in_call = false;
    bool camera = false;  // permitted and not audio-only
    // What the presented screen is captured from (the portal's stream); none: not presenting.
    std::optional<std::string> screen;
    CallSelf self;
    std::vector<std::string> people;  // the others in the call
    bool operator==(const Wanted&) const;
  };

  struct Pictures {
    std::optional<Picture> preview;            // what the local camera captured last
    std::map<std::string, Picture> cameras;  // each person's newest camera picture
    std::map<std::string, Picture> screens;  // each presenter's newest screen picture
  };

  struct Stats {
    uint64_t captured = 0;
    uint64_t sent = 0;
    uint64_t skipped = 0;  // pictures not sent while the path was too far behind
    uint64_t screen_sent = 0;  // pictures of the screen, each in one or more chunks
    uint64_t decoded = 0;
    uint64_t camera_opened = 0;
    uint64_t key_frames_asked = 0;  // requests sent to the others after a loss
    uint64_t key_frames_given = 0;  // their requests this side acted on
    double rate_share = 1;          // of the camera's and screen's best bitrates, as the path allows
    std::vector<double> encode_ms;  // the last few hundred, for the probe's figures
    std::vector<double> decode_ms;
    std::vector<double> screen_encode_ms;
  };

  // `transport` must be safe to use from two threads, and outlive this.
  CallVideo(MediaTransport& transport, Options options);
  ~CallVideo();
  CallVideo(const CallVideo&) = delete;
  CallVideo& operator=(const CallVideo&) = delete;

  void want(Wanted wanted);
  // Moves whenever a picture changes.
  uint64_t serial() const;
  Pictures pictures() const;
  // What the camera's failure is, while it lasts.
  std::optional<std::string> status() const;
  // Why the presentation stopped, once: the window ends it and says so.
  std::optional<std::string> take_screen_stopped();
  Stats stats() const;

 private:
  struct Sender {
    std::unique_ptr<ruvo_callstream::H264Decoder> camera;
    std::optional<uint64_t> camera_sequence;
    std::unique_ptr<ruvo_callstream::VideoStreamReceiver> screen;
    // When this side last asked them for a key frame of each.
    Clock::time_point camera_asked{}, screen_asked{};
  };

  void step(const Wanted& w, Clock::time_point now);
  void stop_all();
  void keep_camera(const Wanted& w, Clock::time_point now);
  void keep_screen(const Wanted& w, Clock::time_point now);
  void keep_rate(Clock::time_point now);
  void stop_presenting(std::string why);  // a copy: `why` may be the capture's own words
  uint64_t sending_bps() const;
  void receive(const Wanted& w, Clock::time_point now);
  void decode_camera(Sender& s, const MediaPacket& p);
  void ask_for_key_frame(const Wanted& w, const std::string& person, MediaKind stream, Clock::time_point& asked,
                         Clock::time_point now);
  void give_key_frame(const Wanted& w, const MediaPacket& p, Clock::time_point now);
  void changed();

  MediaTransport& transport_;
  Options o_;

  mutable std::mutex m_;
  Pictures pictures_;
  uint64_t serial_ = 0;
  std::optional<std::string> status_;
  std::optional<std::string> screen_stopped_;
  Stats stats_;

  // The media thread's own.
  bool active_ = false;
  std::vector<std::string> people_;
  KeptDevice<VideoCapture> camera_{"Camera"};
  std::unique_ptr<ruvo_callstream::H264Encoder> encoder_;
  uint64_t camera_index_ = 0;
  KeptDevice<VideoCapture> screen_{"Screen"};
  std::optional<std::string> screen_source_;  // what `screen_` was opened from
  std::unique_ptr<ruvo_callstream::VideoStreamSender> screen_sender_;
  uint64_t screen_index_ = 0;
  bool screen_failed_ = false;  // until the window stops asking for this presentation
  Clock::time_point camera_key_given_{}, screen_key_given_{};
  VideoRate rate_;
  std::optional<double> share_applied_;  // none: a new encoder has yet to take the share
  uint64_t request_index_ = 0;
  std::map<std::string, Sender> senders_;

  MediaLoop<Wanted> loop_;  // last: everything above exists before it starts, and outlives it
};

}  // namespace chat
