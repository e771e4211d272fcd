// Voice through the codec and the mixer as a call hears it: each person keeps their own
// decoder and timeline, so two people talking at once are both heard, each at their own
// pace; a frame that never came is made up; bad packets and empty ones change nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "media/voice_mixer.h"

namespace chat {
namespace {

using namespace std::chrono_literals;
using Clock = VoiceMixer::Clock;

VoiceFrame tone(double hz, uint64_t frame) {
  VoiceFrame f;
  for (size_t i = 0; i < f.size(); ++i) {
    const double t = static_cast<double>(frame * voice_frame_samples + i) / voice_rate;
    f[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * t));
  }
  return f;
}

// How strongly `hz` sounds in `samples` (Goertzel), relative to the samples' own power.
double share_of(double hz, const std::vector<int16_t>& samples) {
  const double w = 2 * std::numbers::pi * hz / voice_rate;
  double s1 = 0, s2 = 0, power = 0;
  for (int16_t x : samples) {
    const double s0 = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
    power += static_cast<double>(x) * x;
  }
  const double at = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return power > 0 ? at / (power * static_cast<double>(samples.size()) / 2) : 0;
}

struct Talker {
  std::string name;
  double hz;
  VoiceEncoder encoder;
};

// Frames `0..frames` of each talker arrive on time, one period apart; the speaker takes one
// mixed frame a period, as long as anything plays, and everything it played is returned.
struct Heard {
  std::vector<int16_t> samples;
  size_t audible_frames = 0;
};
Heard talk(VoiceMixer& mixer, std::vector<Talker*> talkers, uint64_t frames, const std::function<bool(uint64_t)>& lost = {}) {
  Heard out;
  Clock::time_point now{};
  for (uint64_t period = 0; period < frames + 20; ++period, now += 20ms) {
    if (period < frames) {
      for (Talker* t : talkers) {
        if (lost && lost(period)) continue;
        mixer.push(t->name, period, t->encoder.encode(tone(t->hz, period)), now);
      }
    }
    VoiceMixer::Mixed m = mixer.mix(now);
    if (!m.audible) continue;
    ++out.audible_frames;
    out.samples.insert(out.samples.end(), m.pcm.begin(), m.pcm.end());
  }
  return out;
}

TEST(VoiceMixer, TwoPeopleTalkingAtOnceAreBothHeardAtTheirOwnPace) {
  Talker low{"u_low", 440, {}}, high{"u_high", 1250, {}};
  VoiceMixer alone_mixer;
  const Heard alone = talk(alone_mixer, {&low}, 100);
  VoiceMixer both_mixer;
  const Heard both = talk(both_mixer, {&low, &high}, 100);
  // Two seconds of each are two seconds of sound, not four: each timeline runs at its pace.
  EXPECT_EQ(both.audible_frames, alone.audible_frames);
  EXPECT_GE(both.audible_frames, 100u);
  EXPECT_LE(both.audible_frames, 100u + 3);  // the tail a pause makes up, at most
  // Both voices are in the sound, each as loud as the other.
  const std::vector<int16_t> middle(both.samples.begin() + 20 * 960, both.samples.begin() + 80 * 960);
  EXPECT_GT(share_of(440, middle), 0.3);
  EXPECT_GT(share_of(1250, middle), 0.3);
  EXPECT_EQ(both_mixer.stats().concealed, 2 * (both.audible_frames - 100));
}

TEST(VoiceMixer, AFrameThatNeverCameIsMadeUpAndTheRestStillPlay) {
  Talker t{"u_t", 440, {}};
  VoiceMixer mixer;
  const Heard heard = talk(mixer, {&t}, 100, [](uint64_t i) { return i % 20 == 7; });
  EXPECT_GE(heard.audible_frames, 100u);
  // 5 lost frames made up in place, plus the tail of the spurt.
  EXPECT_GE(mixer.stats().concealed, 5u);
  EXPECT_LE(mixer.stats().concealed, 5u + 3);
  EXPECT_EQ(mixer.stats().undecodable, 0u);
  // Concealment keeps the voice going: the tone is still what is heard.
  EXPECT_GT(share_of(440, heard.samples), 0.6);
}

TEST(VoiceMixer, EmptyAndUndecodablePayloadsChangeNothingAudible) {
  VoiceMixer mixer;
  const Clock::time_point t0{};
  mixer.push("u_a", 0, {}, t0);
  EXPECT_EQ(mixer.people(), 0u);  // an empty payload carries nothing and starts nobody
  // Bytes that are not one 20 ms Opus frame: made up as a loss, never played as noise.
  const std::vector<std::vector<uint8_t>> junk{{0xff, 0xff, 0xff}, std::vector<uint8_t>(1276, 7), {0x0b}};
  Clock::time_point now = t0;
  for (uint64_t i = 0; i < 30; ++i, now += 20ms) mixer.push("u_a", i, junk[i % junk.size()], now);
  for (int i = 0; i < 40; ++i, now += 20ms) {
    const VoiceMixer::Mixed m = mixer.mix(now);
    for (int16_t s : m.pcm) ASSERT_LT(std::abs(s), 100);
  }
  EXPECT_GT(mixer.stats().undecodable, 0u);
}

TEST(VoiceMixer, SomeoneWhoStartsAgainFromZeroIsHeardAgain) {
  Talker t{"u_t", 440, {}};
  VoiceMixer mixer;
  (void)talk(mixer, {&t}, 50);
  const uint64_t before = mixer.stats().frames;
  // Left and joined again: numbering restarts, and is not taken for fifty late frames.
  Talker again{"u_t", 440, {}};
  const Heard heard = talk(mixer, {&again}, 50);
  EXPECT_GE(heard.audible_frames, 50u);
  EXPECT_GE(mixer.stats().frames - before, 50u);
}

// A connection that came up late delivers its first 200 ms at once; the sender then keeps
// sending, mostly silence between words. The delay the burst forced comes down in the
// pauses, and no word is cut.
TEST(VoiceMixer, ADelayABurstForcedComesDownInThePausesBetweenWords) {
  VoiceEncoder encoder;
  VoiceMixer mixer;
  const Clock::time_point t0{};
  auto frame = [&](uint64_t i) { return i % 50 < 10 ? tone(440, i) : VoiceFrame{}; };  // a word a second
  for (uint64_t i = 0; i < 10; ++i) mixer.push("u_a", i, encoder.encode(frame(i)), t0 + 200ms);
  Clock::time_point now = t0 + 200ms;
  size_t loud_frames = 0;
  for (uint64_t i = 10; i < 300; ++i, now += 20ms) {
    mixer.push("u_a", i, encoder.encode(frame(i)), now);
    const VoiceMixer::Mixed m = mixer.mix(now);
    if (m.audible && level_db(m.pcm) > -30) ++loud_frames;
  }
  EXPECT_LE(mixer.held("u_a"), 60ms);
  // Every word is still heard whole.
  EXPECT_GE(loud_frames, 6 * 10u);
}

// A microphone that hears nobody stops sending after a moment: one packet says the pause
// began, then the frames cost nothing until the sound comes back. A steady tone or hum is
// sound, not a pause, however long it lasts.
TEST(VoiceEncoder, APauseIsSaidOnceThenCostsNothingAndSoundIsNeverCut) {
  struct Case {
    const char* what;
    std::function<VoiceFrame(uint64_t)> frame;
    size_t sent;  // of 100 frames
  };
  const std::vector<Case> cases{
      {"a steady tone", [](uint64_t i) { return tone(440, i); }, 100},
      {"silence", [](uint64_t) { return VoiceFrame{}; }, 10 + 1},
      {"a word, silence, a word", [](uint64_t i) { return i < 20 || i >= 80 ? tone(440, i) : VoiceFrame{}; },
       20 + 10 + 1 + 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VoiceEncoder encoder;
    size_t sent = 0, pauses = 0;
    for (uint64_t i = 0; i < 100; ++i) {
      const std::vector<uint8_t> packet = encoder.encode(c.frame(i));
      if (packet.empty()) continue;
      ++sent;
      if (starts_pause(packet)) ++pauses;
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(pauses, c.sent == 100 ? 0u : 1u);
  }
}

// Across a pause nothing is made up, whether the packet that said so arrived or was lost:
// after silence, a gap is a pause.
TEST(VoiceMixer, APauseIsNotConcealedEvenIfTheWordThatSaidSoWasLost) {
  for (const bool marker_lost : {false, true}) {
    SCOPED_TRACE(marker_lost ? "lost" : "arrived");
    VoiceEncoder encoder;
    VoiceMixer mixer;
    Clock::time_point now{};
    size_t loud = 0;
    for (uint64_t i = 0; i < 150; ++i, now += 20ms) {
      const VoiceFrame f = i % 75 < 25 ? tone(440, i) : VoiceFrame{};  // half a second of talk, a second of silence
      std::vector<uint8_t> packet = encoder.encode(f);
      if (!(marker_lost && starts_pause(packet))) mixer.push("u_a", i, packet, now);
      const VoiceMixer::Mixed m = mixer.mix(now);
      if (m.audible && level_db(m.pcm) > -30) ++loud;
    }
    EXPECT_EQ(mixer.stats().concealed, 0u);
    EXPECT_GE(loud, 2 * 24u) << "both words heard";
  }
}

TEST(VoiceMixer, PeopleWhoLeftOrFellSilentAreForgotten) {
  Talker a{"u_a", 440, {}}, b{"u_b", 880, {}};
  VoiceMixer mixer(VoiceMixer::Options{.forget_after = 1s});
  (void)talk(mixer, {&a, &b}, 10);
  EXPECT_EQ(mixer.people(), 2u);
  mixer.keep_only({"u_a"});
  EXPECT_EQ(mixer.people(), 1u);
  (void)mixer.mix(Clock::time_point{} + 10s);
  EXPECT_EQ(mixer.people(), 0u);
}

}  // namespace
}  // namespace chat
