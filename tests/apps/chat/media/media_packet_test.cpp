// Call media on the wire: a packet survives its encoding, and anything else is refused.
#include "media/media_packet.h"

#include <gtest/gtest.h>

#include "media/transport.h"

namespace chat {
namespace {

MediaPacket packet() {
  return {"u_zori", {1, 2, 3, 4}, std::chrono::milliseconds(40), 2, MediaKind::Camera};
}

TEST(MediaPacket, RoundTripsAndLaysOutItsBytes) {
  const auto bytes = encode_packet(packet());
  ASSERT_TRUE(bytes);
  // Twenty-three fixed bytes plus the 6-byte sender and 4-byte payload. Traced from the offsets
  // checked below: kind at 0, an 8-byte sequence from 1, 8 bytes of milliseconds from 9, a 2-byte
  // sender length at 17, the sender from 19, a 4-byte payload length at 25 (19 + 6), then the
  // payload from 29.
  ASSERT_EQ(bytes->size(), 23u + 6 + 4);
  EXPECT_EQ((*bytes)[0], 1);        // camera
  EXPECT_EQ((*bytes)[1], 2);        // sequence, little-endian
  EXPECT_EQ((*bytes)[9], 40);       // milliseconds
  EXPECT_EQ((*bytes)[17], 6);       // sender length
  EXPECT_EQ((*bytes)[25], 4);       // payload length
  EXPECT_EQ(decode_packet(*bytes), packet());
}

TEST(MediaPacket, RefusesWhatIsNotExactlyOnePacket) {
  const std::vector<uint8_t> good = *encode_packet(packet());
  // Each case copies the good encoding and changes one field, so any refusal comes from that one
  // change alone.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  auto with_le = [&](size_t at, uint32_t v, int width) {  // a little-endian field
    auto b = good;
    for (int i = 0; i < width; ++i) b[at + i] = uint8_t(v >> (8 * i));
    return b;
  };
  // One trailing zero byte; a decoder that stopped after the payload would accept it.
  auto longer = good;
  longer.push_back(0);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"too short", std::vector<uint8_t>(good.begin(), good.begin() + 18)},
      {"kind 4", with(0, 4)},
      {"no sender", with(17, 0)},
      {"sender not UTF-8", with(19, 0xff)},
      {"a byte left over", longer},
      {"payload length past the end", with(25, 5)},
      {"payload length one short", with(25, 3)},
      {"kind 255", with(0, 255)},
      {"sender of 257 bytes", with_le(17, 257, 2)},
      {"sender past the end", with_le(17, 40, 2)},
      {"payload of 2,097,153 bytes", with_le(25, 2097153, 4)},
      {"payload of 4 GiB", with_le(25, 0xffffffff, 4)},
  };
  // Every case must decode to nothing; none may yield a partial packet.
  for (const auto& c : cases) EXPECT_FALSE(decode_packet(c.bytes)) << c.what;
  // The payload limit is checked at both ends: one byte over is refused when encoding, and exactly
  // the limit survives a full round trip.
  MediaPacket big = packet();
  big.payload.resize(max_media_payload + 1);
  EXPECT_FALSE(encode_packet(big));
  big.payload.resize(max_media_payload);
  EXPECT_TRUE(decode_packet(*encode_packet(big)));
}

TEST(MediaPacket, AKeyFrameRequestNamesAStreamAndAPerson) {
  const KeyFrameRequest asked{MediaKind::Screen, "u_zori"};
  const auto bytes = encode_key_frame_request(asked);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(decode_key_frame_request(bytes), asked);
  // A kind byte followed by one byte more than the sender limit allows.
  std::vector<uint8_t> too_long(1 + max_media_sender + 1, 'u');
  too_long[0] = 1;
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } refused[] = {
      {"empty", {}},
      {"nobody asked", {1}},
      {"the microphone", {0, 'u'}},
      {"a key-frame request", {3, 'u'}},
      {"a person not UTF-8", {1, 0xff}},
      {"a person of 257 bytes", too_long},
  };
  for (const auto& c : refused) EXPECT_FALSE(decode_key_frame_request(c.bytes)) << c.what;
}

TEST(MediaPacket, TimestampsFollowTheSequence) {
  EXPECT_EQ(packet_timestamp(MediaKind::Microphone, 3), std::chrono::milliseconds(60));
  // Three frames give 60 ms for the microphone but 99 ms for the screen, so each kind steps its
  // clock by its own period (20 ms and 33 ms).
  EXPECT_EQ(packet_timestamp(MediaKind::Screen, 3), std::chrono::milliseconds(99));
  EXPECT_GT(packet_timestamp(MediaKind::Camera, UINT64_MAX).count(), 0);  // saturates, never wraps
}

TEST(LoopbackTransport, KeepsAtMost128AndDrains64AtATime) {
  LoopbackTransport t;
  EXPECT_EQ(t.local_ticket(), "sim://local");
  // Nothing is drained while sending, so sends 128 and 129 find the queue full and are refused.
  for (int i = 0; i < 130; ++i) {
    MediaPacket p = packet();
    p.sequence = static_cast<uint64_t>(i);
    EXPECT_EQ(t.send(p), i < 128) << i;
  }
  MediaPacket nobody = packet();
  nobody.sender.clear();
  const auto first = t.drain();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front().sequence, 0u);
  EXPECT_EQ(t.drain().size(), 64u);
  // Refused although both drains left room, so the refusal comes from the empty sender and not
  // from the queue.
  EXPECT_FALSE(t.send(nobody));
  t.enable_kind(MediaKind::Microphone);
  // Enabling a kind twice lists it only once.
  t.enable_kind(MediaKind::Microphone);
  EXPECT_EQ(t.enabled_kinds().size(), 1u);
}

}  // namespace
}  // namespace chat
