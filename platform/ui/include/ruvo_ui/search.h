#pragma once
// The toolkit's global search: applications put entries into a catalog, the toolkit asks
// it for pages of hits.
//
// Entries live in a SQLite full-text index with the trigram tokenizer, so any three
// characters of a word find it ("crit" finds "design-crit"). Text is normalised the same
// way for indexing and querying: case-folded, with accents removed. The index is in memory,
// or in a file for processes too short-lived to fill one each time; a file is only a cache,
// stamped by the application with what it reflects.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ruvo_actions/action.h"

namespace ruvo_ui {

struct SearchEntry {
  std::string id;              // what the toolkit runs: an action identifier
  std::string key;             // entries are replaced by key
  std::string group;           // "Messages", "People", …
  std::string title;
  std::string detail;
  std::string action_address;  // the encoded action address the hit stands for
  std::string text;            // what is searched
};

struct SearchResult {
  SearchEntry entry;
  double score = 0;  // higher is better
  const std::string& action_address() const { return entry.action_address; }
};

struct SearchPage {
  std::vector<SearchResult> results;
  // Give this back to get the next page; none when this is the last.
  std::optional<std::string> next_cursor;
};

struct SearchStats {
  size_t entries = 0;
  uint64_t generation = 0;  // moves on with every change to the catalog
};

// What an application offers the global search. The toolkit owns it once handed over.
class SearchProvider {
 public:
  virtual ~SearchProvider() = default;
  virtual std::string_view name() const = 0;
  virtual SearchPage query_page(std::string_view query, std::optional<std::string_view> cursor = std::nullopt,
                                size_t page_size = 20) const = 0;
  virtual SearchStats stats() const = 0;
  virtual bool cursor_is_current(std::string_view cursor) const = 0;
  // Whether everything is indexed yet; until then queries find what is in so far.
  virtual bool ready() const { return true; }
  // The resource a hit stands for, as the toolkit shows it or runs its action.
  virtual std::optional<ruvo_actions::Resource> resource_for_address(std::string_view address) const = 0;
};

// Case-folded, accent-free, white space collapsed.
std::string normalize_search_text(std::string_view text);

class SearchCatalog {
 public:
  static base::Result<std::unique_ptr<SearchCatalog>> create();
  // The index kept in the file at `path`, created when there is none. A file that is not
  // such an index, or one of another layout, is deleted and started anew: it only ever
  // held what can be worked out again.
  static base::Result<std::unique_ptr<SearchCatalog>> open_file(const std::filesystem::path& path);
  // Deletes such a file, with what SQLite keeps beside it.
  static void remove_file(const std::filesystem::path& path);
  ~SearchCatalog();
  SearchCatalog(const SearchCatalog&) = delete;
  SearchCatalog& operator=(const SearchCatalog&) = delete;

  // Adds the entry, replacing one with the same key.
  void upsert(const SearchEntry& entry);
  void remove(std::string_view key);
  // Many entries in one transaction: much faster than one by one.
  void upsert_all(const std::vector<SearchEntry>& entries);

  // Every word of the query must occur (in any order); best matches first, titles
  // counting more than the rest of the text, as the query's rarest word of three
  // characters or more scores them. When a query matches more than five hundred or so
  // entries, only the most recently added of them are ranked. An empty query finds nothing.
  SearchPage query_page(std::string_view query, std::optional<std::string_view> cursor = std::nullopt,
                        size_t page_size = 20) const;
  SearchStats stats() const;
  // Whether a cursor still pages through the catalog as it is now.
  bool cursor_is_current(std::string_view cursor) const;

  // What the entries reflect, as the last `sync` or `update` said; none for a new catalog.
  std::optional<std::string> stamp() const;
  // Makes the catalog hold exactly `entries` (writing only those that differ) and `stamp`,
  // all at once or, on failure, not at all.
  base::Result<void> sync(const std::vector<SearchEntry>& entries, std::string_view stamp);
  // The same for a known difference, only while the catalog is stamped `from`: false,
  // changing nothing, when it is not.
  base::Result<bool> update(const std::vector<SearchEntry>& upserts, const std::vector<std::string>& removals,
                            std::string_view from, std::string_view stamp);
  // A query or write met an error of the index itself (a damaged file): its answers are not
  // to be trusted.
  bool failed() const;
  // The last query or write met an error of any kind, waiting too long on another process's
  // lock included: what it answered may be short.
  bool interrupted() const;

 private:
  struct Impl;
  explicit SearchCatalog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruvo_ui
