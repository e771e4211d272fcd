#include "ruvo_ui/search.h"

#include <sqlite3.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <unistd.h>

#include <charconv>
#include <mutex>
#include <unordered_map>

namespace ruvo_ui {

std::string normalize_search_text(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(s, status) : s;
  if (U_FAILURE(status)) decomposed = s;
  icu::UnicodeString kept;
  bool space = true;  // drops leading white space and collapses runs
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if ((U_GET_GC_MASK(c) & U_GC_MN_MASK) != 0) continue;  // accents
    if (u_isUWhiteSpace(c) || u_iscntrl(c)) {
      if (!space) kept.append(UChar32(' '));
      space = true;
      continue;
    }
    kept.append(c);
    space = false;
  }
  if (kept.endsWith(icu::UnicodeString(u" "))) kept.truncate(kept.length() - 1);
  std::string out;
  kept.foldCase().toUTF8String(out);
  return out;
}

namespace {

// What marks a file as one of our indexes, and which layout it has. Another layout is
// rebuilt, not migrated: the index is a cache.
constexpr int32_t file_application_id = 0x52564958;  // "RVIX"
constexpr int32_t file_layout = 1;  // with the ranking function named in its rank setting

// Tells entries apart without reading them back: a sync rewrites only what changed.
int64_t digest(const SearchEntry& e) {
  uint64_t h = 1469598103934665603ull;
  for (const std::string* field : {&e.id, &e.key, &e.group, &e.title, &e.detail, &e.action_address, &e.text}) {
    for (unsigned char c : *field) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0x1f) * 1099511628211ull;  // fields end, so that text moved between them differs
  }
  return static_cast<int64_t>(h);
}

// BM25 without its inverse document frequency. FTS5's own bm25() counts, for every query,
// every row that holds each phrase: for a word in every message that is the whole index,
// where only the few thousand newest matches are ranked. Every hit holds every phrase, so
// the frequency only weighs the words of a query against each other; for one word the
// order is bm25's. Arguments: a weight per column. Lower is better, as with bm25().
void rank_without_idf(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int argc,
                      sqlite3_value** argv) {
  constexpr double k1 = 1.2, b = 0.75;
  const int columns = api->xColumnCount(fts);
  const int phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0;
  if (api->xRowCount(fts, &rows) != SQLITE_OK || rows <= 0 || columns > 8 || phrases > 64) {
    sqlite3_result_double(out, 0.0);
    return;
  }
  int hits[64][8] = {};
  int instances = 0;
  if (api->xInstCount(fts, &instances) != SQLITE_OK) instances = 0;
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    if (api->xInst(fts, i, &phrase, &column, &offset) == SQLITE_OK && phrase < phrases && column < columns) {
      ++hits[phrase][column];
    }
  }
  double score = 0;
  for (int c = 0; c < columns; ++c) {
    sqlite3_int64 total = 0;
    int length = 0;
    if (api->xColumnTotalSize(fts, c, &total) != SQLITE_OK || api->xColumnSize(fts, c, &length) != SQLITE_OK) continue;
    const double average = total > 0 ? static_cast<double>(total) / static_cast<double>(rows) : 1.0;
    const double weight = c < argc ? sqlite3_value_double(argv[c]) : 1.0;
    for (int p = 0; p < phrases; ++p) {
      const double tf = hits[p][c];
      if (tf > 0) score += weight * tf * (k1 + 1) / (tf + k1 * (1 - b + b * length / average));
    }
  }
  sqlite3_result_double(out, -score);
}

// Every connection needs the function before it may rank.
bool register_rank(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api && api->xCreateFunction(api, "rank_without_idf", nullptr, rank_without_idf, nullptr) == SQLITE_OK;
}

}  // namespace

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

SearchCatalog::SearchCatalog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SearchCatalog::~SearchCatalog() = default;

base::Result<std::unique_ptr<SearchCatalog>> SearchCatalog::create() {
  auto impl = std::make_unique<Impl>();
  if (sqlite3_open_v2(":memory:", &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    return base::err("search index unavailable: " + std::string(impl->db ? sqlite3_errmsg(impl->db) : "out of memory"));
  }
  if (!register_rank(impl->db) || !impl->create_schema()) {
    return base::err("search index unavailable: " + std::string(sqlite3_errmsg(impl->db)));
  }
  return std::unique_ptr<SearchCatalog>(new SearchCatalog(std::move(impl)));
}

namespace {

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
    if (!register_rank(impl->db)) return base::err("search index unavailable: " + std::string(sqlite3_errmsg(impl->db)));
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

void SearchCatalog::upsert(const SearchEntry& entry) { upsert_all({entry}); }

void SearchCatalog::upsert_all(const std::vector<SearchEntry>& entries) {
  std::lock_guard lock(impl_->mutex);
  impl_->exec("BEGIN");
  for (const SearchEntry& e : entries) impl_->insert(e);
  impl_->exec("COMMIT");
  ++impl_->generation;
}

void SearchCatalog::remove(std::string_view key) {
  std::lock_guard lock(impl_->mutex);
  impl_->remove_key(key);
  ++impl_->generation;
}

namespace {

// How many of a query's newest matches are ranked, at most (and a little more, where the
// newest run past it): enough for a chat's recent past, few enough to answer while typing.
constexpr int64_t max_ranked = 1000;

size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string like_pattern(std::string_view word) {
  std::string p = "%";
  for (char c : word) {
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  return p + "%";
}

std::optional<std::pair<uint64_t, int64_t>> parse_cursor(std::string_view cursor) {
  const size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  uint64_t generation = 0;
  int64_t offset = 0;
  const auto g = std::from_chars(cursor.data(), cursor.data() + colon, generation);
  const auto o = std::from_chars(cursor.data() + colon + 1, cursor.data() + cursor.size(), offset);
  if (g.ec != std::errc() || o.ec != std::errc() || g.ptr != cursor.data() + colon ||
      o.ptr != cursor.data() + cursor.size() || offset < 0) {
    return std::nullopt;
  }
  return std::pair{generation, offset};
}

}  // namespace

namespace {

// A word as the index's match syntax has it: a phrase of its characters, quotes doubled.
std::string phrase(std::string_view word) {
  std::string out = "\"";
  for (char c : word) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

SearchPage SearchCatalog::query_page(std::string_view query, std::optional<std::string_view> cursor,
                                     size_t page_size) const {
  SearchPage page;
  const std::string q = normalize_search_text(query);
  if (q.empty() || page_size == 0) return page;
  std::lock_guard lock(impl_->mutex);
  impl_->error = false;
  int64_t offset = 0;
  if (cursor) {
    const auto parsed = parse_cursor(*cursor);
    if (!parsed || parsed->first != impl_->generation) return page;  // a stale cursor pages nothing
    offset = parsed->second;
  }

  std::vector<std::string_view> words;
  for (size_t start = 0; start < q.size();) {
    size_t end = q.find(' ', start);
    if (end == std::string::npos) end = q.size();
    words.push_back(std::string_view(q).substr(start, end - start));
    start = end + 1;
  }
  // One word of three characters or more goes to the trigram index, the rarest among the
  // newest entries; every other word is matched as a substring of what the index found (or
  // of everything, when no word is long enough). Asking the index for every word would have
  // it read all it holds on a word in every message; the substring checks are cheap on the
  // rows the rarest word finds. The index then ranks by that word.
  //
  // A word that is everywhere would have the index score every entry. Past a bound, only
  // the newest matches are ranked: in a chat the recent past is what people look for. The
  // index reads forward from a row cheaply, so the bound is found by looking back further
  // and further from the newest entry.
  int64_t last = 0;
  {
    Impl::Statement top(*impl_, "SELECT max(rowid) FROM entry");
    if (top.step()) last = sqlite3_column_int64(top.s, 0);
  }
  const int64_t recent = std::max<int64_t>(0, last + 1 - (max_ranked + max_ranked / 4));
  auto count_from = [&](Impl::Statement& st, const std::string& match, int64_t floor, auto&& bind) {
    sqlite3_reset(st.s);
    st.text(1, match).integer(2, floor).integer(3, max_ranked);
    bind(st);
    return st.step() ? sqlite3_column_int64(st.s, 0) : 0;
  };
  std::optional<size_t> indexed;
  {
    // Rarer is told apart well enough by a few dozen rows.
    constexpr int64_t told_apart = 64;
    Impl::Statement count(*impl_, "SELECT count(*) FROM (SELECT 1 FROM idx WHERE idx MATCH ?1 AND rowid >= ?2 LIMIT ?3)");
    int64_t fewest = 0;
    const size_t long_words = static_cast<size_t>(
        std::count_if(words.begin(), words.end(), [](std::string_view w) { return chars(w) >= 3; }));
    for (size_t i = 0; i < words.size(); ++i) {
      if (chars(words[i]) < 3) continue;
      if (long_words == 1) {
        indexed = i;
        break;
      }
      sqlite3_reset(count.s);
      count.text(1, phrase(words[i])).integer(2, recent).integer(3, told_apart);
      const int64_t n = count.step() ? sqlite3_column_int64(count.s, 0) : 0;
      if (!indexed || n < fewest) {
        indexed = i;
        fewest = n;
      }
    }
  }
  std::vector<std::string> substrings;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i != indexed) substrings.push_back(like_pattern(words[i]));
  }
  std::string filter;
  for (size_t i = 0; i < substrings.size(); ++i) {
    const std::string p = "?" + std::to_string(i + 10);
    filter += " AND (norm_title LIKE " + p + " ESCAPE '\\' OR norm_text LIKE " + p + " ESCAPE '\\')";
  }
  auto bind_substrings = [&](Impl::Statement& st) {
    for (size_t i = 0; i < substrings.size(); ++i) st.text(static_cast<int>(i + 10), substrings[i]);
  };
  auto take_rows = [&](Impl::Statement& st, size_t wanted, std::optional<double> score) {
    while (page.results.size() < wanted && st.step()) {
      page.results.push_back(
          {SearchEntry{st.column(0), st.column(1), st.column(2), st.column(3), st.column(4), st.column(5), {}},
           score ? *score : sqlite3_column_double(st.s, 6)});
    }
  };
  const size_t wanted = page_size + 1;  // one more tells whether a next page exists

  if (indexed) {
    const std::string match = phrase(words[*indexed]);
    Impl::Statement count(*impl_, "SELECT count(*) FROM (SELECT 1 FROM idx WHERE idx MATCH ?1 AND rowid >= ?2" +
                                      filter + " LIMIT ?3)");
    int64_t floor = recent;
    int64_t found = count_from(count, match, floor, bind_substrings);
    if (found < max_ranked && floor > 0) {
      // Fewer than the bound among the newest: all of them, when there are few in all.
      if (count_from(count, match, 0, bind_substrings) < max_ranked) {
        floor = 0;
      } else {
        for (int64_t span = 2 * (last + 1 - recent); floor > 0 && found < max_ranked; span *= 2) {
          floor = std::max<int64_t>(0, last + 1 - span);
          found = count_from(count, match, floor, bind_substrings);
        }
      }
    }
    // Ranking and paging happen inside the index; only the page's rows are joined.
    Impl::Statement st(*impl_, "SELECT e.id, e.key, e.grp, e.title, e.detail, e.address, -r.rank FROM "
                               "(SELECT rowid, rank FROM idx WHERE idx MATCH ?1 AND rowid >= ?2" + filter +
                               " ORDER BY rank LIMIT ?3 OFFSET ?4) r JOIN entry e ON e.rowid = r.rowid ORDER BY r.rank");
    st.text(1, match).integer(2, floor).integer(3, static_cast<int64_t>(wanted)).integer(4, offset);
    bind_substrings(st);
    take_rows(st, wanted, std::nullopt);
  } else {
    // Entries with the first word in their title come first, then the rest, each in the
    // order they were added: read in that order, the scan stops once the page is full.
    const std::string columns = "SELECT e.id, e.key, e.grp, e.title, e.detail, e.address FROM entry e WHERE ";
    const std::string in_title = "e.norm_title LIKE ?1 ESCAPE '\\'";
    Impl::Statement first(*impl_, columns + in_title + filter + " ORDER BY e.rowid LIMIT ?2 OFFSET ?3");
    first.text(1, substrings.front()).integer(2, static_cast<int64_t>(wanted)).integer(3, offset);
    bind_substrings(first);
    take_rows(first, wanted, 2.0);
    if (page.results.size() < wanted) {
      // How many the first part had before this page: all of it ends on this page unless
      // the page starts past its end.
      int64_t in_first = offset + static_cast<int64_t>(page.results.size());
      if (page.results.empty() && offset > 0) {
        Impl::Statement count(*impl_, "SELECT count(*) FROM entry e WHERE " + in_title + filter);
        count.text(1, substrings.front());
        bind_substrings(count);
        in_first = count.step() ? sqlite3_column_int64(count.s, 0) : 0;
      }
      Impl::Statement rest(*impl_, columns + "NOT " + in_title + filter + " ORDER BY e.rowid LIMIT ?2 OFFSET ?3");
      rest.text(1, substrings.front())
          .integer(2, static_cast<int64_t>(wanted - page.results.size()))
          .integer(3, std::max<int64_t>(0, offset - in_first));
      bind_substrings(rest);
      take_rows(rest, wanted, 1.0);
    }
  }
  if (page.results.size() == wanted) {
    page.results.pop_back();
    page.next_cursor = std::to_string(impl_->generation) + ":" + std::to_string(offset + static_cast<int64_t>(page_size));
  }
  return page;
}

SearchStats SearchCatalog::stats() const {
  std::lock_guard lock(impl_->mutex);
  Impl::Statement count(*impl_, "SELECT count(*) FROM entry");
  const size_t n = count.step() ? static_cast<size_t>(sqlite3_column_int64(count.s, 0)) : 0;
  return {n, impl_->generation};
}

bool SearchCatalog::cursor_is_current(std::string_view cursor) const {
  const auto parsed = parse_cursor(cursor);
  std::lock_guard lock(impl_->mutex);
  return parsed && parsed->first == impl_->generation;
}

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

bool SearchCatalog::failed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failed;
}

bool SearchCatalog::interrupted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

}  // namespace ruvo_ui
