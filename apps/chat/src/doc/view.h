#pragma once
// What the window draws, read from the workspace document into plain records. The readers
// never write and never fail: what they cannot read they skip or read as a default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/document.h"
#include "model/agent_work.h"
#include "model/attachment.h"
#include "model/chat_action.h"

namespace chat {

struct WorkspaceView {
  std::string id;
  std::string name;
  std::string glyph;
  int64_t color_idx = 0;
  uint32_t order = 0;
  bool operator==(const WorkspaceView&) const = default;
};

struct CategoryView {
  std::string id;
  std::string workspace;
  std::string name;
  uint32_t order = 0;
  bool collapsed = false;
  bool operator==(const CategoryView&) const = default;
};

struct ChannelView {
  std::string id;
  std::string workspace;
  std::string category;
  std::string name;
  std::string topic;
  uint32_t order = 0;
  uint32_t unread = 0;  // filled in by the caller
  bool is_voice = false;
  bool archived = false;
  bool operator==(const ChannelView&) const = default;
};

enum class PresenceStatus : uint8_t { online = 0, idle = 1, dnd = 2, offline = 3 };
PresenceStatus presence_status_from(std::string_view word);
std::string_view presence_status_word(PresenceStatus status);

struct PersonView {
  std::string id;
  std::string name;
  std::string initials;
  int64_t color_idx = 0;
  bool agent = false;
  PresenceStatus status = PresenceStatus::online;
  bool operator==(const PersonView&) const = default;
};

struct EditRecord {
  int64_t ts = 0;
  std::string text;
  bool operator==(const EditRecord&) const = default;
};

struct ReactionView {
  std::string emoji;
  std::vector<std::string> users;
  bool operator==(const ReactionView&) const = default;
};

struct MessageView {
  std::string id;
  std::string channel;
  std::string author;
  std::string text;
  std::vector<EditRecord> history;
  std::vector<ReactionView> reactions;
  std::vector<Mention> mentions;
  std::optional<std::string> parent;
  std::optional<ResourceRef> reference;
  std::optional<AgentWork> work;
  std::optional<Attachment> attachment;
  int64_t ts = 0;
  bool edited = false;
  bool pinned = false;
  bool operator==(const MessageView&) const = default;
};

struct VoiceMemberView {
  std::string user;
  std::optional<std::string> ticket;
  bool talking = false;
  bool muted = false;
  bool deafened = false;
  bool audio_only = false;
  bool sharing = false;
  bool operator==(const VoiceMemberView&) const = default;
};

// Workspaces, categories and channels come sorted by "order" (its low 32 bits), ties in
// ascending id; categories and channels of every workspace together.
std::vector<WorkspaceView> list_workspaces(const crdt::ReadDoc& doc);
std::vector<CategoryView> list_categories(const crdt::ReadDoc& doc);
std::vector<ChannelView> list_channels(const crdt::ReadDoc& doc);
// People in ascending id order.
std::vector<PersonView> list_people(const crdt::ReadDoc& doc);
// A channel's messages and replies in posting order.
std::vector<MessageView> list_messages(const crdt::ReadDoc& doc, std::string_view channel);
// The edit number of all messages together (as `touched` gives it), and the messages of
// every channel whose content changed after such a number: new ones, edited ones, those
// with a new reaction. Only the channels that changed are looked into.
uint64_t messages_touched(const crdt::ReadDoc& doc);
std::vector<MessageView> messages_changed_since(const crdt::ReadDoc& doc, uint64_t since);
// One message map read as a view; exposed for readers that found the map themselves.
MessageView read_message(const crdt::ReadDoc& doc, crdt::ObjId message, std::string_view channel);
// A call's participants: those talking first, then by id.
std::vector<VoiceMemberView> list_voice_members(const crdt::ReadDoc& doc, std::string_view channel);
std::string read_draft(const crdt::ReadDoc& doc, std::string_view composer_key);
// The blobs of every message's attachment, in no order, repeats included.
std::vector<std::string> blobs_in_use(const crdt::ReadDoc& doc);
// Whether any message of any channel carries an attachment stored as `blob`.
bool blob_in_use(const crdt::ReadDoc& doc, std::string_view blob);

int64_t read_count(const crdt::ReadDoc& doc, std::string_view channel, std::string_view person);
uint64_t top_level_count(const crdt::ReadDoc& doc, std::string_view channel);
uint32_t unread_count(const crdt::ReadDoc& doc, std::string_view channel, std::string_view person);

// Reactions of a message list grouped per emoji: persons in order of first appearance,
// groups by size (largest first), then by emoji.
std::vector<ReactionView> group_reactions(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace chat
