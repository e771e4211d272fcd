// The resources everything outside the window's own widgets acts through.
#include <gtest/gtest.h>

#include "actions/action_codec.h"
#include "actions/resources.h"
#include "doc/seed.h"
#include "doc_fixture.h"

namespace chat {
namespace {

using ruvo_actions::ActionArgs;
using ruvo_actions::EncodedAction;
using ruvo_actions::Resource;

struct Demo : testing::DocFixture {
  // Every test starts from the seeded demo document.
  Demo() {
    write([](Transaction& tx) { seed_demo(tx); });
  }
  ResourceSource source() {
    ResourceSource s = ResourceSource::read(doc, "u_me");
    s.now = [] { return int64_t{1782477600}; };
    return s;
  }
  // A failed lookup is reported, and an empty Resource is returned so the test can go on.
  Resource lookup(std::string_view address) {
    auto r = resource_for_address(source(), address);
    EXPECT_TRUE(r) << address;
    return r ? *r : Resource("", "", "");
  }
};

std::string names(const Resource& r) {
  std::string out;
  // Joins action names with commas and marks each destructive one with "!", for example
  // "open,rename,collapse,delete!".
  for (const auto& a : r.actions) out += (out.empty() ? "" : ",") + a.name() + (a.is_destructive() ? "!" : "");
  return out;
}

// Builds the named action, with "value" as its only argument when one is given; it must encode as
// a "chat.action", and .value() throws if the JSON does not decode.
ChatAction built(const Resource& r, std::string_view name, std::optional<std::string> value = std::nullopt) {
  const auto* spec = r.action(name);
  EXPECT_TRUE(spec) << name;
  ActionArgs args;
  if (value) args.values.emplace("value", *value);
  const auto payload = spec->build(args);
  const auto& encoded = std::get<EncodedAction>(payload);
  EXPECT_EQ(encoded.type_key, "chat.action");
  return decode_action(encoded.json).value();
}

// Walks the whole subtree: an action is destructive exactly when it is named "delete".
void expect_only_deletes_destructive(const Resource& r) {
  for (const auto& a : r.actions) EXPECT_EQ(a.is_destructive(), a.name() == "delete") << r.address << " " << a.name();
  for (const auto& c : r.children) expect_only_deletes_destructive(c);
}

TEST(Resources, TreeShapeAndOrder) {
  Demo d;
  const auto tree = resource_tree(d.source());
  ASSERT_EQ(tree.size(), 4u);
  EXPECT_EQ(tree[0].address, "chat.workspace:ws_acme");
  std::vector<std::string> children;
  for (const auto& c : tree[0].children) children.push_back(c.address);
  // Channels come before categories among a workspace's children.
  EXPECT_EQ(children, (std::vector<std::string>{"chat.channel:c_general", "chat.channel:c_standup", "chat.channel:c_crit",
                                                "chat.channel:c_huddle", "chat.channel:c_frontend", "chat.channel:c_random",
                                                "chat.category:cat_acme_main", "chat.category:cat_acme_voice"}));
  // A voice channel has its call as its first child and a speaker prefix in its label.
  EXPECT_EQ(tree[0].children[1].children.at(0).address, "chat.call:c_standup");
  EXPECT_EQ(tree[0].children[1].label, "🔊 Daily Standup");
  EXPECT_EQ(tree[3].address, "chat.people");
  EXPECT_EQ(tree[3].children.size(), 6u);
  // Each person offers only "open".
  EXPECT_EQ(names(tree[3].children[0]), "open");
  for (const auto& r : tree) expect_only_deletes_destructive(r);
}

TEST(Resources, ActionsFollowState) {
  Demo d;
  EXPECT_EQ(names(d.lookup("chat.workspace:ws_acme")), "open,new-channel,new-category,invite");
  EXPECT_EQ(names(d.lookup("chat.category:cat_acme_main")), "open,rename,collapse,delete!");
  EXPECT_EQ(names(d.lookup("chat.channel:c_crit")), "open,post,attach,rename,archive,mark-read,delete!");
  EXPECT_EQ(names(d.lookup("chat.message:m_concept")), "open,edit,react,pin,delete!");
  EXPECT_EQ(names(d.lookup("chat.call:c_huddle")), "open,join");
  d.apply({SetCategoryCollapsed{"cat_acme_main", true}, ArchiveChannel{"c_crit", true}, PinMessage{"c_crit", "m_concept", true},
           JoinCall{"c_huddle", "u_me"}, SetCallState{"c_huddle", "u_me", false, true, false, false}});
  EXPECT_EQ(names(d.lookup("chat.category:cat_acme_main")), "open,rename,expand,delete!");
  EXPECT_EQ(names(d.lookup("chat.channel:c_crit")), "open,post,attach,rename,unarchive,mark-read,delete!");
  EXPECT_EQ(names(d.lookup("chat.message:m_concept")), "open,edit,react,unpin,delete!");
  const Resource call = d.lookup("chat.call:c_huddle");
  EXPECT_EQ(names(call), "open,leave,unmute,deafen,audio-only");
  // Unmuting speaks again and keeps the other flags.
  EXPECT_EQ(built(call, "unmute"), ChatAction(SetCallState{"c_huddle", "u_me", true, false, false, false}));
  // Deafening sets the third flag and keeps the first two as they were.
  EXPECT_EQ(built(call, "deafen"), ChatAction(SetCallState{"c_huddle", "u_me", false, true, true, false}));
}

TEST(Resources, LabelsAndLookups) {
  Demo d;
  d.write([](Transaction& tx) {
    // Names made only of spaces, so the labels fall back to defaults.
    put_str(tx, *get_map(tx, *get_map(tx, crdt::root, "workspaces"), "ws_jam"), "name", "   ");
    put_str(tx, *get_map(tx, *get_map(tx, crdt::root, "channels"), "c_warroom"), "name", " ");
  });
  d.apply(SendMessage{"c_random", "m_pic", "u_ghost", 1, "  ", std::nullopt, Image{"shot.png", std::string(64, 'a'), 4, 4},
                      {}, std::nullopt});
  EXPECT_EQ(d.lookup("chat.workspace:ws_jam").label, "Workspace");
  EXPECT_EQ(d.lookup("chat.channel:c_warroom").label, "🔊 channel");
  EXPECT_EQ(d.lookup("chat.call:c_warroom").label, "Call: 🔊 channel");
  // With blank text, a message is labelled by its author's id and its attachment's name.
  EXPECT_EQ(d.lookup("chat.message:m_pic").label, "u_ghost: shot.png");
  EXPECT_EQ(d.lookup("chat.message:m_open").label,
            "Zavi Rere: Morning! Pushed the new call overlay mock \u2014 pulling tiles into a 2x2 gri");
  EXPECT_EQ(d.lookup("chat.attachment:m_pic").label, "shot.png");
  const Resource reaction = d.lookup("chat.reaction:m_open:🎉");
  EXPECT_EQ(reaction.label, "🎉 · 2");
  EXPECT_EQ(names(reaction), "open-message,remove");
  EXPECT_EQ(names(d.lookup("chat.reaction:m_zori:👍")), "open-message,remove");
  // Whether a reaction offers "remove" or "add" depends on the seeded reactions on that message.
  EXPECT_EQ(names(d.lookup("chat.reaction:m_diro:👀")), "open-message,add");

  const Resource msg = d.lookup("chat.message:m_concept");
  // A message's children list its attachment first, then its reactions.
  ASSERT_EQ(msg.children.size(), 3u);  // the picture and two reactions
  EXPECT_EQ(msg.children[0].address, "chat.attachment:m_concept");

  // Misses: a message that does not exist, a message with no attachment, a reaction that is not
  // there, a reaction address without an emoji, a call on a channel without one, an empty id, an
  // unknown person, an unknown kind, and a prefix that is not exactly "chat.people".
  for (std::string_view miss : {"chat.message:m_nowhere", "chat.attachment:m_open", "chat.reaction:m_open:🦄",
                                "chat.reaction:m_open", "chat.call:c_crit", "chat.channel:", "chat.person:u_nobody",
                                "chat.unknown:x", "chat.peoplex"}) {
    EXPECT_FALSE(resource_for_address(d.source(), miss)) << miss;
  }
  const auto people = resource_for_address(d.source(), "chat.people");
  ASSERT_TRUE(people);
  // Looked up by address, chat.people is found but has no actions or children, unlike its node in
  // the tree.
  EXPECT_TRUE(people->actions.empty() && people->children.empty());
}

TEST(Resources, BuildersMakeTheRightActions) {
  Demo d;
  const Resource ws = d.lookup("chat.workspace:ws_acme");
  // A blank name falls back to "new-channel" with no category; the id is "c_" plus 32 characters.
  const auto channel = std::get<CreateChannel>(built(ws, "new-channel", "  "));
  EXPECT_EQ(channel.name, "new-channel");
  EXPECT_EQ(channel.category, "");
  EXPECT_TRUE(channel.id.starts_with("c_") && channel.id.size() == 34);
  EXPECT_EQ(std::get<CreateCategory>(built(ws, "new-category")).name, "New Category");
  EXPECT_EQ(std::get<CreateCategory>(built(ws, "new-category", " Design ")).name, "Design");

  const Resource crit = d.lookup("chat.channel:c_crit");
  // For rename, a blank value is trimmed to an empty name with no default put in its place.
  EXPECT_EQ(built(crit, "rename", "  "), ChatAction(RenameChannel{"c_crit", ""}));
  EXPECT_EQ(built(crit, "mark-read"), ChatAction(MarkRead{"c_crit", "u_me", 8}));
  // The posted text keeps its spaces, and the mention is found inside it.
  const auto post = std::get<SendMessage>(built(crit, "post", " hi @Zori Vovu "));
  EXPECT_EQ(post.text, " hi @Zori Vovu ");
  EXPECT_EQ(post.ts, 1782477600);
  EXPECT_EQ(post.author, "u_me");
  EXPECT_EQ(post.mentions, (std::vector<Mention>{{"u_zori", 4, 10, false}}));

  // Attach builds an operation rather than an action: it uses the "chat.operation" key, has the
  // Effect kind, and trims the path.
  const auto attach = crit.action("attach")->build({{{"value", " /tmp/a.png "}}});
  const auto& op = std::get<EncodedAction>(attach);
  EXPECT_EQ(op.type_key, "chat.operation");
  EXPECT_EQ(decode_operation(op.json).value(), ChatOperation(ImportAttachment{"c_crit", "/tmp/a.png"}));
  EXPECT_EQ(crit.action("attach")->operation_kind(), ruvo_actions::OperationKind::Effect);
  EXPECT_EQ(crit.action("open")->operation_kind(), ruvo_actions::OperationKind::View);

  const Resource msg = d.lookup("chat.message:m_me1");
  // An edit keeps the text's spaces, while a reaction's emoji is trimmed.
  EXPECT_EQ(built(msg, "edit", "  spaced  "), ChatAction(EditMessage{"c_crit", "m_me1", "  spaced  ", 1782477600}));
  EXPECT_EQ(built(msg, "react", " 🎉 "), ChatAction(AddReaction{"c_crit", "m_me1", "🎉", "u_me"}));

  // Choosing an action really changes the document.
  d.apply(built(d.lookup("chat.channel:c_random"), "post", "from a menu"));
  EXPECT_EQ(list_messages(d.doc, "c_random").back().text, "from a menu");
}

}  // namespace
}  // namespace chat
