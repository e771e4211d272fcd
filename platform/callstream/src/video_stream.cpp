#include "ruvo_callstream/video_stream.h"

#include <string>

namespace ruvo_callstream {

namespace {

using namespace std::chrono_literals;

constexpr uint8_t chunk_tag = 0x53;
// A shared screen changes little between pictures; ten a second keep typing and scrolling
// readable at a fraction of a camera's cost.
constexpr float screen_rate = 10;
constexpr auto screen_period = 100ms;

void put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get(std::span<const uint8_t> in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t{in[at + static_cast<size_t>(i)]} << (8 * i);
  return v;
}

}  // namespace

std::vector<std::vector<uint8_t>> cut_into_chunks(uint32_t frame_id, std::span<const uint8_t> au) {
  const size_t count = (au.size() + max_chunk_data - 1) / max_chunk_data;
  std::vector<std::vector<uint8_t>> chunks;
  chunks.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const auto part = au.subspan(i * max_chunk_data, std::min(max_chunk_data, au.size() - i * max_chunk_data));
    std::vector<uint8_t> c;
    c.reserve(chunk_header_size + part.size());
    c.push_back(chunk_tag);
    put(c, frame_id, 4);
    put(c, i, 2);
    put(c, count, 2);
    put(c, au.size(), 4);
    c.insert(c.end(), part.begin(), part.end());
    chunks.push_back(std::move(c));
  }
  return chunks;
}

base::Result<std::unique_ptr<VideoStreamSender>> VideoStreamSender::create(uint32_t width, uint32_t height) {
  auto encoder = H264Encoder::create(EncoderOptions{.width = width,
                                                    .height = height,
                                                    .frame_rate = screen_rate,
                                                    .content = Content::Screen,
                                                    .bitrate = screen_bitrate});
  if (!encoder) return base::err(encoder.error());
  return std::unique_ptr<VideoStreamSender>(new VideoStreamSender(std::move(*encoder)));
}

Offer VideoStreamSender::offer_frame(std::span<const uint8_t> rgba, std::chrono::steady_clock::time_point now) {
  if (next_ && now < *next_) return Pacing{};
  auto encoded = encoder_->encode(rgba);
  if (!encoded) return FrameError{encoded.error()};
  // The next picture is due a period after this one was, not after it came: pictures that
  // come a little late on a 30 Hz capture would otherwise make it seven or eight a second.
  next_ = next_ && now - *next_ < screen_period ? *next_ + screen_period : now + screen_period;
  if (!*encoded) return NothingToSend{};
  const std::vector<uint8_t>& au = **encoded;
  if (au.size() > max_chunks * max_chunk_data) {
    return FrameError{"an encoded picture of " + std::to_string(au.size()) + " bytes is too large to send"};
  }
  return SendChunks{cut_into_chunks(frame_id_++, au)};
}

base::Result<std::unique_ptr<VideoStreamReceiver>> VideoStreamReceiver::create() {
  auto decoder = H264Decoder::create();
  if (!decoder) return base::err(decoder.error());
  return std::unique_ptr<VideoStreamReceiver>(new VideoStreamReceiver(std::move(*decoder)));
}

void VideoStreamReceiver::abandon() {
  // The picture never came whole; the ones after it would reference it.
  partial_.reset();
  decoder_->lost();
}

std::vector<VideoFrame> VideoStreamReceiver::push(std::span<const uint8_t> payload) {
  if (payload.size() < chunk_header_size || payload[0] != chunk_tag) return {};
  const auto id = static_cast<uint32_t>(get(payload, 1, 4));
  const auto index = static_cast<size_t>(get(payload, 5, 2));
  const auto count = static_cast<size_t>(get(payload, 7, 2));
  const auto bytes = static_cast<uint32_t>(get(payload, 9, 4));
  const auto data = payload.subspan(chunk_header_size);
  // The header must describe a frame the sender could have cut: a chunk's place and size
  // follow from the frame's length.
  const size_t expected_count = (size_t{bytes} + max_chunk_data - 1) / max_chunk_data;
  const size_t expected_size = index + 1 < count ? max_chunk_data : bytes - index * max_chunk_data;
  if (bytes == 0 || count == 0 || count > max_chunks || count != expected_count || index >= count ||
      data.size() != expected_size) {
    return {};
  }
  if (last_complete_ && id == *last_complete_) return {};  // a repeat of what was shown
  if (partial_ && (partial_->id != id || partial_->bytes != bytes || partial_->parts.size() != count)) {
    if (partial_->id == id) return {};  // disagrees with the rest of its own frame
    abandon();  // a newer frame started before this one was whole
  }
  if (!partial_) {
    // A frame id that skips one means a picture went missing on the way.
    if (last_complete_ && id != *last_complete_ + 1) decoder_->lost();
    partial_ = Partial{id, bytes, std::vector<std::vector<uint8_t>>(count), 0};
  }
  Partial& p = *partial_;
  if (!p.parts[index].empty()) return {};
  p.parts[index].assign(data.begin(), data.end());
  ++p.received;
  if (p.received < count) return {};
  std::vector<uint8_t> au;
  au.reserve(bytes);
  for (const auto& part : p.parts) au.insert(au.end(), part.begin(), part.end());
  last_complete_ = id;
  partial_.reset();
  std::vector<VideoFrame> frames;
  if (auto f = decoder_->decode(au)) frames.push_back(std::move(*f));
  return frames;
}

}  // namespace ruvo_callstream
