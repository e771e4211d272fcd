// Loading a document file: bytes from disk that may be damaged in any way.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crdt/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span bytes(data, size);
  auto loaded = crdt::load(bytes);
  // Salvaging takes the same damaged bytes apart more loosely; whatever it keeps of a file
  // that loads is at most what loading gave.
  const crdt::Salvaged saved = crdt::salvage(bytes);
  if (saved.recovered != saved.doc->change_count()) __builtin_trap();
  if (loaded) {
    if (saved.recovered > loaded->doc->change_count()) __builtin_trap();
    // Whatever loads must save and load again to the same heads.
    const auto again = crdt::load(crdt::save(*loaded->doc));
    if (!again || again->doc->heads() != loaded->doc->heads()) __builtin_trap();
  }
  return 0;
}
