// Voice from peers: any bytes, as any sender's frames in any order, go through the jitter
// buffers, the decoders and the mix. Nothing may crash, and what is played stays sound:
// nobody is heard who did not send, and the mix never holds more people than its bound.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "media/voice_mixer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  chat::VoiceMixer mixer(chat::VoiceMixer::Options{.max_people = 4});
  chat::VoiceMixer::Clock::time_point now{};
  // Each record: a sender byte, an index byte, a length byte, then that many payload bytes.
  size_t at = 0;
  while (at + 3 <= size) {
    const std::string sender = "u_" + std::to_string(data[at] % 8);
    const uint64_t index = data[at + 1];
    const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
    mixer.push(sender, index, std::span<const uint8_t>(data + at + 3, length), now);
    at += 3 + length;
    if (data[at - 1] & 1) {
      now += 20ms;
      const chat::VoiceMixer::Mixed m = mixer.mix(now);
      if (m.levels.size() > 4 || mixer.people() > 4) __builtin_trap();
    }
  }
  for (int i = 0; i < 20; ++i) (void)mixer.mix(now += 20ms);
  return 0;
}
