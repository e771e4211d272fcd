// The camera half of the call probe: each side's camera is an application source fed 30
// pictures a second on a schedule both sides know, each picture carrying its number in a
// band of blocks along its top. The other side reads the number off what it decoded, which
// gives how late each picture was shown, glass to glass.

#include <gst/app/gstappsrc.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "call/call_video.h"
#include "call_probe.h"

namespace probe {
namespace {

using namespace std::chrono_literals;

constexpr auto warm_up = 1s;
constexpr double picture_rate = 30;
constexpr int code_bits = 16;  // 12 of the number, 4 of its bit count

Clock::time_point due(Clock::time_point start, uint64_t k) {
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(k) / picture_rate));
}

uint32_t code_of(uint64_t k) {
  const uint32_t n = static_cast<uint32_t>(k & 0xFFF);
  return n << 4 | static_cast<uint32_t>(std::popcount(n) & 0xF);
}

// Camera-like content under the code: soft light across the room, a little sensor grain, and
// a face-sized disc moving through it, so that the encoder works as it would on a person.
class Pictures {
 public:
  Pictures(uint32_t width, uint32_t height) : w(width), h(height), block(width / code_bits), backdrop_(size_t{2 * w} * h * 4) {
    std::minstd_rand rng(7);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < 2 * w; ++x) {
        uint8_t* p = &backdrop_[(size_t{y} * 2 * w + x) * 4];
        const int grain = static_cast<int>(rng() % 7) - 3;
        p[0] = static_cast<uint8_t>(std::clamp(60 + static_cast<int>(x) / 12 + grain, 0, 255));
        p[1] = static_cast<uint8_t>(std::clamp(70 + static_cast<int>(y) / 5 + grain, 0, 255));
        p[2] = static_cast<uint8_t>(std::clamp(90 + static_cast<int>(x + y) / 20 + grain, 0, 255));
        p[3] = 255;
      }
    }
  }
  const uint32_t w, h, block;

  std::vector<uint8_t> picture(uint64_t k) const {
    std::vector<uint8_t> out(size_t{w} * h * 4);
    const size_t shift = (k * 2) % w;
    for (uint32_t y = 0; y < h; ++y) std::memcpy(&out[size_t{y} * w * 4], &backdrop_[(size_t{y} * 2 * w + shift) * 4], w * 4);
    const double cx = w / 2.0 + 150 * std::sin(static_cast<double>(k) / 20), cy = h / 2.0 + 40 * std::cos(static_cast<double>(k) / 13);
    for (uint32_t y = static_cast<uint32_t>(cy - 90); y < static_cast<uint32_t>(cy + 90); ++y) {
      for (uint32_t x = static_cast<uint32_t>(cx - 90); x < static_cast<uint32_t>(cx + 90); ++x) {
        const double dx = x - cx, dy = y - cy;
        if (dx * dx + dy * dy > 90 * 90 || x >= w || y >= h) continue;
        uint8_t* p = &out[(size_t{y} * w + x) * 4];
        p[0] = 225, p[1] = static_cast<uint8_t>(170 + dy / 3), p[2] = 140;
      }
    }
    const uint32_t code = code_of(k);
    for (int b = 0; b < code_bits; ++b) {
      const uint8_t v = (code >> (code_bits - 1 - b)) & 1 ? 255 : 0;
      for (uint32_t y = 0; y < block; ++y) {
        std::memset(&out[(size_t{y} * w + static_cast<uint32_t>(b) * block) * 4], v, block * 4);
      }
    }
    return out;
  }

 private:
  std::vector<uint8_t> backdrop_;
};

// The number a decoded picture carries, if it reads.
std::optional<uint32_t> read_code(const ruvo_callstream::VideoFrame& f, uint32_t w, uint32_t h) {
  if (f.width != w || f.height != h) return std::nullopt;
  const uint32_t block = w / code_bits;
  uint32_t code = 0;
  for (int b = 0; b < code_bits; ++b) {
    const uint8_t* p = &f.rgba[(size_t{block / 2} * w + static_cast<uint32_t>(b) * block + block / 2) * 4];
    code = code << 1 | ((p[0] + p[1] + p[2]) / 3 > 128 ? 1u : 0u);
  }
  const uint32_t n = code >> 4;
  if ((code & 0xF) != static_cast<uint32_t>(std::popcount(n) & 0xF)) return std::nullopt;
  return n;
}

bool write_png(const std::string& path, const ruvo_callstream::VideoFrame& f) {
  // Through GStreamer's encoder: no image library of our own for a probe's picture.
  const std::string description = "appsrc name=in caps=video/x-raw,format=RGBA,width=" + std::to_string(f.width) +
                                  ",height=" + std::to_string(f.height) +
                                  ",framerate=1/1 ! videoconvert ! pngenc ! filesink location=\"" + path + "\"";
  auto p = chat::MediaPipeline::launch(description);
  if (!p) return false;
  GstBuffer* b = gst_buffer_new_allocate(nullptr, f.rgba.size(), nullptr);
  gst_buffer_fill(b, 0, f.rgba.data(), f.rgba.size());
  GST_BUFFER_PTS(b) = 0;
  GST_BUFFER_DURATION(b) = GST_SECOND;
  auto* src = GST_APP_SRC((*p)->element("in"));
  gst_app_src_push_buffer(src, b);
  gst_app_src_end_of_stream(src);
  for (int i = 0; i < 200 && !(*p)->failure(); ++i) std::this_thread::sleep_for(10ms);
  return (*p)->failure() == std::optional<std::string>("the stream ended");
}

}  // namespace

int run_video_side(const Options& o, const std::string& me, const std::string& them, bool screen) {
  const uint32_t w = screen ? chat::screen_width : chat::camera_width;
  const uint32_t h = screen ? chat::screen_height : chat::camera_height;
  // A screen is sent ten times a second at most, whatever it shows.
  const double shown_rate = screen ? 10 : picture_rate;
  auto joined = join(o, me);
  if (!joined) return 1;
  chat::SharedTransport& transport = *joined->transport;
  const Clock::time_point start = joined->start;
  const auto measure_from = start + warm_up;
  const auto end = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));

  Held lens;
  chat::CallVideo::Options vo;
  const std::string source = "appsrc name=lens is-live=true format=time do-timestamp=true caps=video/x-raw,format=RGBA,width=" +
                             std::to_string(w) + ",height=" + std::to_string(h) + ",framerate=30/1";
  vo.sources.camera = source;
  vo.take_media = [&transport] { return transport.drain(); };
  vo.opened = [&lens](std::string_view, chat::MediaPipeline& p) { lens.set(p.element("lens")); };
  chat::CallVideo video(transport, vo);

  const Pictures pictures(w, h);
  std::this_thread::sleep_until(start);
  chat::CallVideo::Wanted want;
  want.in_call = true;
  want.camera = !screen;
  if (screen) want.screen = source;
  want.self.id = me;
  want.people = {them};
  video.want(want);
  transport.set_call_peers({{them, joined->their_ticket}});
  transport.connect(joined->their_ticket);

  std::thread camera([&] {
    for (uint64_t k = 0; due(start, k) < end; ++k) {
      std::this_thread::sleep_until(due(start, k));
      GstElement* src = lens.get();
      if (!src) continue;
      const std::vector<uint8_t> p = pictures.picture(k);
      GstBuffer* b = gst_buffer_new_allocate(nullptr, p.size(), nullptr);
      gst_buffer_fill(b, 0, p.data(), p.size());
      gst_app_src_push_buffer(GST_APP_SRC(src), b);
      gst_object_unref(src);
    }
  });

  // The window's part: keep the connection up, and look at each new picture as it comes.
  std::optional<double> first_picture_ms;
  // Room for every picture from the start, so that the probe's own figures do not grow
  // during a run that measures memory.
  const auto most = static_cast<size_t>((o.seconds + 10) * picture_rate);
  std::vector<double> glass_to_glass;
  glass_to_glass.reserve(most);
  std::vector<bool> seen(most);
  size_t seen_count = 0;
  chat::Picture last;
  uint64_t serial = 0;
  double cpu_at_measure = -1;
  Clock::time_point measured_from{};
  auto next_connect = Clock::now();
  while (Clock::now() < end) {
    const auto now = Clock::now();
    if (now >= next_connect) {
      transport.connect(joined->their_ticket);
      next_connect = now + 50ms;
    }
    if (cpu_at_measure < 0 && now >= measure_from) {
      cpu_at_measure = cpu_seconds();
      measured_from = now;
    }
    if (video.serial() != serial) {
      serial = video.serial();
      const auto pics = video.pictures();
      const auto& theirs = screen ? pics.screens : pics.cameras;
      if (auto it = theirs.find(them); it != theirs.end() && it->second != last) {
        last = it->second;
        if (!first_picture_ms) first_picture_ms = std::chrono::duration<double, std::milli>(now - start).count();
        if (auto n = read_code(*last, w, h); n && now >= measure_from) {
          // The number is the picture's place in a schedule that wraps every 4096 pictures.
          const uint64_t since = static_cast<uint64_t>(std::chrono::duration<double>(now - start).count() * picture_rate);
          uint64_t k = (since & ~uint64_t{0xFFF}) | *n;
          if (k > since) k -= 0x1000;
          if (k < seen.size() && !seen[k]) {
            seen[k] = true;
            ++seen_count;
            glass_to_glass.push_back(std::chrono::duration<double, std::milli>(now - due(start, k)).count());
          }
        }
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  const double cpu = cpu_seconds() - cpu_at_measure;
  const double wall = std::chrono::duration<double>(Clock::now() - measured_from).count();
  camera.join();
  const chat::CallVideo::Stats st = video.stats();
  const auto expected = static_cast<uint64_t>(o.seconds * shown_rate);
  std::printf("side %s\n", me.c_str());
  std::printf("frames_decoded %zu/%llu\n", seen_count, static_cast<unsigned long long>(expected));
  std::printf("first_picture_ms %.1f\n", first_picture_ms.value_or(NAN));
  std::printf("encode_p95_ms %.2f\n", percentile(screen ? st.screen_encode_ms : st.encode_ms, 0.95));
  std::printf("decode_p95_ms %.2f\n", percentile(st.decode_ms, 0.95));
  std::printf("glass_to_glass_p50_ms %.1f\n", percentile(glass_to_glass, 0.5));
  std::printf("glass_to_glass_p99_ms %.1f\n", percentile(glass_to_glass, 0.99));
  std::printf("cpu_pct %.1f\n", 100 * cpu / wall);
  std::printf("rate_share_end %.2f\n", st.rate_share);
  std::printf("key_frames_asked %llu\n", static_cast<unsigned long long>(st.key_frames_asked));
  std::printf("skipped %llu\n", static_cast<unsigned long long>(st.skipped));
  if (auto status = video.status()) std::printf("status %s\n", status->c_str());
  if (!o.png.empty() && last) std::printf("png %s\n", write_png(o.png + "-" + me + ".png", *last) ? "written" : "failed");
  std::printf("end\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace probe
