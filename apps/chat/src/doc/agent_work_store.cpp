/*
 * Reads and writes an agent's work record on a message map, accepting three stored forms: a "work"
 * map whose "transition" string holds state and time as JSON, an older "work" map with a "state"
 * submap and a "since" integer, or the whole record as one JSON string under "work". Steps live in
 * a "trace" map keyed by step id, each a map with a "present" flag, creation fields and an
 * outcome. write_agent_work first reads the stored record through the same transaction and writes
 * only the fields whose values differ, so repeating a write adds nothing.
 */
#include "doc/agent_work_store.h"

#include <algorithm>
#include <map>

#include "doc/access.h"
#include "model/json_codec.h"

namespace chat {
namespace {

using crdt::ValueKind;

// Exactly eight ASCII digits: "00000042" qualifies, while "0000042" and "0000004a" do not.
bool legacy_step_key(std::string_view key) {
  return key.size() == 8 && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The state of a work map written before states and times were stored together.
std::optional<AgentWorkState> legacy_state(const ReadDoc& doc, ObjId state) {
  const std::string kind = get_str(doc, state, "kind");
  if (kind == "taken") return Taken{};
  if (kind == "waiting") return Waiting{get_str(doc, state, "app")};
  if (kind == "doing") return Doing{get_str(doc, state, "did"), get_str(doc, state, "about")};
  if (kind == "done") return Done{get_str(doc, state, "did")};
  if (kind == "refused") return RefusedWork{};
  return std::nullopt;
}

// A legacy "reasoning" map wins over the JSON string whenever it exists, even when its "present"
// flag is false, and only the routes "model" and "floor" are accepted. Without the map, the string
// is parsed, and an empty or unparsable one gives none.
std::optional<AgentReasoning> read_reasoning(const ReadDoc& doc, ObjId work) {
  if (auto legacy = get_map(doc, work, "reasoning")) {
    if (!get_bool(doc, *legacy, "present")) return std::nullopt;
    const std::string route = get_str(doc, *legacy, "route");
    if (route != "model" && route != "floor") return std::nullopt;
    return AgentReasoning{route == "model" ? AgentRoute::Model : AgentRoute::Floor, get_str(doc, *legacy, "why")};
  }
  auto parsed = json::from_json<std::optional<AgentReasoning>>(get_str(doc, work, "reasoning"));
  return parsed ? *parsed : std::nullopt;
}

// JSON is tried first, then the bare words of the older form; "refused" takes its reason from the
// step's "why" key, and anything else makes the step unreadable.
std::optional<AgentStepOutcome> read_outcome(const ReadDoc& doc, ObjId step) {
  const std::string stored = get_str(doc, step, "outcome");
  if (auto parsed = json::from_json<AgentStepOutcome>(stored)) return *parsed;
  if (stored == "asked") return Asked{};
  if (stored == "applied") return Applied{};
  if (stored == "no_change") return NoChange{};
  if (stored == "refused") return RefusedStep{get_str(doc, step, "why")};
  return std::nullopt;
}

// A readable transition JSON takes precedence, and only without it is the older state map
// consulted; a missing map or an unknown kind makes the whole work unreadable rather than
// defaulted.
std::optional<AgentWork> read_work_map(const ReadDoc& doc, ObjId work) {
  AgentWork out;
  if (auto t = json::from_json<StoredAgentTransition>(get_str(doc, work, "transition"))) {
    out.state = std::move(t->state);
    out.since = t->since;
  } else {
    const auto state = get_map(doc, work, "state");
    if (!state) return std::nullopt;
    auto legacy = legacy_state(doc, *state);
    if (!legacy) return std::nullopt;
    out.state = std::move(*legacy);
    out.since = get_int(doc, work, "since");
  }
  out.reasoning = read_reasoning(doc, work);
  if (auto trace = get_map(doc, work, "trace")) {
    for (const auto& [key, value] : doc.entries(*trace)) {
      // Entries that are not maps, that a false or missing "present" hides, or whose outcome
      // cannot be read are dropped.
      if (value.kind != ValueKind::Map || !get_bool(doc, value.obj, "present")) continue;
      auto outcome = read_outcome(doc, value.obj);
      if (!outcome) continue;
      const int64_t sequence = get_int(doc, value.obj, "sequence");
      // Eight-digit keys come back with a "legacy_step_" prefix, and a negative stored sequence
      // becomes 0.
      out.trace.push_back({legacy_step_key(key) ? "legacy_step_" + key : key,
                           sequence < 0 ? 0 : static_cast<uint64_t>(sequence), get_str(doc, value.obj, "resource"),
                           get_str(doc, value.obj, "label"), std::move(*outcome)});
    }
  }
  // Sequence orders the steps and equal sequences fall back to the id, so the result does not
  // depend on the order of the entries.
  std::stable_sort(out.trace.begin(), out.trace.end(), [](const AgentStep& a, const AgentStep& b) {
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.id < b.id;
  });
  return out;
}

}  // namespace

std::optional<AgentWork> read_agent_work(const ReadDoc& doc, ObjId message) {
  if (auto work = get_map(doc, message, "work")) return read_work_map(doc, *work);
  const std::string whole = get_str(doc, message, "work");
  if (whole.empty()) return std::nullopt;
  auto parsed = json::from_json<AgentWork>(whole);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void write_agent_work(Transaction& tx, ObjId message, const AgentWork& work) {
  const std::optional<AgentWork> previous = read_agent_work(tx, message);
  const ObjId map = ensure_map(tx, message, "work");
  // Transition and reasoning are compared separately, so a change of reasoning alone leaves the
  // transition string untouched.
  if (!previous || previous->since != work.since || previous->state != work.state) {
    put_str(tx, map, "transition", json::to_json(StoredAgentTransition{work.state, work.since}));
  }
  if (!previous || previous->reasoning != work.reasoning) {
    put_str(tx, map, "reasoning", json::to_json(work.reasoning));
  }
  std::map<std::string_view, const AgentStep*> before;
  if (previous) {
    for (const AgentStep& s : previous->trace) before.emplace(s.id, &s);
  }
  // A report that names a step twice means its last word on it; taking both would write the
  // step back and forth on every resend.
  std::map<std::string_view, size_t> last_of;
  for (size_t i = 0; i < work.trace.size(); ++i) last_of[work.trace[i].id] = i;
  const ObjId trace = ensure_map(tx, map, "trace");
  for (size_t i = 0; i < work.trace.size(); ++i) {
    const AgentStep& step = work.trace[i];
    // Steps with an empty id are never stored, and with ids a, b, a only index 2 is written for a.
    if (step.id.empty() || last_of[step.id] != i) continue;
    const auto old = before.find(step.id);
    const AgentStep* prior = old == before.end() ? nullptr : old->second;
    // A stored step keeps the sequence, resource and label it was created with: only a new
    // outcome is news.
    if (prior && prior->outcome == step.outcome) continue;
    // Sequence, resource and label are written only when the key is new, so an existing entry
    // keeps its own values even when it was absent from the previous reading.
    const bool is_new = !has_key(tx, trace, step.id);
    const ObjId entry = ensure_map(tx, trace, step.id);
    put_bool(tx, entry, "present", true);
    if (is_new) {
      put_int(tx, entry, "sequence", static_cast<int64_t>(step.sequence));
      put_str(tx, entry, "resource", step.resource);
      put_str(tx, entry, "label", step.label);
    }
    if (!prior || prior->outcome != step.outcome) put_str(tx, entry, "outcome", json::to_json(step.outcome));
  }
  // Every eight-digit entry still shown, with "present" true or no flag at all, is hidden; entries
  // already false are left alone, so a repeated write changes nothing.
  for (const std::string& key : tx.keys(trace)) {
    if (legacy_step_key(key)) {
      const auto entry = get_map(tx, trace, key);
      if (entry && (get_bool(tx, *entry, "present") || !has_key(tx, *entry, "present"))) {
        put_bool(tx, *entry, "present", false);
      }
    }
  }
}

}  // namespace chat
