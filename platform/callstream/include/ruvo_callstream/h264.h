#pragma once
// H.264 over OpenH264: RGBA pictures in, Annex B access units out, and back again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "ruvo_callstream/video_frame.h"

class ISVCEncoder;
class ISVCDecoder;

namespace ruvo_callstream {

enum class Content : uint8_t { Camera, Screen };

struct EncoderOptions {
  uint32_t width = 640;
  uint32_t height = 480;
  float frame_rate = 30;
  Content content = Content::Camera;
  uint32_t bitrate = 800'000;  // bits a second; the sender lowers it when the path is poor
  // A receiver that joined late or lost a frame waits at most this long for a picture.
  std::chrono::milliseconds key_frame_every{2000};
};

class H264Encoder {
 public:
  static base::Result<std::unique_ptr<H264Encoder>> create(const EncoderOptions& options);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // One tightly packed RGBA picture of the configured size. Nothing comes out while the
  // rate control skips a picture.
  base::Result<std::optional<std::vector<uint8_t>>> encode(std::span<const uint8_t> rgba);
  // The next picture is a key frame: someone joined or lost the stream.
  void request_key_frame();
  void set_bitrate(uint32_t bits_per_second);

  const EncoderOptions& options() const { return o_; }

 private:
  H264Encoder(ISVCEncoder* encoder, const EncoderOptions& o);
  ISVCEncoder* enc_;
  EncoderOptions o_;
  std::vector<uint8_t> i420_;
  uint64_t pictures_ = 0;
};

class H264Decoder {
 public:
  static base::Result<std::unique_ptr<H264Decoder>> create();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // One access unit as received. A picture comes out only once the stream can be decoded
  // from a key frame on; anything else (junk, a picture too large, a picture whose
  // references were lost) gives nothing and leaves the last picture standing.
  std::optional<VideoFrame> decode(std::span<const uint8_t> access_unit);
  // Something of the stream went missing: pictures after it would reference what never
  // came, so nothing is decoded until the next key frame.
  void lost() { waiting_for_key_frame_ = true; }
  // Whether the sender should be asked for a key frame.
  bool waiting_for_key_frame() const { return waiting_for_key_frame_; }

 private:
  explicit H264Decoder(ISVCDecoder* decoder) : dec_(decoder) {}
  ISVCDecoder* dec_;
  bool waiting_for_key_frame_ = true;
};

}  // namespace ruvo_callstream
