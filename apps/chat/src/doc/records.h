#pragma once
// Writing the workspace's records: the routines that actions, seeds and composers share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doc/access.h"
#include "doc/message_index.h"
#include "doc/view.h"
#include "model/chat_action.h"

namespace chat {

void put_person(Transaction& tx, std::string_view id, std::string_view name, std::string_view initials,
                int64_t color_idx, PresenceStatus status);
void put_workspace(Transaction& tx, std::string_view id, std::string_view name, std::string_view glyph,
                   int64_t color_idx, int64_t order);
void put_category(Transaction& tx, std::string_view id, std::string_view workspace, std::string_view name,
                  int64_t order);
void put_channel(Transaction& tx, std::string_view id, std::string_view workspace, std::string_view category,
                 std::string_view name, std::string_view topic, bool voice, int64_t order);
// One more than the largest order among the channels of a workspace and category; 0 for none.
int64_t next_channel_order(const ReadDoc& doc, std::string_view workspace, std::string_view category);

struct FoundMessage {
  ObjId map;
  size_t index = 0;
};
// The first message of a channel with this id.
std::optional<FoundMessage> find_message(const ReadDoc& doc, std::string_view channel, std::string_view id);
// Whether any channel holds a message with this id.
bool message_exists(const ReadDoc& doc, std::string_view id);

struct NewMessage {
  std::string author;
  int64_t ts = 0;
  std::string text;
  std::string parent;  // empty for a top-level message
  bool edited = false;
  std::vector<ReactionView> reactions;
  std::vector<Mention> mentions;
  std::optional<ResourceRef> reference;
  std::optional<AgentWork> work;
  std::vector<EditRecord> history;
  std::optional<Attachment> attachment;
};
// Appends a message to a channel's list unless its id is taken anywhere.
void insert_message(Transaction& tx, std::string_view channel, std::string_view id, const NewMessage& message);

// The composer key of a channel, or of a thread inside it.
std::string composer_key(std::string_view channel, std::optional<std::string_view> thread_root = std::nullopt);
void set_draft(Transaction& tx, std::string_view composer_key, std::string_view text);
void clear_draft(Transaction& tx, std::string_view composer_key);

}  // namespace chat
