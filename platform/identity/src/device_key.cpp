/*
 * Loads the device's secret key from a file holding its 32-byte seed as hex, or makes and stores a
 * new one when no file exists. A new key is written owner-only through atomic_file and returned
 * only once the write succeeded. An existing file is read, refused when group or others hold any
 * permission bit, and decoded; bad hex and a seed the key type rejects are both reported as
 * damage.
 */
#include "identity/device_key.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "base/durable_file.h"
#include "base/hex.h"
#include "identity/atomic_file.h"

namespace identity {

namespace fs = std::filesystem;

namespace {

// Only one trailing newline is dropped, the one this code writes; any other stray character makes
// the hex decode fail.
std::optional<std::array<uint8_t, 32>> seed_from_text(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return base::from_hex<32>(text);
}

}  // namespace

base::Result<p2p::SecretKey> load_or_make_device_key(const fs::path& data_dir) {
  const fs::path path = data_dir / device_key_file;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink is not seen as missing and is
  // never written through. A missing file can set `ec` as well, which is why `ec` is checked only
  // after the not_found case.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) {
    atomic_file::remove_stale_temps(path);
    auto key = p2p::SecretKey::generate();
    if (!key) return base::err("could not make the device key: " + key.error(), base::ErrorKind::Io);
    const std::string text = base::to_hex(key->seed()) + "\n";
    // The file is 65 bytes: 64 hex digits for the 32-byte seed and a newline.
    auto written = atomic_file::write_private(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // Returning the key only after the write means no key is used that isn't stored.
    if (!written) return written.failure();
    return key;
  }
  if (ec) return base::err("could not read " + path.string() + ": " + ec.message(), base::ErrorKind::Io);
  auto bytes = base::durable::read_regular_file(path, 128);
  if (!bytes) return bytes.failure();
  struct stat st {};
  // 077 picks the group and other bits: mode 0644 has 044 set and is refused, 0600 passes. A
  // failing stat is refused too.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
    return base::err("the device key " + path.string() + " is readable by others; make it readable by you only",
                     base::ErrorKind::Other);
  }
  const auto seed = seed_from_text(std::string(bytes->begin(), bytes->end()));
  if (!seed) return base::err("the device key " + path.string() + " is damaged", base::ErrorKind::Damaged);
  auto key = p2p::SecretKey::from_seed(*seed);
  // from_seed can still reject a seed that decoded as hex; that is reported as damage, the same as
  // bad hex.
  if (!key) return base::err("the device key " + path.string() + " is damaged", base::ErrorKind::Damaged);
  return key;
}

}  // namespace identity
