#include "crdt/storage.h"

#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // for the bound on what a frame expands to
#include <zstd.h>

#include <optional>

#include "leb128.h"
#include "pool.h"

namespace crdt {
namespace {

constexpr uint8_t kind_snapshot = 'S';
constexpr uint8_t kind_record = 'R';
constexpr uint64_t max_body = 1ull << 31;
constexpr uint64_t max_expanded = 1ull << 31;
constexpr int window_log = 27;  // 128 MiB: what a decoder must be willing to keep
constexpr size_t strongest_below = size_t{8} << 20;

uint32_t crc(std::span<const uint8_t> body) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed large bodies in pieces.
  while (!body.empty()) {
    const size_t n = std::min<size_t>(body.size(), 1u << 30);
    c = crc32(c, body.data(), static_cast<uInt>(n));
    body = body.subspan(n);
  }
  return static_cast<uint32_t>(c);
}

void frame(std::vector<uint8_t>& out, uint8_t kind, std::span<const uint8_t> body) {
  out.insert(out.end(), {'R', 'V', 'D', kind, storage_version});
  wire::put_uleb(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  const uint32_t c = crc(body);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(c >> (8 * i)));
}

std::vector<uint8_t> change_list(const std::vector<std::vector<uint8_t>>& changes) {
  std::vector<uint8_t> body;
  wire::put_uleb(body, changes.size());
  for (const auto& c : changes) {
    wire::put_uleb(body, c.size());
    body.insert(body.end(), c.begin(), c.end());
  }
  return body;
}

base::Result<std::vector<std::vector<uint8_t>>> read_change_list(std::span<const uint8_t> body) {
  wire::Reader r(body);
  const uint64_t n = r.count(1);
  std::vector<std::vector<uint8_t>> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n && r.ok(); ++i) {
    const uint64_t len = r.uleb();
    if (!r.ok() || len > r.remaining()) break;
    out.emplace_back(r.position(), r.position() + len);
    r.skip(len);
  }
  if (!r.ok() || !r.done() || out.size() != n) return base::err("damaged change list");
  return out;
}

// Decompresses a snapshot that says it expands to `size` bytes, in one pass straight into
// a buffer of that size (streaming would copy everything through a window of its own). A
// header cannot make us set aside more than the data can produce: the frame's blocks bound
// what it expands to, and that bound is checked first. The buffer comes in large pages.
std::optional<LargeBuffer> expand(std::span<const uint8_t> compressed, uint64_t size) {
  if (ZSTD_getFrameContentSize(compressed.data(), compressed.size()) != size) return std::nullopt;
  const unsigned long long bound = ZSTD_decompressBound(compressed.data(), compressed.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR || bound < size) return std::nullopt;
  LargeBuffer out(size);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log);
  const size_t n = ZSTD_decompressDCtx(dctx, out.data(), size, compressed.data(), compressed.size());
  ZSTD_freeDCtx(dctx);
  if (ZSTD_isError(n) || n != size) return std::nullopt;
  return out;
}

}  // namespace

std::vector<uint8_t> save(const Document& doc) {
  std::vector<uint8_t> raw;
  doc.write_snapshot(raw);
  std::vector<uint8_t> body(8);
  // The expanded size first, so loading knows what to allocate and can refuse a bomb.
  for (int i = 0; i < 8; ++i) body[i] = static_cast<uint8_t>(static_cast<uint64_t>(raw.size()) >> (8 * i));
  const size_t bound = ZSTD_compressBound(raw.size());
  body.resize(8 + bound);
  // Long distance matching finds repeats however far back they are. Saving runs off the UI
  // thread: a document of a few megabytes (most) takes zstd's strongest usual level, a
  // fraction of a second that saves about a tenth; a larger one a level that keeps saving
  // to about a second.
  const int level = raw.size() <= strongest_below ? 19 : 9;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  const size_t n = ZSTD_compress2(cctx, body.data() + 8, bound, raw.data(), raw.size());
  ZSTD_freeCCtx(cctx);
  body.resize(8 + (ZSTD_isError(n) ? 0 : n));
  std::vector<uint8_t> out;
  frame(out, kind_snapshot, body);
  return out;
}

std::vector<uint8_t> save_since(const Document& doc, std::span<const ChangeHash> since) {
  const auto changes = doc.encoded_changes_since(since);
  if (changes.empty()) return {};
  std::vector<uint8_t> out;
  frame(out, kind_record, change_list(changes));
  return out;
}

std::vector<uint8_t> save_from(const Document& doc, size_t first) {
  const auto changes = doc.encoded_changes_from(first);
  if (changes.empty()) return {};
  std::vector<uint8_t> out;
  frame(out, kind_record, change_list(changes));
  return out;
}

base::Result<Loaded> load(std::span<const uint8_t> bytes, ActorId actor) {
  Loaded loaded;
  loaded.doc = std::make_unique<Document>(actor);
  size_t at = 0;
  while (at < bytes.size()) {
    const std::span<const uint8_t> rest = bytes.subspan(at);
    wire::Reader r(rest);
    uint8_t head[5] = {};
    const bool have_head = r.bytes(head, 5);
    const bool first = loaded.chunks == 0;
    auto torn = [&]() -> base::Result<Loaded> {
      // Only an append can be cut short: a damaged snapshot, or damage before the last
      // chunk, is a damaged file.
      if (first || (have_head && head[3] != kind_record)) return base::err("the document file is damaged");
      loaded.dropped_torn_record = true;
      return std::move(loaded);
    };
    if (!have_head) return torn();
    if (head[0] != 'R' || head[1] != 'V' || head[2] != 'D') {
      return base::err(first ? "not a document file" : "the document file is damaged");
    }
    if (head[4] > storage_version) return base::err(std::string(newer_version_error));
    if (head[3] == kind_snapshot && head[4] < oldest_storage_version) {
      return base::err("the document file is from an older version of the program");
    }
    if (head[4] == 0 || (head[3] != kind_snapshot && head[3] != kind_record)) {
      return base::err("the document file is damaged");
    }
    if (first && head[3] != kind_snapshot) return base::err("the document file is damaged");
    const uint64_t len = r.uleb();
    if (!r.ok() || len > max_body) return torn();
    if (r.remaining() < len + 4) return torn();
    const std::span<const uint8_t> body(r.position(), len);
    const uint8_t* tail = r.position() + len;
    const uint32_t stored = static_cast<uint32_t>(tail[0]) | static_cast<uint32_t>(tail[1]) << 8 |
                            static_cast<uint32_t>(tail[2]) << 16 | static_cast<uint32_t>(tail[3]) << 24;
    const size_t chunk_size = static_cast<size_t>(tail + 4 - rest.data());
    if (crc(body) != stored) {
      // A bad checksum on the last chunk is a torn append; anywhere else it is damage.
      if (at + chunk_size == bytes.size()) return torn();
      return base::err("the document file is damaged");
    }

    if (head[3] == kind_snapshot) {
      if (body.size() < 8) return base::err("the document file is damaged");
      uint64_t size = 0;
      for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(body[i]) << (8 * i);
      if (size > max_expanded) return base::err("the document file is damaged");
      auto expanded = expand(body.subspan(8), size);
      if (!expanded) return base::err("the document file is damaged");
      // The document keeps the snapshot's history where it lies instead of copying it.
      auto buffer = std::make_shared<const LargeBuffer>(std::move(*expanded));
      auto doc = Document::read_snapshot(std::span<const uint8_t>(buffer->data(), size), actor, head[4], buffer);
      if (!doc) return base::err("the document file is damaged: " + doc.error());
      loaded.doc = std::move(*doc);
    } else {
      auto changes = read_change_list(body);
      if (!changes) return base::err("the document file is damaged");
      if (auto applied = loaded.doc->apply_encoded(*changes); !applied) {
        return base::err("the document file is damaged: " + applied.error());
      }
      if (loaded.doc->waiting_changes() != 0) return base::err("the document file is damaged: changes are missing");
    }
    at += chunk_size;
    if (first) loaded.snapshot_bytes = chunk_size;
    loaded.valid_bytes = at;
    ++loaded.chunks;
  }
  if (loaded.chunks == 0) return base::err("not a document file");
  return loaded;
}

}  // namespace crdt
