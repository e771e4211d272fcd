#pragma once
// Finding "@Name" in a message for the people who could be meant.

#include <string>
#include <string_view>
#include <vector>

#include "model/chat_action.h"

namespace chat {

struct MentionCandidate {
  std::string user;
  std::string name;
  bool is_agent = false;
};

// Mentions in text order, never overlapping. An "@" counts at the start of the text or
// after white space; the longest matching name wins; a name must end at the end of the
// text or before a character that is not a letter or digit. Matching ignores case unless
// lower-casing would change the text's byte length (then offsets could not be shared).
std::vector<Mention> extract_mentions(std::string_view text, const std::vector<MentionCandidate>& candidates);

}  // namespace chat
