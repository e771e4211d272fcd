#pragma once
// Painting the window's parts. Each function reads the state, paints, and records what it
// painted that can be pointed at in the hit list.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/chat_state.h"
#include "app/hit_target.h"
#include "app/regions.h"
#include "ruvo_ui/access.h"
#include "ruvo_ui/image_store.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/permission.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {

// A message row on screen, for assistive technology.
struct VisibleRow {
  ruvo_ui::Rect rect;
  std::string id;
  std::string label;
};

struct ListCache;
struct Editors;

struct Frame {
  ruvo_ui::Painter& p;
  const ruvo_ui::TextRenderer& text;
  const ruvo_ui::Theme& theme;
  ChatState& s;
  HitList& hits;
  Regions r;
  double scale = 1;
  bool can_write = true;
  std::vector<VisibleRow>* rows = nullptr;  // filled by the message list when given
  ListCache* list = nullptr;                 // kept by the window between frames
  const ruvo_ui::PermissionContext* permissions = nullptr;  // none: everything allowed
  Editors* editors = nullptr;                                // none: no inputs are drawn
  ruvo_ui::ImageStore* images = nullptr;                     // none: pictures show their placeholder
  std::string_view menu_message;                             // the message whose menu is open, if any
  // What the side pane shows that is not pressed (a thread's messages, the people), for
  // screen readers; filled when given.
  std::vector<ruvo_ui::AccessNode>* pane = nullptr;
};

// The attachment card, or its locked face when the blob may not be read.
void draw_attachment_card(Frame& f, const Attachment& a, ruvo_ui::Rect r);
double attachment_card_height(const Attachment& a, double width, double text_scale);

// The reference instant dates in the list are told against.
inline constexpr int64_t day_reference = 1782477600;
std::string day_label(int64_t reference, int64_t stamp);
std::string time_of_day(int64_t stamp);
std::string author_name(const ChatState& s, std::string_view user);
const PersonView* person_of(const ChatState& s, std::string_view user);
// Whether `m` continues the author run whose last message is `last`: the same author, at
// most 300 s apart.
bool joins_run(const MessageView& last, const MessageView& m);
// Which top-level messages start an author run.
std::vector<bool> run_starts(const std::vector<const MessageView*>& top_level);

// At most `limit` code points, and an ellipsis where it was cut.
std::string shortened(std::string_view text, size_t limit);
// "7", or "99+" above 99.
std::string count_badge(uint64_t count);
// "People", or "Collaborators" when an agent is among them.
std::string people_heading(const std::vector<PersonView>& people);
// "3 people online", "1 collaborator online", …
std::string online_line(const std::vector<PersonView>& people);

void draw_avatar(Frame& f, ruvo_ui::Point center, double radius, std::string_view user, bool with_presence);
void draw_header(Frame& f);
void draw_navigation(Frame& f);
void draw_detail(Frame& f);
// In place of the composer for people who may only read.
void draw_view_only_banner(Frame& f, ruvo_ui::Rect area);
// Every version of a message, newest first, over everything else.
void draw_edit_history(Frame& f);

}  // namespace chat
