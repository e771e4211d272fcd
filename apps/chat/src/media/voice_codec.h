#pragma once
// Voice as it leaves the microphone and reaches the speaker: 20 ms frames of 48 kHz mono
// samples, and Opus packets on the wire. One encoder for the local microphone and one
// decoder per person heard, so that each keeps its own state and its own loss concealment.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace chat {

inline constexpr int voice_rate = 48000;
inline constexpr size_t voice_frame_samples = 960;  // 20 ms
inline constexpr int voice_bitrate = 32000;  // bits a second
using VoiceFrame = std::array<int16_t, voice_frame_samples>;

class VoiceEncoder {
 public:
  VoiceEncoder();
  ~VoiceEncoder();
  VoiceEncoder(const VoiceEncoder&) = delete;
  VoiceEncoder& operator=(const VoiceEncoder&) = delete;
  // One packet for one frame. A sender pauses once its microphone has been near silent for
  // a while: the frame that starts a pause is a packet of its own that says so
  // (`starts_pause`), and after it frames are empty, counted but neither coded nor sent,
  // until the sound comes back. Empty also if the codec refused (it does not for valid input).
  std::vector<uint8_t> encode(const VoiceFrame& frame);

 private:
  OpusEncoder* enc_ = nullptr;
  int quiet_frames_ = 0;  // near silent in a row
  bool paused_ = false;
};

// A packet that carries no sound: the sender fell silent, and nothing more comes until it
// speaks again. A receiver plays silence after it rather than making up the frames it misses.
inline bool starts_pause(std::span<const uint8_t> packet) { return !packet.empty() && packet.size() <= 2; }

class VoiceDecoder {
 public:
  VoiceDecoder();
  ~VoiceDecoder();
  VoiceDecoder(const VoiceDecoder&) = delete;
  VoiceDecoder& operator=(const VoiceDecoder&) = delete;
  // False for bytes that are not one Opus packet of at most one frame; `out` is then silence.
  bool decode(std::span<const uint8_t> packet, VoiceFrame& out);
  // A frame that never came, made up from what came before it.
  void conceal(VoiceFrame& out);

 private:
  OpusDecoder* dec_ = nullptr;
};

// The loudness of some samples in dB below full scale; -100 for silence.
double level_db(std::span<const int16_t> samples);

}  // namespace chat
