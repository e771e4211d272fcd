// Reading the document back into what the window draws.
#include <gtest/gtest.h>

#include "doc/identity.h"
#include "doc/records.h"
#include "doc/seed.h"
#include "doc/view.h"
#include "doc_fixture.h"

namespace chat {
namespace {

using testing::DocFixture;

// Returns the map for one id under a root key, creating either level when absent and reusing it
// otherwise.
ObjId record(Transaction& tx, std::string_view root_key, std::string_view id) {
  return ensure_map(tx, ensure_map(tx, crdt::root, root_key), id);
}

// Channels sort by order, ties broken by id, and a scalar under "channels" is skipped. Kind
// matches only in lower case. People list by id; a missing status reads as online, and so does
// "away", while "dnd" is kept.
TEST(View, RecordsReadWithDefaultsAndOrder) {
  DocFixture f;
  f.write([](Transaction& tx) {
    put_str(tx, record(tx, "channels", "c_b"), "kind", "Voice");
    put_int(tx, record(tx, "channels", "c_b"), "order", 1);
    put_int(tx, record(tx, "channels", "c_a"), "order", 1);
    put_int(tx, record(tx, "channels", "c_big"), "order", int64_t{1} << 32);
    put_str(tx, record(tx, "channels", "c_v"), "kind", "voice");
    put_int(tx, record(tx, "channels", "c_v"), "order", 2);
    put_str(tx, ensure_map(tx, crdt::root, "channels"), "c_scalar", "not a record");
    put_str(tx, record(tx, "users", "u_x"), "name", "X");
    put_str(tx, record(tx, "users", "u_y"), "status", "dnd");
    put_bool(tx, record(tx, "users", "u_y"), "agent", true);
    put_str(tx, record(tx, "users", "u_z"), "status", "away");
  });
  std::vector<std::string> ids;
  for (const auto& c : list_channels(f.doc)) ids.push_back(c.id);
  // The 2^32 order of c_big places it ahead of the two channels at order 1.
  EXPECT_EQ(ids, (std::vector<std::string>{"c_big", "c_a", "c_b", "c_v"}));
  EXPECT_FALSE(list_channels(f.doc)[2].is_voice);  // "Voice" is not "voice"
  EXPECT_TRUE(list_channels(f.doc)[3].is_voice);
  const auto people = list_people(f.doc);
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0].status, PresenceStatus::online);
  EXPECT_FALSE(people[0].agent);
  EXPECT_EQ(people[1].status, PresenceStatus::dnd);
  EXPECT_TRUE(people[1].agent);
  EXPECT_EQ(people[2].status, PresenceStatus::online);
}

// Entries group by emoji in byte order, with each person listed once per emoji in first-seen
// order, and an empty emoji dropped.
TEST(View, ReactionGrouping) {
  using E = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(group_reactions(E{{"👍", "u_a"}, {"🎉", "u_b"}, {"👍", "u_a"}, {"🎉", "u_c"}}),
            (std::vector<ReactionView>{{"🎉", {"u_b", "u_c"}}, {"👍", {"u_a"}}}));
  EXPECT_EQ(group_reactions(E{{"b", "u_a"}, {"a", "u_b"}, {"", "u_c"}}),
            (std::vector<ReactionView>{{"a", {"u_b"}}, {"b", {"u_a"}}}));
}

// Unread is top-level messages minus the read count, never below zero, so the five replies are not
// counted: 3 minus 1 gives 2, a count of 10 gives 0, and a person with no marker sees all 3.
TEST(View, UnreadCountsTopLevelOnly) {
  DocFixture f;
  testing::add_small_workspace(f);
  for (int i = 0; i < 3; ++i) f.apply(testing::message("c_t", "m_" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) f.apply(testing::message("c_t", "r_" + std::to_string(i), "re", "m_0"));
  f.apply(MarkRead{"c_t", "u_me", 1});
  EXPECT_EQ(top_level_count(f.doc, "c_t"), 3u);
  EXPECT_EQ(unread_count(f.doc, "c_t", "u_me"), 2u);
  f.apply(MarkRead{"c_t", "u_me", 10});
  EXPECT_EQ(unread_count(f.doc, "c_t", "u_me"), 0u);
  EXPECT_EQ(unread_count(f.doc, "c_t", "u_other"), 3u);
}

// An empty parent reads as no parent, an image's old "path" serves as its blob when "blob" is
// empty, and a reference that is not valid JSON reads as none. A mention with no user and a
// negative start reads as user "" at 0, a scalar in the list is skipped, and an unknown attachment
// kind reads as no attachment.
TEST(View, MessageFieldsFromOddDocuments) {
  DocFixture f;
  f.write([](Transaction& tx) {
    const ObjId list = ensure_list(tx, ensure_map(tx, crdt::root, "messages"), "c");
    const ObjId a = append_map(tx, list, "m");
    put_str(tx, a, "id", "m_a");
    put_str(tx, a, "parent", "");
    const ObjId att = ensure_map(tx, a, "attachment");
    put_str(tx, att, "kind", "image");
    put_str(tx, att, "blob", "");
    put_str(tx, att, "path", "ruvo-demo://call-grid");
    put_int(tx, att, "w", 0);
    put_str(tx, a, "reference", "{not json");
    const ObjId mentions = ensure_list(tx, a, "mentions");
    const ObjId m = append_map(tx, mentions, "mention");
    put_int(tx, m, "start", -4);
    put_int(tx, m, "len", 3);
    (void)tx.insert(list, 1, std::string("a scalar in the list"));
    const ObjId b = append_map(tx, list, "m");
    put_str(tx, b, "id", "m_b");
    put_str(tx, b, "parent", "m_a");
    put_str(tx, ensure_map(tx, b, "attachment"), "kind", "sticker");
  });
  const auto msgs = list_messages(f.doc, "c");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_FALSE(msgs[0].parent);
  EXPECT_EQ(msgs[0].attachment, Attachment(Image{"", "ruvo-demo://call-grid", 0, 0}));
  EXPECT_EQ(attachment_url(attachment_blob(*msgs[0].attachment)), "ruvo-demo://call-grid");
  EXPECT_FALSE(msgs[0].reference);
  EXPECT_EQ(msgs[0].mentions, (std::vector<Mention>{{"", 0, 3, false}}));
  EXPECT_EQ(msgs[1].parent, "m_a");
  EXPECT_FALSE(msgs[1].attachment);
  EXPECT_EQ(attachment_url("demo:tile-promotion"), "ruvo-blob://demo:tile-promotion");
  EXPECT_EQ(attachment_url(std::string(64, 'f')), "ruvo-blob://" + std::string(64, 'f'));
}

// Home seeding makes one workspace with a text and a voice channel and the local person at colour
// 0 rather than the identity's 5. Once seeded, neither seed records a change, and a bare "seeded"
// flag alone stops demo seeding.
TEST(Seed, HomeOnceAndOnlyOnce) {
  DocFixture f;
  const LocalIdentity me{"u_0123456789abcdef", "Jane Doe", "JD", 5};
  f.write([&](Transaction& tx) { seed_home(tx, me); });
  const auto ws = list_workspaces(f.doc);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0], (WorkspaceView{"ws_home", "My Workspace", "MW", 0, 0}));
  std::vector<std::string> channels;
  for (const auto& c : list_channels(f.doc)) channels.push_back(c.name + (c.is_voice ? "(voice)" : ""));
  EXPECT_EQ(channels, (std::vector<std::string>{"general", "Lounge(voice)"}));
  EXPECT_EQ(list_people(f.doc), (std::vector<PersonView>{{me.id, "Jane Doe", "JD", 0, false, PresenceStatus::online}}));
  const size_t changes = f.doc.change_count();
  f.write([&](Transaction& tx) { seed_home(tx, me); seed_demo(tx); });
  EXPECT_EQ(f.doc.change_count(), changes);

  DocFixture empty_but_seeded;
  empty_but_seeded.write([](Transaction& tx) { put_bool(tx, crdt::root, "seeded", true); });
  empty_but_seeded.write([](Transaction& tx) { seed_demo(tx); });
  EXPECT_TRUE(list_workspaces(empty_but_seeded.doc).empty());
}

TEST(Seed, DemonstrationContent) {
  DocFixture f;
  f.write([](Transaction& tx) { seed_demo(tx); });
  EXPECT_EQ(list_workspaces(f.doc).size(), 3u);
  EXPECT_EQ(list_channels(f.doc).size(), 13u);
  EXPECT_EQ(list_people(f.doc).size(), 6u);
  for (const PersonView& p : list_people(f.doc)) {
    if (p.id != "u_me") {
      // Every seeded person other than u_me has initials equal to what initials_for makes of the
      // name.
      EXPECT_EQ(p.initials, initials_for(p.name)) << p.name;  // "Diro Reza" is "DR"
    }
  }

  const auto crit = list_messages(f.doc, "c_crit");
  std::vector<std::string> top;
  std::vector<std::string> replies;
  // Top-level messages collect their ids; replies collect "parent:author".
  for (const auto& m : crit) (m.parent ? replies : top).push_back(m.parent ? *m.parent + ":" + m.author : m.id);
  EXPECT_EQ(top, (std::vector<std::string>{"m_open", "m_concept", "m_me1", "m_zori", "m_zodaz", "m_clip", "m_diro", "m_me2"}));
  EXPECT_EQ(replies, (std::vector<std::string>{"m_concept:u_zori", "m_concept:u_aria", "m_concept:u_me"}));
  EXPECT_EQ(crit[1].reactions, (std::vector<ReactionView>{{"❤️", {"u_me", "u_diro", "u_zori"}}, {"🔥", {"u_zodaz"}}}));
  EXPECT_EQ(crit[6].reactions, (std::vector<ReactionView>{{"🚀", {"u_me", "u_aria", "u_zori", "u_zodaz"}}, {"👀", {"u_dadu"}}}));
  EXPECT_TRUE(crit[6].edited);
  ASSERT_EQ(crit[6].history.size(), 1u);
  EXPECT_EQ(crit[6].history[0].ts, 1782475020);
  EXPECT_EQ(crit[1].attachment, Attachment(Image{"call-overlay-v3.png", "ruvo-demo://call-grid", 640, 360}));
  EXPECT_EQ(crit[5].attachment, Attachment(Video{"tile-promotion.webm", "demo:tile-promotion", 1280, 720, 6815744}));
  // The fifth top-level message carries a file attachment.
  const auto* file = std::get_if<File>(&*crit[4].attachment);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->name.starts_with("moq-over-") && file->name.ends_with(".md"));
  EXPECT_EQ(file->size, 18944u);
  for (const auto& m : crit) {
    if (m.parent) {
      // Seeded replies get generated ids: "m_" plus 32 characters.
      EXPECT_TRUE(m.id.size() == 34 && m.id.starts_with("m_")) << m.id;
    }
  }
  EXPECT_EQ(top_level_count(f.doc, "c_crit"), 8u);

  const auto huddle = list_voice_members(f.doc, "c_huddle");
  ASSERT_EQ(huddle.size(), 3u);
  EXPECT_EQ(huddle[0], (VoiceMemberView{"u_aria", std::nullopt, true, false, false, false, false}));
  EXPECT_EQ(huddle[1], (VoiceMemberView{"u_diro", std::nullopt, false, false, false, true, false}));
  EXPECT_EQ(huddle[2], (VoiceMemberView{"u_zori", std::nullopt, false, true, false, false, false}));
  EXPECT_EQ(list_messages(f.doc, "c_general").size(), 1u);
}

// A migration pass converts at most 32 old demo paths into blobs, so 40 need two passes. An
// attachment that already has a blob keeps its path as it is.
TEST(Seed, DemoAttachmentMigrationIsBounded) {
  DocFixture f;
  f.write([](Transaction& tx) {
    const ObjId messages = ensure_map(tx, crdt::root, "messages");
    for (int i = 0; i < 40; ++i) {
      const ObjId m = append_map(tx, ensure_list(tx, messages, "c_a"), "m");
      const ObjId att = ensure_map(tx, m, "attachment");
      put_str(tx, att, "path", "ruvo-demo://pic" + std::to_string(i));
    }
    const ObjId kept = append_map(tx, ensure_list(tx, messages, "c_b"), "m");
    const ObjId att = ensure_map(tx, kept, "attachment");
    put_str(tx, att, "blob", "abc");
    put_str(tx, att, "path", "ruvo-demo://x");
  });
  // Counts c_a attachments that now have a non-empty blob and no "path" key left.
  auto migrated = [&] {
    size_t with_blob = 0;
    const ObjId list = *get_list(f.doc, *get_map(f.doc, crdt::root, "messages"), "c_a");
    for_each_map(f.doc, list, [&](ObjId m, size_t) {
      const ObjId att = *get_map(f.doc, m, "attachment");
      if (!get_str(f.doc, att, "blob").empty() && !has_key(f.doc, att, "path")) ++with_blob;
    });
    return with_blob;
  };
  f.write([](Transaction& tx) { migrate_demo_attachments(tx); });
  EXPECT_EQ(migrated(), 32u);
  f.write([](Transaction& tx) { migrate_demo_attachments(tx); });
  EXPECT_EQ(migrated(), 40u);
  EXPECT_EQ(f.at({"messages", "c_b"}), R"([{"attachment":{"blob":"abc","path":"ruvo-demo://x"}}])");
}

}  // namespace
}  // namespace chat
