#include "ruvo_ui/search.h"

#include <sqlite3.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <mutex>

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

struct SearchCatalog::Impl {
  sqlite3* db = nullptr;
  uint64_t generation = 0;
  mutable std::mutex mutex;  // one connection; queries may come from any thread

  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  struct Statement {
    sqlite3_stmt* s = nullptr;
    Statement(sqlite3* db, std::string_view sql) {
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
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
    bool step() { return s && sqlite3_step(s) == SQLITE_ROW; }
    std::string column(int i) const {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
    }
    void run() {
      if (s) sqlite3_step(s);
    }
  };

  // Statements used for every entry, prepared once.
  std::unique_ptr<Statement> find_key, delete_idx, delete_entry, insert_entry, insert_idx;

  Statement& prepared(std::unique_ptr<Statement>& slot, const char* sql) {
    if (!slot) slot = std::make_unique<Statement>(db, sql);
    sqlite3_reset(slot->s);
    sqlite3_clear_bindings(slot->s);
    return *slot;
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
                              "INSERT INTO entry(key, id, grp, title, detail, address, norm_title, norm_text) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    ins.text(1, e.key).text(2, e.id).text(3, e.group).text(4, e.title).text(5, e.detail).text(6, e.action_address);
    ins.text(7, title).text(8, text).run();
    prepared(insert_idx, "INSERT INTO idx(rowid, norm_title, norm_text) VALUES (?, ?, ?)")
        .integer(1, sqlite3_last_insert_rowid(db))
        .text(2, title)
        .text(3, text)
        .run();
  }

  ~Impl() {
    find_key.reset();
    delete_idx.reset();
    delete_entry.reset();
    insert_entry.reset();
    insert_idx.reset();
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
  const bool ok = impl->exec(
                      "CREATE TABLE entry(rowid INTEGER PRIMARY KEY, key TEXT UNIQUE NOT NULL, id TEXT, grp TEXT, "
                      "title TEXT, detail TEXT, address TEXT, norm_title TEXT, norm_text TEXT)") &&
                  impl->exec("CREATE VIRTUAL TABLE idx USING fts5(norm_title, norm_text, tokenize='trigram')") &&
                  // Titles weigh ten times the rest of the text.
                  impl->exec("INSERT INTO idx(idx, rank) VALUES('rank', 'bm25(10.0, 1.0)')");
  if (!ok) return base::err("search index unavailable: " + std::string(sqlite3_errmsg(impl->db)));
  return std::unique_ptr<SearchCatalog>(new SearchCatalog(std::move(impl)));
}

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

constexpr int64_t max_ranked = 5000;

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

SearchPage SearchCatalog::query_page(std::string_view query, std::optional<std::string_view> cursor,
                                     size_t page_size) const {
  SearchPage page;
  const std::string q = normalize_search_text(query);
  if (q.empty() || page_size == 0) return page;
  std::lock_guard lock(impl_->mutex);
  int64_t offset = 0;
  if (cursor) {
    const auto parsed = parse_cursor(*cursor);
    if (!parsed || parsed->first != impl_->generation) return page;  // a stale cursor pages nothing
    offset = parsed->second;
  }

  // Words of three characters or more go to the trigram index; shorter ones are matched
  // as substrings of what the index found (or of everything, when no word is long enough).
  std::string match;
  std::vector<std::string> short_words;
  size_t start = 0;
  while (start < q.size()) {
    size_t end = q.find(' ', start);
    if (end == std::string::npos) end = q.size();
    const std::string_view word(q.data() + start, end - start);
    if (chars(word) >= 3) {
      if (!match.empty()) match += ' ';
      match += '"';
      for (char c : word) match += c == '"' ? std::string("\"\"") : std::string(1, c);
      match += '"';
    } else {
      short_words.push_back(like_pattern(word));
    }
    start = end + 1;
  }

  // Ranking and paging happen inside the index; only the page's rows are joined.
  std::string filter;
  for (size_t i = 0; i < short_words.size(); ++i) {
    const std::string p = "?" + std::to_string(i + 10);
    filter += " AND (norm_title LIKE " + p + " ESCAPE '\\' OR norm_text LIKE " + p + " ESCAPE '\\')";
  }
  // A word that is everywhere would have the index score every entry. Past a bound, only
  // the newest matches are ranked: in a chat the recent past is what people look for.
  int64_t newest_floor = 0;
  if (!match.empty()) {
    Impl::Statement newest(impl_->db, "SELECT rowid FROM idx WHERE idx MATCH ?1" + filter +
                                          " ORDER BY rowid DESC LIMIT 1 OFFSET ?3");
    newest.text(1, match).integer(3, max_ranked - 1);
    for (size_t i = 0; i < short_words.size(); ++i) newest.text(static_cast<int>(i + 10), short_words[i]);
    if (newest.step()) newest_floor = sqlite3_column_int64(newest.s, 0);
  }
  std::string sql;
  if (!match.empty()) {
    sql = "SELECT e.id, e.key, e.grp, e.title, e.detail, e.address, -r.rank FROM "
          "(SELECT rowid, rank FROM idx WHERE idx MATCH ?1 AND rowid >= ?2" + filter +
          " ORDER BY rank LIMIT ?3 OFFSET ?4) r JOIN entry e ON e.rowid = r.rowid ORDER BY r.rank";
  } else {
    sql = "SELECT e.id, e.key, e.grp, e.title, e.detail, e.address, "
          "CASE WHEN e.norm_title LIKE ?2 ESCAPE '\\' THEN 2.0 ELSE 1.0 END AS score FROM entry e WHERE 1" +
          filter + " ORDER BY score DESC, e.rowid LIMIT ?3 OFFSET ?4";
  }

  Impl::Statement st(impl_->db, sql);
  if (!match.empty()) {
    st.text(1, match).integer(2, newest_floor);
  } else {
    st.text(2, short_words.front());
  }
  st.integer(3, static_cast<int64_t>(page_size) + 1).integer(4, offset);
  for (size_t i = 0; i < short_words.size(); ++i) st.text(static_cast<int>(i + 10), short_words[i]);
  while (st.step()) {
    if (page.results.size() == page_size) {
      page.next_cursor = std::to_string(impl_->generation) + ":" + std::to_string(offset + static_cast<int64_t>(page_size));
      break;
    }
    page.results.push_back(
        {SearchEntry{st.column(0), st.column(1), st.column(2), st.column(3), st.column(4), st.column(5), {}},
         sqlite3_column_double(st.s, 6)});
  }
  return page;
}

SearchStats SearchCatalog::stats() const {
  std::lock_guard lock(impl_->mutex);
  Impl::Statement count(impl_->db, "SELECT count(*) FROM entry");
  const size_t n = count.step() ? static_cast<size_t>(sqlite3_column_int64(count.s, 0)) : 0;
  return {n, impl_->generation};
}

bool SearchCatalog::cursor_is_current(std::string_view cursor) const {
  const auto parsed = parse_cursor(cursor);
  std::lock_guard lock(impl_->mutex);
  return parsed && parsed->first == impl_->generation;
}

}  // namespace ruvo_ui
