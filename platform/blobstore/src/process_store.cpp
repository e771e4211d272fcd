/*
 * Keeps one process-wide blob store behind a mutex, and each free function here forwards to it.
 * Every call takes a shared_ptr copy under the lock and then calls through that copy outside the
 * lock, so set_store may swap or clear the store while calls are running. With no store installed,
 * put and put_checked return an error, get, has and remove report absence, state gives Missing,
 * and sniff falls back to parsing the header bytes itself.
 */
#include <mutex>
#include <utility>

#include "mirvane/blobstore.h"

namespace mirvane::blobstore {

namespace {

std::mutex installed_mutex;
// Empty until set_store is called. An empty pointer is what every function below treats as no
// store installed.
std::shared_ptr<BlobStore> installed;

// A copy, so a store uninstalled mid-call lives until the call is done.
std::shared_ptr<BlobStore> current() {
  std::lock_guard lock(installed_mutex);
  return installed;
}

constexpr const char* none_installed = "no blob store is installed";

}  // namespace

std::shared_ptr<BlobStore> installed_store() { return current(); }

void set_store(std::shared_ptr<BlobStore> store) {
  std::lock_guard lock(installed_mutex);
  // The old store loses this reference while the lock is held. It is destroyed only once no
  // running call still holds a copy.
  installed = std::move(store);
}

base::Result<std::string> put(std::span<const uint8_t> bytes) {
  auto store = current();
  if (!store) return base::err(none_installed);
  return store->put(bytes);
}

base::Result<std::string> put_checked(std::span<const uint8_t> bytes,
                                      std::string_view expected_id) {
  auto store = current();
  if (!store) return base::err(none_installed);
  return store->put_checked(bytes, expected_id);
}

std::optional<std::vector<uint8_t>> get(std::string_view id) {
  auto store = current();
  return store ? store->get(id) : std::nullopt;
}

bool has(std::string_view id) {
  auto store = current();
  return store && store->has(id);
}

std::optional<Sniffed> sniff(std::span<const uint8_t> bytes) {
  auto store = current();
  return store ? store->sniff(bytes) : sniff_header(bytes);
}

BlobState state(std::string_view id) {
  auto store = current();
  return store ? store->state(id) : BlobState::Missing;
}

bool remove(std::string_view id) {
  auto store = current();
  return store && store->remove(id);
}

}  // namespace mirvane::blobstore
