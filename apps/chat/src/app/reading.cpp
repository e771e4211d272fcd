/*
 * Turns chat state into sentences for a screen reader. message_reading builds one message's line
 * from its parts. Announcer::look compares the state with a snapshot taken on its previous call
 * and returns sentences for what changed. Each look consumes the state's arrivals and then
 * overwrites the snapshot, so each call should see the next state in turn.
 */
#include "app/reading.h"

#include <fmt/core.h>

#include <algorithm>

#include "app/shell_draw.h"

namespace chat {
namespace {

// Longer texts are cut when said unasked: the message itself stays in the list to be read.
constexpr size_t spoken_limit = 200;
// More arrivals than this at once are said as a count.
constexpr size_t spoken_arrivals = 3;

// Images read as "Picture", videos as "Video", and any other kind as "File", followed by the
// attachment's name.
std::string attachment_words(const Attachment& a) {
  const char* kind = std::holds_alternative<Image>(a) ? "Picture" : std::holds_alternative<Video>(a) ? "Video" : "File";
  return fmt::format("{}: {}", kind, attachment_name(a));
}

std::string channel_words(const ChatState& s, std::string_view id) {
  const ChannelView* c = s.channel(id);
  // Voice channels get a speaker prefix and others a '#'; an id the state does not know reads as
  // "a channel".
  return c ? std::string(c->is_voice ? "🔊 " : "#") + c->name : std::string("a channel");
}

// What a message says, for one line: its text, or what it carries when it has none.
std::string gist(const MessageView& m) {
  if (!m.text.empty()) return shortened(m.text, spoken_limit);
  // With neither text nor attachment the gist is empty, so the arrival line ends after "name: ".
  return m.attachment ? attachment_words(*m.attachment) : std::string();
}

std::string arrival(const ChatState& s, const MessageView& m) {
  // The local person's own messages are confirmed without their content.
  if (s.is_local(m.author)) return m.parent ? "Reply sent." : "Message sent.";
  const std::string who = author_name(s, m.author);
  const bool me = std::any_of(m.mentions.begin(), m.mentions.end(), [&](const Mention& x) { return s.is_local(x.user); });
  // A mention of the local person wins over a thread reply: a reply that mentions them is read as
  // a mention.
  if (me) return fmt::format("{} mentioned you: {}", who, gist(m));
  if (m.parent) return fmt::format("{} replied in a thread: {}", who, gist(m));
  return fmt::format("{}: {}", who, gist(m));
}

}  // namespace

std::string message_reading(const ChatState& s, const MessageView& m, size_t replies) {
  std::vector<std::string> parts{
      fmt::format("{}, {} {}", author_name(s, m.author), day_label(day_reference, m.ts), time_of_day(m.ts))};
  // The text is read whole here, unlike the shortened arrival lines.
  if (!m.text.empty()) parts.front() += ": " + m.text;
  if (m.attachment) parts.push_back(attachment_words(*m.attachment));
  if (m.edited) parts.push_back("Edited");
  if (!m.reactions.empty()) {
    std::string list;
    for (const ReactionView& r : m.reactions) list += fmt::format("{}{} {}", list.empty() ? "" : ", ", r.emoji, r.users.size());
    parts.push_back("Reactions: " + list);
  }
  if (replies > 0) parts.push_back(fmt::format("{} {}", replies, replies == 1 ? "reply" : "replies"));
  if (m.pinned) parts.push_back("Pinned");
  std::string out;
  for (const std::string& part : parts) {
    // A part follows ". " unless the text so far ends in '.', '!' or '?', which take a plain
    // space: "Ship it." then "Edited" gives "Ship it. Edited".
    if (!out.empty()) out += out.ends_with('.') || out.ends_with('!') || out.ends_with('?') ? " " : ". ";
    out += part;
  }
  return out;
}

std::vector<std::string> Announcer::look(ChatState& s) {
  // Arrivals are cleared on every look, the first included, so those pending at the first look are
  // never said.
  const ChatState::Arrivals arrivals = std::exchange(s.arrivals, {});
  std::set<std::string> members;
  if (s.call.in_call) {
    if (const auto it = s.voice_members.find(s.call.call_channel); it != s.voice_members.end()) {
      for (const VoiceMemberView& m : it->second) {
        if (!s.is_local(m.user)) members.insert(m.user);
      }
    }
  }
  const std::optional<ChatState::ComposerNotice>& notice = s.editors.composer_notice;
  std::vector<std::string> said;
  if (looked_) {
    // Opening another conversation replaces the arrival lines for this look; an empty current
    // channel is not announced.
    if (s.nav.current_channel != channel_ && !s.nav.current_channel.empty()) {
      said.push_back("Opened " + channel_words(s, s.nav.current_channel) + ".");
    } else if (arrivals.count > spoken_arrivals) {
      said.push_back(fmt::format("{} new messages.", arrivals.count));
    } else {
      for (const std::string& id : arrivals.ids) {
        // Searched from the newest end; an id no longer in the list is skipped.
        const auto m = std::find_if(s.messages.rbegin(), s.messages.rend(), [&](const MessageView& v) { return v.id == id; });
        if (m != s.messages.rend()) said.push_back(arrival(s, *m));
      }
    }
    // Joining, leaving or switching calls is said alone; members are compared only within the same
    // call, so a newly joined call's roster is not read out.
    if (s.call.in_call != in_call_ || (s.call.in_call && s.call.call_channel != call_channel_)) {
      said.push_back(s.call.in_call ? "Joined the call in " + channel_words(s, s.call.call_channel) + "."
                                    : std::string("Left the call."));
    } else if (s.call.in_call) {
      for (const std::string& u : members) {
        if (!members_.contains(u)) said.push_back(author_name(s, u) + " joined the call.");
      }
      for (const std::string& u : members_) {
        if (!members.contains(u)) said.push_back(author_name(s, u) + " left the call.");
      }
    }
    if (s.call.muted != muted_) said.push_back(s.call.muted ? "Microphone off." : "Microphone on.");
    if (s.call.deafened != deafened_) said.push_back(s.call.deafened ? "Sound off." : "Sound on.");
    // Because refusal_ is cleared when the notice goes away, the same text returning later is said
    // again.
    if (notice && notice->text != refusal_) said.push_back(notice->text);
  }
  looked_ = true;
  channel_ = s.nav.current_channel;
  in_call_ = s.call.in_call;
  call_channel_ = s.call.call_channel;
  muted_ = s.call.muted;
  deafened_ = s.call.deafened;
  refusal_ = notice ? notice->text : std::string();
  members_ = std::move(members);
  return said;
}

}  // namespace chat
