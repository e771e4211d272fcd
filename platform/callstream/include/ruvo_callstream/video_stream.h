#pragma once
// A presented screen as a stream of chunks: the sender encodes at most ten pictures a second
// and cuts each access unit into chunks that carry a frame id, their index and the count; the
// receiver puts one frame at a time back together and decodes it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "ruvo_callstream/h264.h"
#include "ruvo_callstream/video_frame.h"

namespace ruvo_callstream {

// Chunk layout, little-endian: tag 0x53, frame id u32, index u16, count u16, the frame's
// length in bytes u32, then this chunk's part of the access unit.
inline constexpr size_t chunk_header_size = 13;
inline constexpr size_t max_chunk_data = 60 * 1024;
inline constexpr size_t max_chunks = 64;  // a frame of at most 3.75 MiB
// What a screen is encoded at while the path allows it.
inline constexpr uint32_t screen_bitrate = 1'500'000;

struct FrameError {
  std::string text;
};
struct SendChunks {
  std::vector<std::vector<uint8_t>> chunks;
};
struct NothingToSend {};
// Too soon after the last picture: the stream keeps to its frame rate.
struct Pacing {};
using Offer = std::variant<SendChunks, NothingToSend, Pacing, FrameError>;

class VideoStreamSender {
 public:
  static base::Result<std::unique_ptr<VideoStreamSender>> create(uint32_t width, uint32_t height);
  Offer offer_frame(std::span<const uint8_t> rgba, std::chrono::steady_clock::time_point now);
  void request_key_frame() { encoder_->request_key_frame(); }
  void set_bitrate(uint32_t bits_per_second) { encoder_->set_bitrate(bits_per_second); }

 private:
  explicit VideoStreamSender(std::unique_ptr<H264Encoder> encoder) : encoder_(std::move(encoder)) {}
  std::unique_ptr<H264Encoder> encoder_;
  std::optional<std::chrono::steady_clock::time_point> next_;  // when the next picture may go
  uint32_t frame_id_ = 0;
};

class VideoStreamReceiver {
 public:
  static base::Result<std::unique_ptr<VideoStreamReceiver>> create();
  // One chunk as received; the frames it completed (none, or one).
  std::vector<VideoFrame> push(std::span<const uint8_t> payload);
  bool waiting_for_key_frame() const { return decoder_->waiting_for_key_frame(); }

 private:
  explicit VideoStreamReceiver(std::unique_ptr<H264Decoder> decoder) : decoder_(std::move(decoder)) {}
  struct Partial {
    uint32_t id = 0;
    uint32_t bytes = 0;
    std::vector<std::vector<uint8_t>> parts;  // by index; empty until it came
    size_t received = 0;
  };
  void abandon();
  std::unique_ptr<H264Decoder> decoder_;
  std::optional<Partial> partial_;
  std::optional<uint32_t> last_complete_;
};

// Cuts an access unit into chunks; exposed for the tests of the receiver.
std::vector<std::vector<uint8_t>> cut_into_chunks(uint32_t frame_id, std::span<const uint8_t> access_unit);

}  // namespace ruvo_callstream
