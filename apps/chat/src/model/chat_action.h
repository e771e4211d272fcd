/*
 * Defines every change to a workspace as an alternative of the ChatAction variant and every
 * navigation or outside request as an alternative of ChatOperation, each a plain record compared
 * with a defaulted ==. Shared pieces, namely Span, ResourceRef, Mention, Attachment and AgentWork,
 * nest inside those records. The chat::describe specializations then give each record its name and
 * ordered field list, each enum its spellings, and each variant its name. Nothing in this file
 * reads or writes JSON itself.
 */
#pragma once
// Every change anyone makes to a workspace is one ChatAction; every request that only moves
// the window or reaches outside the document is one ChatOperation. Both travel as JSON
// under their type keys, so menus, search, agents and outside callers all speak the same
// language.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/agent_work.h"
#include "model/attachment.h"
#include "model/describe.h"

namespace chat {

// A channel's kind is fixed by CreateChannel, and no action in this file changes it afterwards.
enum class ChannelKind : uint8_t { Text, Voice };
// Picks how a Span's start and end are counted: Chars by default, or Bytes.
enum class SpanUnit : uint8_t { Chars, Bytes };

struct Span {
  // A default Span runs from 0 to 0 in Chars, an empty range at the start.
  uint64_t start = 0;
  uint64_t end = 0;
  SpanUnit unit = SpanUnit::Chars;
  bool operator==(const Span&) const = default;
};

// A message's pointer at another resource (a file, a message, a span of a text).
struct ResourceRef {
  // kind is a plain string rather than an enum, so this type fixes no list of resource kinds.
  std::string kind;
  std::string id;
  std::string label;
  // This is the only optional field of the four, and because it reuses Span, its unit picks
  // characters or bytes.
  std::optional<Span> span;
  bool operator==(const ResourceRef&) const = default;
};

// "@Name" in a message: who, and where in the text (bytes of "@" and the name).
struct Mention {
  std::string user;
  // start is a byte offset into the message text, and len covers "@" and the name, so "@Zoë" gives
  // len 5 because ë takes two bytes in UTF-8.
  uint64_t start = 0;
  uint64_t len = 0;
  bool is_agent = false;
  bool operator==(const Mention&) const = default;
};

struct SendMessage {
  std::string channel;
  std::string id;
  std::string author;
  int64_t ts = 0;
  std::string text;
  // parent and reference are optional, so a default SendMessage has neither, and it also has no
  // attachment and no mentions.
  std::optional<std::string> parent;
  // A message has at most one attachment, which is an Image, a Video or a File.
  std::optional<Attachment> attachment;
  // Each Mention carries its own offsets into text, so the list and the text have to be read
  // together.
  std::vector<Mention> mentions;
  std::optional<ResourceRef> reference;
  bool operator==(const SendMessage&) const = default;
};

struct EditMessage {
  // Carries channel and id to find the message, the new text, and a ts of its own, separate from
  // the one in SendMessage.
  std::string channel;
  std::string id;
  std::string text;
  int64_t ts = 0;
  bool operator==(const EditMessage&) const = default;
};

struct DeleteMessage {
  // Names the message by channel and id only, and nothing else about it travels.
  std::string channel;
  std::string id;
  bool operator==(const DeleteMessage&) const = default;
};

struct AddReaction {
  // This has the same four fields as RemoveReaction, so only which alternative holds them tells
  // adding from removing.
  std::string channel;
  std::string msg;
  std::string emoji;
  std::string user;
  bool operator==(const AddReaction&) const = default;
};

struct RemoveReaction {
  std::string channel;
  std::string msg;
  std::string emoji;
  std::string user;
  bool operator==(const RemoveReaction&) const = default;
};

struct PinMessage {
  std::string channel;
  std::string msg;
  // One action both pins and unpins, and pinned false is the unpin.
  bool pinned = false;
  bool operator==(const PinMessage&) const = default;
};

struct CreateChannel {
  std::string workspace;
  std::string category;
  std::string id;
  std::string name;
  // This defaults to Text, so a voice channel has to say Voice here, because no later action
  // changes the kind.
  ChannelKind kind = ChannelKind::Text;
  bool operator==(const CreateChannel&) const = default;
};

struct CreateCategory {
  std::string workspace;
  // The new category's id is supplied in the action, as it is for CreateChannel.
  std::string id;
  std::string name;
  bool operator==(const CreateCategory&) const = default;
};

struct RenameCategory {
  std::string id;
  std::string name;
  bool operator==(const RenameCategory&) const = default;
};

struct DeleteCategory {
  // Only the id travels, so nothing in the action says what becomes of the category's channels.
  std::string id;
  bool operator==(const DeleteCategory&) const = default;
};

struct SetCategoryCollapsed {
  std::string id;
  // One action covers both directions, and collapsed false expands.
  bool collapsed = false;
  bool operator==(const SetCategoryCollapsed&) const = default;
};

struct ReorderChannel {
  std::string id;
  // This carries only a direction, with no target position or step count.
  bool up = false;
  bool operator==(const ReorderChannel&) const = default;
};

struct RenameChannel {
  std::string id;
  std::string name;
  bool operator==(const RenameChannel&) const = default;
};

struct DeleteChannel {
  std::string id;
  bool operator==(const DeleteChannel&) const = default;
};

struct ArchiveChannel {
  std::string id;
  // archived false restores, so the same record both archives and unarchives.
  bool archived = false;
  bool operator==(const ArchiveChannel&) const = default;
};

struct MarkRead {
  std::string channel;
  std::string user;
  // This is a count rather than a message id or a timestamp.
  int64_t count = 0;
  bool operator==(const MarkRead&) const = default;
};

// Among the actions here, only this one carries an AgentWork.
struct SetAgentWork {
  std::string channel;
  std::string msg;
  // The whole report travels, with state, reasoning and trace together, and say is optional beside
  // it.
  AgentWork work;
  std::optional<std::string> say;
  bool operator==(const SetAgentWork&) const = default;
};

struct JoinCall {
  std::string channel;
  // This has the same two fields as LeaveCall, and which alternative holds them decides between
  // joining and leaving.
  std::string user;
  bool operator==(const JoinCall&) const = default;
};

struct LeaveCall {
  std::string channel;
  std::string user;
  bool operator==(const LeaveCall&) const = default;
};

struct SetCallState {
  std::string channel;
  std::string user;
  // All four flags travel together, so each SetCallState gives the full set and not just the one
  // that changed.
  bool talking = false;
  bool muted = false;
  bool deafened = false;
  // audio_only sits with the three voice flags, so changing it also restates talking, muted and
  // deafened.
  bool audio_only = false;
  bool operator==(const SetCallState&) const = default;
};

struct SetScreenShare {
  std::string channel;
  std::string user;
  // One record covers both starting and stopping, and sharing false stops.
  bool sharing = false;
  bool operator==(const SetScreenShare&) const = default;
};

struct SetCallTicket {
  std::string channel;
  std::string user;
  // ticket is a free string, and this record gives it no structure.
  std::string ticket;
  bool operator==(const SetCallTicket&) const = default;
};

using ChatAction = std::variant<SendMessage, EditMessage, DeleteMessage, AddReaction, RemoveReaction, PinMessage,
                                CreateChannel, CreateCategory, RenameCategory, DeleteCategory, SetCategoryCollapsed,
                                ReorderChannel, RenameChannel, DeleteChannel, ArchiveChannel, MarkRead, SetAgentWork,
                                JoinCall, LeaveCall, SetCallState, SetScreenShare, SetCallTicket>;

struct OpenWorkspace {
  std::string workspace;
  bool operator==(const OpenWorkspace&) const = default;
};

struct OpenChannel {
  // Opening a channel also names its workspace, as OpenCategory and RevealMessage do.
  std::string workspace;
  std::string channel;
  bool operator==(const OpenChannel&) const = default;
};

struct OpenCategory {
  std::string workspace;
  std::string category;
  bool operator==(const OpenCategory&) const = default;
};

struct RevealMessage {
  std::string workspace;
  std::string channel;
  std::string message;
  // This is the only optional field among the operations.
  std::optional<std::string> parent;
  bool operator==(const RevealMessage&) const = default;
};

struct OpenPerson {
  // This is the only operation keyed by a user rather than by a workspace or a channel.
  std::string user;
  bool operator==(const OpenPerson&) const = default;
};

struct ImportAttachment {
  std::string channel;
  // The path is a string, and this record carries no file contents.
  std::string path;
  bool operator==(const ImportAttachment&) const = default;
};

// An invite to the shared document the workspace is in, asked for from the workspace.
struct InvitePeople {
  std::string workspace;
  bool operator==(const InvitePeople&) const = default;
};

using ChatOperation =
    std::variant<OpenWorkspace, OpenChannel, OpenCategory, RevealMessage, OpenPerson, ImportAttachment, InvitePeople>;

// The three actions that remove something for good.
bool is_destructive(const ChatAction& action);

}  // namespace chat

namespace chat::describe {

template <>
struct Enum<ChannelKind> {
  static constexpr std::string_view name = "ChannelKind";
  // These are spelled like the enumerators, unlike AgentRoute's lowercase names, and debug_names
  // is the same array.
  static constexpr std::array<std::string_view, 2> names{"Text", "Voice"};
  static constexpr std::array<std::string_view, 2> debug_names = names;
};
template <>
struct Enum<SpanUnit> {
  static constexpr std::string_view name = "SpanUnit";
  // These are listed in enumerator order, Chars then Bytes, as ChannelKind lists Text then Voice.
  static constexpr std::array<std::string_view, 2> names{"Chars", "Bytes"};
  static constexpr std::array<std::string_view, 2> debug_names = names;
};
template <>
struct Record<Span> {
  static constexpr std::string_view name = "Span";
  // The fields are in declaration order, and unit is described through Enum<SpanUnit> above.
  static constexpr auto fields =
      std::tuple{field("start", &Span::start), field("end", &Span::end), field("unit", &Span::unit)};
};
template <>
struct Record<ResourceRef> {
  static constexpr std::string_view name = "ResourceRef";
  // span is optional and nests Record<Span>.
  static constexpr auto fields = std::tuple{field("kind", &ResourceRef::kind), field("id", &ResourceRef::id),
                                            field("label", &ResourceRef::label), field("span", &ResourceRef::span)};
};
template <>
struct Record<Mention> {
  static constexpr std::string_view name = "Mention";
  // The offsets and the length are described as plain numbers, still counted in bytes of the text.
  static constexpr auto fields = std::tuple{field("user", &Mention::user), field("start", &Mention::start),
                                            field("len", &Mention::len), field("is_agent", &Mention::is_agent)};
};
template <>
struct Variant<ChatAction> {
  // A std::variant indexes its alternatives in the order listed, so a default-constructed
  // ChatAction holds an empty SendMessage. A new alternative appended at the end leaves every
  // earlier index() unchanged.
  static constexpr std::string_view name = "ChatAction";
};
template <>
struct Variant<ChatOperation> {
  // The same rule holds for ChatOperation, so default construction gives an OpenWorkspace with an
  // empty workspace.
  static constexpr std::string_view name = "ChatOperation";
};

template <>
struct Record<SendMessage> {
  // Every Record name in this file equals its C++ type name, and every field string equals its
  // member name. Unlike the alternatives in agent_work.h, none of these records gives a tag.
  static constexpr std::string_view name = "SendMessage";
  // mentions is the one field in this file that is passed a third argument, true, to field().
  static constexpr auto fields = std::tuple{field("channel", &SendMessage::channel),
                                            field("id", &SendMessage::id),
                                            field("author", &SendMessage::author),
                                            field("ts", &SendMessage::ts),
                                            field("text", &SendMessage::text),
                                            field("parent", &SendMessage::parent),
                                            field("attachment", &SendMessage::attachment),
                                            field("mentions", &SendMessage::mentions, true),
                                            field("reference", &SendMessage::reference)};
};
template <>
struct Record<EditMessage> {
  static constexpr std::string_view name = "EditMessage";
  static constexpr auto fields = std::tuple{field("channel", &EditMessage::channel), field("id", &EditMessage::id),
                                            field("text", &EditMessage::text), field("ts", &EditMessage::ts)};
};
template <>
struct Record<DeleteMessage> {
  static constexpr std::string_view name = "DeleteMessage";
  static constexpr auto fields = std::tuple{field("channel", &DeleteMessage::channel), field("id", &DeleteMessage::id)};
};
template <>
struct Record<AddReaction> {
  static constexpr std::string_view name = "AddReaction";
  // The fields are listed in the same order as RemoveReaction's four fields below.
  static constexpr auto fields = std::tuple{field("channel", &AddReaction::channel), field("msg", &AddReaction::msg),
                                            field("emoji", &AddReaction::emoji), field("user", &AddReaction::user)};
};
template <>
struct Record<RemoveReaction> {
  static constexpr std::string_view name = "RemoveReaction";
  static constexpr auto fields =
      std::tuple{field("channel", &RemoveReaction::channel), field("msg", &RemoveReaction::msg),
                 field("emoji", &RemoveReaction::emoji), field("user", &RemoveReaction::user)};
};
template <>
struct Record<PinMessage> {
  static constexpr std::string_view name = "PinMessage";
  static constexpr auto fields = std::tuple{field("channel", &PinMessage::channel), field("msg", &PinMessage::msg),
                                            field("pinned", &PinMessage::pinned)};
};
template <>
struct Record<CreateChannel> {
  static constexpr std::string_view name = "CreateChannel";
  // kind nests Enum<ChannelKind> and is described as "Text" or "Voice".
  static constexpr auto fields = std::tuple{
      field("workspace", &CreateChannel::workspace), field("category", &CreateChannel::category),
      field("id", &CreateChannel::id), field("name", &CreateChannel::name), field("kind", &CreateChannel::kind)};
};
template <>
struct Record<CreateCategory> {
  static constexpr std::string_view name = "CreateCategory";
  static constexpr auto fields = std::tuple{field("workspace", &CreateCategory::workspace),
                                            field("id", &CreateCategory::id), field("name", &CreateCategory::name)};
};
template <>
struct Record<RenameCategory> {
  static constexpr std::string_view name = "RenameCategory";
  static constexpr auto fields = std::tuple{field("id", &RenameCategory::id), field("name", &RenameCategory::name)};
};
template <>
struct Record<DeleteCategory> {
  static constexpr std::string_view name = "DeleteCategory";
  static constexpr auto fields = std::tuple{field("id", &DeleteCategory::id)};
};
template <>
struct Record<SetCategoryCollapsed> {
  static constexpr std::string_view name = "SetCategoryCollapsed";
  static constexpr auto fields =
      std::tuple{field("id", &SetCategoryCollapsed::id), field("collapsed", &SetCategoryCollapsed::collapsed)};
};
template <>
struct Record<ReorderChannel> {
  static constexpr std::string_view name = "ReorderChannel";
  static constexpr auto fields = std::tuple{field("id", &ReorderChannel::id), field("up", &ReorderChannel::up)};
};
template <>
struct Record<RenameChannel> {
  static constexpr std::string_view name = "RenameChannel";
  static constexpr auto fields = std::tuple{field("id", &RenameChannel::id), field("name", &RenameChannel::name)};
};
template <>
struct Record<DeleteChannel> {
  static constexpr std::string_view name = "DeleteChannel";
  static constexpr auto fields = std::tuple{field("id", &DeleteChannel::id)};
};
template <>
struct Record<ArchiveChannel> {
  static constexpr std::string_view name = "ArchiveChannel";
  static constexpr auto fields =
      std::tuple{field("id", &ArchiveChannel::id), field("archived", &ArchiveChannel::archived)};
};
template <>
struct Record<MarkRead> {
  static constexpr std::string_view name = "MarkRead";
  static constexpr auto fields = std::tuple{field("channel", &MarkRead::channel), field("user", &MarkRead::user),
                                            field("count", &MarkRead::count)};
};
template <>
struct Record<SetAgentWork> {
  static constexpr std::string_view name = "SetAgentWork";
  // work nests Record<AgentWork>, so its state and its step outcomes carry the tags declared in
  // agent_work.h.
  static constexpr auto fields = std::tuple{field("channel", &SetAgentWork::channel), field("msg", &SetAgentWork::msg),
                                            field("work", &SetAgentWork::work), field("say", &SetAgentWork::say)};
};
template <>
struct Record<JoinCall> {
  static constexpr std::string_view name = "JoinCall";
  // JoinCall and LeaveCall describe identical field lists, so only the Record name tells them
  // apart.
  static constexpr auto fields = std::tuple{field("channel", &JoinCall::channel), field("user", &JoinCall::user)};
};
template <>
struct Record<LeaveCall> {
  static constexpr std::string_view name = "LeaveCall";
  static constexpr auto fields = std::tuple{field("channel", &LeaveCall::channel), field("user", &LeaveCall::user)};
};
template <>
struct Record<SetCallState> {
  static constexpr std::string_view name = "SetCallState";
  // These six fields are listed in declaration order, like every other Record here.
  static constexpr auto fields =
      std::tuple{field("channel", &SetCallState::channel),   field("user", &SetCallState::user),
                 field("talking", &SetCallState::talking),   field("muted", &SetCallState::muted),
                 field("deafened", &SetCallState::deafened), field("audio_only", &SetCallState::audio_only)};
};
template <>
struct Record<SetScreenShare> {
  static constexpr std::string_view name = "SetScreenShare";
  static constexpr auto fields =
      std::tuple{field("channel", &SetScreenShare::channel), field("user", &SetScreenShare::user),
                 field("sharing", &SetScreenShare::sharing)};
};
template <>
struct Record<SetCallTicket> {
  static constexpr std::string_view name = "SetCallTicket";
  static constexpr auto fields =
      std::tuple{field("channel", &SetCallTicket::channel), field("user", &SetCallTicket::user),
                 field("ticket", &SetCallTicket::ticket)};
};
template <>
struct Record<OpenWorkspace> {
  static constexpr std::string_view name = "OpenWorkspace";
  static constexpr auto fields = std::tuple{field("workspace", &OpenWorkspace::workspace)};
};
template <>
struct Record<OpenChannel> {
  static constexpr std::string_view name = "OpenChannel";
  static constexpr auto fields =
      std::tuple{field("workspace", &OpenChannel::workspace), field("channel", &OpenChannel::channel)};
};
template <>
struct Record<OpenCategory> {
  static constexpr std::string_view name = "OpenCategory";
  static constexpr auto fields =
      std::tuple{field("workspace", &OpenCategory::workspace), field("category", &OpenCategory::category)};
};
template <>
struct Record<RevealMessage> {
  static constexpr std::string_view name = "RevealMessage";
  // parent is optional here, as it is in SendMessage.
  static constexpr auto fields =
      std::tuple{field("workspace", &RevealMessage::workspace), field("channel", &RevealMessage::channel),
                 field("message", &RevealMessage::message), field("parent", &RevealMessage::parent)};
};
template <>
struct Record<OpenPerson> {
  static constexpr std::string_view name = "OpenPerson";
  static constexpr auto fields = std::tuple{field("user", &OpenPerson::user)};
};
template <>
struct Record<ImportAttachment> {
  static constexpr std::string_view name = "ImportAttachment";
  static constexpr auto fields =
      std::tuple{field("channel", &ImportAttachment::channel), field("path", &ImportAttachment::path)};
};
template <>
struct Record<InvitePeople> {
  static constexpr std::string_view name = "InvitePeople";
  // A workspace is all that an invite request carries.
  static constexpr auto fields = std::tuple{field("workspace", &InvitePeople::workspace)};
};

}  // namespace chat::describe
