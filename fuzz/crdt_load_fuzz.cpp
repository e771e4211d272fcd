// Loading a document file: bytes from disk that may be damaged in any way.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crdt/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto loaded = crdt::load(std::span(data, size));
  if (loaded) {
    // Whatever loads must save and load again to the same heads.
    const auto again = crdt::load(crdt::save(*loaded->doc));
    if (!again || again->doc->heads() != loaded->doc->heads()) __builtin_trap();
  }
  return 0;
}
