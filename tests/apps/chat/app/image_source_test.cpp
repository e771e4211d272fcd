// The built-in pictures, pixel by pixel where the drawing rules fix them, and which URLs
// give bytes at all.
#include "app/image_source.h"

#include <gtest/gtest.h>

#include <QImage>

#include "mirvane/blobstore.h"
#include "mirvane/fs_blobstore.h"
#include "ruvo_ui/image_store.h"
#include "scratch_dir.h"

namespace chat {
namespace {

// Packs the RGBA bytes at (x, y) into 0xRRGGBB so expectations read as hex colours, and checks
// that the pixel is fully opaque: bytes 0x1A, 0x1C, 0x26, 255 give 0x1A1C26. A translucent pixel
// is reported with its coordinates, but its colour is still returned.
uint32_t rgb(const Canvas& c, uint32_t x, uint32_t y) {
  const uint8_t* p = c.at(x, y);
  EXPECT_EQ(p[3], 255) << x << "," << y;
  return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

// Each probe sits where the drawing rules leave only one colour, so a change to layout or palette
// shows up as a named mismatch rather than as a whole-image difference.
TEST(Pictures, CallGrid) {
  const Canvas c = call_grid_picture();
  ASSERT_EQ(c.width, 640u);
  ASSERT_EQ(c.height, 360u);
  const struct {
    uint32_t x, y, colour;
    const char* what;
  } pixels[] = {
      {0, 0, 0x1A1C26, "the gradient's top"},
      {320, 359, 0x11121A, "its bottom row"},
      {40, 126, 0x3A4A78, "tile 1's body"},
      {40, 50, 0x4C5C8A, "tile 1's upper half, lightened by 18"},
      {169, 93, 0x92B8FF, "the avatar's inner disc, lightened by 26"},
      {27, 100, 0x58D68C, "the talking ring"},
      {329, 100, 0x463C60, "tile 2 has no ring"},
      {88, 151, 0x0C0D12, "the name pill"},
  };
  for (const auto& p : pixels) EXPECT_EQ(rgb(c, p.x, p.y), p.colour) << p.what;
}

TEST(Pictures, SharedShot) {
  const Canvas c = shared_shot_picture();
  ASSERT_EQ(c.width, 620u);
  ASSERT_EQ(c.height, 400u);
  const struct {
    uint32_t x, y, colour;
    const char* what;
  } pixels[] = {
      {0, 0, 0x20222C, "the gradient's top"},
      {300, 40, 0x5E7AE8, "the title bar"},
      {50, 51, 0xFFFFFF, "the first window button"},
      {97, 110, 0x7E96F0, "the accent bar of the first line"},
      {252, 148, 0xD4D8E0, "the second line"},
      {500, 300, 0xF4F5F8, "the window body past a short line"},
      {513, 224, 0xD4D8E0, "the fourth line's end, inside 462.48"},
      {514, 224, 0xF4F5F8, "just past it"},
  };
  for (const auto& p : pixels) EXPECT_EQ(rgb(c, p.x, p.y), p.colour) << p.what;
}

TEST(Pictures, OnlyKnownUrlsGiveBytes) {
  const auto png = image_source("ruvo-demo://call-grid");
  ASSERT_TRUE(png);
  const QImage decoded = QImage::fromData(png->data(), static_cast<int>(png->size()), "PNG");
  EXPECT_EQ(decoded.width(), 640);
  EXPECT_EQ(decoded.height(), 360);
  // QImage::pixel returns ARGB, so the mask drops alpha before the comparison with the canvas's
  // top-left gradient colour, showing the PNG carries the same picture.
  EXPECT_EQ(decoded.pixel(0, 0) & 0xFFFFFF, 0x1A1C26u);
  ASSERT_TRUE(image_source("ruvo-demo://shared-shot"));
  // Only the two demo names give bytes: an empty or unknown demo name, a blob URL, a bare hex
  // string and a file URL all give nothing.
  for (const char* url : {"ruvo-demo://", "ruvo-demo://other", "ruvo-blob://0000",
                          "0f30fb1482614fe314b64849d9259d04bea7f233cb49dd54277be86da56694cd", "file:///etc/passwd"}) {
    EXPECT_FALSE(image_source(url)) << url;
  }
}

TEST(Pictures, BrokenSharedPicturesFailWithoutStalling) {
  ScratchDir dir;
  mirvane::blobstore::set_store(
      std::make_shared<mirvane::blobstore::FsBlobStore>(dir.path(), 1 << 20, 8 << 20, 100, 16384));
  const auto full = image_source("ruvo-demo://call-grid");
  std::vector<uint8_t> truncated(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(full->size() / 2));
  // A header that claims a picture far larger than the store decodes.
  std::vector<uint8_t> huge(full->begin(), full->end());
  // In PNG the width sits at bytes 16 to 19 and the height at bytes 20 to 23, big-endian. Setting
  // the top two bytes of each to 0x7F makes both at least 0x7F7F0000.
  for (size_t i : {16, 17, 20, 21}) huge[i] = 0x7F;
  ruvo_ui::ImageStore store(image_source);
  for (const auto& bytes : {truncated, huge}) {
    const auto id = mirvane::blobstore::put(bytes);
    ASSERT_TRUE(id);
    const std::string url = "ruvo-blob://" + *id;
    store.get(url);
    // The first get only starts the load. Waiting up to ten seconds for idle makes a decoder that
    // hangs fail the test instead of blocking it, and the second get reads the settled status.
    ASSERT_TRUE(store.wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(store.get(url).status, ruvo_ui::ImageStore::Status::Failed);
  }
  store.get("ruvo-blob://" + std::string(64, 'a'));  // never stored
  ASSERT_TRUE(store.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(store.get("ruvo-blob://" + std::string(64, 'a')).status, ruvo_ui::ImageStore::Status::Failed);
  // The store is process-wide, so it is cleared before the scratch directory goes.
  mirvane::blobstore::set_store(nullptr);
}

}  // namespace
}  // namespace chat
