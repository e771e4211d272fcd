/*
 * Defines the plain records of an agent's report on a message and, in chat::describe, how each
 * record is named and tagged for storage. The work state and a step's outcome are each a variant
 * of small records. AgentWork brings the state together with its time, an optional reasoning and a
 * trace of steps, while StoredAgentTransition repeats just the state and time. Every type compares
 * with a defaulted ==, so two reports are equal only when every field, alternative and step
 * matches.
 */
#pragma once
// What an agent reports about its work on a message: a state with the time it was entered,
// an optional note on how it decided, and a trace of steps. Stored in the message's "work"
// map so that a report touching one step rewrites only that step.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/describe.h"

namespace chat {

// Empty alternatives carry meaning only by which one is held, and any two of the same kind compare
// equal.
struct Taken {
  bool operator==(const Taken&) const = default;
};
struct Waiting {
  std::string app;
  bool operator==(const Waiting&) const = default;
};
struct Doing {
  std::string did;
  std::string about;
  bool operator==(const Doing&) const = default;
};
struct Done {
  std::string did;
  bool operator==(const Done&) const = default;
};
// When described this is named "Refused" with tag "refused", like RefusedStep, but the two sit in
// different variants, so the shared tag never meets itself within one.
struct RefusedWork {
  bool operator==(const RefusedWork&) const = default;
};
using AgentWorkState = std::variant<Taken, Waiting, Doing, Done, RefusedWork>;

// It is stored as a uint8_t and described as "model" and "floor", in enumerator order.
enum class AgentRoute : uint8_t { Model, Floor };

struct AgentReasoning {
  // A default-constructed reasoning names the Model route and has an empty why.
  AgentRoute route = AgentRoute::Model;
  std::string why;
  bool operator==(const AgentReasoning&) const = default;
};

struct Asked {
  bool operator==(const Asked&) const = default;
};
struct Applied {
  bool operator==(const Applied&) const = default;
};
struct NoChange {
  bool operator==(const NoChange&) const = default;
};
struct RefusedStep {
  std::string why;
  bool operator==(const RefusedStep&) const = default;
};
using AgentStepOutcome = std::variant<Asked, Applied, NoChange, RefusedStep>;

struct AgentStep {
  std::string id;
  uint64_t sequence = 0;
  std::string resource;
  std::string label;
  // This defaults to Asked, because std::variant value-initialises its first alternative.
  AgentStepOutcome outcome;
  bool operator==(const AgentStep&) const = default;
};

struct AgentWork {
  // For the same reason this defaults to Taken, and since starts at 0.
  AgentWorkState state;
  int64_t since = 0;
  std::optional<AgentReasoning> reasoning;
  // Equality compares the trace element by element, so the same steps in a different order make a
  // different AgentWork.
  std::vector<AgentStep> trace;
  bool operator==(const AgentWork&) const = default;
};

// The state and its time, stored as one value so that both change together.
struct StoredAgentTransition {
  // This is the same pair as AgentWork's state and since, without reasoning or trace.
  AgentWorkState state;
  int64_t since = 0;
  bool operator==(const StoredAgentTransition&) const = default;
};

}  // namespace chat

namespace chat::describe {

template <>
struct Variant<AgentWorkState> {
  static constexpr std::string_view name = "AgentWorkState";
};
template <>
struct InternalTag<AgentWorkState> {
  // This matches the field name "state" under which both AgentWork and StoredAgentTransition list
  // this variant.
  static constexpr std::string_view member = "state";
};
template <>
struct Record<Taken> {
  // As with RefusedWork, Asked, Applied and NoChange, the empty field tuple leaves the tag alone
  // to tell this alternative apart.
  static constexpr std::string_view name = "Taken", tag = "taken";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<Waiting> {
  static constexpr std::string_view name = "Waiting", tag = "waiting";
  static constexpr auto fields = std::tuple{field("app", &Waiting::app)};
};
template <>
struct Record<Doing> {
  static constexpr std::string_view name = "Doing", tag = "doing";
  static constexpr auto fields = std::tuple{field("did", &Doing::did), field("about", &Doing::about)};
};
template <>
struct Record<Done> {
  static constexpr std::string_view name = "Done", tag = "done";
  static constexpr auto fields = std::tuple{field("did", &Done::did)};
};
template <>
struct Record<RefusedWork> {
  static constexpr std::string_view name = "Refused", tag = "refused";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Enum<AgentRoute> {
  static constexpr std::string_view name = "AgentRoute";
  // names and debug_names differ only in case, and both keep the enumerator order.
  static constexpr std::array<std::string_view, 2> names{"model", "floor"};
  static constexpr std::array<std::string_view, 2> debug_names{"Model", "Floor"};
};
template <>
struct Record<AgentReasoning> {
  static constexpr std::string_view name = "AgentReasoning";
  static constexpr auto fields = std::tuple{field("route", &AgentReasoning::route), field("why", &AgentReasoning::why)};
};

template <>
struct Variant<AgentStepOutcome> {
  static constexpr std::string_view name = "AgentStepOutcome";
};
template <>
struct InternalTag<AgentStepOutcome> {
  // This matches the field name "outcome" under which AgentStep lists this variant.
  static constexpr std::string_view member = "outcome";
};
template <>
struct Record<Asked> {
  static constexpr std::string_view name = "Asked", tag = "asked";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<Applied> {
  static constexpr std::string_view name = "Applied", tag = "applied";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<NoChange> {
  // This is the only tag here with an underscore; every other tag is its record name in lowercase.
  static constexpr std::string_view name = "NoChange", tag = "no_change";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Record<RefusedStep> {
  static constexpr std::string_view name = "Refused", tag = "refused";
  static constexpr auto fields = std::tuple{field("why", &RefusedStep::why)};
};

template <>
struct Record<AgentStep> {
  static constexpr std::string_view name = "AgentStep";
  static constexpr auto fields = std::tuple{field("id", &AgentStep::id), field("sequence", &AgentStep::sequence),
                                            field("resource", &AgentStep::resource), field("label", &AgentStep::label),
                                            field("outcome", &AgentStep::outcome)};
};
template <>
struct Record<AgentWork> {
  static constexpr std::string_view name = "AgentWork";
  static constexpr auto fields =
      std::tuple{field("state", &AgentWork::state), field("since", &AgentWork::since),
                 field("reasoning", &AgentWork::reasoning), field("trace", &AgentWork::trace)};
};
template <>
struct Record<StoredAgentTransition> {
  static constexpr std::string_view name = "StoredAgentTransition";
  static constexpr auto fields =
      std::tuple{field("state", &StoredAgentTransition::state), field("since", &StoredAgentTransition::since)};
};

}  // namespace chat::describe
