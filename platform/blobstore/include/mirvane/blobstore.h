#pragma once
// Content-addressed storage for attachments and avatars.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mirvane/sniff.h"

namespace mirvane::blobstore {

enum class BlobState { Present, Fetching, Missing };

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // The id is the SHA-256 of the bytes (see blob_id.h).
  virtual base::Result<std::string> put(std::span<const uint8_t> bytes) = 0;
  // For bytes that arrived from elsewhere under a claimed id: they are kept
  // only if they really hash to it.
  virtual base::Result<std::string> put_checked(std::span<const uint8_t> bytes,
                                                std::string_view expected_id) = 0;
  virtual std::optional<std::vector<uint8_t>> get(std::string_view id) = 0;
  virtual bool has(std::string_view id) = 0;
  virtual std::optional<Sniffed> sniff(std::span<const uint8_t> bytes) = 0;
  // Fetching while another thread is storing that id.
  virtual BlobState state(std::string_view id) = 0;
  // Lets a stored blob go: what was put for something that then never used it. The caller
  // knows that nothing refers to it; one still being stored is not removed. Returns whether
  // it is gone.
  virtual bool remove(std::string_view id) = 0;
};

// One store for the whole process, so that code far from the app's setup can
// reach it. nullptr uninstalls it.
void set_store(std::shared_ptr<BlobStore> store);
// The store installed now, for a holder that must keep it (null when none is).
std::shared_ptr<BlobStore> installed_store();

// With no store installed these fail ("no blob store is installed") or report
// the blob missing; sniff still works, with the default side limit.
base::Result<std::string> put(std::span<const uint8_t> bytes);
base::Result<std::string> put_checked(std::span<const uint8_t> bytes,
                                      std::string_view expected_id);
std::optional<std::vector<uint8_t>> get(std::string_view id);
bool has(std::string_view id);
std::optional<Sniffed> sniff(std::span<const uint8_t> bytes);
BlobState state(std::string_view id);
bool remove(std::string_view id);

}  // namespace mirvane::blobstore
