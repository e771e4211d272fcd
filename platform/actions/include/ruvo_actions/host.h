#pragma once
// Running actions: the registry of decoders by payload type, and the host that carries a
// typed action to the document over a transport and keeps a record of what it did.
//
// Only the local transport exists: the action runs in this process, on the document the
// host was given, as one change.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/document.h"
#include "ruvo_actions/action.h"

namespace ruvo_actions {

// An action in its typed form: it can show itself, encode itself and change a document.
class TypedAction {
 public:
  virtual ~TypedAction() = default;
  virtual std::string debug_text() const = 0;
  virtual EncodedAction encode() const = 0;
  virtual void apply(crdt::Transaction& tx) const = 0;
};

using Decoder = std::function<ActionResult<std::unique_ptr<TypedAction>>(std::string_view json)>;

class ActionRegistry {
 public:
  void register_type(std::string type_key, Decoder decoder);
  bool has(std::string_view type_key) const;
  ActionResult<std::unique_ptr<TypedAction>> decode(const EncodedAction& encoded) const;

 private:
  std::map<std::string, Decoder, std::less<>> decoders_;
};

// Who asked, carried with the action for the record.
struct ActionContext {
  std::string origin;                // "composer", "menu", "search", a tool's name…
  std::optional<std::string> actor;  // the document actor the change was made as
  ActionContext enriched_by(std::string document_actor) const;
};

// How a typed action is shown in history and logs.
struct TypedActionDescription {
  std::string provider_id;
  std::string provider_name;
  std::string label;
  std::string target_kind;
  std::string target_address;
  std::string target_label;
  bool operator==(const TypedActionDescription&) const = default;
};

struct ActionReport {
  TypedActionDescription description;
  std::string debug_text;
  EncodedAction encoded;
  ActionContext context;
  std::vector<crdt::ChangeHash> heads_before;
  std::vector<crdt::ChangeHash> heads_after;
};

// Runs actions on a document in this process.
class LocalTransport {
 public:
  explicit LocalTransport(crdt::Document& doc) : doc_(doc) {}
  std::optional<ActionError> deliver(const EncodedAction& encoded, const TypedAction& action);
  crdt::Document& document() { return doc_; }

 private:
  crdt::Document& doc_;
};

namespace executor {
std::optional<ActionError> dispatch_by(LocalTransport& transport, const EncodedAction& encoded,
                                       const TypedAction& action);
std::optional<ActionError> dispatch_by_with_context(LocalTransport& transport, const EncodedAction& encoded,
                                                    const TypedAction& action, const ActionContext& context);
}  // namespace executor

class ActionHost {
 public:
  // `document` gives the open document, or null when there is none.
  ActionHost(const ActionRegistry& registry, std::function<crdt::Document*()> document);

  // Encodes the action, runs it as one change of the document, and records it with the
  // document's heads before and after.
  std::optional<ActionError> dispatch_with_context(const ActionContext& context, std::string_view type_key,
                                                   const TypedAction& action,
                                                   const TypedActionDescription& description);
  // An action that arrives encoded (from a menu, search or an outside caller): decoded with
  // the registered decoder, then run the same way.
  std::optional<ActionError> run_encoded(const ActionContext& context, const EncodedAction& encoded,
                                         const TypedActionDescription& description);

  // The most recent runs, oldest first; a bounded record.
  const std::deque<ActionReport>& reports() const { return reports_; }
  static constexpr size_t max_reports = 64;

 private:
  const ActionRegistry& registry_;
  std::function<crdt::Document*()> document_;
  std::deque<ActionReport> reports_;
};

}  // namespace ruvo_actions
