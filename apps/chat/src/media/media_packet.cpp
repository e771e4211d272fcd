/*
 * Writes a media packet as bytes and reads it back. The layout is a kind byte, then the sequence
 * and the millisecond timestamp as 8-byte little-endian numbers, then the sender's length in 2
 * bytes and the sender, then the payload's length in 4 bytes and the payload. That is 23 bytes
 * plus both lengths. decode_packet checks every length against the bytes present and the limits
 * before it copies, and runs `valid` on the result, as encode_packet does before writing. Key
 * frame requests are a kind byte followed by a person's name.
 */
#include "media/media_packet.h"

#include <limits>

namespace chat {
namespace {

bool utf8_ok(std::span<const uint8_t> s) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = s[i];
    // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4; a continuation byte or 0xF8 and above gives 0 and fails.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // 0xFF >> (n + 1) keeps the lead byte's payload bits, for example 0x1F for a two-byte
    // sequence.
    uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms (C0 80 would decode to 0 in two bytes), code points past U+10FFFF,
    // and surrogate halves.
    if (n > 1 && (cp < (n == 2 ? 0x80u : n == 3 ? 0x800u : 0x10000u) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      return false;
    }
    i += n;
  }
  return true;
}

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_le(std::span<const uint8_t> b, size_t at, int bytes) {
  uint64_t v = 0;
  // Reads from the highest byte down, so the bytes 34 12 give 0x1234.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

}  // namespace

bool valid(const MediaPacket& p) {
  return !p.sender.empty() && p.sender.size() <= max_media_sender && p.payload.size() <= max_media_payload &&
         p.timestamp.count() >= 0;
}

std::optional<std::vector<uint8_t>> encode_packet(const MediaPacket& p) {
  if (!valid(p)) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(23 + p.sender.size() + p.payload.size());
  out.push_back(static_cast<uint8_t>(p.kind));
  put_le(out, p.sequence, 8);
  put_le(out, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(p.timestamp).count()), 8);
  put_le(out, p.sender.size(), 2);
  out.insert(out.end(), p.sender.begin(), p.sender.end());
  put_le(out, p.payload.size(), 4);
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

std::optional<MediaPacket> decode_packet(std::span<const uint8_t> b) {
  // 19 bytes reach the end of the sender length field; a kind byte above 3 is refused.
  if (b.size() < 19 || b[0] > 3) return std::nullopt;
  const size_t n = get_le(b, 17, 2);
  // 23 + n is the least that holds the sender and the payload length that is read next.
  if (n < 1 || n > max_media_sender || b.size() < 23 + n) return std::nullopt;
  const auto sender = b.subspan(19, n);
  if (!utf8_ok(sender)) return std::nullopt;
  const size_t m = get_le(b, 19 + n, 4);
  // The lengths must account for every byte, so trailing bytes fail as well as missing ones.
  if (m > max_media_payload || 23 + n + m != b.size()) return std::nullopt;
  const uint64_t ms = get_le(b, 9, 8);
  // Milliseconds beyond what nanoseconds hold are not a time any sender could mean.
  if (ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000)) return std::nullopt;
  MediaPacket p;
  p.kind = static_cast<MediaKind>(b[0]);
  p.sequence = get_le(b, 1, 8);
  p.timestamp = std::chrono::milliseconds(static_cast<int64_t>(ms));
  p.sender.assign(sender.begin(), sender.end());
  p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(23 + n), b.end());
  if (!valid(p)) return std::nullopt;
  return p;
}

std::vector<uint8_t> encode_key_frame_request(const KeyFrameRequest& r) {
  std::vector<uint8_t> out{static_cast<uint8_t>(r.stream)};
  out.insert(out.end(), r.person.begin(), r.person.end());
  return out;
}

std::optional<KeyFrameRequest> decode_key_frame_request(std::span<const uint8_t> payload) {
  // At least one byte of name must follow the kind byte.
  if (payload.size() < 2 || payload.size() > 1 + max_media_sender) return std::nullopt;
  const auto stream = static_cast<MediaKind>(payload[0]);
  if (stream != MediaKind::Camera && stream != MediaKind::Screen) return std::nullopt;
  const auto person = payload.subspan(1);
  if (!utf8_ok(person)) return std::nullopt;
  return KeyFrameRequest{stream, std::string(person.begin(), person.end())};
}

std::chrono::nanoseconds packet_timestamp(MediaKind kind, uint64_t sequence) {
  const uint64_t step = kind == MediaKind::Microphone ? 20 : 33;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000);
  // Saturates at the limit instead of overflowing; sequence 50 gives 1000 ms on the microphone and
  // 1650 ms on other kinds.
  const uint64_t ms = sequence > limit / step ? limit : sequence * step;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace chat
