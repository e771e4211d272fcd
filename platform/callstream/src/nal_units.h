#pragma once
// Reading just enough of an H.264 byte stream to judge it before the decoder does.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ruvo_callstream {

// The NAL units of an Annex B byte stream, each without its start code.
std::vector<std::span<const uint8_t>> split_nal_units(std::span<const uint8_t> stream);

inline uint8_t nal_type(std::span<const uint8_t> nal) { return nal.empty() ? 0 : nal[0] & 0x1F; }
inline constexpr uint8_t nal_idr_slice = 5;
inline constexpr uint8_t nal_sps = 7;

struct CodedSize {
  uint64_t width = 0;   // in whole macroblocks, before cropping: what a decoder allocates
  uint64_t height = 0;
};

// The coded picture size a sequence parameter set announces, or nothing if it does not read.
std::optional<CodedSize> sps_coded_size(std::span<const uint8_t> sps_nal);

}  // namespace ruvo_callstream
