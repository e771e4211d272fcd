/*
 * Wraps an OpenH264 encoder set up for one spatial and one temporal layer at a fixed picture size.
 * create checks the size and frame rate, fills the extended parameters and initializes the
 * encoder. encode converts each RGBA picture into an I420 buffer that is sized once at
 * construction and reused, feeds it with a timestamp taken from a picture counter, and joins the
 * NAL units of every layer into one access unit. set_bitrate and request_key_frame adjust the
 * running encoder between pictures.
 */
#include <libyuv/convert.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "ruvo_callstream/h264.h"

namespace ruvo_callstream {

base::Result<std::unique_ptr<H264Encoder>> H264Encoder::create(const EncoderOptions& o) {
  // Only even sizes are taken, because I420 halves both chroma dimensions. fits_limit also refuses
  // a zero side and anything beyond 1920 × 1088 either way up.
  if (o.width % 2 || o.height % 2 || !fits_limit(o.width, o.height)) {
    return base::err("no picture size the encoder takes: " + std::to_string(o.width) + " × " + std::to_string(o.height));
  }
  // The range is written negated so that a NaN frame rate is refused as well.
  if (!(o.frame_rate >= 1 && o.frame_rate <= 60)) return base::err("no frame rate the encoder takes");
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return base::err("the H.264 encoder could not be created");
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = o.content == Content::Screen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(o.width);
  p.iPicHeight = static_cast<int>(o.height);
  p.iTargetBitrate = static_cast<int>(o.bitrate);
  // The ceiling is half again the target: 800000 gives 1200000.
  p.iMaxBitrate = static_cast<int>(o.bitrate) * 3 / 2;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = o.frame_rate;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = p.iPicWidth;
  p.sSpatialLayers[0].iVideoHeight = p.iPicHeight;
  p.sSpatialLayers[0].fFrameRate = o.frame_rate;
  p.sSpatialLayers[0].iSpatialBitrate = p.iTargetBitrate;
  p.sSpatialLayers[0].iMaxSpatialBitrate = p.iMaxBitrate;
  // One slice a picture: the stream under it is reliable, so slices would buy nothing.
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  // Key-frame interval in pictures: 30 a second × 2000 ms / 1000 gives 60, and 10 a second gives
  // 20. It is never below 1.
  p.uiIntraPeriod = static_cast<unsigned>(std::max<double>(1, std::round(o.frame_rate * static_cast<double>(o.key_frame_every.count()) / 1000)));
  // Every key frame carries its parameter sets, so anyone can start from any key frame.
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // Rate control may drop pictures; encode then returns an empty optional rather than an error.
  p.bEnableFrameSkip = true;
  p.iMultipleThreadIdc = 1;  // the media clock's thread is the one it gets
  p.iEntropyCodingModeFlag = 0;
  p.iComplexityMode = LOW_COMPLEXITY;
  // Neither works on screen content; left on, the encoder says so on every start.
  p.bEnableAdaptiveQuant = p.bEnableBackgroundDetection = o.content == Content::Camera;
  if (enc->InitializeExt(&p) != 0) {
    WelsDestroySVCEncoder(enc);
    return base::err("the H.264 encoder refused its settings");
  }
  // The input format is set after initialization and matches the I420 planes that encode fills.
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return std::unique_ptr<H264Encoder>(new H264Encoder(enc, o));
}

H264Encoder::H264Encoder(ISVCEncoder* encoder, const EncoderOptions& o)
    : enc_(encoder), o_(o), i420_(size_t{o.width} * o.height * 3 / 2) {}

H264Encoder::~H264Encoder() {
  enc_->Uninitialize();
  WelsDestroySVCEncoder(enc_);
}

base::Result<std::optional<std::vector<uint8_t>>> H264Encoder::encode(std::span<const uint8_t> rgba) {
  const int w = static_cast<int>(o_.width), h = static_cast<int>(o_.height);
  // The size must be exactly width × height × 4 with no row padding, because the conversion below
  // uses a stride of w*4.
  if (rgba.size() != size_t{o_.width} * o_.height * 4) {
    return base::err("a picture of " + std::to_string(rgba.size()) + " bytes where " + std::to_string(o_.width) +
                     " × " + std::to_string(o_.height) + " RGBA was expected");
  }
  uint8_t* y = i420_.data();
  uint8_t* u = y + size_t(w) * h;
  // The planes lie back to back in i420_: u starts after the w×h luma bytes, and v after a further
  // (w/2)×(h/2).
  uint8_t* v = u + size_t(w / 2) * (h / 2);
  // Memory order R, G, B, A is what the conversion library calls ABGR.
  libyuv::ABGRToI420(rgba.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = w;
  pic.iStride[1] = pic.iStride[2] = w / 2;
  pic.pData[0] = y;
  pic.pData[1] = u;
  pic.pData[2] = v;
  // The timestamp is in milliseconds and comes from the picture count, not the clock: at 10 a
  // second the third picture (count 2) gets 200. The count advances even if encoding then fails.
  pic.uiTimeStamp = static_cast<long long>(std::llround(static_cast<double>(pictures_++) * 1000.0 / o_.frame_rate));
  SFrameBSInfo info{};
  if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return base::err("the H.264 encoder failed on a picture");
  // A skipped or invalid frame type is a success that carries nothing to send.
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
    return std::optional<std::vector<uint8_t>>();
  }
  std::vector<uint8_t> out;
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    size_t bytes = 0;
    // A layer's NAL units sit one after another in pBsBuf, so the sum of their lengths is the
    // number of bytes to copy.
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  // A frame that is not a skip but produced no bytes is treated like a skip.
  if (out.empty()) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(std::move(out));
}

void H264Encoder::request_key_frame() { enc_->ForceIntraFrame(true); }

void H264Encoder::set_bitrate(uint32_t bits_per_second) {
  // o_.bitrate tracks the rate currently set, so an unchanged rate makes no encoder calls.
  if (bits_per_second == o_.bitrate) return;
  SBitrateInfo target{SPATIAL_LAYER_ALL, static_cast<int>(bits_per_second)};
  // The ceiling stays at half again the target, as in create.
  SBitrateInfo most{SPATIAL_LAYER_ALL, static_cast<int>(bits_per_second) * 3 / 2};
  // The target may not pass the ceiling: going up, the ceiling moves first; going down, last.
  if (bits_per_second > o_.bitrate) enc_->SetOption(ENCODER_OPTION_MAX_BITRATE, &most);
  enc_->SetOption(ENCODER_OPTION_BITRATE, &target);
  if (bits_per_second < o_.bitrate) enc_->SetOption(ENCODER_OPTION_MAX_BITRATE, &most);
  o_.bitrate = bits_per_second;
}

}  // namespace ruvo_callstream
