#pragma once
// One piece of call media as it travels between peers, and its wire form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace chat {

// A key-frame request carries no media: a receiver that lost part of someone's camera or
// screen asks them for a picture it can decode from (`key_frame_request`).
enum class MediaKind : uint8_t { Microphone = 0, Camera = 1, Screen = 2, KeyFrameRequest = 3 };

struct MediaPacket {
  std::string sender;  // the sending person
  std::vector<uint8_t> payload;
  std::chrono::nanoseconds timestamp{0};  // carried in whole milliseconds
  uint64_t sequence = 0;
  MediaKind kind = MediaKind::Microphone;
  // When it arrived here, if the transport knows: the receiver's own clock, never on the wire.
  std::optional<std::chrono::steady_clock::time_point> arrived;
  bool operator==(const MediaPacket&) const = default;
};

inline constexpr size_t max_media_payload = 2097152;
inline constexpr size_t max_media_sender = 256;
// The largest frame a stream may carry: the largest packet's encoding.
inline constexpr size_t max_media_frame = max_media_payload + 23 + max_media_sender;

bool valid(const MediaPacket& p);
// Little-endian: kind, sequence, milliseconds, sender length and sender, payload length and
// payload. Nothing for a packet that is not valid.
std::optional<std::vector<uint8_t>> encode_packet(const MediaPacket& p);
// Exactly one whole packet, or nothing.
std::optional<MediaPacket> decode_packet(std::span<const uint8_t> bytes);

// The payload of a key-frame request: the stream asked for (camera or screen), then the
// person asked. Everyone in the call receives it; only that person acts on it.
struct KeyFrameRequest {
  MediaKind stream = MediaKind::Camera;
  std::string person;
  bool operator==(const KeyFrameRequest&) const = default;
};
std::vector<uint8_t> encode_key_frame_request(const KeyFrameRequest& r);
std::optional<KeyFrameRequest> decode_key_frame_request(std::span<const uint8_t> payload);

// The counter every sent packet takes, shared by the three kinds, and the time stamp it
// implies: 20 ms a step for the microphone, 33 ms for video.
std::chrono::nanoseconds packet_timestamp(MediaKind kind, uint64_t sequence);

}  // namespace chat
