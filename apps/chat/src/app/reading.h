#pragma once
// The window in words, for screen readers: a message read whole, and what to say of what
// changed on its own (a message arriving, a call joined) that no keyboard focus tells.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "app/chat_state.h"

namespace chat {

// A message as one line: author, day and time, text, and what hangs on it: "Ann Lee,
// Today 09:14: Ship it. Picture: plan.png. Edited. Reactions: 👍 2, 🎉 1. 3 replies. Pinned."
std::string message_reading(const ChatState& s, const MessageView& m, size_t replies);

// Compares the state with its last look and says what happened meanwhile: messages that
// came into the open conversation (a burst as a count), another conversation opened, the
// call joined or left, people coming and going in it, the microphone and the sound turned
// off or on, and why a send was refused. The first look says nothing.
class Announcer {
 public:
  // Takes the state's arrivals.
  std::vector<std::string> look(ChatState& s);

 private:
  bool looked_ = false;
  std::string channel_;
  bool in_call_ = false;
  std::string call_channel_;
  bool muted_ = false;
  bool deafened_ = false;
  std::set<std::string> members_;  // of the call, the local person aside
  std::string refusal_;            // the composer's notice as last said
};

}  // namespace chat
