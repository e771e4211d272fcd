// Who the local person is, from each source in turn.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "doc/identity.h"
#include "doc/view.h"
#include "doc_fixture.h"
#include "scratch_dir.h"

namespace chat {
namespace {

// The map is captured by value, so the reader outlives the argument; an unset name gives nullopt,
// while a name set to "" returns an empty string.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Sources with no runtime identity (it always errors), an optional data directory and, by default,
// a hostname file that does not exist, so each test controls every input.
IdentitySources offline(std::map<std::string, std::string> vars, std::optional<std::filesystem::path> dir,
                        std::filesystem::path hostname_file = "/nonexistent/hostname") {
  IdentitySources s;
  s.env = env_of(std::move(vars));
  s.data_dir = std::move(dir);
  s.runtime = [] { return base::Result<runtime_identity::RuntimeIdentity>(base::err("none here")); };
  s.hostname_file = std::move(hostname_file);
  return s;
}

// Sixteen lowercase hex digits, zero-padded, to build the expected "u_" ids; the 17th byte holds
// the terminator.
std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// USER is used whenever it is set, even when empty, before USERNAME. Dots, dashes, underscores and
// spaces split words and each word is capitalised; when no word remains, the name is "You".
// Capitalising uses full case mapping, so "ß" becomes "SS".
TEST(Identity, DisplayNames) {
  const struct {
    std::optional<std::string> user, username;
    std::string expected;
  } cases[] = {
      {"jane.doe", std::nullopt, "Jane Doe"},
      {"  mary-ann_o.neil ", std::nullopt, "Mary Ann O Neil"},
      {"___", std::nullopt, "You"},
      {std::nullopt, "bob", "Bob"},
      {"", "bob", "You"},  // an empty USER still wins
      {std::nullopt, std::nullopt, "You"},
      {"\u00dfa", std::nullopt, "SSa"},  // full upper-casing
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.user) vars["USER"] = *c.user;
    if (c.username) vars["USERNAME"] = *c.username;
    EXPECT_EQ(default_display_name(env_of(vars)), c.expected);
  }
  // Initials take the first letter of each word; a name with no letters gives "Y".
  EXPECT_EQ(initials_for("Jane Doe"), "JD");
  EXPECT_EQ(initials_for("!!"), "Y");
  // color_index keeps the hash's low three bits, so it is always from 0 to 7.
  EXPECT_EQ(color_index("u_abc"), fnv1a64("u_abc") & 7);
  // These two values pin fnv1a64 to the standard 64-bit FNV-1a hash, so ids derived from it stay
  // stable.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

// The runtime key decides the id: "u_" plus the hex of its first eight bytes, here i*17 for i 0 to
// 7, giving 0011223344556677. Its blank display name falls back to the name taken from USER.
TEST(Identity, RuntimeIdentityComesFirst) {
  IdentitySources s = offline({{"USER", "jane.doe"}}, std::nullopt);
  s.runtime = [] {
    runtime_identity::RuntimeIdentity id;
    id.display_name = "   ";
    for (size_t i = 0; i < 32; ++i) id.public_key[i] = static_cast<uint8_t>(i * 17);
    return base::Result<runtime_identity::RuntimeIdentity>(id);
  };
  const LocalIdentity me = load_local_identity(s);
  EXPECT_EQ(me.id, "u_0011223344556677");
  EXPECT_EQ(me.name, "Jane Doe");
  EXPECT_EQ(me.initials, "JD");
}

// A peer-id file's contents are used with surrounding white space trimmed. An empty file makes a
// new id of 34 characters ("u_" plus 32) and stores it, so a second load returns it. Missing
// directories are created and the file is written with no line end.
TEST(Identity, PeerIdFileIsReadOrMadeOnce) {
  ScratchDir dir;
  {
    std::ofstream(dir.path() / "peer-id") << "  u_abc \n";
    EXPECT_EQ(load_local_identity(offline({}, dir.path())).id, "u_abc");
  }
  {
    std::ofstream(dir.path() / "peer-id") << "";
    const LocalIdentity first = load_local_identity(offline({}, dir.path()));
    EXPECT_EQ(first.id.size(), 34u);
    EXPECT_TRUE(first.id.starts_with("u_"));
    EXPECT_EQ(first.color_idx, color_index(first.id));
    EXPECT_EQ(load_local_identity(offline({}, dir.path())).id, first.id);
  }
  {
    const auto nested = dir.path() / "a" / "b";
    const LocalIdentity made = load_local_identity(offline({}, nested));
    std::ifstream in(nested / "peer-id");
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored, made.id);  // no line end
  }
}

// When the data directory cannot be made, the id is "u_" plus the hash of "user@host", the same as
// with no directory at all. An empty HOSTNAME falls back to the trimmed hostname file, and with
// neither user nor host each load makes a different 34-character id.
TEST(Identity, HostDerivedWhenNothingElse) {
  ScratchDir dir;
  const auto unwritable = dir.path() / "file";
  std::ofstream(unwritable) << "x";  // a file where the directory should be
  const LocalIdentity a = load_local_identity(offline({{"USER", "ann"}, {"HOSTNAME", "box"}}, unwritable / "sub"));
  EXPECT_EQ(a.id, "u_" + hex16(fnv1a64("ann@box")));
  EXPECT_EQ(load_local_identity(offline({{"USER", "ann"}, {"HOSTNAME", "box"}}, std::nullopt)).id, a.id);

  std::ofstream(dir.path() / "hostname") << "  host-from-file\n";
  EXPECT_EQ(load_local_identity(offline({{"USERNAME", "bo"}, {"HOSTNAME", ""}}, std::nullopt, dir.path() / "hostname")).id,
            "u_" + hex16(fnv1a64("bo@host-from-file")));

  const auto r1 = load_local_identity(offline({}, std::nullopt));
  const auto r2 = load_local_identity(offline({}, std::nullopt));
  EXPECT_NE(r1.id, r2.id);
  EXPECT_EQ(r1.id.size(), 34u);
}

// sync_local_person returns true only when it writes: the first call, and again after the status
// record was changed, which it resets to online.
TEST(Identity, LocalPersonWrittenOnlyWhenItDiffers) {
  testing::DocFixture f;
  const LocalIdentity me{"u_me1", "Me", "ME", 3};
  bool wrote = false;
  f.write([&](Transaction& tx) { wrote = sync_local_person(tx, me); });
  EXPECT_TRUE(wrote);
  f.write([&](Transaction& tx) { wrote = sync_local_person(tx, me); });
  EXPECT_FALSE(wrote);
  f.write([&](Transaction& tx) { put_str(tx, *get_map(tx, *get_map(tx, crdt::root, "users"), "u_me1"), "status", "idle"); });
  f.write([&](Transaction& tx) { wrote = sync_local_person(tx, me); });
  EXPECT_TRUE(wrote);
  EXPECT_EQ(list_people(f.doc), (std::vector<PersonView>{{"u_me1", "Me", "ME", 3, false, PresenceStatus::online}}));
}

}  // namespace
}  // namespace chat

namespace chat {
namespace {

// apply_presence adopts the presence's id and name and derives initials and colour from them. The
// old id is appended to aliases only when the id changes, so the repeated call adds nothing.
// Participant tables are rebuilt each call: a given colour is kept, a missing one comes from
// user_color, and an empty list clears them.
TEST(Identity, PresenceContextRenamesAndRemembersOldIds) {
  LocalIdentity me{"u_old", "Old", "OL", 1};
  std::vector<std::string> aliases;
  PresenceTables tables;
  ruvo_ui::PresenceCtx presence;
  presence.self_id = "u_new";
  presence.self_display_name = "Ann Lee";
  presence.participants = {{"u_b", "Bo", ruvo_ui::Color::hex(0x112233)}, {"u_c", "Cy", std::nullopt}};
  apply_presence(presence, me, aliases, tables);
  EXPECT_EQ(me, (LocalIdentity{"u_new", "Ann Lee", "AL", color_index("u_new")}));
  apply_presence(presence, me, aliases, tables);
  presence.self_id = "u_newer";
  apply_presence(presence, me, aliases, tables);
  EXPECT_EQ(aliases, (std::vector<std::string>{"u_old", "u_new"}));
  EXPECT_EQ(tables.names.at("u_b"), "Bo");
  EXPECT_EQ(tables.colors.at("u_b"), ruvo_ui::Color::hex(0x112233));
  EXPECT_EQ(tables.colors.at("u_c"), ruvo_ui::presence::user_color("u_c"));
  presence.participants.clear();
  apply_presence(presence, me, aliases, tables);
  EXPECT_TRUE(tables.names.empty());
}

}  // namespace
}  // namespace chat
