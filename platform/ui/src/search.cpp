#include "ruvo_ui/search.h"

#include <sqlite3.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "search_catalog.h"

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

SearchCatalog::SearchCatalog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SearchCatalog::~SearchCatalog() = default;

base::Result<std::unique_ptr<SearchCatalog>> SearchCatalog::create() {
  auto impl = std::make_unique<Impl>();
  if (sqlite3_open_v2(":memory:", &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    return base::err("search index unavailable: " + std::string(impl->db ? sqlite3_errmsg(impl->db) : "out of memory"));
  }
  if (!register_search_rank(impl->db) || !impl->create_schema()) {
    return base::err("search index unavailable: " + std::string(sqlite3_errmsg(impl->db)));
  }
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

// How many of a query's newest matches are ranked, at most (and a little more, where the
// newest run past it): enough for a chat's recent past, few enough to answer while typing.
constexpr int64_t max_ranked = 500;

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
    // The matches from `floor` on, scored, in the order the index gives them (by row).
    auto scored_from = [&](int64_t floor) {
      std::vector<std::pair<double, int64_t>> scored;
      Impl::Statement st(*impl_, "SELECT rowid, rank FROM idx WHERE idx MATCH ?1 AND rowid >= ?2" + filter);
      st.text(1, match).integer(2, floor);
      bind_substrings(st);
      while (st.step()) scored.emplace_back(sqlite3_column_double(st.s, 1), sqlite3_column_int64(st.s, 0));
      return scored;
    };
    // Most queries are answered by the newest rows alone, scored as they are read.
    std::vector<std::pair<double, int64_t>> scored = scored_from(recent);
    if (static_cast<int64_t>(scored.size()) < max_ranked && recent > 0) {
      // Fewer than the bound among the newest: all of them, when there are few in all; else
      // as far back as it takes to reach the bound, counted before anything is scored.
      Impl::Statement count(*impl_, "SELECT count(*) FROM (SELECT 1 FROM idx WHERE idx MATCH ?1 AND rowid >= ?2" +
                                        filter + " LIMIT ?3)");
      int64_t floor = 0;
      if (count_from(count, match, 0, bind_substrings) >= max_ranked) {
        for (int64_t span = 2 * (last + 1 - recent);; span *= 2) {
          floor = std::max<int64_t>(0, last + 1 - span);
          if (floor == 0 || count_from(count, match, floor, bind_substrings) >= max_ranked) break;
        }
      }
      scored = scored_from(floor);
    }
    // Best first; among equals, the order the index gave.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    Impl::Statement row(*impl_, "SELECT id, key, grp, title, detail, address FROM entry WHERE rowid = ?");
    for (size_t i = static_cast<size_t>(offset); i < scored.size() && page.results.size() < wanted; ++i) {
      sqlite3_reset(row.s);
      row.integer(1, scored[i].second);
      take_rows(row, page.results.size() + 1, -scored[i].first);
    }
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

bool SearchCatalog::failed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failed;
}

bool SearchCatalog::interrupted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

}  // namespace ruvo_ui
