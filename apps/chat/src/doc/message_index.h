#pragma once
// Where each message is, and how many top-level messages each channel has, derived from the
// document at one revision.
//
// Posting checks every id against all channels, most actions look a message up by id, and
// the window counts unread messages in every channel; scanning for each would make a large
// workspace slow to work in. The revision changes with every write and every merged
// change, so the index is rebuilt when the document may differ from what it was built
// from, and kept current across our own writes that cannot move a message.

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/document.h"

namespace chat {

struct MessageIndex {
  using Places = std::pmr::vector<std::pair<std::pmr::string, crdt::ObjId>>;

  uint64_t revision = 0;
  // Everything below lives in one arena, dropped whole when the index is rebuilt: a large
  // workspace has a hundred thousand entries, and freeing them one by one cost more than
  // reading them.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena = std::make_unique<std::pmr::monotonic_buffer_resource>();
  // id → (channel, message map) for each copy, in scan order: channels by key, lists in order.
  std::optional<std::pmr::unordered_map<std::pmr::string, Places>> where{std::in_place, arena.get()};
  // channel → messages without a parent.
  std::optional<std::pmr::unordered_map<std::pmr::string, uint64_t>> top_level{std::in_place, arena.get()};

  const Places* places(std::string_view id) const;
  uint64_t top_level_count(std::string_view channel) const;

  bool current(const crdt::ReadDoc& doc) const { return revision != 0 && revision == doc.revision(); }

  // This thread's index, brought up to date with `doc`.
  static const MessageIndex& at(const crdt::ReadDoc& doc);
  // Our own append of a message: the index stays current if it was.
  static void inserted(const crdt::ReadDoc& doc, std::string_view channel, std::string_view id, crdt::ObjId map,
                       bool top_level);
  // Our own removal of that message from its channel's list.
  static void removed(const crdt::ReadDoc& doc, std::string_view channel, std::string_view id, crdt::ObjId map,
                      bool top_level);
};

// Declares that the writes made while it lives move no message, change no message id and
// no parent, so that what was known about the messages stays known. Only for such writes.
class MessageIndexScope {
 public:
  explicit MessageIndexScope(const crdt::ReadDoc& doc);
  ~MessageIndexScope();
  MessageIndexScope(const MessageIndexScope&) = delete;
  MessageIndexScope& operator=(const MessageIndexScope&) = delete;

 private:
  const crdt::ReadDoc& doc_;
  bool was_current_;
};

}  // namespace chat
