#pragma once
// Everything the window shows that is not in the document: what is selected, which panes
// are open, where the list is scrolled, and the lists read from the document for drawing.
// Kept free of the toolkit's drawing types so that the rules can be tested on their own.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "actions/attachment_import.h"
#include "actions/dispatch.h"
#include "app/flap.h"
#include "call/call_state.h"
#include "crdt/document.h"
#include "doc/identity.h"
#include "doc/view.h"
#include "ruvo_ui/geometry.h"
#include "ruvo_ui/image.h"

namespace chat {

// The call's newest pictures, as the window draws them.
struct CallPictures {
  std::optional<ruvo_ui::Image> preview;            // the local camera
  std::map<std::string, ruvo_ui::Image> cameras;  // by person
  std::map<std::string, ruvo_ui::Image> screens;  // by presenter
};

struct ChatState {
  // Who is using the window.
  LocalIdentity identity;
  std::vector<std::string> aliases;  // earlier ids that still count as the local person
  PresenceTables presence;
  bool live = false;           // a real window, not a screenshot
  bool starter_scene = false;  // screenshot of a fresh start
  bool demo_migrated = false;
  // The document is empty, waiting for the inviter to let this device into their workspace:
  // nothing is seeded into it meanwhile.
  bool joining = false;
  // In a workspace shared with other devices: the people with a device recorded, and those
  // of them with a device connected now. Someone with devices and none connected is offline
  // whatever their record says; the local person never is.
  struct Reach {
    std::set<std::string> with_devices, connected;
    bool operator==(const Reach&) const = default;
  };
  std::optional<Reach> reach;
  // Attachments of the open conversation on their way from another device.
  std::set<std::string> fetching_blobs;

  // Read from the document by refresh.
  std::vector<WorkspaceView> workspaces;
  std::vector<ChannelView> channels;
  std::vector<CategoryView> categories;
  std::vector<MessageView> messages;                              // of the current channel
  // Voice channels of the workspace, and the call's own wherever it is.
  std::map<std::string, std::vector<VoiceMemberView>> voice_members;
  std::vector<PersonView> people;                                 // of the current context
  uint64_t messages_version = 0;  // moves on whenever `messages` changes
  // How `messages` differs from what it was at version `since`: the first `stable` entries
  // are the same messages at the same places, of which those at `rewritten` were read again;
  // everything from `stable` on may be new. Whoever draws the list takes it with
  // `take_message_changes`, so that a new message costs a row, not a list.
  struct MessageChanges {
    uint64_t since = 0;
    size_t stable = 0;
    std::vector<size_t> rewritten;  // ascending, all below `stable`
  };
  MessageChanges message_changes;
  MessageChanges take_message_changes();
  // Messages that came into the open conversation while it stayed open (not those read on
  // opening it), in list order, until taken: the newest `max_arrivals` of them, and how
  // many came in all.
  struct Arrivals {
    std::vector<std::string> ids;
    size_t count = 0;
  };
  static constexpr size_t max_arrivals = 16;
  Arrivals arrivals;

  // What is open and where: the workspace, the conversation and its thread, a message
  // brought into view, the person whose card is shown, and how far the lists are scrolled.
  struct Navigation {
    std::string current_workspace = "ws_acme";
    std::string context_workspace = "ws_acme";
    std::string current_channel = "c_crit";  // empty: no conversation open
    bool inbox_mode = false;
    std::optional<std::string> thread_parent = "m_concept";
    bool thread_focus = false;
    std::optional<std::string> revealed_message;
    bool reveal_pending = false;
    std::optional<std::string> selected_person;
    double list_scroll = 0;          // distance from the newest end
    double last_content_height = 0;  // 0: not known
    bool follow_latest = true;
    // How far the navigation column is scrolled down.
    double nav_scroll = 0;
    double nav_content_height = 0;  // at the last draw
    // The semantic id of the element Tab last moved to (an id rather than a place in the
    // list, so that it stays on its element when the window redraws).
    std::optional<std::string> keyboard_focus;
    // Where keyboard focus was before it went into the emoji picker, to go back on closing.
    std::optional<std::string> focus_before_picker;
  };
  Navigation nav;

  // Why the last send from a composer did not go out, shown under that composer of that
  // conversation until its text changes. The text it refused stays in the composer.
  struct ComposerNotice {
    std::string channel;
    bool thread = false;
    std::string text;
    bool failure = true;
  };
  enum class RenameKind { Channel = 0, Category = 1 };
  struct RenameTarget {
    RenameKind kind = RenameKind::Channel;
    std::string id;
  };
  // The composers' notices and the inline editors: the message being edited, and the
  // channel or category being renamed.
  struct Editors {
    std::optional<ComposerNotice> composer_notice;
    std::optional<std::string> edit_target;
    std::optional<RenameTarget> rename_target;
  };
  Editors editors;

  // The local side of a call.
  CallState call;
  CallPictures pictures;  // empty outside a call and without video

  // Sharing files: the picker of the workspace's files and the one import in flight.
  AttachmentFlow attachments;

  // The emoji picker: a chosen emoji reacts to the target message, or without one is typed
  // into the focused input.
  struct EmojiPicker {
    bool open = false;
    std::optional<std::string> reaction_target;
    ruvo_ui::Point anchor;
  };
  // What the context menu was opened on, and what its items do.
  enum class MenuTargetKind { Channel = 0, Category = 1, Message = 2, Workspace = 3 };
  enum class MenuItemKind {
    Rename = 0,
    Delete = 1,
    MoveUp = 2,
    MoveDown = 3,
    NewTextChannel = 4,
    NewVoiceChannel = 5,
    NewCategory = 6,
    CollapseExpand = 7,
    ArchiveUnarchive = 8,
    EditMessage = 9,
    PinUnpin = 10,
    DeleteMessage = 11,
    InvitePeople = 12,
    JoinWithInvite = 13,
  };
  struct InviteCard {
    std::string code;
    std::string valid_until;  // as the person reads dates
    bool copied = false;
  };
  struct MenuTarget {
    MenuTargetKind kind = MenuTargetKind::Workspace;
    std::string id;
  };
  // What floats over the window: the edit history popover (which message, and where it was
  // asked for), the emoji picker, the context menu, and a deletion waiting for a yes.
  struct Popups {
    std::optional<std::string> edit_history_target;
    ruvo_ui::Point edit_history_anchor;
    EmojiPicker emoji;
    MenuTarget menu_target;
    std::vector<MenuItemKind> menu_items;
    // A channel someone asked to delete, waiting for them to say yes: its messages go for
    // everyone, and a swipe or a menu item is easily made by mistake.
    std::optional<std::string> delete_confirm;
    // An invite just made, shown until the person closes it.
    std::optional<InviteCard> invite;
    // The dialog that takes an invite someone was sent.
    struct JoinDialog {
      bool open = false;
      std::optional<std::string> error;
    };
    JoinDialog join;
  };
  Popups popups;

  // The pointer: where it rests over the window, and a channel row being swiped (where the
  // press was and where the pointer is now).
  struct Swipe {
    std::string channel;
    ruvo_ui::Point press;
    ruvo_ui::Point current;
    double distance() const { return std::max(press.x - current.x, 0.0); }
  };
  std::optional<ruvo_ui::Point> pointer;
  std::optional<Swipe> swipe;

  // Long messages asked to be shown whole.
  std::set<std::string> expanded_messages;
  // The side panes, sliding open and shut.
  FlapState left = FlapState::make(true, FlapState::Clock::now());
  FlapState right = FlapState::make(false, FlapState::Clock::now());

  // What was read last time, to read only what changed: for the open channel its list and
  // each message's map with their edit numbers (side by side with `messages`), and each
  // channel's participants by its list's edit number. Valid for one document;
  // `forget_reads` when the document is another one.
  struct Reads {
    std::string channel;
    std::optional<crdt::ObjId> list;
    uint64_t list_touched = 0;
    std::vector<crdt::ObjId> message_maps;
    std::vector<uint64_t> message_touched;
    std::map<std::string, std::pair<uint64_t, std::set<std::string>>, std::less<>> participants;
  };
  Reads reads;
  void forget_reads() { reads = {}; }

  bool is_local(std::string_view user) const;
  const ChannelView* channel(std::string_view id) const;
  const MessageView* message(std::string_view id) const;  // of the open channel
};

// First-start content and the local person's record, written before anything is read.
void seed_and_greet(ChatState& s, crdt::Transaction& tx);
// The lists, read again; a missing conversation replaced by the workspace's first text
// channel; unread counts for everything but the open channel.
void refresh(ChatState& s, const crdt::ReadDoc& doc);
// A workspace or thread that is gone is let go.
void repair_selection(ChatState& s, const crdt::ReadDoc& doc);
// The read marker the open conversation needs, if any (the caller dispatches it).
std::optional<MarkRead> pending_read_marker(const ChatState& s, const crdt::ReadDoc& doc);
// Back to the newest messages of the conversation, with nothing revealed or selected.
void leave_conversation(ChatState& s);

// The people who belong to what is on screen: the local person, the workspace's callers,
// and everyone who wrote, reacted or was mentioned in its channels.
std::set<std::string> current_context(ChatState& s, const crdt::ReadDoc& doc);

// Chat operations carried out on the state: the checks of handle_chat_operation first,
// then the navigation. Attachment import is handed to `import`.
class StateNavigator : public OperationTarget {
 public:
  using Importer = std::function<bool(std::string_view channel, std::string_view path)>;
  StateNavigator(ChatState& s, const crdt::ReadDoc& doc, Importer import, std::function<bool()> invite = nullptr);

  const std::vector<WorkspaceView>& workspaces() const override { return s_.workspaces; }
  const std::vector<CategoryView>& categories() const override { return s_.categories; }
  const std::vector<ChannelView>& channels() const override { return s_.channels; }
  const std::vector<PersonView>& people() const override { return document_people_; }
  bool channel_has_message(std::string_view channel, std::string_view message) const override;

  bool start_attachment_import(std::string_view channel, std::string_view path) override;
  bool invite_people() override { return invite_ && invite_(); }
  void open_workspace(const OpenWorkspace& op) override;
  void open_channel(const OpenChannel& op) override;
  void open_category(const OpenCategory& op) override;
  void reveal_message(const RevealMessage& op) override;
  void open_person(const OpenPerson& op) override;

 private:
  ChatState& s_;
  const crdt::ReadDoc& doc_;
  Importer import_;
  std::function<bool()> invite_;
  std::vector<PersonView> document_people_;
};

}  // namespace chat
