#include <sqlite3.h>

#include "search_catalog.h"

namespace ruvo_ui {
namespace {

// BM25 without its inverse document frequency. FTS5's own bm25() counts, for every query,
// every row that holds each phrase: for a word in every message that is the whole index,
// where only the five hundred or so newest matches are ranked. Queries rank by one word, and
// for one word the frequency only scales every score alike: the order is bm25's.
// Arguments: a weight per column. Lower is better, as with bm25().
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

}  // namespace

bool register_search_rank(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api && api->xCreateFunction(api, "rank_without_idf", nullptr, rank_without_idf, nullptr) == SQLITE_OK;
}

}  // namespace ruvo_ui
