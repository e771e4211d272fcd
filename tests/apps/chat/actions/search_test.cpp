// Finding things with the global search.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "actions/search.h"
#include "doc/records.h"
#include "doc/seed.h"
#include "doc_fixture.h"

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

}  // namespace
}  // namespace chat
