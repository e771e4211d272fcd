#pragma once
// The call drawn in the window: the stage of participant tiles with its header and
// controls, and the small floating card that carries a call while the stage is closed.

#include <optional>
#include <string>
#include <vector>

#include "app/chat_state.h"
#include "app/hit_target.h"
#include "app/shell_draw.h"
#include "ruvo_ui/floating.h"

namespace chat {

struct StageParticipant {
  std::string user;
  bool local = false;
  bool talking = false;
  bool muted = false;
  bool audio_only = false;
  bool sharing = false;
};
// The local person first, then the other callers in the channel's order.
std::vector<StageParticipant> stage_participants(const ChatState& s);
std::optional<size_t> presenter(const std::vector<StageParticipant>& people);

struct CallControl {
  std::string label;
  std::string icon;
  bool active = false;
  bool danger = false;
  bool enabled = true;
  HitTarget command;
  ruvo_ui::Rect rect;
};
std::vector<CallControl> stage_controls(const ChatState& s, bool permitted);

struct ControlsBar {
  ruvo_ui::Rect bar;
  size_t rows = 0;
  std::vector<CallControl> controls;  // with their rectangles
};
// Buttons flow into centred rows at the foot of the content area.
ControlsBar layout_controls(ruvo_ui::Rect content, double s, std::vector<CallControl> controls);
ruvo_ui::Rect stage_rect(ruvo_ui::Rect content, double s, double bar_top, bool status_line = false);
// The grid with the best-scoring column count; the last row centred.
std::vector<ruvo_ui::Rect> grid_layout(ruvo_ui::Rect stage, size_t participants);
struct Presentation {
  ruvo_ui::Rect featured;
  std::vector<ruvo_ui::Rect> strip;
};
Presentation presentation_layout(ruvo_ui::Rect stage, size_t participants);

// Where the local person's tile is on the stage for a content area.
ruvo_ui::Rect local_tile_rect(const ChatState& s, ruvo_ui::Rect content, double scale);
void draw_call_stage(Frame& f, ruvo_ui::Rect content);

// "▾ 3 in call · peer-to-peer" and its parts.
std::string call_topology(size_t participants);
std::string card_header(const ChatState& s, size_t participants, size_t on_stage);
// The floating card's size in a window: a quarter of its width and about a quarter of its
// height, but never too small for its title, its preview and two rows of controls at the
// text scale, nor larger than the window leaves room for.
ruvo_ui::Size floating_card_size(ruvo_ui::Rect window, double text_scale);
ruvo_ui::Rect floating_call_rect(const ChatState& s, const ruvo_ui::FloatingPlacement& placement,
                                 ruvo_ui::Rect content, ruvo_ui::Rect bounds, double scale);
void draw_floating_card(Frame& f, const ruvo_ui::FloatingPlacement& placement, ruvo_ui::Rect card,
                        ruvo_ui::FloatingPlacement::Clock::time_point now);

}  // namespace chat
