// An agent's reports on a message: stored so that repeats cost nothing, read back from
// every form older documents hold.
#include <gtest/gtest.h>

#include <functional>

#include "doc/view.h"
#include "doc_fixture.h"
#include "model/agent_work.h"
#include "model/json_codec.h"

namespace chat {
namespace {

using testing::DocFixture;

// Two steps with different outcomes, so a test can change one and leave the other.
AgentWork report() {
  return AgentWork{Doing{"reading", "the thread"},
                   100,
                   AgentReasoning{AgentRoute::Model, "asked by name"},
                   {AgentStep{"read", 1, "chat.message:m_1", "Read the thread", Applied{}},
                    AgentStep{"post", 2, "chat.channel:c_t", "Post a reply", Asked{}}}};
}

// Follows root → "messages" map → the list for channel c_t → its first element. It takes a
// ReadDoc, so it also works inside a write, given the Transaction.
ObjId first_message(const ReadDoc& doc) {
  return doc.get(*get_list(doc, *get_map(doc, crdt::root, "messages"), "c_t"), size_t{0})->obj;
}

// Each fixture starts with a small workspace and one message m_1 in c_t whose text is empty. The
// empty text is what lets "say" fill it.
struct WorkFixture : DocFixture {
  WorkFixture() {
    testing::add_small_workspace(*this);
    apply(testing::message("c_t", "m_1", ""));
  }
  // Reads the work back through the same message listing that views use. at(0) throws if the
  // message is gone.
  std::optional<AgentWork> work() { return list_messages(doc, "c_t").at(0).work; }
  // Counts the operations the action leaves pending in its transaction. This is how the tests show
  // a repeat writes nothing.
  size_t ops_of(const ChatAction& a) {
    size_t ops = 0;
    write([&](Transaction& tx) {
      apply_chat_action(a, tx);
      ops = tx.pending_ops();
    });
    return ops;
  }
};

TEST(AgentWork, WritesOnlyWhatChanged) {
  WorkFixture f;
  EXPECT_GT(f.ops_of(SetAgentWork{"c_t", "m_1", report(), std::nullopt}), 0u);
  EXPECT_EQ(f.work(), report());
  // Resending an identical report makes zero operations.
  EXPECT_EQ(f.ops_of(SetAgentWork{"c_t", "m_1", report(), std::nullopt}), 0u);

  AgentWork next = report();
  next.trace[1].outcome = RefusedStep{"not allowed"};
  // Changing one step's outcome writes exactly two values and rewrites nothing else.
  EXPECT_EQ(f.ops_of(SetAgentWork{"c_t", "m_1", next, std::nullopt}), 2u);  // "present" and "outcome"
  EXPECT_EQ(f.work(), next);

  // What a stored step cannot take (a new label, sequence or resource) writes nothing, on
  // the first report and on every resend.
  AgentWork relabelled = next;
  relabelled.trace[0].label = "Something else";
  relabelled.trace[0].sequence = 7;
  relabelled.trace[0].resource = "chat.message:m_other";
  // Label, sequence and resource are kept from a step's first report. A changed value writes
  // nothing, however often it is resent.
  for (int resend = 0; resend < 2; ++resend) EXPECT_EQ(f.ops_of(SetAgentWork{"c_t", "m_1", relabelled, std::nullopt}), 0u);
  EXPECT_EQ(f.work()->trace[0].label, "Read the thread");

  // One step named twice: the last word holds, and saying it again writes nothing.
  AgentWork twice = next;
  twice.trace.push_back(AgentStep{"post", 2, "chat.channel:c_t", "Post a reply", Applied{}});
  // With the same step id twice, the later entry decides the stored outcome. That costs two
  // operations once, and nothing when the same report is sent again.
  EXPECT_EQ(f.ops_of(SetAgentWork{"c_t", "m_1", twice, std::nullopt}), 2u);
  EXPECT_EQ(f.work()->trace[1].outcome, AgentStepOutcome(Applied{}));
  EXPECT_EQ(f.ops_of(SetAgentWork{"c_t", "m_1", twice, std::nullopt}), 0u);
  // Goes back to `next` so the following section starts from two steps with known outcomes.
  f.apply(SetAgentWork{"c_t", "m_1", next, std::nullopt});

  // Steps missing from a later report stay.
  AgentWork shorter = next;
  shorter.trace.pop_back();
  shorter.state = Done{"replied"};
  // A report without a step does not remove that step, while the changed state is still written.
  f.apply(SetAgentWork{"c_t", "m_1", shorter, std::nullopt});
  EXPECT_EQ(f.work()->trace.size(), 2u);
  EXPECT_EQ(f.work()->state, AgentWorkState(Done{"replied"}));
  // An unknown message id makes no operations and raises no error.
  EXPECT_EQ(f.ops_of(SetAgentWork{"c_t", "m_nope", report(), std::nullopt}), 0u);
}

// "say" becomes the message text only while that text is empty. A later "say" leaves it unchanged.
TEST(AgentWork, SayFillsOnlyAnEmptyText) {
  WorkFixture f;
  f.apply(SetAgentWork{"c_t", "m_1", report(), "Working on it"});
  EXPECT_EQ(list_messages(f.doc, "c_t")[0].text, "Working on it");
  f.apply(SetAgentWork{"c_t", "m_1", report(), "Something else"});
  EXPECT_EQ(list_messages(f.doc, "c_t")[0].text, "Working on it");
}

// Writes the older layout by hand. The state is under "kind" plus "app", the route is a lowercase
// word, and the trace is a map keyed by step id with a "present" flag.
TEST(AgentWork, ReadsLegacyForms) {
  WorkFixture f;
  f.write([](Transaction& tx) {
    const ObjId msg = first_message(tx);
    const ObjId work = ensure_map(tx, msg, "work");
    const ObjId state = ensure_map(tx, work, "state");
    put_str(tx, state, "kind", "waiting");
    put_str(tx, state, "app", "Calendar");
    put_int(tx, work, "since", 77);
    const ObjId reasoning = ensure_map(tx, work, "reasoning");
    put_bool(tx, reasoning, "present", true);
    put_str(tx, reasoning, "route", "floor");
    put_str(tx, reasoning, "why", "quiet room");
    const ObjId trace = ensure_map(tx, work, "trace");
    // Each legacy step gets a present flag, a sequence, an outcome and a "why" reason.
    auto step = [&](std::string_view key, int64_t seq, std::string_view outcome) {
      const ObjId s = ensure_map(tx, trace, key);
      put_bool(tx, s, "present", true);
      put_int(tx, s, "sequence", seq);
      put_str(tx, s, "outcome", outcome);
      put_str(tx, s, "why", "policy");
      return s;
    };
    // An outcome stored as a JSON object string is read, as well as a bare word.
    step("b", 2, R"({"outcome":"no_change"})");
    step("z", 1, "refused");
    step("a", 1, "asked");
    step("00000007", -3, "applied");
    // An unknown outcome word drops the step, and present=false hides one. Neither appears in the
    // result.
    step("odd", 0, "maybe");  // not a known word: dropped
    put_bool(tx, step("hidden", 0, "asked"), "present", false);
  });
  const auto work = f.work();
  ASSERT_TRUE(work);
  EXPECT_EQ(work->state, AgentWorkState(Waiting{"Calendar"}));
  EXPECT_EQ(work->since, 77);
  EXPECT_EQ(work->reasoning, (AgentReasoning{AgentRoute::Floor, "quiet room"}));
  std::vector<std::string> ids;
  for (const auto& s : work->trace) ids.push_back(s.id);
  // Steps come back in ascending sequence order: -3, 1, 1, 2. The tie at 1 is broken by key, so
  // "a" comes before "z". The numeric key reads back with a "legacy_step_" prefix.
  EXPECT_EQ(ids, (std::vector<std::string>{"legacy_step_00000007", "a", "z", "b"}));
  // A refused legacy step takes its reason from the stored "why".
  EXPECT_EQ(work->trace[2].outcome, AgentStepOutcome(RefusedStep{"policy"}));

  // The next write hides the legacy step.
  AgentWork next = *work;
  next.trace.erase(next.trace.begin());
  f.apply(SetAgentWork{"c_t", "m_1", next, std::nullopt});
  // The legacy-keyed step is gone after the next write, though steps left out of a report
  // otherwise stay, as shown above.
  EXPECT_EQ(f.work()->trace.size(), 3u);
}

// A work entry that cannot be read makes the message read as having no work, instead of raising an
// error. One case, the whole work stored as a valid JSON string, is accepted.
TEST(AgentWork, UnreadableStatesReadAsNoWork) {
  const struct {
    const char* name;
    std::function<void(Transaction&, ObjId)> setup;
    bool readable;
  } cases[] = {
      {"neither transition nor state", [](Transaction& tx, ObjId m) { ensure_map(tx, m, "work"); }, false},
      {"unknown legacy kind",
       [](Transaction& tx, ObjId m) { put_str(tx, ensure_map(tx, ensure_map(tx, m, "work"), "state"), "kind", "lost"); },
       false},
      {"whole work as a JSON string",
       [](Transaction& tx, ObjId m) {
         // A work value held as one JSON string is parsed like the structured form, so this case
         // is readable.
         put_str(tx, m, "work", R"({"state":{"state":"taken"},"since":3,"reasoning":null,"trace":[]})");
       },
       true},
      {"broken JSON string", [](Transaction& tx, ObjId m) { put_str(tx, m, "work", "{"); }, false},
  };
  for (const auto& c : cases) {
    WorkFixture f;
    f.write([&](Transaction& tx) {
      c.setup(tx, first_message(tx));
    });
    EXPECT_EQ(f.work().has_value(), c.readable) << c.name;
  }
}

}  // namespace
}  // namespace chat
