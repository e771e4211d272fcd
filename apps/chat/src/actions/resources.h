#pragma once
// Everything a person can act on, published as resources with named actions: menus,
// keyboard bindings, search and outside callers all reach the chat through these.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/mentions.h"
#include "crdt/document.h"
#include "doc/view.h"
#include "ruvo_actions/action.h"

namespace chat {

// What the resources are built from: the view lists, read once, and the document for the
// messages of a channel when one is asked for.
struct ResourceSource {
  const crdt::ReadDoc& doc;
  std::string local_user;
  std::vector<WorkspaceView> workspaces;
  std::vector<CategoryView> categories;
  std::vector<ChannelView> channels;
  std::vector<PersonView> people;
  // Seconds since the epoch for actions that carry a time; 0 before the epoch.
  std::function<int64_t()> now;

  static ResourceSource read(const crdt::ReadDoc& doc, std::string local_user);

  const WorkspaceView* workspace(std::string_view id) const;
  const ChannelView* channel(std::string_view id) const;
  const CategoryView* category(std::string_view id) const;
  const PersonView* person(std::string_view id) const;
  std::string person_name(std::string_view id) const;  // the id itself when nobody has it
  std::vector<MentionCandidate> mention_candidates() const;
  // The message with this id in any channel, with the channel it is in.
  std::optional<MessageView> find_message(std::string_view id) const;
};

// Seconds since the epoch, 0 when the clock reads before it.
int64_t resource_clock_now();

std::string channel_label(const ChannelView& channel);
std::string workspace_label(const WorkspaceView& workspace);
std::string message_label(const ResourceSource& source, const MessageView& message);

// The whole forest: each workspace with its channels (voice channels with their call) and
// categories, then the people.
std::vector<ruvo_actions::Resource> resource_tree(const ResourceSource& source);
// The one resource an address names, with its actions and children; nothing for an
// unknown address or a target that is gone.
std::optional<ruvo_actions::Resource> resource_for_address(const ResourceSource& source, std::string_view address);

// An address taken apart at its first ':': the kind ("chat.channel") and the id after it
// ("c_general"; for a reaction "m_1:👍").
struct ResourceAddress {
  std::string_view kind, id;
};
ResourceAddress split_address(std::string_view address);

// Marks every "delete" action in the resource and below it destructive.
void destructive_pass(ruvo_actions::Resource& resource);

}  // namespace chat
