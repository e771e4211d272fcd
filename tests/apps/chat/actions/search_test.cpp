// Finding things with the global search.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "actions/action_codec.h"
#include "actions/search.h"
#include "actions/search_file.h"
#include "doc/records.h"
#include "doc/seed.h"
#include "doc_fixture.h"
#include "scratch_dir.h"

namespace chat {
namespace {

struct Demo : testing::DocFixture {
  Demo() {
    write([](Transaction& tx) { seed_demo(tx); });
  }
};

std::vector<std::string> keys(const ruvo_ui::SearchPage& page) {
  std::vector<std::string> out;
  for (const auto& r : page.results) out.push_back(r.entry.key);
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view key) { return std::find(v.begin(), v.end(), key) != v.end(); }

TEST(Search, EntriesReadLikeTheWindow) {
  Demo d;
  d.apply(SendMessage{"c_random", "m_pic", "u_ghost", 1, " ", std::nullopt, Image{"shot.png", std::string(64, 'a'), 4, 4},
                      {}, std::nullopt});
  d.write([](Transaction& tx) {  // an older document may hold an attachment without a name
    NewMessage m;
    m.attachment = File{"", std::string(64, 'b'), 4};
    insert_message(tx, "c_random", "m_blank", m);
  });
  const auto entries = search_entries(ResourceSource::read(d.doc, "u_me"));
  auto find = [&](std::string_view key) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.key == key; });
    EXPECT_NE(it, entries.end()) << key;
    return *it;
  };
  EXPECT_EQ(find("chat.channel:c_crit").title, "# design-crit");
  EXPECT_EQ(find("chat.channel:c_crit").detail, "Acme Design · Share work, get sharp feedback");
  EXPECT_EQ(find("chat.channel:c_huddle").detail, "Acme Design");
  EXPECT_EQ(find("chat.category:cat_acme_main").detail, "Acme Design · expanded");
  EXPECT_EQ(find("chat.message:m_pic").title, "shot.png");
  EXPECT_EQ(find("chat.message:m_pic").detail, "u_ghost · #random · Acme Design");
  EXPECT_EQ(find("chat.message:m_blank").title, "Attachment");
  EXPECT_EQ(find("chat.person:u_zodaz").detail, "Person");
  const auto e = find("chat.message:m_open");
  EXPECT_EQ(e.id, std::string("\x01" "action" "\x1f") + "chat.message:m_open#open");
  EXPECT_EQ(e.group, "Messages");
  EXPECT_EQ(search_entries(ResourceSource::read(d.doc, "u_me")).size(), entries.size());
}

TEST(Search, FindsNamesTopicsTextAndFiles) {
  Demo d;
  auto provider = ChatSearchProvider::build(ResourceSource::read(d.doc, "u_me"));
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->name(), "Chat");
  EXPECT_TRUE(has(keys(provider->query_page("crit")), "chat.channel:c_crit"));
  EXPECT_TRUE(has(keys(provider->query_page("watercooler")), "chat.channel:c_random"));
  EXPECT_TRUE(has(keys(provider->query_page("FILMSTRIP")), "chat.message:m_open"));
  EXPECT_TRUE(has(keys(provider->query_page("tile-promotion.webm")), "chat.message:m_clip"));
  EXPECT_TRUE(has(keys(provider->query_page("zavi")), "chat.person:u_aria"));
  EXPECT_TRUE(has(keys(provider->query_page("Hángout")), "chat.category:cat_jam_main"));  // accents do not matter
  const auto both = keys(provider->query_page("host tile"));
  EXPECT_TRUE(has(both, "chat.message:m_concept"));
  EXPECT_FALSE(has(both, "chat.message:m_open"));
  EXPECT_TRUE(provider->query_page("").results.empty());
  EXPECT_TRUE(provider->query_page("zzzqqq").results.empty());
  EXPECT_FALSE(keys(provider->query_page("2x")).empty());  // shorter than three characters
  // Query syntax of the index is never exposed: these are just characters to look for.
  for (std::string_view odd : {"\"", "\"\"\"", "crit*", "NEAR(crit", "crit OR grid", "-crit", "^crit", "a\\b", "%", "_",
                               "de%", "{norm_title}: crit", "\x01"}) {
    const auto page = provider->query_page(odd);
    for (const auto& r : page.results) EXPECT_FALSE(r.entry.key.empty()) << odd;
  }
  EXPECT_TRUE(provider->query_page("%").results.empty());
  EXPECT_TRUE(provider->query_page("crit OR grid").results.empty());  // every word must occur; "or" does not
  // The title counts more: the channel named design-crit comes before mere mentions.
  EXPECT_EQ(provider->query_page("design-crit").results.at(0).entry.key, "chat.channel:c_crit");
}

TEST(Search, PagingAndCursors) {
  Demo d;
  for (int i = 0; i < 30; ++i) {
    d.apply(testing::message("c_random", "m_p" + std::to_string(i), "pagination probe " + std::to_string(i)));
  }
  auto provider = ChatSearchProvider::build(ResourceSource::read(d.doc, "u_me"));
  const auto first = provider->query_page("probe", std::nullopt, 20);
  ASSERT_EQ(first.results.size(), 20u);
  ASSERT_TRUE(first.next_cursor);
  EXPECT_TRUE(provider->cursor_is_current(*first.next_cursor));
  const auto second = provider->query_page("probe", *first.next_cursor, 20);
  EXPECT_EQ(second.results.size(), 10u);
  EXPECT_FALSE(second.next_cursor);
  EXPECT_FALSE(provider->cursor_is_current("nonsense"));
  EXPECT_EQ(provider->stats().entries, 3u + 13 + 5 + 12 + 30 + 6);
}

// A query of short words only reads entries in order and stops when a page is full: pages
// must still give every match once, those with the word in their title first.
TEST(Search, PagingShortWordsThroughTitlesThenText) {
  Demo d;
  d.write([](Transaction& tx) { put_person(tx, "u_qx", "Qxa Person", "QP", 1, PresenceStatus::online); });
  std::vector<std::string> expected;
  for (int i = 0; i < 25; ++i) {
    d.apply(testing::message("c_random", "m_t" + std::to_string(i), "qx in the title " + std::to_string(i)));
    expected.push_back("chat.message:m_t" + std::to_string(i));
  }
  for (int i = 0; i < 7; ++i) {
    SendMessage by_qx = testing::message("c_random", "m_a" + std::to_string(i), "written by them " + std::to_string(i));
    by_qx.author = "u_qx";
    d.apply(by_qx);
  }
  auto provider = ChatSearchProvider::build(ResourceSource::read(d.doc, "u_me"));
  std::vector<std::string> text_only;
  for (size_t page_size : {10u, 20u, 40u}) {
    SCOPED_TRACE(page_size);
    std::vector<std::string> all;
    std::optional<std::string> cursor;
    do {
      const auto page = provider->query_page("qx", cursor, page_size);
      for (const auto& r : page.results) all.push_back(r.entry.key);
      cursor = page.next_cursor;
    } while (cursor);
    ASSERT_GE(all.size(), expected.size() + 8);  // the person and their seven messages too
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 25), expected);
    std::vector<std::string> rest(all.begin() + 25, all.end());
    if (text_only.empty()) text_only = rest;
    EXPECT_EQ(rest, text_only);  // the same, whatever the page size
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(std::unique(rest.begin(), rest.end()), rest.end());
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(has(rest, "chat.message:m_a" + std::to_string(i))) << i;
  }
}

// A word in more entries than a query ranks: the newest of them are ranked and paged
// through once each, the older ones left out; a rarer word beside it still finds old ones.
TEST(Search, AWordEverywhereRanksTheNewest) {
  Demo d;
  constexpr int posted = 1500;
  for (int i = 0; i < posted; ++i) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "tag%04d", i);
    d.apply(testing::message("c_random", "m_w" + std::to_string(i), std::string("ubiquitous note ") + tag));
  }
  auto provider = ChatSearchProvider::build(ResourceSource::read(d.doc, "u_me"));
  std::vector<int> numbers;
  std::optional<std::string> cursor;
  do {
    const auto page = provider->query_page("ubiquitous", cursor, 100);
    for (const auto& r : page.results) numbers.push_back(std::stoi(r.entry.key.substr(std::string("chat.message:m_w").size())));
    cursor = page.next_cursor;
  } while (cursor);
  ASSERT_FALSE(numbers.empty());
  EXPECT_LT(numbers.size(), static_cast<size_t>(posted));
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::unique(numbers.begin(), numbers.end()), numbers.end());
  // The newest, all of them down to the oldest ranked.
  EXPECT_EQ(numbers.back(), posted - 1);
  EXPECT_EQ(numbers.back() - numbers.front() + 1, static_cast<int>(numbers.size()));
  EXPECT_EQ(keys(provider->query_page("ubiquitous tag0007")), std::vector<std::string>{"chat.message:m_w7"});
}

TEST(Search, FillsInTheBackground) {
  Demo d;
  for (int i = 0; i < 5000; ++i) {
    d.apply(testing::message("c_random", "m_bg" + std::to_string(i), "background entry " + std::to_string(i)));
  }
  auto provider = ChatSearchProvider::build(ResourceSource::read(d.doc, "u_me"), true);
  (void)provider->query_page("background");  // meanwhile: whatever is in so far
  for (int i = 0; i < 2000 && !provider->ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(provider->ready());
  EXPECT_EQ(provider->stats().entries, search_entries(ResourceSource::read(d.doc, "u_me")).size());
  EXPECT_TRUE(has(keys(provider->query_page("entry 4999")), "chat.message:m_bg4999"));
  // Dropped while filling: the thread stops and is joined.
  auto early = ChatSearchProvider::build(ResourceSource::read(d.doc, "u_me"), true);
  early.reset();
}

TEST(Search, HitsLeadToOpenActions) {
  Demo d;
  auto provider = ChatSearchProvider::build(ResourceSource::read(d.doc, "u_me"));
  for (std::string_view address : {"chat.workspace:ws_acme", "chat.channel:c_crit", "chat.category:cat_jam_main",
                                   "chat.person:u_me", "chat.message:m_concept"}) {
    const auto r = provider->resource_for_address(address);
    ASSERT_TRUE(r) << address;
    ASSERT_EQ(r->actions.size(), 1u);
    EXPECT_EQ(r->actions[0].name(), "open");
    EXPECT_EQ(r->actions[0].operation_kind(), ruvo_actions::OperationKind::View);
  }
  EXPECT_EQ(provider->resource_for_address("chat.message:m_concept")->actions[0].label(), "Reveal message");
  EXPECT_FALSE(provider->resource_for_address("chat.call:c_huddle"));
  EXPECT_FALSE(provider->resource_for_address("chat.message:m_none"));
}

// What a caller sees of a page: every field the tool prints, in order.
std::vector<std::string> shown(const ruvo_ui::SearchPage& page) {
  std::vector<std::string> out;
  for (const auto& r : page.results) {
    const auto& e = r.entry;
    out.push_back(e.group + "|" + e.title + "|" + e.detail + "|" + e.key + "|" + e.action_address);
  }
  return out;
}

const std::vector<std::string> probe_queries = {"crit", "filmstrip", "host tile", "zavi", "2x", "renamed-room",
                                                "script note", "edited by a script", "zzzqqq", "Hángout"};

// The hits a fresh build in memory gives for every probe, against those of the file.
void expect_same_hits(const crdt::Document& doc, const std::filesystem::path& index) {
  const auto fresh = ChatSearchProvider::build(ResourceSource::read(doc, "u_me"));
  ASSERT_TRUE(fresh);
  for (const std::string& q : probe_queries) {
    const auto from_file = search_with_index_file(index, doc, q);
    ASSERT_TRUE(from_file) << q << ": " << from_file.error();
    EXPECT_EQ(shown(*from_file), shown(fresh->query_page(q))) << q;
  }
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spill(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Changes that touch messages, a channel and a category, so that a file from before them
// is stale in every kind of entry.
const std::vector<ChatAction> later_changes = {
    testing::message("c_random", "m_script", "a script note about the grid"),
    EditMessage{"c_crit", "m_open", "edited by a script", 9},
    DeleteMessage{"c_crit", "m_concept"},
    RenameChannel{"c_crit", "renamed-room"},
    RenameCategory{"cat_jam_main", "Hideout"},
};

// The index file beside the document is a cache: whatever state it is found in, and
// whether it was made before the latest changes or after, the hits are those of an index
// built afresh from the document.
TEST(SearchFile, AnyIndexFileGivesTheHitsOfAFreshBuild) {
  using Path = std::filesystem::path;
  auto build = [](const Path& index, const crdt::Document& doc) { ASSERT_TRUE(search_with_index_file(index, doc, "crit")); };
  const struct {
    const char* state;
    // Leaves the file at `index` in this state, for a document as `doc` is now.
    std::function<void(const Path& index, const crdt::Document& doc)> make;
  } cases[] = {
      {"missing", [](const Path&, const crdt::Document&) {}},
      {"whole", build},
      {"not a database", [](const Path& index, const crdt::Document&) { spill(index, std::string(70000, 'x')); }},
      {"empty", [](const Path& index, const crdt::Document&) { spill(index, ""); }},
      {"cut short",
       [&](const Path& index, const crdt::Document& doc) {
         build(index, doc);
         const std::string whole = slurp(index);
         spill(index, whole.substr(0, whole.size() / 2));
       }},
      {"overwritten here and there",
       [&](const Path& index, const crdt::Document& doc) {
         build(index, doc);
         std::string bytes = slurp(index);
         for (size_t at = 4096; at + 4096 < bytes.size(); at += 3 * 4096) {
           std::fill(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(at + 512), '\xa5');
         }
         spill(index, bytes);
       }},
      {"another program's database",
       [](const Path& index, const crdt::Document&) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
         sqlite3_exec(db, "CREATE TABLE entry(key TEXT, title TEXT); INSERT INTO entry VALUES('chat.message:m_x', 'x')",
                      nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"ours, but of another layout",
       [&](const Path& index, const crdt::Document& doc) {
         build(index, doc);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
         sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
  };
  for (const auto& c : cases) {
    for (const bool made_before_changes : {true, false}) {
      SCOPED_TRACE(std::string(c.state) + (made_before_changes ? ", made before the changes" : ", made after them"));
      ScratchDir dir;
      const auto index = search_index_path(dir.path() / "workspace.automerge");
      Demo d;
      if (made_before_changes) c.make(index, d.doc);
      d.apply(later_changes);
      if (!made_before_changes) c.make(index, d.doc);
      expect_same_hits(d.doc, index);
      // And the file is fit to answer the next process at once.
      const auto reopened = ruvo_ui::SearchCatalog::open_file(index);
      ASSERT_TRUE(reopened);
      EXPECT_EQ((*reopened)->stamp(), search_stamp(d.doc));
    }
  }
}

// The tool keeps a current index current through the actions it applies, without a pass
// over every message; those it cannot follow leave the index stale, never wrong.
TEST(SearchFile, ActionsKeepACurrentIndexCurrent) {
  ScratchDir dir;
  const auto index = search_index_path(dir.path() / "workspace.automerge");
  Demo d;
  ASSERT_TRUE(search_with_index_file(index, d.doc, "crit"));
  const struct {
    ChatAction action;
    bool followed;  // the index is current afterwards
  } steps[] = {
      {testing::message("c_random", "m_script", "a script note about the grid"), true},
      {EditMessage{"c_crit", "m_open", "edited by a script", 9}, true},
      {AddReaction{"c_crit", "m_open", "👀", "u_me"}, true},
      {DeleteMessage{"c_crit", "m_concept"}, true},
      {PinMessage{"c_random", "m_script", true}, true},
      {RenameChannel{"c_crit", "renamed-room"}, false},
  };
  for (const auto& step : steps) {
    const std::string before = search_stamp(d.doc);
    d.apply(step.action);
    follow_action_in_index_file(index, before, d.doc, step.action);
    const auto catalog = ruvo_ui::SearchCatalog::open_file(index);
    ASSERT_TRUE(catalog);
    EXPECT_EQ((*catalog)->stamp() == search_stamp(d.doc), step.followed) << encode_action(step.action).json;
    if (step.followed) {
      // Asked as it stands, without being brought up to date first.
      const auto fresh = ChatSearchProvider::build(ResourceSource::read(d.doc, "u_me"));
      for (const std::string& q : probe_queries) {
        EXPECT_EQ(shown((*catalog)->query_page(q)), shown(fresh->query_page(q))) << q;
      }
    }
  }
  expect_same_hits(d.doc, index);
}

}  // namespace
}  // namespace chat
