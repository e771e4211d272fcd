#pragma once
// The root widget of the chat window.

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "app/chat_state.h"
#include "app/editors.h"
#include "app/hit_target.h"
#include "app/message_list.h"
#include "app/reading.h"
#include "app/regions.h"
#include "app/shell_draw.h"
#include "call/call_control.h"
#include "control/socket.h"
#include "doc/identity.h"
#include "media/shared_transport.h"
#include "render_call/call_view.h"
#include "share/shared_workspace.h"
#include "ruvo_actions/host.h"
#include "ruvo_ui/context_menu.h"
#include "ruvo_ui/floating.h"
#include "ruvo_ui/image_store.h"
#include "ruvo_ui/motion.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/widget.h"

namespace ruvo_ui {
class App;
}

namespace chat {

class ChatApp : public ruvo_ui::Widget {
 public:
  // The live window's widget: the local person, and the application's action host.
  static std::unique_ptr<ChatApp> create(ruvo_ui::App& app);
  // `host` runs the actions the window dispatches; null only where nothing is dispatched.
  ChatApp(LocalIdentity identity, ruvo_actions::ActionHost* host, bool live);
  // Leaves a call it is in, so that the window's place in it does not outlive the window.
  ~ChatApp() override;

  void sync(ruvo_ui::Document* doc) override;
  void draw(ruvo_ui::DrawCtx& ctx) override;
  void draw_with_contexts(ruvo_ui::DrawCtx& ctx, const ruvo_ui::PermissionContext& permissions,
                          const ruvo_ui::PresenceCtx& presence) override;
  bool handle_event(const ruvo_ui::Event& event, ruvo_ui::EventCtx& ctx) override;
  bool perform_semantic_action(std::string_view id, ruvo_ui::EventCtx& ctx) override;
  bool set_semantic_text(std::string_view id, std::string_view text, ruvo_ui::EventCtx& ctx) override;
  bool scroll_semantic(std::string_view id, int pages, ruvo_ui::EventCtx& ctx) override;
  std::optional<ruvo_ui::Rect> synthetic_accessibility_rect(std::string_view id) const override;
  bool focus_synthetic_accessibility(std::string_view id) override;
  std::string_view name() const override { return "ChatApp"; }
  ruvo_ui::AccessNode accessibility() const override;
  bool needs_animation_frame() const override;
  bool tick(ruvo_ui::Document* doc, ruvo_ui::Clock::time_point now) override;
  std::chrono::milliseconds tick_interval() const override;
  void set_waker(std::function<void()> wake) override;
  std::optional<std::string> take_notice() override;
  std::vector<ruvo_ui::Notification> take_notifications() override;
  std::vector<std::string> take_announcements() override;
  void open_notification(std::string_view target) override;
  ruvo_ui::LayoutNode build_layout(ruvo_ui::Rect window) override;
  void apply_layout(const ruvo_ui::ResolvedLayout& layout) override;
  bool take_layout_dirty() override { return std::exchange(layout_dirty_, false); }
  // Where the call's video goes, as the last layout resolved it.
  const ruvo_ui::Rect& video_rect() const { return video_rect_; }
  ruvo_ui::OperationOutcome handle_operation(ruvo_ui::OperationKind kind, std::string_view type_key,
                                             std::span<const uint8_t> json, ruvo_ui::Document* doc) override;
  std::vector<ruvo_actions::Resource> resource_tree() const override;
  std::optional<ruvo_actions::Resource> resource_for_address(std::string_view address) const override;
  std::unique_ptr<ruvo_ui::SearchProvider> search_provider() const override;
  std::optional<ruvo_ui::RealtimePayload> export_continuation() const override;
  bool import_continuation(const ruvo_ui::RealtimePayload& payload, ruvo_ui::Document* doc) override;
  void realtime_handover(const ruvo_ui::RealtimeHandover& event) override;
  std::vector<ruvo_ui::RealtimeHostRequest> take_host_requests() override;
  std::optional<ruvo_ui::Size> desktop_surface_size() const override;
  void draw_desktop_surface(ruvo_ui::DrawCtx& ctx) override;
  bool handle_desktop_surface_event(const ruvo_ui::Event& event, ruvo_ui::EventCtx& ctx) override;
  ruvo_ui::AccessNode desktop_surface_accessibility() const override;
  bool perform_desktop_surface_action(std::string_view id, ruvo_ui::EventCtx& ctx) override;
  ruvo_ui::FloatingPlacement& placement() { return placement_; }
  const HitList& desktop_hits() const { return desktop_hits_; }
  MediaTransport& transport() { return *transport_; }
  void use_transport(std::unique_ptr<MediaTransport> transport) { transport_->replace(std::move(transport)); }
  // Where media from the others in the call goes, packet by packet, once the stale and
  // echoed ones are dropped.
  std::function<void(const MediaPacket& packet)> on_media;
  // One packet of the local person's media to the others in the call; the microphone,
  // camera and screen pumps send through it.
  bool send_media(MediaKind kind, std::vector<uint8_t> payload);
  // How a pressed link is opened: by the desktop's browser, or as a test says.
  std::function<bool(std::string_view url)> open_link;

  const ChatState& state() const { return state_; }
  const HitList& hits() const { return hits_; }
  const Editors& editors() const { return editors_; }
  const ruvo_ui::ContextMenu& context_menu() const { return menu_; }
  ruvo_ui::ImageStore& images() { return *images_; }
  ChatState& state_mut() { return state_; }
  // Screenshot scenes that need more than the state: open menus, editors with text, the
  // attachment picker. After the first sync, for a window of the given size.
  void stage_scene_after_sync(std::string_view scene, ruvo_ui::Rect window, const ruvo_ui::TextRenderer& text);
  // Runs a chat action as the window does, and reads the document again at once.
  bool dispatch(const ChatAction& action, std::string_view origin);

  // Sharing the workspace with other devices (sharing.cpp), when the application's document
  // is a file: its directory holds the device key and a join in progress. Without a file the
  // workspace is this window's alone.
  void share_through(ruvo_ui::App& app, SharedWorkspace::Options network);
  // Makes an invite to the workspace, sharing it first if it is not yet, and shows it.
  void invite_people();
  // Joins the workspace an invite names, in place of the one open now, which is set aside.
  // False, with the reason shown, when the invite does not read or the switch fails.
  bool join_with_invite(std::string_view text);
  // Gives up a join the inviter has not let this device into yet: the workspace set aside
  // for it comes back.
  void cancel_joining();
  void open_join_dialog();
  void close_join_dialog();
  const SharedWorkspace* shared() const { return share_.get(); }
  // Something for the notice bar, shown with the next frame.
  void tell(std::string notice) { notice_ = std::move(notice); }
  // Where the workspace this window had before a join went, said again once joined.
  void tell_kept_aside(const std::optional<std::filesystem::path>& aside);

 private:
  ChatState state_;
  ruvo_actions::ActionHost* host_;
  ruvo_ui::Document* doc_ = nullptr;
  ruvo_ui::Rect window_;
  HitList hits_;
  std::vector<VisibleRow> rows_;
  std::vector<ruvo_ui::AccessNode> pane_;  // the side pane's content, as last drawn
  ListCache list_;
  Editors editors_;
  ruvo_ui::ContextMenu menu_;
  ruvo_ui::TooltipHost tooltip_;
  ruvo_ui::Clock::time_point now_{};
  std::unique_ptr<ruvo_ui::ImageStore> images_;
  std::unique_ptr<SharedTransport> transport_;
  // The media clock's thread wakes the window through this, since the toolkit may change
  // or withdraw its waker at any time.
  struct WakeRelay {
    std::mutex m;
    std::function<void()> wake;
    void set(std::function<void()> w) {
      std::lock_guard lock(m);
      wake = std::move(w);
    }
    void operator()() {
      std::lock_guard lock(m);
      if (wake) wake();
    }
  } media_wake_;
  // The call's voice and pictures, in a real window (not in screenshots or tests); after
  // the transport they use, so that they stop first, and the pictures after the voice
  // they take their packets from.
  std::unique_ptr<CallAudio> audio_;
  std::unique_ptr<CallVideo> video_;
  // Presenting a screen through the desktop's portal, in a real window.
  std::unique_ptr<ScreenSource> screen_;
  uint64_t pictures_serial_ = 0;
  // The call's media has news for the window: who talks, a new picture, a device that
  // failed or recovered.
  bool call_media_moved() const;
  // The newest pictures into the state, shared with the media thread, not copied.
  void take_pictures();
  ruvo_ui::FloatingPlacement placement_;
  HitList desktop_hits_;  // of the call card while it lives on the desktop
  ruvo_ui::Transition details_{std::chrono::milliseconds(180)};
  // What the lists were last read for: the document's revision and the selection.
  struct ReadKey {
    uint64_t revision = 0;
    std::string workspace, channel, user;
    bool operator==(const ReadKey&) const = default;
  };
  std::optional<ReadKey> last_read_;
  ReadKey read_key() const;
  void refresh_now();
  void draw_popups(Frame& f);
  void draw_focus_ring(Frame& f);
  void draw_hover(Frame& f);

  // Input (input.cpp): one activation routine for every target, and the events that reach it.
  void activate(const HitTarget& target);
  void dispatch_here(const ChatAction& action);
  void mark_read_now();
  void react(const std::string& message, const std::string& emoji);
  void create_channel(const std::string& workspace, const std::string& category, ChannelKind kind);
  void create_category(const std::string& workspace);
  void start_call();
  void open_context_menu(ruvo_ui::Point at, const HitTarget* under, const ruvo_ui::TextRenderer& text);
  void run_menu_item(size_t index);
  void after_input(InputKind kind, const ruvo_ui::TextInput::Response& r);
  std::optional<std::string> header_tooltip(ruvo_ui::Point p) const;
  bool on_move(const ruvo_ui::PointerMove& e, ruvo_ui::EventCtx& ctx);
  bool on_press(const ruvo_ui::PointerPress& e, ruvo_ui::EventCtx& ctx);
  bool on_release(const ruvo_ui::PointerRelease& e, ruvo_ui::EventCtx& ctx);
  bool on_wheel(const ruvo_ui::Wheel& e);
  ruvo_ui::AccessNode element_node(const Hit& h, std::string id, std::string label) const;
  // Keyboard focus goes into the emoji picker as it opens, and back where it was as it closes.
  void follow_picker_focus();
  // Scrolls the conversation by `pages` screens (negative: towards its start).
  void page_messages(int pages);
  bool on_key(const ruvo_ui::KeyPress& e, ruvo_ui::EventCtx& ctx);
  bool escape();
  std::vector<const Hit*> focus_ring() const;
  // Where something drawn at `r` comes when the window is read or tabbed through: the
  // navigation (0), the conversation's header (1), then the rest (2).
  int reading_part(const ruvo_ui::Rect& r) const;
  bool move_keyboard_focus(bool back);
  void focus_element(const Hit& h);

  // Writing (composer.cpp).
  void write_back(InputKind kind);
  void send();
  bool recall_last_message(InputKind kind);
  void start_edit(std::string_view message);
  void save_edit();
  void cancel_edit();
  void start_rename(ChatState::RenameKind kind, std::string_view id);
  void commit_rename();
  void cancel_rename();
  void insert_emoji(std::string_view emoji);
  void submit(InputKind kind);

  // Calls (call.cpp).
  CallDeps call_deps();
  void draw_call(Frame& f);
  ruvo_ui::Rect card_content(const Regions& r) const;

  // Sharing files (attachments.cpp).
  void open_attachment_picker();
  bool import_attachment(std::string_view channel, std::string_view path);
  void poll_attachment_results();
  // Sharing (sharing.cpp).
  void start_sharing(crdt::Document& doc);
  bool pump_share();
  base::Result<replica::Invite> make_invite();
  // Notifications for the messages that changed after `since` (as messages_touched says)
  // and mention the local person, written by someone else; each message once.
  void note_mentions(uint64_t since);
  std::vector<ruvo_ui::Notification> notifications_;
  Announcer announcer_;
  std::vector<std::string> announcements_;  // taken by the toolkit after each frame
  std::unordered_set<std::string> mentioned_;
  std::deque<std::string> mentioned_order_;  // the oldest forgotten first, past a bound
  // The document tool's calls on the workspace's socket, answered on the window's thread.
  bool answer_calls(crdt::Document& doc);
  std::unique_ptr<control::Server> calls_;
  std::optional<std::filesystem::path> file_;
  std::unique_ptr<SharedWorkspace> share_;
  std::optional<std::filesystem::path> data_dir_;
  SharedWorkspace::Options network_;
  bool share_checked_ = false;  // for the document open now
  uint64_t messages_wanted_ = ~uint64_t{0};  // the messages whose attachments were asked for
  std::function<void()> waker_;
  std::optional<std::string> notice_;
  std::string kept_aside_;  // said with the news of the join
  ruvo_ui::App* app_ = nullptr;  // whose document is switched on a join

  ruvo_ui::Rect header_;
  bool animating_ = false;
  Breakpoints bp_;
  double scale_ = 1;
  bool can_write_ = true;
  bool can_share_ = true;  // the share permission as of the last frame
  static const ruvo_ui::PermissionRequest share_request;
  bool layout_dirty_ = false;
  ruvo_ui::Rect video_rect_;
  const ruvo_ui::PermissionContext* permissions_ = nullptr;  // while drawing a frame
};

}  // namespace chat
