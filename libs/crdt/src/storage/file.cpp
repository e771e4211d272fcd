#include "crdt/storage.h"

#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // for the bound on what a frame expands to
#include <zstd.h>

#include <algorithm>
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

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Since this version a chunk's header has a checksum of its own, so that damage to a length
// is told from an append cut short, and a damaged file's later chunks can still be found.
constexpr uint8_t checked_headers = 9;

void frame(std::vector<uint8_t>& out, uint8_t kind, std::span<const uint8_t> body) {
  const size_t start = out.size();
  out.insert(out.end(), {'R', 'V', 'D', kind, storage_version});
  wire::put_uleb(out, body.size());
  put_u32(out, crc(std::span<const uint8_t>(out).subspan(start)));
  out.insert(out.end(), body.begin(), body.end());
  put_u32(out, crc(body));
}

// One chunk read from the start of what is left of a file.
struct Chunk {
  enum class Is {
    good,
    torn,        // it runs past the end of the file: an append cut short
    damaged,
    not_a_chunk, // it does not start as a chunk at all
    newer,       // written by a newer program
  };
  Is is = Is::damaged;
  uint8_t kind = 0;  // when known
  uint8_t version = 0;
  std::span<const uint8_t> body;
  size_t size = 0;  // the whole chunk's
};

Chunk read_chunk(std::span<const uint8_t> rest) {
  constexpr uint8_t magic[3] = {'R', 'V', 'D'};
  Chunk c;
  const size_t have = std::min<size_t>(rest.size(), 5);
  if (!std::equal(rest.begin(), rest.begin() + std::min<size_t>(have, 3), magic)) {
    c.is = Chunk::Is::not_a_chunk;
    return c;
  }
  if (have < 5) {
    c.is = Chunk::Is::torn;
    if (have == 4) c.kind = rest[3];
    return c;
  }
  c.kind = rest[3];
  c.version = rest[4];
  if (c.version > storage_version) {
    c.is = Chunk::Is::newer;
    return c;
  }
  if (c.version == 0 || (c.kind != kind_snapshot && c.kind != kind_record)) return c;
  wire::Reader r(rest.subspan(5));
  const uint64_t len = r.uleb();
  if (!r.ok()) {
    // A length the end of the file cut short, or one that cannot be.
    const auto tail = rest.subspan(5);
    const bool cut = tail.size() < 10 && std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b & 0x80; });
    if (cut) c.is = Chunk::Is::torn;
    return c;
  }
  size_t at = static_cast<size_t>(r.position() - rest.data());
  if (c.version >= checked_headers) {
    if (rest.size() - at < 4) {
      c.is = Chunk::Is::torn;
      return c;
    }
    if (get_u32(rest.data() + at) != crc(rest.first(at))) return c;
    at += 4;
  }
  if (len > max_body) return c;
  if (rest.size() - at < len + 4) {
    c.is = Chunk::Is::torn;
    return c;
  }
  c.body = rest.subspan(at, len);
  c.size = at + len + 4;
  if (get_u32(rest.data() + at + len) != crc(c.body)) return c;
  c.is = Chunk::Is::good;
  return c;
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

std::vector<uint8_t> save(const Document& doc, SaveEffort effort) {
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
  // to about a second. A quick save takes a level that keeps to tens of milliseconds.
  const int level = effort == SaveEffort::Quick ? 3 : raw.size() <= strongest_below ? 19 : 9;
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

namespace {

// Reads a snapshot chunk's body into a document.
base::Result<std::unique_ptr<Document>> read_snapshot_body(std::span<const uint8_t> body, uint8_t version, ActorId actor) {
  if (body.size() < 8) return base::err("the document file is damaged", base::ErrorKind::Damaged);
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(body[i]) << (8 * i);
  if (size > max_expanded) return base::err("the document file is damaged", base::ErrorKind::Damaged);
  auto expanded = expand(body.subspan(8), size);
  if (!expanded) return base::err("the document file is damaged", base::ErrorKind::Damaged);
  // The document keeps the snapshot's history where it lies instead of copying it.
  auto buffer = std::make_shared<const LargeBuffer>(std::move(*expanded));
  auto doc = Document::read_snapshot(std::span<const uint8_t>(buffer->data(), size), actor, version, buffer);
  if (!doc) return base::err("the document file is damaged: " + doc.error(), base::ErrorKind::Damaged);
  return doc;
}

// What follows the last good chunk when nothing more was written: the end of the file, or
// room the file system gave an append whose bytes never reached the disk (zeros).
bool nothing_written(std::span<const uint8_t> rest) {
  return std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; });
}

bool is_append(const Chunk& chunk) { return chunk.is == Chunk::Is::torn && (chunk.kind == kind_record || chunk.kind == 0); }

// Whether `rest`, which follows the last good chunk at `offset` in the file and reads as
// `chunk`, is what a crash leaves of an append: a record cut short by the end of the file,
// nothing but zeros, or a record cut short and then zeros from a block's start on, where the
// file system had made room for blocks whose bytes never arrived.
bool unfinished_append(std::span<const uint8_t> rest, const Chunk& chunk, size_t offset) {
  if (is_append(chunk) || nothing_written(rest)) return true;
  if (chunk.is == Chunk::Is::good) return false;
  constexpr size_t block = 512;  // every file system's blocks are made of these
  const auto last = std::find_if(rest.rbegin(), rest.rend(), [](uint8_t b) { return b != 0; });
  size_t written = static_cast<size_t>(rest.rend() - last);
  written += (block - (offset + written) % block) % block;  // zeros start on a block boundary
  return written < rest.size() && is_append(read_chunk(rest.first(written)));
}

}  // namespace

base::Result<Loaded> load(std::span<const uint8_t> bytes, ActorId actor) {
  Loaded loaded;
  loaded.doc = std::make_unique<Document>(actor);
  size_t at = 0;
  while (at < bytes.size()) {
    const std::span<const uint8_t> rest = bytes.subspan(at);
    const bool first = loaded.chunks == 0;
    const Chunk chunk = read_chunk(rest);
    using Is = Chunk::Is;
    if (chunk.is == Is::newer) return base::err(std::string(newer_version_error), base::ErrorKind::NewerVersion);
    if (first && chunk.is == Is::not_a_chunk) return base::err("not a document file", base::ErrorKind::Damaged);
    // Only an append can be cut short: a snapshot cut short, a chunk that does not check out
    // while the file goes on past it, or damage anywhere before the end, is a damaged file.
    if (!first && unfinished_append(rest, chunk, at)) {
      loaded.dropped_torn_record = true;
      return loaded;
    }
    if (chunk.is != Is::good) return base::err("the document file is damaged", base::ErrorKind::Damaged);
    if (chunk.kind == kind_snapshot && chunk.version < oldest_storage_version) {
      return base::err("the document file is from an older version of the program");
    }
    if (first != (chunk.kind == kind_snapshot)) return base::err("the document file is damaged", base::ErrorKind::Damaged);
    if (first) {
      auto doc = read_snapshot_body(chunk.body, chunk.version, actor);
      if (!doc) return base::err(doc.error(), base::ErrorKind::Damaged);
      loaded.doc = std::move(*doc);
      loaded.snapshot_bytes = chunk.size;
    } else {
      auto changes = read_change_list(chunk.body);
      if (!changes) return base::err("the document file is damaged", base::ErrorKind::Damaged);
      if (auto applied = loaded.doc->apply_encoded(*changes); !applied) {
        return base::err("the document file is damaged: " + applied.error(), base::ErrorKind::Damaged);
      }
      if (loaded.doc->waiting_changes() != 0) return base::err("the document file is damaged: changes are missing", base::ErrorKind::Damaged);
    }
    at += chunk.size;
    loaded.valid_bytes = at;
    ++loaded.chunks;
  }
  if (loaded.chunks == 0) return base::err("not a document file", base::ErrorKind::Damaged);
  return loaded;
}

base::Result<void> holds_same_history(std::span<const uint8_t> bytes, const Document& doc) {
  auto loaded = load(bytes);
  if (!loaded) return base::err("the new file does not load (" + loaded.error() + ")");
  if (loaded->doc->heads() != doc.heads() || loaded->doc->change_count() != doc.change_count()) {
    return base::err("the new file does not hold the same changes");
  }
  return {};
}

Salvaged salvage(std::span<const uint8_t> bytes, ActorId actor) {
  Salvaged out;
  out.doc = std::make_unique<Document>(actor);
  size_t at = 0;
  bool first = true;
  while (at < bytes.size()) {
    const Chunk chunk = read_chunk(bytes.subspan(at));
    if (chunk.is != Chunk::Is::good) {
      // Look for the next chunk that checks out: a damaged length hides where it is.
      const auto next = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(at) + 1, bytes.end(),
                                    std::begin("RVD"), std::end("RVD") - 1);
      at = static_cast<size_t>(next - bytes.begin());
      first = false;
      continue;
    }
    if (chunk.kind == kind_snapshot && first) {
      if (auto doc = read_snapshot_body(chunk.body, chunk.version, actor)) out.doc = std::move(*doc);
    } else if (chunk.kind == kind_record) {
      if (auto changes = read_change_list(chunk.body)) {
        // One by one: a change that does not fit costs only itself.
        for (const auto& change : *changes) (void)out.doc->apply_encoded(std::span(&change, 1));
      }
    }
    first = false;
    at += chunk.size;
  }
  out.recovered = out.doc->change_count();
  return out;
}

}  // namespace crdt
