#pragma once
// The catalog's connection and the statements every part of it uses: in memory or in a
// file, queried, filled and kept up to date.

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ruvo_ui/search.h"

namespace ruvo_ui {

// Tells entries apart without reading them back: a sync rewrites only what changed.
inline int64_t digest(const SearchEntry& e) {
  uint64_t h = 1469598103934665603ull;
  for (const std::string* field : {&e.id, &e.key, &e.group, &e.title, &e.detail, &e.action_address, &e.text}) {
    for (unsigned char c : *field) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0x1f) * 1099511628211ull;  // fields end, so that text moved between them differs
  }
  return static_cast<int64_t>(h);
}

// Registers the ranking function the index's rank setting names; every connection needs
// it before it may rank.
bool register_search_rank(sqlite3* db);

struct SearchCatalog::Impl {
  sqlite3* db = nullptr;
  uint64_t generation = 0;
  // An error from the index itself: for a file, damage; its answers are then not trusted.
  bool failed = false;
  // Any error since the transaction began, waiting on a lock included: such a
  // transaction is rolled back, never committed in part.
  bool error = false;
  mutable std::mutex mutex;  // one connection; queries may come from any thread

  // Waiting too long on another process's lock is no fault of the index.
  static bool damage(int rc) { return (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED; }

  bool exec(const char* sql) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    note(rc);
    return false;
  }

  void note(int rc) {
    error = true;
    if (damage(rc)) failed = true;
  }

  struct Statement {
    sqlite3_stmt* s = nullptr;
    Impl* impl = nullptr;
    Statement(Impl& owner, std::string_view sql) : impl(&owner) {
      const int rc = sqlite3_prepare_v2(owner.db, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
      if (rc != SQLITE_OK) owner.note(rc);
    }
    ~Statement() { sqlite3_finalize(s); }
    Statement& text(int i, std::string_view v) {
      sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      return *this;
    }
    Statement& integer(int i, int64_t v) {
      sqlite3_bind_int64(s, i, v);
      return *this;
    }
    bool step() {
      if (!s) return false;
      const int rc = sqlite3_step(s);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) impl->note(rc);
      return rc == SQLITE_ROW;
    }
    std::string column(int i) const {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
    }
    void run() { (void)step(); }
  };

  // Statements used for every entry, prepared once.
  std::unique_ptr<Statement> find_key, delete_idx, delete_entry, insert_entry, insert_idx, count_word;

  Statement& prepared(std::unique_ptr<Statement>& slot, const char* sql) {
    // One that failed to prepare (a damaged file) is tried again, and never reset.
    if (!slot || !slot->s) slot = std::make_unique<Statement>(*this, sql);
    if (slot->s) {
      sqlite3_reset(slot->s);
      sqlite3_clear_bindings(slot->s);
    }
    return *slot;
  }

  bool create_schema() {
    return exec("CREATE TABLE entry(rowid INTEGER PRIMARY KEY, key TEXT UNIQUE NOT NULL, id TEXT, grp TEXT, "
                "title TEXT, detail TEXT, address TEXT, norm_title TEXT, norm_text TEXT, digest INTEGER)") &&
           exec("CREATE VIRTUAL TABLE idx USING fts5(norm_title, norm_text, tokenize='trigram')") &&
           // Titles weigh ten times the rest of the text.
           exec("INSERT INTO idx(idx, rank) VALUES('rank', 'rank_without_idf(10.0, 1.0)')") &&
           exec("CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL)");
  }

  void remove_key(std::string_view key) {
    Statement& find = prepared(find_key, "SELECT rowid FROM entry WHERE key = ?");
    find.text(1, key);
    if (!find.step()) return;
    const int64_t rowid = sqlite3_column_int64(find.s, 0);
    prepared(delete_idx, "DELETE FROM idx WHERE rowid = ?").integer(1, rowid).run();
    prepared(delete_entry, "DELETE FROM entry WHERE rowid = ?").integer(1, rowid).run();
  }

  void insert(const SearchEntry& e) {
    remove_key(e.key);
    const std::string title = normalize_search_text(e.title);
    const std::string text = normalize_search_text(e.text);
    Statement& ins = prepared(insert_entry,
                              "INSERT INTO entry(key, id, grp, title, detail, address, norm_title, norm_text, digest) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ins.text(1, e.key).text(2, e.id).text(3, e.group).text(4, e.title).text(5, e.detail).text(6, e.action_address);
    ins.text(7, title).text(8, text).integer(9, digest(e)).run();
    prepared(insert_idx, "INSERT INTO idx(rowid, norm_title, norm_text) VALUES (?, ?, ?)")
        .integer(1, sqlite3_last_insert_rowid(db))
        .text(2, title)
        .text(3, text)
        .run();
  }

  std::optional<std::string> stamp() {
    Statement st(*this, "SELECT value FROM meta WHERE name = 'stamp'");
    if (!st.step()) return std::nullopt;
    return st.column(0);
  }

  void set_stamp(std::string_view stamp) {
    Statement(*this, "INSERT OR REPLACE INTO meta(name, value) VALUES ('stamp', ?)").text(1, stamp).run();
  }

  // Runs `write` in one transaction that takes the file's write lock at once, so that two
  // processes bringing one file up to date take turns instead of failing halfway.
  template <class Write>
  base::Result<void> transaction(Write&& write) {
    failed = false;
    error = false;
    if (!exec("BEGIN IMMEDIATE")) return base::err(sqlite3_errmsg(db));
    write();
    if (error || !exec("COMMIT")) {
      const std::string why = sqlite3_errmsg(db);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return base::err("search index: " + why);
    }
    ++generation;
    return {};
  }

  ~Impl() {
    find_key.reset();
    delete_idx.reset();
    delete_entry.reset();
    insert_entry.reset();
    insert_idx.reset();
    count_word.reset();
    if (db) sqlite3_close(db);
  }
};

}  // namespace ruvo_ui
