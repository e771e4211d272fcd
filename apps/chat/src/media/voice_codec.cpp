#include "media/voice_codec.h"

#include <opus/opus.h>

#include <cmath>
#include <cstdlib>

namespace chat {

VoiceEncoder::VoiceEncoder() {
  int error = OPUS_OK;
  enc_ = opus_encoder_create(voice_rate, 1, OPUS_APPLICATION_VOIP, &error);
  // Only an impossible rate or channel count fails here, and ours are fixed.
  if (!enc_ || error != OPUS_OK) std::abort();
  // Speech at a rate that keeps it clear, and a complexity that leaves the core for the
  // rest of the call. The stream under it is reliable, so no in-band redundancy.
  opus_encoder_ctl(enc_, OPUS_SET_BITRATE(voice_bitrate));
  opus_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(5));
  opus_encoder_ctl(enc_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
}

VoiceEncoder::~VoiceEncoder() { opus_encoder_destroy(enc_); }

std::vector<uint8_t> VoiceEncoder::encode(const VoiceFrame& frame) {
  // Quieter than this, and for this long, the microphone hears nobody: the codec's own
  // silence detection is not used, as it also takes a steady tone or hum for background
  // and cuts it after a second. The wait keeps the tails of words.
  constexpr double quiet_db = -60;
  constexpr int quiet_before_pause = 10;
  quiet_frames_ = level_db(frame) < quiet_db ? quiet_frames_ + 1 : 0;
  if (quiet_frames_ > quiet_before_pause) {
    if (paused_) return {};
    paused_ = true;
    // A packet of nothing but its first byte (SILK wideband, 20 ms, one frame of no
    // length): a decoder plays it as the silence it follows.
    return {0x48};
  }
  paused_ = false;
  std::vector<uint8_t> out(1276);  // the largest packet one frame can make
  const opus_int32 n = opus_encode(enc_, frame.data(), static_cast<int>(frame.size()), out.data(),
                                   static_cast<opus_int32>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

VoiceDecoder::VoiceDecoder() {
  int error = OPUS_OK;
  dec_ = opus_decoder_create(voice_rate, 1, &error);
  if (!dec_ || error != OPUS_OK) std::abort();
}

VoiceDecoder::~VoiceDecoder() { opus_decoder_destroy(dec_); }

bool VoiceDecoder::decode(std::span<const uint8_t> packet, VoiceFrame& out) {
  out.fill(0);
  if (packet.empty() || packet.size() > 1275) return false;
  // A packet may hold up to 120 ms; anything but one 20 ms frame is not ours.
  if (opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), voice_rate) !=
      static_cast<int>(voice_frame_samples)) {
    return false;
  }
  const int n = opus_decode(dec_, packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                            static_cast<int>(out.size()), 0);
  if (n != static_cast<int>(voice_frame_samples)) {
    out.fill(0);
    return false;
  }
  return true;
}

void VoiceDecoder::conceal(VoiceFrame& out) {
  if (opus_decode(dec_, nullptr, 0, out.data(), static_cast<int>(out.size()), 0) != static_cast<int>(out.size())) {
    out.fill(0);
  }
}

double level_db(std::span<const int16_t> samples) {
  if (samples.empty()) return -100;
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size())) / 32768.0;
  return rms <= 1e-5 ? -100 : 20 * std::log10(rms);
}

}  // namespace chat
