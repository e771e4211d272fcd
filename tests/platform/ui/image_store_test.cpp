// Loading pictures off the UI thread, with limits.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <atomic>
#include <thread>

#include "ruvo_ui/image_store.h"

namespace ruvo_ui {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> encoded(int w, int h, QColor fill, const char* format) {
  QImage img(w, h, QImage::Format_RGBA8888);
  img.fill(fill);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, format);
  return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> png_of(int w, int h, QColor fill) { return encoded(w, h, fill, "png"); }

// A PNG whose header claims a huge picture; the pixel data never follows.
std::vector<uint8_t> png_header_claiming(uint32_t w, uint32_t h) {
  std::vector<uint8_t> png = png_of(1, 1, Qt::red);
  auto put_be = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put_be(16, w);  // IHDR width and height follow the 8-byte signature and chunk head
  put_be(20, h);
  return png;
}

TEST(ImageStore, DecodesOffTheCallingThreadAndCaches) {
  std::atomic<int> calls{0};
  const auto ui_thread = std::this_thread::get_id();
  std::atomic<bool> off_thread{true};
  ImageStore store([&](std::string_view url) -> std::optional<std::vector<uint8_t>> {
    ++calls;
    if (std::this_thread::get_id() == ui_thread) off_thread = false;
    if (url == "pic://red") return png_of(40, 30, Qt::red);
    if (url == "pic://junk") return std::vector<uint8_t>{1, 2, 3, 4};
    return std::nullopt;
  });
  EXPECT_EQ(store.get("pic://red").status, ImageStore::Status::Pending);
  store.get("pic://junk");
  store.get("pic://missing");
  ASSERT_TRUE(store.wait_idle(5s));
  EXPECT_FALSE(store.is_loading());

  const auto red = store.get("pic://red");
  ASSERT_EQ(red.status, ImageStore::Status::Ready);
  EXPECT_EQ(red.image.width(), 40);
  EXPECT_EQ(red.image.height(), 30);
  EXPECT_EQ(red.image.pixel(3, 3), Color::hex(0xFF0000));
  EXPECT_EQ(store.get("pic://junk").status, ImageStore::Status::Failed);
  EXPECT_EQ(store.get("pic://missing").status, ImageStore::Status::Failed);
  EXPECT_EQ(calls.load(), 3);  // asking again is served from the cache
  EXPECT_TRUE(off_thread.load());
}

TEST(ImageStore, RefusesPicturesLargerThanTheLimitsByTheirHeader) {
  EXPECT_FALSE(decode_image(png_header_claiming(20000, 10), 16384, 1'000'000));
  EXPECT_FALSE(decode_image(png_header_claiming(10000, 10000), 16384, 1'000'000));
  EXPECT_FALSE(decode_image({}, 16384, 1'000'000));
  const auto ok = decode_image(png_of(100, 100, Qt::blue), 16384, 1'000'000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->width(), 100);
}

TEST(ImageStore, DecodesOnlyTheFormatsPeopleShare) {
  for (const char* format : {"png", "jpeg", "bmp", "gif"}) {
    const auto bytes = encoded(8, 6, Qt::blue, format);
    if (bytes.empty()) continue;  // no writer for it here; reading is what matters
    const auto img = decode_image(bytes, 16384, 1'000'000);
    ASSERT_TRUE(img) << format;
    EXPECT_EQ(img->width(), 8) << format;
  }
  // Qt reads these too, but a picture from a peer never reaches their decoders.
  for (const char* format : {"ppm", "xpm", "xbm"}) {
    const auto bytes = encoded(8, 6, Qt::blue, format);
    ASSERT_FALSE(bytes.empty()) << format;
    EXPECT_FALSE(decode_image(bytes, 16384, 1'000'000)) << format;
  }
}

TEST(ImageStore, KeepsABoundedQueueAndCache) {
  ImageStore::Limits limits;
  limits.max_queued = 2;
  limits.max_cached = 4;
  ImageStore store([](std::string_view) { return std::optional(png_of(2, 2, Qt::green)); }, limits);
  for (int i = 0; i < 10; ++i) store.get("pic://" + std::to_string(i));
  // Requests beyond the queue's room still finish: they are queued as room appears.
  ASSERT_TRUE(store.wait_idle(5s));
  for (int i = 6; i < 10; ++i) EXPECT_EQ(store.get("pic://" + std::to_string(i)).status, ImageStore::Status::Ready);
}

}  // namespace
}  // namespace ruvo_ui
