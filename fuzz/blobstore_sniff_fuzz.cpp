// Header sniffing runs on bytes from strangers before any decoder does, so it
// must survive anything.

#include <cstddef>
#include <cstdint>
#include <span>

#include "mirvane/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto found = mirvane::blobstore::sniff_header(bytes)) {
    // Whatever is reported must stay within the limit it was asked to enforce.
    if (found->width == 0 || found->height == 0 ||
        found->width > mirvane::blobstore::default_max_image_side ||
        found->height > mirvane::blobstore::default_max_image_side) {
      __builtin_trap();
    }
  }
  (void)mirvane::blobstore::sniff_header(bytes, 1);
  return 0;
}
