/*
 * Mixes the voices of everyone heard into one frame per period. push files each packet under its
 * sender, creating a Person with its own jitter buffer and decoder the first time that sender is
 * seen. mix then visits each Person once, drops anyone silent past forget_after, pulls one frame
 * through next_frame, and adds the frames into a wide sum that is clamped back to 16 bits. The
 * stats count across everyone and are kept when people are forgotten.
 */
#include "media/voice_mixer.h"

#include <algorithm>
#include <limits>

namespace chat {

void VoiceMixer::push(const std::string& person, uint64_t index, std::span<const uint8_t> payload,
                      Clock::time_point at) {
  // An empty payload returns before last_heard is updated, so it does not keep its sender from
  // being forgotten.
  if (payload.empty()) return;
  auto it = people_.find(person);
  // Starting again from 0 (they left and came back, or restarted): a fresh timeline.
  if (it != people_.end() && index == 0 && it->second->newest > 0) {
    people_.erase(it);
    it = people_.end();
  }
  if (it == people_.end()) {
    // When the mixer is full, a newcomer's frames are dropped, while people already present still
    // get through.
    if (people_.size() >= o_.max_people) return;
    it = people_.emplace(person, std::make_unique<Person>(o_.jitter)).first;
  }
  Person& p = *it->second;
  p.newest = std::max(p.newest, index);
  p.last_heard = at;
  p.buffer.push(index, {payload.begin(), payload.end()}, at, starts_pause(payload));
}

bool VoiceMixer::next_frame(Person& p, VoiceFrame& out) {
  // There are at most two pulls per period. The second happens only when the first gave an Audio
  // frame below pause_db and the buffer reports quiet(), and whatever the second pull gives is
  // what plays.
  for (int take = 0; take < 2; ++take) {
    JitterBuffer::Frame f = p.buffer.pull();
    switch (f.kind) {
      case JitterBuffer::Frame::Kind::Audio:
        if (!p.decoder.decode(f.payload, out)) {
          ++stats_.undecodable;
          p.decoder.conceal(out);
          ++stats_.concealed;
        }
        break;
      case JitterBuffer::Frame::Kind::Conceal:
        p.decoder.conceal(out);
        ++stats_.concealed;
        break;
      case JitterBuffer::Frame::Kind::Silence:
        return false;
    }
    // A pause while the delay is longer than the jitter needs: this silent frame goes, and
    // the next plays in its place (once a period, so a pause passes at most twice as fast).
    if (take > 0 || f.kind != JitterBuffer::Frame::Kind::Audio || level_db(out) >= o_.pause_db || !p.buffer.quiet()) {
      break;
    }
  }
  ++stats_.frames;
  return true;
}

VoiceMixer::Mixed VoiceMixer::mix(Clock::time_point now) {
  Mixed out;
  std::array<int32_t, voice_frame_samples> sum{};
  VoiceFrame frame;
  for (auto it = people_.begin(); it != people_.end();) {
    Person& p = *it->second;
    if (now - p.last_heard > o_.forget_after) {
      it = people_.erase(it);
      continue;
    }
    if (next_frame(p, frame)) {
      out.audible = true;
      out.levels[it->first] = level_db(frame);
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += frame[i];
    }
    ++it;
  }
  // Two people at 30000 each sum to 60000 in int32 and play as 32767 rather than wrapping.
  for (size_t i = 0; i < sum.size(); ++i) {
    out.pcm[i] = static_cast<int16_t>(std::clamp<int32_t>(sum[i], std::numeric_limits<int16_t>::min(),
                                                          std::numeric_limits<int16_t>::max()));
  }
  return out;
}

JitterBuffer::ms VoiceMixer::held(const std::string& person) const {
  const auto it = people_.find(person);
  return it == people_.end() ? JitterBuffer::ms{0} : it->second->buffer.held();
}

void VoiceMixer::keep_only(const std::vector<std::string>& people) {
  std::erase_if(people_, [&](const auto& entry) {
    return std::find(people.begin(), people.end(), entry.first) == people.end();
  });
}

}  // namespace chat
