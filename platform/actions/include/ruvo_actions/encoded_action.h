#pragma once
// An action on its way to whoever runs it: the type key that picks the decoder and the
// payload as JSON text, carried unchanged.

#include <string>

namespace ruvo_actions {

struct EncodedAction {
  std::string type_key;
  std::string json;
  bool operator==(const EncodedAction&) const = default;
};

}  // namespace ruvo_actions
