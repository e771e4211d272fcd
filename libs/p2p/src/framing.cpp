#include "p2p/framing.h"

#include <algorithm>

namespace p2p {
namespace {

uint32_t read_prefix(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

bool FrameBudget::try_reserve(size_t bytes) {
  // Each counter only ever moves within its limit; a frame slot taken for bytes that do not
  // fit is handed back, so the other thread at worst sees the budget full for a moment.
  size_t f = frames_.load();
  do {
    if (f >= max_frames_) return false;
  } while (!frames_.compare_exchange_weak(f, f + 1));
  size_t b = bytes_.load();
  do {
    if (bytes > max_bytes_ - std::min(b, max_bytes_)) {
      frames_.fetch_sub(1);
      return false;
    }
  } while (!bytes_.compare_exchange_weak(b, b + bytes));
  return true;
}

void FrameBudget::release(size_t bytes) {
  bytes_.fetch_sub(bytes);
  frames_.fetch_sub(1);
}

bool FrameReader::feed(std::span<const uint8_t> bytes) {
  if (!error_.empty()) return false;
  // Checked before the bytes are kept: an honest peer never has more in flight than we allowed.
  if (bytes.size() > max_buffered_ - std::min(buffered(), max_buffered_)) {
    error_ = "peer sent past its credit";
    return false;
  }
  if (head_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
    scan_ -= head_;
    head_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  if (!check_next_length()) return false;
  skip_empty();
  return true;
}

// Checks each prefix once, as soon as it has arrived, so an oversized frame ends the stream
// even while earlier frames wait to be taken.
bool FrameReader::check_next_length() {
  while (buf_.size() - scan_ >= frame_prefix) {
    const uint32_t len = read_prefix(buf_.data() + scan_);
    if (len > max_frame_) {
      error_ = "frame too large: " + std::to_string(len);
      return false;
    }
    if (buf_.size() - scan_ - frame_prefix < len) break;
    scan_ += frame_prefix + len;
  }
  return true;
}

void FrameReader::skip_empty() {
  while (head_ < scan_ && read_prefix(buf_.data() + head_) == 0) {
    head_ += frame_prefix;
    credit_ += frame_prefix;
  }
}

std::optional<std::vector<uint8_t>> FrameReader::next() {
  // Frames before a fault are whole and checked: they are still handed out.
  if (head_ == scan_) return std::nullopt;
  const size_t len = read_prefix(buf_.data() + head_);
  const auto* begin = buf_.data() + head_ + frame_prefix;
  std::vector<uint8_t> out(begin, begin + len);
  head_ += frame_prefix + len;
  credit_ += frame_prefix + len;
  skip_empty();
  return out;
}

bool FrameReader::finish() {
  if (!error_.empty()) return false;
  // Whole frames not yet taken are fine: only a frame cut short is an error.
  if (scan_ == buf_.size()) return true;
  error_ = "stream ended inside a frame";
  return false;
}

void FrameReader::clear() {
  std::vector<uint8_t>().swap(buf_);
  head_ = scan_ = 0;
}

FrameWriter::~FrameWriter() { clear(); }

void FrameWriter::clear() {
  if (budget_) {
    for (const auto& f : frames_) budget_->release(wire_size(f.payload->size()));
  }
  frames_.clear();
}

void FrameWriter::push(std::shared_ptr<const std::vector<uint8_t>> payload) {
  const auto n = static_cast<uint32_t>(payload->size());
  Frame f{end_, {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}, std::move(payload)};
  end_ = f.end();
  frames_.push_back(std::move(f));
}

size_t FrameWriter::unsent(std::span<Chunk> out) const {
  auto it = std::partition_point(frames_.begin(), frames_.end(), [&](const Frame& f) { return f.end() <= sent_; });
  size_t count = 0;
  for (; it != frames_.end() && count < out.size(); ++it) {
    const uint64_t skip = sent_ > it->start ? sent_ - it->start : 0;
    if (skip < frame_prefix) out[count++] = {it->prefix.data() + skip, static_cast<size_t>(frame_prefix - skip)};
    const size_t from = skip > frame_prefix ? static_cast<size_t>(skip - frame_prefix) : 0;
    if (count < out.size() && from < it->payload->size()) {
      out[count++] = {it->payload->data() + from, it->payload->size() - from};
    }
  }
  return count;
}

void FrameWriter::sent(size_t n) { sent_ = std::min<uint64_t>(sent_ + n, end_); }

void FrameWriter::acked(uint64_t offset) {
  acked_ = std::max(acked_, offset);
  while (!frames_.empty() && frames_.front().end() <= acked_) {
    if (budget_) budget_->release(wire_size(frames_.front().payload->size()));
    frames_.pop_front();
  }
}

}  // namespace p2p
