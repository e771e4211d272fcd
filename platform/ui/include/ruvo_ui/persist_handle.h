#pragma once
// The document the toolkit opens at start-up and keeps saved.

#include <chrono>
#include <memory>
#include <string>

namespace crdt {
class Document;
}

namespace ruvo_ui::persist {

// Who opens the document: the application's identifier.
struct Owner {
  std::string app_id;
};

// How the toolkit keeps it.
struct Options {
  std::chrono::milliseconds save_delay{300};
};

using Handle = std::shared_ptr<crdt::Document>;

}  // namespace ruvo_ui::persist
