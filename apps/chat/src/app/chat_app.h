#pragma once
// The root widget of the chat window.

#include <memory>
#include <utility>

#include "app/chat_state.h"
#include "app/hit_target.h"
#include "app/message_list.h"
#include "app/shell_draw.h"
#include "doc/identity.h"
#include "ruvo_actions/host.h"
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

  void sync(ruvo_ui::Document* doc) override;
  void draw(ruvo_ui::DrawCtx& ctx) override;
  void draw_with_contexts(ruvo_ui::DrawCtx& ctx, const ruvo_ui::PermissionContext& permissions,
                          const ruvo_ui::PresenceCtx& presence) override;
  bool handle_event(const ruvo_ui::Event& event, ruvo_ui::EventCtx& ctx) override;
  std::string_view name() const override { return "ChatApp"; }
  ruvo_ui::AccessNode accessibility() const override;
  bool needs_animation_frame() const override { return animating_; }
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

  const ChatState& state() const { return state_; }
  const HitList& hits() const { return hits_; }
  ChatState& state_mut() { return state_; }
  // Runs a chat action as the window does, and reads the document again at once.
  void dispatch(const ChatAction& action, std::string_view origin);

 private:
  ChatState state_;
  ruvo_actions::ActionHost* host_;
  ruvo_ui::Document* doc_ = nullptr;
  ruvo_ui::Rect window_;
  HitList hits_;
  std::vector<VisibleRow> rows_;
  ListCache list_;
  // What the lists were last read for: the document's revision and the selection.
  struct ReadKey {
    uint64_t revision = 0;
    std::string workspace, channel, user;
    bool operator==(const ReadKey&) const = default;
  };
  std::optional<ReadKey> last_read_;
  ReadKey read_key() const;
  void refresh_now();
  ruvo_ui::Rect header_;
  bool animating_ = false;
  bool can_write_ = true;
  bool layout_dirty_ = false;
  ruvo_ui::Rect video_rect_;
  const ruvo_ui::PermissionContext* permissions_ = nullptr;  // while drawing a frame
};

}  // namespace chat
