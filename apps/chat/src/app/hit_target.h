#pragma once
// Everything in the window a person can point at, tab to or reach from assistive
// technology. Each is recorded with its rectangle while drawing; input, keyboard focus and
// accessibility all work from that list.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ruvo_ui/geometry.h"

namespace chat {

namespace hit {

struct Inbox {
};
struct CurrentContext {
};
struct Channel {
  std::string channel;
};
struct VoiceChannel {
  std::string channel;
};
struct CategoryToggle {
  std::string category;
};
struct AddChannel {
  std::string workspace;
  std::string category;
};
struct AddCategory {
  std::string workspace;
};
struct FocusRename {
};
struct Reaction {
  std::string message;
  std::string emoji;
};
struct AddReaction {
  ruvo_ui::Point anchor;
  std::string message;
};
struct OpenThread {
  std::string message;
};
struct EditHistory {
  ruvo_ui::Point anchor;
  std::string message;
};
struct MessageMenu {
  std::string message;
};
struct EditSave {
};
struct EditCancel {
};
struct FocusEdit {
};
struct EmojiChoice {
  std::string emoji;
};
struct FocusMain {
};
struct FocusThread {
};
struct Send {
};
struct JumpToLatest {
};
struct ComposerEmoji {
  ruvo_ui::Point anchor;
};
struct Attach {
};
struct AttachPick {
  std::string path;
};
struct StartCall {
};
struct CloseThread {
};
struct CallDragHandle {
};
struct CallParticipantsToggle {
};
struct CallMute {
};
struct CallDeafen {
};
struct CallAudioOnly {
};
struct CallShareScreen {
};
struct CallExpand {
};
struct CallLeave {
};
struct ToggleLeftFlap {
};
struct ToggleRightFlap {
};
struct Dismiss {
};
struct ConfirmDeleteChannel {
  std::string channel;
};
struct KeepChannel {
};
struct OpenLink {
  std::string url;
};
struct ExpandMessage {
  std::string message;
};
struct CopyInvite {
};
struct CloseInvite {
};
struct FocusInvite {
};
struct JoinWithInvite {
};
struct CancelJoin {
};
// The first-start controls under an empty channel's introduction.
struct InvitePeople {
};
struct OpenJoinDialog {
};
}  // namespace hit

using HitTarget = std::variant<hit::Inbox, hit::CurrentContext, hit::Channel, hit::VoiceChannel, hit::CategoryToggle, hit::AddChannel, hit::AddCategory, hit::FocusRename, hit::Reaction, hit::AddReaction, hit::OpenThread, hit::EditHistory, hit::MessageMenu, hit::EditSave, hit::EditCancel, hit::FocusEdit, hit::EmojiChoice, hit::FocusMain, hit::FocusThread, hit::Send, hit::JumpToLatest, hit::ComposerEmoji, hit::Attach, hit::AttachPick, hit::StartCall, hit::CloseThread, hit::CallDragHandle, hit::CallParticipantsToggle, hit::CallMute, hit::CallDeafen, hit::CallAudioOnly, hit::CallShareScreen, hit::CallExpand, hit::CallLeave, hit::ToggleLeftFlap, hit::ToggleRightFlap, hit::Dismiss, hit::ConfirmDeleteChannel, hit::KeepChannel, hit::OpenLink, hit::ExpandMessage, hit::CopyInvite, hit::CloseInvite, hit::FocusInvite, hit::JoinWithInvite, hit::CancelJoin, hit::InvitePeople, hit::OpenJoinDialog>;

struct ChatState;

// The stable identifier of a target ("chat.channel:c_crit").
std::string semantic_id(const HitTarget& target);
// The text inputs' own targets: they take keys themselves and show their focus themselves.
bool is_input_target(const HitTarget& target);
// What a screen reader says for it; none for targets that only serve the pointer.
std::optional<std::string> accessibility_label(const HitTarget& target, const ChatState& state);

struct Hit {
  ruvo_ui::Rect rect;
  HitTarget target;
};

// Recorded in paint order; the topmost element is the last one containing a point.
class HitList {
 public:
  void clear() { hits_.clear(); }
  void add(ruvo_ui::Rect rect, HitTarget target) { hits_.push_back({rect, std::move(target)}); }
  const std::vector<Hit>& hits() const { return hits_; }
  // With `pressable`, the message menus that lie under whole rows (for the secondary
  // button) are passed over, so that a press reaches what is drawn in the row.
  const Hit* topmost_at(ruvo_ui::Point p, bool pressable = false) const;
  const Hit* find(std::string_view semantic) const;

 private:
  std::vector<Hit> hits_;
};

}  // namespace chat
