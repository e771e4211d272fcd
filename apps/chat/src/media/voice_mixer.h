#pragma once
// Everyone heard in a call, as one sound for the speaker. Each person's frames go through
// their own jitter buffer and their own decoder and keep their own timeline; every frame
// period takes one frame from each and adds them up, so that two people talking at once
// are both heard, each at their own pace.

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media/jitter_buffer.h"
#include "media/voice_codec.h"

namespace chat {

class VoiceMixer {
 public:
  using Clock = JitterBuffer::Clock;

  struct Options {
    JitterBuffer::Options jitter;
    size_t max_people = 32;
    // Someone who sent nothing for this long is forgotten, decoder and all.
    std::chrono::milliseconds forget_after{10000};
    // Quieter than this is a pause, where the delay may come down.
    double pause_db = -55;
  };

  struct Mixed {
    VoiceFrame pcm{};
    bool audible = false;  // anyone contributed a frame, heard or made up
    std::map<std::string, double> levels;  // dBFS of what each person contributed
  };

  struct Stats {
    uint64_t frames = 0;     // frames of voice played, across everyone
    uint64_t concealed = 0;  // of those, made up for a frame that never came in time
    uint64_t undecodable = 0;
  };

  VoiceMixer() : VoiceMixer(Options{}) {}
  explicit VoiceMixer(Options options) : o_(options) {}

  // A frame of `person`'s voice, numbered from 0 since they started sending. An empty one
  // carries nothing and changes nothing; a 0 after later numbers is a new start.
  void push(const std::string& person, uint64_t index, std::span<const uint8_t> payload, Clock::time_point at);
  // The next frame period's sound.
  Mixed mix(Clock::time_point now);
  // Forgets everyone not in `people`.
  void keep_only(const std::vector<std::string>& people);
  void clear() { people_.clear(); }

  const Stats& stats() const { return stats_; }
  size_t people() const { return people_.size(); }
  // How much of `person`'s voice waits to be played.
  JitterBuffer::ms held(const std::string& person) const;

 private:
  struct Person {
    explicit Person(const JitterBuffer::Options& o) : buffer(o) {}
    JitterBuffer buffer;
    VoiceDecoder decoder;
    uint64_t newest = 0;
    Clock::time_point last_heard;
  };
  // `p`'s next frame into `out`: false when they are silent this period.
  bool next_frame(Person& p, VoiceFrame& out);

  Options o_;
  std::map<std::string, std::unique_ptr<Person>> people_;
  Stats stats_;
};

}  // namespace chat
