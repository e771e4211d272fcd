// Two people editing the same workspace apart and then meeting: both see the same thing.
#include <gtest/gtest.h>

#include "crdt/storage.h"
#include "doc/seed.h"
#include "doc/view.h"
#include "doc_fixture.h"

namespace chat {
namespace {

using testing::DocFixture;

void deliver(const crdt::Document& from, crdt::Document& to) {
  const auto changes = from.changes_since(to.heads());
  ASSERT_TRUE(to.apply_changes(changes));
}

TEST(Replicas, ConcurrentActionsConverge) {
  DocFixture a, b;
  a.write([](Transaction& tx) { seed_demo(tx); });
  deliver(a.doc, b.doc);

  a.apply({testing::message("c_crit", "m_from_a", "first from a"), AddReaction{"c_crit", "m_open", "🔥", "u_me"},
           EditMessage{"c_crit", "m_me1", "edited by a", 10}, JoinCall{"c_standup", "u_me"},
           MarkRead{"c_crit", "u_me", 8}});
  b.apply({testing::message("c_crit", "m_from_b", "first from b"), AddReaction{"c_crit", "m_open", "🔥", "u_zori"},
           EditMessage{"c_crit", "m_me1", "edited by b", 11}, SetCallState{"c_standup", "u_zori", true, false, false, false},
           RenameChannel{"c_random", "off-topic"}, DeleteMessage{"c_crit", "m_zori"}});
  deliver(a.doc, b.doc);
  deliver(b.doc, a.doc);

  EXPECT_EQ(a.doc.heads(), b.doc.heads());
  EXPECT_EQ(dump_json(a.doc), dump_json(b.doc));
  auto crit = list_messages(a.doc, "c_crit");
  EXPECT_EQ(crit, list_messages(b.doc, "c_crit"));
  std::vector<std::string> ids;
  for (const auto& m : crit) ids.push_back(m.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "m_from_a"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "m_from_b"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "m_zori"), ids.end());
  EXPECT_EQ(crit[0].reactions[0].users.size(), 2u);  // 🎉 (2) and 🔥 (2): both people's fire is kept
  EXPECT_EQ(list_voice_members(a.doc, "c_standup").size(), 2u);

  // Ids that arrived from the other side are taken here too, and their messages found.
  EXPECT_EQ(b.apply(testing::message("c_general", "m_from_a")), 0u);
  EXPECT_EQ(b.apply(AddReaction{"c_crit", "m_from_a", "👀", "u_zori"}), 1u);
  EXPECT_EQ(b.apply(DeleteMessage{"c_crit", "m_from_a"}), 1u);
  EXPECT_EQ(b.apply(testing::message("c_general", "m_from_a")), 1u);
  deliver(b.doc, a.doc);

  // And what one saves, the other loads to the same views.
  crit = list_messages(a.doc, "c_crit");
  auto loaded = crdt::load(crdt::save(a.doc));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(list_messages(*loaded->doc, "c_crit"), crit);
  EXPECT_EQ(list_channels(*loaded->doc), list_channels(b.doc));
  EXPECT_EQ(list_messages(*loaded->doc, "c_general"), list_messages(b.doc, "c_general"));
}

}  // namespace
}  // namespace chat
