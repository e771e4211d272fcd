/*
 * Finds the NAL units of an Annex B stream and reads a sequence parameter set far enough to learn
 * its coded size. split_nal_units scans for three-byte start codes and returns spans into the
 * input, which must outlive them. sps_coded_size strips emulation-prevention bytes through
 * BitReader, then reads the fields in order, skipping those it does not need. It fails on any
 * field that runs past the end or holds an out-of-range value.
 */
#include "nal_units.h"

namespace ruvo_callstream {

std::vector<std::span<const uint8_t>> split_nal_units(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> out;
  const size_t n = s.size();
  // A start code is 00 00 01, and all three bytes must lie inside the stream.
  auto start_code_at = [&](size_t i) { return i + 2 < n && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1; };
  size_t i = 0;
  while (i < n && !start_code_at(i)) ++i;
  // Bytes before the first start code are dropped. Example: 00 00 01 67 AA 00 00 00 01 68 gives
  // the units 67 AA and 68, with the zero before the second start code trimmed. Zeros at the very
  // end of the stream are kept.
  while (i < n) {
    const size_t begin = i + 3;
    size_t j = begin;
    while (j < n && !start_code_at(j)) ++j;
    // The zero before a four-byte start code belongs to the next unit's start code.
    size_t end = j;
    while (end > begin && j < n && s[end - 1] == 0) --end;
    // A unit left empty, as between two adjacent start codes, is not returned.
    if (end > begin) out.push_back(s.subspan(begin, end - begin));
    i = j;
  }
  return out;
}

namespace {

// Bits of a NAL unit's payload with its emulation-prevention bytes taken out; reading past
// the end fails instead of inventing zeros.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> nal) {
    rbsp_.reserve(nal.size());
    size_t zeros = 0;
    for (uint8_t b : nal) {
      // After two zero bytes, a 03 is an emulation-prevention byte: it is dropped and the zero
      // count restarts, so 00 00 03 01 reads as 00 00 01.
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp_.push_back(b);
    }
  }
  std::optional<uint32_t> bits(unsigned count) {
    uint32_t v = 0;
    for (unsigned k = 0; k < count; ++k) {
      // pos_ counts bits from the most significant bit of the first byte.
      if (pos_ >= rbsp_.size() * 8) return std::nullopt;
      v = (v << 1) | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
      ++pos_;
    }
    return v;
  }
  // Exp-Golomb: count the zero bits before the first 1, then read that many more bits. For 00101
  // that is two zeros and a rest of 01, giving 3 + 1 = 4. More than 31 zeros is refused, since the
  // value would not fit 32 bits.
  std::optional<uint32_t> ue() {
    unsigned zeros = 0;
    for (;;) {
      auto b = bits(1);
      if (!b) return std::nullopt;
      if (*b) break;
      if (++zeros > 31) return std::nullopt;
    }
    auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *rest);
  }
  std::optional<int64_t> se() {
    auto v = ue();
    if (!v) return std::nullopt;
    // Odd codes map to positive values and even codes to zero or negative ones: 1→1, 2→−1, 3→2,
    // 4→−2.
    return (*v & 1) ? static_cast<int64_t>((uint64_t{*v} + 1) / 2) : -static_cast<int64_t>(*v / 2);
  }

 private:
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
};

// Reads a scaling list only to move past it. Each delta must lie in −128..127, and once next
// reaches 0 the remaining entries are not read.
bool skip_scaling_list(BitReader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      auto delta = r.se();
      if (!delta || *delta < -128 || *delta > 127) return false;
      next = (last + *delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

// Only these profile codes carry the chroma, bit-depth and scaling-matrix fields that are read
// next.
bool has_chroma_fields(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<CodedSize> sps_coded_size(std::span<const uint8_t> nal) {
  if (nal.empty() || nal_type(nal) != nal_sps) return std::nullopt;
  // The one-byte NAL header is skipped, so reading starts at the profile byte.
  BitReader r(nal.subspan(1));
  auto profile = r.bits(8);
  if (!profile || !r.bits(16) || !r.ue()) return std::nullopt;  // constraints, level, id
  if (has_chroma_fields(*profile)) {
    auto chroma = r.ue();
    if (!chroma || *chroma > 3) return std::nullopt;
    if (*chroma == 3 && !r.bits(1)) return std::nullopt;
    if (!r.ue() || !r.ue() || !r.bits(1)) return std::nullopt;  // bit depths, bypass
    auto matrices = r.bits(1);
    if (!matrices) return std::nullopt;
    if (*matrices) {
      // There are eight lists, or twelve when the chroma format is 3. The first six have 16
      // entries and the rest have 64.
      for (int i = 0; i < (*chroma != 3 ? 8 : 12); ++i) {
        auto present = r.bits(1);
        if (!present) return std::nullopt;
        if (*present && !skip_scaling_list(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  if (!r.ue()) return std::nullopt;  // log2 of the largest frame number
  auto poc_type = r.ue();
  if (!poc_type || *poc_type > 2) return std::nullopt;
  if (*poc_type == 0) {
    if (!r.ue()) return std::nullopt;
  } else if (*poc_type == 1) {
    if (!r.bits(1) || !r.se() || !r.se()) return std::nullopt;
    auto cycle = r.ue();
    // A cycle longer than 255 is refused, which bounds the loop below.
    if (!cycle || *cycle > 255) return std::nullopt;
    for (uint32_t i = 0; i < *cycle; ++i) {
      if (!r.se()) return std::nullopt;
    }
  }
  if (!r.ue() || !r.bits(1)) return std::nullopt;  // reference frames, gaps allowed
  auto width_mbs = r.ue(), height_units = r.ue(), frames_only = r.bits(1);
  if (!width_mbs || !height_units || !frames_only) return std::nullopt;
  // Sizes are the field values plus one, times 16, and the height is doubled when not frames only:
  // 119 and 67 with frames only give 1920 × 1088.
  return CodedSize{(uint64_t{*width_mbs} + 1) * 16, (uint64_t{*height_units} + 1) * 16 * (*frames_only ? 1 : 2)};
}

}  // namespace ruvo_callstream
