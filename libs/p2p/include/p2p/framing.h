#pragma once
// Packets on a QUIC stream: each one a 4-byte little-endian length and that many bytes.
// The reader is fed whatever the stream delivers and hands out whole frames; the writer
// keeps every byte until the peer has acknowledged it, as the QUIC stack resends from it.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace p2p {

inline constexpr size_t frame_prefix = 4;

// How much a stream may hold, in frames and in bytes. Reserved by the side that offers a
// frame, released by the side that is done with it; safe to share between two threads.
class FrameBudget {
 public:
  FrameBudget(size_t max_frames, size_t max_bytes) : max_frames_(max_frames), max_bytes_(max_bytes) {}
  // Room for one more frame of this many bytes (prefix included), or false and nothing taken.
  bool try_reserve(size_t bytes);
  void release(size_t bytes);
  size_t frames() const { return frames_.load(); }
  size_t bytes() const { return bytes_.load(); }

 private:
  const size_t max_frames_;
  const size_t max_bytes_;
  std::atomic<size_t> frames_{0};
  std::atomic<size_t> bytes_{0};
};

class FrameReader {
 public:
  // Frames longer than max_frame end the stream, and so does a peer that sends more than
  // max_buffered bytes that nobody has taken yet (it would have to ignore flow control).
  FrameReader(size_t max_frame, size_t max_buffered) : max_frame_(max_frame), max_buffered_(max_buffered) {}

  // The next bytes of the stream. False once the stream has to end; error() says why.
  bool feed(std::span<const uint8_t> bytes);
  // The next whole frame without its prefix, if one has arrived, even after a fault further
  // on in the stream. Empty frames are skipped.
  std::optional<std::vector<uint8_t>> next();
  // Bytes done with since the last call (frames taken, empty frames skipped): the credit
  // to give back to the sender.
  size_t take_credit() { return std::exchange(credit_, 0); }
  // The stream's end: true when it came between two frames; otherwise error() says where.
  bool finish();
  const std::string& error() const { return error_; }
  size_t buffered() const { return buf_.size() - head_; }
  // Lets go of everything held, for a stream that has ended.
  void clear();

 private:
  bool check_next_length();
  void skip_empty();
  const size_t max_frame_;
  const size_t max_buffered_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0;  // first byte not yet taken
  size_t scan_ = 0;  // first prefix not yet checked; every frame before it is whole
  size_t credit_ = 0;
  std::string error_;
};

// A chunk of unsent bytes, for the QUIC stack's gather write.
struct Chunk {
  const uint8_t* data;
  size_t len;
};

class FrameWriter {
 public:
  // Frames already counted in `budget` by whoever offered them; released as they are acknowledged.
  explicit FrameWriter(std::shared_ptr<FrameBudget> budget) : budget_(std::move(budget)) {}
  ~FrameWriter();

  void push(std::shared_ptr<const std::vector<uint8_t>> payload);
  // The unsent bytes, in order, as at most out.size() chunks; how many were filled.
  size_t unsent(std::span<Chunk> out) const;
  // n more bytes were handed to the stream.
  void sent(size_t n);
  // Every byte of the stream below `offset` has been acknowledged.
  void acked(uint64_t offset);
  bool has_unsent() const { return sent_ < end_; }
  // Drops every frame, acknowledged or not, giving back its budget: the stream has ended.
  void clear();
  bool all_acked() const { return frames_.empty(); }
  uint64_t stream_end() const { return end_; }

  // The bytes a frame takes on the stream: its prefix and its payload.
  static size_t wire_size(size_t payload) { return frame_prefix + payload; }

 private:
  struct Frame {
    uint64_t start;  // stream offset of the prefix
    std::array<uint8_t, frame_prefix> prefix;
    std::shared_ptr<const std::vector<uint8_t>> payload;
    uint64_t end() const { return start + frame_prefix + payload->size(); }
  };
  std::shared_ptr<FrameBudget> budget_;
  std::deque<Frame> frames_;  // not yet wholly acknowledged, oldest first
  uint64_t acked_ = 0;
  uint64_t sent_ = 0;
  uint64_t end_ = 0;
};

}  // namespace p2p
