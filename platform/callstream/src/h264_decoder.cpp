#include <libyuv/convert_argb.h>
#include <wels/codec_api.h>

#include <algorithm>

#include "nal_units.h"
#include "ruvo_callstream/h264.h"

namespace ruvo_callstream {

namespace {
// Far beyond a 1080p key frame at any rate a call uses.
constexpr size_t max_access_unit = 4 << 20;
}  // namespace

base::Result<std::unique_ptr<H264Decoder>> H264Decoder::create() {
  ISVCDecoder* dec = nullptr;
  if (WelsCreateDecoder(&dec) != 0 || !dec) return base::err("the H.264 decoder could not be created");
  int quiet = WELS_LOG_QUIET;
  dec->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  // A picture with lost references is not guessed at: it is dropped, and the stream waits
  // for its next key frame.
  p.eEcActiveIdc = ERROR_CON_DISABLE;
  if (dec->Initialize(&p) != 0) {
    WelsDestroyDecoder(dec);
    return base::err("the H.264 decoder refused its settings");
  }
  return std::unique_ptr<H264Decoder>(new H264Decoder(dec));
}

H264Decoder::~H264Decoder() {
  dec_->Uninitialize();
  WelsDestroyDecoder(dec_);
}

std::optional<VideoFrame> H264Decoder::decode(std::span<const uint8_t> au) {
  if (au.empty() || au.size() > max_access_unit) return std::nullopt;
  const auto nals = split_nal_units(au);
  if (nals.empty()) return std::nullopt;
  bool key = false;
  for (auto nal : nals) {
    if (nal_type(nal) == nal_sps) {
      // The decoder would set aside memory for whatever size this claims.
      auto size = sps_coded_size(nal);
      if (!size || !fits_limit(size->width, size->height)) return std::nullopt;
    }
    key = key || nal_type(nal) == nal_idr_slice;
  }
  if (waiting_for_key_frame_ && !key) return std::nullopt;
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state = dec_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
  if (state != dsErrorFree) {
    // The decoder's own view of its references is what counts after an error.
    waiting_for_key_frame_ = true;
    return std::nullopt;
  }
  waiting_for_key_frame_ = false;
  if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) return std::nullopt;
  const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
  if (b.iWidth <= 0 || b.iHeight <= 0 || !fits_limit(uint64_t(b.iWidth), uint64_t(b.iHeight))) return std::nullopt;
  VideoFrame f;
  f.width = static_cast<uint32_t>(b.iWidth);
  f.height = static_cast<uint32_t>(b.iHeight);
  f.rgba.resize(size_t{f.width} * f.height * 4);
  libyuv::I420ToABGR(planes[0], b.iStride[0], planes[1], b.iStride[1], planes[2], b.iStride[1], f.rgba.data(),
                     b.iWidth * 4, b.iWidth, b.iHeight);
  return f;
}

}  // namespace ruvo_callstream
