#pragma once
// A decoded picture. Cheap to copy: copies share the pixels.

#include <cstdint>
#include <memory>

#include "ruvo_ui/color.h"

class QImage;

namespace ruvo_ui {

class Image {
 public:
  Image() = default;
  explicit Image(std::shared_ptr<const QImage> image) : image_(std::move(image)) {}

  // Tightly packed RGBA pixels that `owner` keeps alive, shown without a copy.
  static Image wrap_rgba(std::shared_ptr<const void> owner, const uint8_t* rgba, int width, int height);

  bool valid() const { return image_ != nullptr; }
  int width() const;
  int height() const;
  Color pixel(int x, int y) const;  // for tests and sampling; (0,0) is the top left
  const QImage& qimage() const { return *image_; }

 private:
  std::shared_ptr<const QImage> image_;
};

}  // namespace ruvo_ui
