/*
 * The registry maps type keys to decoders. The host takes a typed action, or decodes an encoded
 * one through the registry, checks its key, runs it through a LocalTransport as one transaction on
 * the current document, and appends a report with heads before and after to a bounded record.
 */
#include "ruvo_actions/host.h"

namespace ruvo_actions {

// A second registration for the same key replaces the earlier decoder.
void ActionRegistry::register_type(std::string type_key, Decoder decoder) {
  decoders_.insert_or_assign(std::move(type_key), std::move(decoder));
}

bool ActionRegistry::has(std::string_view type_key) const { return decoders_.find(type_key) != decoders_.end(); }

// An unknown key gives UnknownType with an empty message; otherwise the decoder's own result is
// returned as is.
ActionResult<std::unique_ptr<TypedAction>> ActionRegistry::decode(const EncodedAction& encoded) const {
  const auto it = decoders_.find(encoded.type_key);
  if (it == decoders_.end()) return ActionError{ActionError::Kind::UnknownType, encoded.type_key, ""};
  return it->second(encoded.json);
}

ActionContext ActionContext::enriched_by(std::string document_actor) const {
  ActionContext out = *this;
  out.actor = std::move(document_actor);
  return out;
}

// One transaction is opened, written by the action and committed, so the action is a single
// change; no error is reported here.
std::optional<ActionError> LocalTransport::deliver(const EncodedAction& encoded, const TypedAction& action) {
  auto tx = doc_.transaction();
  action.apply(tx);
  tx.commit();
  return std::nullopt;
}

namespace executor {

std::optional<ActionError> dispatch_by(LocalTransport& transport, const EncodedAction& encoded,
                                       const TypedAction& action) {
  return transport.deliver(encoded, action);
}

std::optional<ActionError> dispatch_by_with_context(LocalTransport& transport, const EncodedAction& encoded,
                                                    const TypedAction& action, const ActionContext&) {
  return transport.deliver(encoded, action);
}

}  // namespace executor

ActionHost::ActionHost(const ActionRegistry& registry, std::function<crdt::Document*()> document)
    : registry_(registry), document_(std::move(document)) {}

std::optional<ActionError> ActionHost::dispatch_with_context(const ActionContext& context, std::string_view type_key,
                                                             const TypedAction& action,
                                                             const TypedActionDescription& description) {
  // The action must encode under the key the caller named; this is checked before any document is
  // looked up.
  EncodedAction encoded = action.encode();
  if (encoded.type_key != type_key) {
    return ActionError{ActionError::Kind::InvalidPayload, std::string(type_key),
                       "the action encodes as \"" + encoded.type_key + "\""};
  }
  crdt::Document* doc = document_ ? document_() : nullptr;
  if (!doc) return ActionError{ActionError::Kind::Apply, encoded.type_key, "no document is open"};
  // Heads are read before the transport runs so the report holds the starting state; the context
  // gains the document actor's hex.
  ActionReport report{description, action.debug_text(), encoded, context.enriched_by(doc->actor().hex()),
                      doc->heads(), {}};
  LocalTransport transport(*doc);
  if (auto error = executor::dispatch_by_with_context(transport, encoded, action, report.context)) return error;
  report.heads_after = doc->heads();
  // At 64 reports the oldest is dropped first; a failed run above returned before recording
  // anything.
  if (reports_.size() == max_reports) reports_.pop_front();
  reports_.push_back(std::move(report));
  return std::nullopt;
}

std::optional<ActionError> ActionHost::run_encoded(const ActionContext& context, const EncodedAction& encoded,
                                                   const TypedActionDescription& description) {
  auto decoded = registry_.decode(encoded);
  if (auto* error = std::get_if<ActionError>(&decoded)) return *error;
  // The decoded action lives only for this call; dispatch re-encodes it and rejects it if its key
  // differs.
  return dispatch_with_context(context, encoded.type_key, *std::get<0>(decoded), description);
}

}  // namespace ruvo_actions
