#pragma once
// Where each message is, and how many top-level messages each channel has, derived from the
// document at one revision.
//
// Posting checks every id against all channels, most actions look a message up by id, and
// the window counts unread messages in every channel; scanning for each would make a large
// workspace slow to work in. The revision changes with every write and every merged
// change, so the index is rebuilt when the document may differ from what it was built
// from, and kept current across our own writes that cannot move a message.
//
// A command-line process builds it once for its one action, so building is what counts:
// the index holds a hash of each id, never the id itself, and a lookup reads the id of
// each message whose hash matches back from the document.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/document.h"

namespace chat {

struct MessageIndex {
  struct Place {
    std::string_view channel;  // valid while the index is not rebuilt
    crdt::ObjId map;
  };

  uint64_t revision = 0;
  // Channels by number, in scan order (by key).
  std::deque<std::string> channels;  // a deque: places keep views of its strings
  // Every copy of a message, in scan order, and the copies by a hash of their id, sorted:
  // both are written in one pass and sorted once, which a large workspace builds faster
  // than any table probed at random.
  struct Copy {
    crdt::ObjId map;
    uint32_t channel = 0;
    bool removed = false;
  };
  std::vector<Copy> copies;
  std::vector<std::pair<uint64_t, uint32_t>> by_hash;  // (hash of the id, copy)
  // Copies added by our own writes since, until there are enough to sort in: the window
  // posts one at a time, and inserting into the sorted list would move it every time.
  std::unordered_multimap<uint64_t, uint32_t> added;
  // channel → messages without a parent.
  std::unordered_map<std::string, uint64_t> top_level;

  // Every copy of the message with this id, in scan order (channels by key, lists in
  // order); `doc` is the document the index is current with.
  std::vector<Place> places(const crdt::ReadDoc& doc, std::string_view id) const;
  bool contains(const crdt::ReadDoc& doc, std::string_view id) const { return !places(doc, id).empty(); }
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
