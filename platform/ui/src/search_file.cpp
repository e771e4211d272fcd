#include <unistd.h>

#include <string>
#include <unordered_map>

#include "search_catalog.h"

namespace ruvo_ui {
namespace {

// What marks a file as one of our indexes, and which layout it has. Another layout is
// rebuilt, not migrated: the index is a cache.
constexpr int32_t file_application_id = 0x52564958;  // "RVIX"
constexpr int32_t file_layout = 1;  // with the ranking function named in its rank setting

// The first column of the first row, or the error code.
int64_t pragma(sqlite3* db, const char* sql, int& rc) {
  if (rc != SQLITE_ROW) return 0;
  sqlite3_stmt* st = nullptr;
  int64_t value = 0;
  rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) value = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return value;
}

enum class FileState { ours, empty, doubtful, busy };

FileState inspect(sqlite3* db) {
  int rc = SQLITE_ROW;
  const int64_t app = pragma(db, "PRAGMA application_id", rc);
  const int64_t layout = pragma(db, "PRAGMA user_version", rc);
  const int64_t tables = pragma(db, "SELECT count(*) FROM sqlite_master", rc);
  const int64_t ours =
      pragma(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('entry', 'idx', 'meta')", rc);
  // Another process writing it for longer than we wait is no reason to throw its work away.
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return FileState::busy;
  if (rc != SQLITE_ROW) return FileState::doubtful;  // not a database, or one too damaged to say
  if (app == 0 && layout == 0 && tables == 0) return FileState::empty;
  return app == file_application_id && layout == file_layout && ours == 3 ? FileState::ours : FileState::doubtful;
}

void remove_index_files(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path.string() + suffix).c_str());
}

}  // namespace

base::Result<std::unique_ptr<SearchCatalog>> SearchCatalog::open_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return base::err("search index unavailable: " + path.string() + " is not a regular file");
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto impl = std::make_unique<Impl>();
    if (sqlite3_open_v2(path.c_str(), &impl->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
      return base::err("search index unavailable: " +
                       std::string(impl->db ? sqlite3_errmsg(impl->db) : "out of memory"));
    }
    // Another process may be bringing the same file up to date: wait for it rather than fail.
    sqlite3_busy_timeout(impl->db, 10000);
    if (!register_search_rank(impl->db)) return base::err("search index unavailable: " + std::string(sqlite3_errmsg(impl->db)));
    // A crash loses at most the last transaction, which the journal rolls back; the file
    // is a cache, so a lost one costs only time.
    impl->exec("PRAGMA synchronous = NORMAL");
    // Filling a large index in one transaction spills less, and holds readers off less.
    impl->exec("PRAGMA cache_size = -65536");
    FileState state = inspect(impl->db);
    if (state == FileState::busy) return base::err("search index busy: " + path.string());
    if (state == FileState::empty) {
      // Looked at again under the write lock: a process that got there first made it ours.
      state = FileState::doubtful;
      if (impl->exec("BEGIN IMMEDIATE")) {
        state = inspect(impl->db);
        if (state == FileState::busy) state = FileState::doubtful;  // cannot be: the write lock is ours
        if (state == FileState::empty) {
          const bool made = impl->create_schema() &&
                            impl->exec(("PRAGMA application_id = " + std::to_string(file_application_id)).c_str()) &&
                            impl->exec(("PRAGMA user_version = " + std::to_string(file_layout)).c_str());
          state = made && impl->exec("COMMIT") ? FileState::ours : FileState::doubtful;
        } else {
          impl->exec("COMMIT");
        }
        if (state != FileState::ours) sqlite3_exec(impl->db, "ROLLBACK", nullptr, nullptr, nullptr);
      } else if ((sqlite3_errcode(impl->db) & 0xff) == SQLITE_BUSY) {
        return base::err("search index busy: " + path.string());
      }
    }
    if (state == FileState::ours) {
      impl->failed = impl->error = false;
      return std::unique_ptr<SearchCatalog>(new SearchCatalog(std::move(impl)));
    }
    impl.reset();
    remove_index_files(path);
  }
  return base::err("search index unavailable: " + path.string() + " could not be made anew");
}

void SearchCatalog::remove_file(const std::filesystem::path& path) { remove_index_files(path); }

std::optional<std::string> SearchCatalog::stamp() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stamp();
}

base::Result<void> SearchCatalog::sync(const std::vector<SearchEntry>& entries, std::string_view stamp) {
  std::lock_guard lock(impl_->mutex);
  return impl_->transaction([&] {
    std::unordered_map<std::string, int64_t> held;
    {
      Impl::Statement all(*impl_, "SELECT key, digest FROM entry");
      while (all.step()) held.emplace(all.column(0), sqlite3_column_int64(all.s, 1));
    }
    for (const SearchEntry& e : entries) {
      if (impl_->error) return;
      const auto it = held.find(e.key);
      const bool same = it != held.end() && it->second == digest(e);
      if (it != held.end()) held.erase(it);
      if (!same) impl_->insert(e);
    }
    for (const auto& [key, d] : held) impl_->remove_key(key);
    impl_->set_stamp(stamp);
  });
}

base::Result<bool> SearchCatalog::update(const std::vector<SearchEntry>& upserts, const std::vector<std::string>& removals,
                                         std::string_view from, std::string_view stamp) {
  std::lock_guard lock(impl_->mutex);
  bool current = false;
  auto done = impl_->transaction([&] {
    current = impl_->stamp() == from;
    if (!current) return;
    for (const std::string& key : removals) impl_->remove_key(key);
    for (const SearchEntry& e : upserts) impl_->insert(e);
    impl_->set_stamp(stamp);
  });
  if (!done) return base::err(done.error());
  return current;
}

}  // namespace ruvo_ui
