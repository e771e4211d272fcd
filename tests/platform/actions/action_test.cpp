// The action framework's small parts: addresses, labels, payload checks and the host.
#include <gtest/gtest.h>

#include "ruvo_actions/action.h"
#include "ruvo_actions/host.h"

namespace ruvo_actions {
namespace {

// Each address must decode back to itself. The cases include fields containing the separators '#'
// and '%', empty fields and an emoji, so encoding must escape those characters.
TEST(Actions, AddressesSplitBackTheSameWay) {
  for (const ActionAddress& a : {ActionAddress{"chat.channel:c_1", "open"}, ActionAddress{"a#b%c", "x#%"},
                                ActionAddress{"", ""}, ActionAddress{"chat.reaction:m_1:#️⃣", "add"}}) {
    EXPECT_EQ(ActionAddress::decode(a.encode()), a) << a.encode();
  }
  // Plain fields are joined by a single '#'.
  EXPECT_EQ((ActionAddress{"chat.people", "open"}.encode()), "chat.people#open");
  // Text with no '#', with two of them, or with an incomplete '%' escape is refused.
  EXPECT_FALSE(ActionAddress::decode("no-action"));
  EXPECT_FALSE(ActionAddress::decode("a#b#c"));
  EXPECT_FALSE(ActionAddress::decode("a%2#b"));
}

// Words split at case changes, underscores or hyphens become one sentence-case label. A run of
// capitals stays a single word, as "HTTPServer" shows.
TEST(Actions, HumanizedIdentifiers) {
  const std::pair<const char*, const char*> cases[] = {
      {"SendMessage", "Send message"}, {"mark_read", "Mark read"}, {"HTTPServer", "HTTP server"},
      {"open", "Open"},               {"", ""},                   {"set-call-ticket", "Set call ticket"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(context::humanize_identifier(in), out) << in;
}

TEST(Actions, BuildersParametersAndOperationTypes) {
  // The builder reads the "value" argument. The first build gets no arguments and still yields
  // "hello", the last value passed to with_parameter.
  const auto spec = ActionSpec::built("post", "Post", [](const ActionArgs& args) -> ActionResult<EncodedAction> {
                      return EncodedAction{"t", args.text("value").value_or("<none>")};
                    }).with_parameter("Message", "type…", "hello");
  EXPECT_EQ(std::get<EncodedAction>(spec.build({})).json, "hello");
  EXPECT_EQ(std::get<EncodedAction>(spec.build({{{"value", "given"}}})).json, "given");
  // A spec is not destructive until destructive() is called, and the spec that call returns is.
  EXPECT_FALSE(spec.is_destructive());
  EXPECT_TRUE(spec.destructive().is_destructive());

  // The encoded type must equal the expected operation type; a different type yields a
  // WrongOperationType error.
  EXPECT_TRUE(std::holds_alternative<EncodedAction>(resource::enforce_operation_type({"chat.operation", "{}"}, "chat.operation")));
  const auto wrong = resource::enforce_operation_type({"chat.action", "{}"}, "chat.operation");
  ASSERT_TRUE(std::holds_alternative<ActionError>(wrong));
  EXPECT_EQ(std::get<ActionError>(wrong).kind, ActionError::Kind::WrongOperationType);
}

// A minimal typed action that puts "k" = "v" at the root; its encoded type is the one registered
// below.
class Put : public TypedAction {
 public:
  std::string debug_text() const override { return "Put"; }
  EncodedAction encode() const override { return {"test.put", "{}"}; }
  void apply(crdt::Transaction& tx) const override { (void)tx.put(crdt::root, "k", std::string("v")); }
};

TEST(Actions, HostRunsOnTheDocumentAndKeepsARecord) {
  ActionRegistry registry;
  registry.register_type("test.put", [](std::string_view) -> ActionResult<std::unique_ptr<TypedAction>> {
    return std::make_unique<Put>();
  });
  crdt::Document doc;
  crdt::Document* open = nullptr;
  // The host finds its document through this callback on every call, so setting open later changes
  // where dispatches run.
  ActionHost host(registry, [&] { return open; });
  // With no open document, the dispatch fails with an Apply error.
  EXPECT_EQ(host.dispatch_with_context({"test"}, "test.put", Put{}, {})->kind, ActionError::Kind::Apply);

  open = &doc;
  const auto before = doc.heads();
  // A successful dispatch returns no error and adds one report, holding the heads before and after
  // and the document's actor in hex.
  EXPECT_FALSE(host.dispatch_with_context({"test"}, "test.put", Put{}, {}));
  ASSERT_EQ(host.reports().size(), 1u);
  EXPECT_EQ(host.reports()[0].heads_before, before);
  EXPECT_EQ(host.reports()[0].heads_after, doc.heads());
  EXPECT_EQ(host.reports()[0].context.actor, doc.actor().hex());
  // Dispatching under a key other than the action's encoded type is an InvalidPayload error.
  EXPECT_EQ(host.dispatch_with_context({"test"}, "other.key", Put{}, {})->kind, ActionError::Kind::InvalidPayload);

  // run_encoded looks the type up in the registry, so an unregistered type fails with UnknownType.
  EXPECT_FALSE(host.run_encoded({"menu"}, {"test.put", "{}"}, {}));
  EXPECT_EQ(host.run_encoded({"menu"}, {"nobody.knows", "{}"}, {})->kind, ActionError::Kind::UnknownType);
  for (int i = 0; i < 100; ++i) (void)host.dispatch_with_context({"test"}, "test.put", Put{}, {});
  // After 100 more dispatches, the kept reports stop growing at max_reports.
  EXPECT_EQ(host.reports().size(), ActionHost::max_reports);
}

}  // namespace
}  // namespace ruvo_actions
