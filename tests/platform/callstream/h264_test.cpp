/*
 * Tests the H.264 pieces: sps_coded_size and fits_limit on hand-built sequence parameter sets, and
 * the encoder and decoder on camera-like pictures. SpsWriter writes exp-Golomb fields and wraps
 * them in an emulation-protected unit, sps lays out the fields in order from an SpsShape, and
 * encode_run collects whatever units the encoder emits. The decoder tests follow its key-frame
 * state: after a late join, a reported loss or a broken unit it waits, then resumes on the next
 * IDR unit.
 */
#include "ruvo_callstream/h264.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nal_units.h"
#include "pictures.h"

namespace ruvo_callstream {
namespace {

using Bytes = std::vector<uint8_t>;

// A sequence parameter set written bit by bit, with emulation prevention, for sizes and
// shapes no honest encoder would produce.
class SpsWriter {
 public:
  // Appends the low n bits of v, most significant first, as one int per bit.
  void bits(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
  }
  // Unsigned exp-Golomb code: len is floor(log2(v + 1)), written as len zeros and then v + 1 in
  // len + 1 bits. For example, v = 3 gives x = 4, len = 2 and the bits 00100.
  void ue(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  // Signed mapping: 1, -1 and 2 become codes 1, 2 and 3, and 0 stays 0.
  void se(int64_t v) { ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
  Bytes nal() {
    bits(1, 1);  // the stop bit
    while (bits_.size() % 8) bits_.push_back(0);
    // 0x67 is the unit header byte of a sequence parameter set, so parsers see these bytes as that
    // unit type.
    Bytes raw{0x67};
    for (size_t i = 0; i < bits_.size(); i += 8) {
      uint8_t b = 0;
      for (int k = 0; k < 8; ++k) b = uint8_t(b << 1 | bits_[i + k]);
      raw.push_back(b);
    }
    Bytes out;
    int zeros = 0;
    for (uint8_t b : raw) {
      // Emulation prevention: after two zero bytes, any byte of 3 or less gets a 3 inserted before
      // it, so no start code can appear inside the unit. The zero count restarts after each
      // inserted byte.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<int> bits_;
};

// The tests expect 16 pixels per width unit. Height units are also 16 pixels, or 32 when
// frames_only is false.
struct SpsShape {
  uint64_t width_mbs_minus1, height_units_minus1;
  bool frames_only = true;
  bool high_with_scaling = false;
};

Bytes sps(const SpsShape& s) {
  SpsWriter w;
  // Profile 100 (High) carries the chroma and scaling-list fields below, while 66 (Baseline) skips
  // them. Level 40 and parameter set id 0 follow.
  w.bits(s.high_with_scaling ? 100 : 66, 8);
  w.bits(0, 8);
  w.bits(40, 8);
  w.ue(0);
  if (s.high_with_scaling) {
    w.ue(1);  // 4:2:0
    w.ue(0);
    w.ue(0);
    w.bits(0, 1);
    w.bits(1, 1);  // matrices present
    // Writes eight list-present flags, with only lists 0 and 6 present. List 0 has 16 deltas and
    // list 6 has 64, starting at 8 and then alternating +1 and -1.
    for (int i = 0; i < 8; ++i) {
      w.bits(i == 0 || i == 6, 1);
      if (i == 0 || i == 6) {
        for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.se(j == 0 ? 8 : (j % 2 ? 1 : -1));
      }
    }
  }
  w.ue(0);  // log2 max frame num
  w.ue(2);  // picture order type 2
  w.ue(1);
  w.bits(0, 1);
  w.ue(s.width_mbs_minus1);
  w.ue(s.height_units_minus1);
  w.bits(s.frames_only, 1);
  // The adaptive frame/field flag exists only when frames_only is false.
  if (!s.frames_only) w.bits(0, 1);
  w.bits(1, 1);
  w.bits(0, 1);  // no cropping
  w.bits(0, 1);  // no usability information
  return w.nal();
}

// Joins the units, putting a four-byte start code before each.
Bytes annex_b(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::unique_ptr<H264Encoder> camera(uint32_t w = 640, uint32_t h = 480) {
  auto e = H264Encoder::create(EncoderOptions{.width = w, .height = h});
  EXPECT_TRUE(e.ok()) << (e ? "" : e.error());
  return e ? std::move(*e) : nullptr;
}

// Each frame t shifts the test square 8 pixels. Frames for which encode yields no unit are
// skipped, so the result can be shorter than frames.
std::vector<Bytes> encode_run(H264Encoder& e, int frames) {
  std::vector<Bytes> out;
  for (int t = 0; t < frames; ++t) {
    auto au = e.encode(test_picture(e.options().width, e.options().height, uint32_t(t)));
    EXPECT_TRUE(au.ok());
    if (au && *au) out.push_back(**au);
  }
  return out;
}

bool is_key(const Bytes& au) {
  for (auto nal : split_nal_units(au)) {
    if (nal_type(nal) == nal_idr_slice) return true;
  }
  return false;
}

TEST(H264, ParameterSetSizesAreReadAndHostileOnesRefused) {
  struct Case {
    std::string name;
    Bytes nal;
    std::optional<std::pair<uint64_t, uint64_t>> size;
    bool fits;
  };
  Bytes truncated = sps({39, 29});
  truncated.resize(5);
  // Worked sizes: {39, 29} gives 40 × 16 = 640 by 30 × 16 = 480, and 15 interlaced units count 32
  // each for 480. 0x10000000 units of 16 make exactly 2^32, so the size must be held in 64 bits to
  // avoid wrapping to zero. 0xFFFFFFFF + 1 needs a 33-bit code and is refused outright. The
  // truncated case keeps only the header byte and four more.
  const Case cases[] = {
      {"vga", sps({39, 29}), {{640, 480}}, true},
      {"1080p", sps({119, 67}), {{1920, 1088}}, true},
      {"1080p upright", sps({67, 119}), {{1088, 1920}}, true},
      {"interlaced fields count twice", sps({39, 14, false}), {{640, 480}}, true},
      {"high profile with scaling lists", sps({79, 59, true, true}), {{1280, 960}}, true},
      {"16384 square", sps({1023, 1023}), {{16384, 16384}}, false},
      {"a hair too wide", sps({120, 10}), {{1936, 176}}, false},
      {"wraps to zero in 32 bits", sps({0x0FFFFFFFull, 0x0FFFFFFFull}), {{0x100000000ull, 0x100000000ull}}, false},
      {"more than the syntax holds", sps({0xFFFFFFFFull, 0}), std::nullopt, false},
      {"truncated", truncated, std::nullopt, false},
      {"not a parameter set", Bytes{0x65, 0x88, 0x80}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = sps_coded_size(c.nal);
    ASSERT_EQ(got.has_value(), c.size.has_value());
    if (!got) continue;
    EXPECT_EQ(got->width, c.size->first);
    EXPECT_EQ(got->height, c.size->second);
    // fits_limit refuses 1936 × 176 despite its small area, so the limit is not on area alone.
    EXPECT_EQ(fits_limit(got->width, got->height), c.fits);
  }
  // What our own encoder writes reads back as the size it was given.
  auto e = camera(1280, 720);
  const auto run = encode_run(*e, 1);
  ASSERT_EQ(run.size(), 1u);
  std::optional<CodedSize> found;
  // Keeps the last parameter set found in the unit.
  for (auto nal : split_nal_units(run[0])) {
    if (nal_type(nal) == nal_sps) found = sps_coded_size(nal);
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->width, 1280u);
  EXPECT_EQ(found->height, 720u);
}

TEST(H264, PicturesComeBackLookingLikeWhatWentIn) {
  auto e = camera();
  auto d = H264Decoder::create();
  ASSERT_TRUE(d.ok());
  const auto run = encode_run(*e, 10);
  // Allows the encoder to emit nothing for a few pictures; decoded must still equal the number of
  // units it did emit.
  ASSERT_GE(run.size(), 8u);
  EXPECT_TRUE(is_key(run[0]));
  int decoded = 0;
  for (size_t i = 0; i < run.size(); ++i) {
    auto f = (*d)->decode(run[i]);
    if (!f) continue;
    ++decoded;
    EXPECT_EQ(f->width, 640u);
    EXPECT_EQ(f->height, 480u);
    if (i == 0) {
      // Only the key frame is compared with its source; 6.0 is the allowed mean absolute
      // difference per colour channel.
      EXPECT_LT(mean_error(f->rgba, test_picture(640, 480, 0)), 6.0);
    }
  }
  EXPECT_EQ(decoded, int(run.size()));
  EXPECT_FALSE((*d)->waiting_for_key_frame());
}

TEST(H264, EncoderRefusesWhatItCannotEncode) {
  EXPECT_FALSE(H264Encoder::create(EncoderOptions{.width = 641, .height = 480}).ok());
  EXPECT_FALSE(H264Encoder::create(EncoderOptions{.width = 4096, .height = 2160}).ok());
  EXPECT_FALSE(H264Encoder::create(EncoderOptions{.width = 0, .height = 0}).ok());
  auto e = camera();
  // The buffer is one byte short of 640 × 480 × 4 RGBA bytes.
  EXPECT_FALSE(e->encode(Bytes(640 * 480 * 4 - 1)).ok());
}

TEST(H264, ALateJoinerOrALossWaitsForTheNextKeyFrame) {
  auto e = camera();
  const auto run = encode_run(*e, 6);
  ASSERT_EQ(run.size(), 6u);
  auto d = H264Decoder::create().value();
  // Joined after the key frame: nothing, and no error.
  for (size_t i = 1; i < run.size(); ++i) EXPECT_FALSE(d->decode(run[i]));
  EXPECT_TRUE(d->waiting_for_key_frame());
  // Asked for, a key frame comes next and the picture starts.
  e->request_key_frame();
  const auto after = encode_run(*e, 2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(is_key(after[0]));
  EXPECT_TRUE(d->decode(after[0]));
  EXPECT_TRUE(d->decode(after[1]));
  // A picture lost on the way: the next ones are not guessed at.
  const auto more = encode_run(*e, 3);
  // more[0] is never fed, and lost() marks the gap, so the units after it give nothing until a key
  // frame arrives.
  d->lost();
  EXPECT_FALSE(d->decode(more[1]));
  EXPECT_FALSE(d->decode(more[2]));
}

TEST(H264, HostileOrBrokenAccessUnitsGiveNothingAndTheStreamGoesOn) {
  auto e = camera();
  const auto run = encode_run(*e, 2);
  ASSERT_EQ(run.size(), 2u);
  const Bytes& key = run[0];
  // Rebuilds the key unit without its parameter set, reframing each remaining unit with a
  // four-byte start code.
  Bytes pps_and_slice;  // the key frame without its parameter set
  for (auto nal : split_nal_units(key)) {
    if (nal_type(nal) == nal_sps) continue;
    pps_and_slice.insert(pps_and_slice.end(), {0, 0, 0, 1});
    pps_and_slice.insert(pps_and_slice.end(), nal.begin(), nal.end());
  }
  // Puts the 16384-square parameter set, which fits_limit refuses above, in front of a real PPS
  // and slice.
  Bytes huge = annex_b({sps({1023, 1023})});
  huge.insert(huge.end(), pps_and_slice.begin(), pps_and_slice.end());
  Bytes junk(3000);
  // Deterministic filler: i × 131 + 7, truncated to a byte.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 131 + 7);
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"junk", junk},
      {"start codes only", Bytes{0, 0, 1, 0, 0, 1, 0, 0, 0, 1}},
      {"a key frame claiming 16384 square", huge},
  };
  // Cuts the key unit at 5 bytes, at a third of its length, and at one byte short of whole.
  for (size_t cut : {5ul, key.size() / 3, key.size() - 1}) {
    cases.push_back({"a key frame cut at " + std::to_string(cut), Bytes(key.begin(), key.begin() + long(cut))});
  }
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Uses a fresh decoder per case, so recovery is tested after that damaged unit alone.
    auto d = H264Decoder::create().value();
    EXPECT_FALSE(d->decode(bytes));
    // The same decoder still takes a whole stream afterwards.
    EXPECT_TRUE(d->decode(key));
    EXPECT_TRUE(d->decode(run[1]));
  }
}

}  // namespace
}  // namespace ruvo_callstream
