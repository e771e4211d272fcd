/*
 * Draws the window's chrome around the conversation: the navigation rail and scrolling channel
 * column with the account panel at their foot, the header, the right-hand pane (a thread, one
 * person's card or the people list), the view-only banner and the edit-history popup. Every draw
 * function paints through the Frame's painter and text shaper and registers click rectangles in
 * f.hits, which push_clip does not limit, so rows scrolled out of sight are skipped rather than
 * drawn clipped. The pane also appends accessibility nodes to f.pane when one is given.
 * draw_column writes the scroll offset and content height back into the state, so each frame's
 * scroll clamp uses the height measured on the frame before. The small formatting helpers here,
 * such as shortened and count_badge, are also used by the notification code.
 */
#include "app/shell_draw.h"

#include <fmt/core.h>

#include <algorithm>

#include "app/colors.h"
#include "app/editors.h"
#include "app/icons.h"
#include "app/reading.h"
#include "base/utf8.h"
#include "ruvo_ui/avatar.h"

namespace chat {
namespace {

using ruvo_ui::Color;
using ruvo_ui::Point;
using ruvo_ui::Rect;
namespace weight = ruvo_ui::weight;

// Division rounding toward negative infinity, where C++ division truncates toward zero. For
// example, floor_div(-1, 86400) gives 0 with remainder -1; the signs differ, so one is taken off
// and the result is -1, the previous day. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::toupper on a negative char is undefined. It
  // works byte by byte, so multibyte UTF-8 characters are not treated as letters.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string cut(Frame& f, std::string_view text, double size, double width, int w = weight::regular) {
  // Measures with the same size and weight the text will be drawn at, so the cut fits. Callers
  // drawing in a heavier weight must pass it, or the regular-weight measure can let bold text
  // overflow.
  return cut_to_width(text, width, [&](std::string_view t) { return f.text.measure_weighted(t, size, w); });
}

// A badge with a count, right-aligned at `right`, centred on `cy`.
void badge(Frame& f, double right, double cy, uint64_t count, double size) {
  const std::string label = count_badge(count);
  // Width is the label plus 10 of padding, but never under 18, so a single digit still gets a
  // round pill. Height follows the UI scale: size 9 at scale 1 gives 16. count_badge caps the
  // label at "99+", which bounds the width.
  const double w = std::max(18.0, f.text.measure_weighted(label, size, weight::semibold) + 10);
  const double h = size * f.scale + 7;
  const Rect pill{right - w, cy - h / 2, right, cy + h / 2};
  f.p.fill_rounded(pill, 9, f.theme.danger);
  f.text.draw_text_in(f.p, label, pill, size, weight::semibold, f.theme.on_danger, 0);
}

bool others_present(const ChatState& s) {
  // True when anyone listed is not the local identity; an empty list gives false. It decides
  // whether the call button and the online line appear.
  return std::any_of(s.people.begin(), s.people.end(), [&](const PersonView& p) { return !s.is_local(p.id); });
}

}  // namespace

std::string shortened(std::string_view text, size_t limit) {
  size_t at = 0;
  // Counts code points through base::utf8::next, not bytes, so the cut never splits a multibyte
  // character. For example, "héllo" with limit 3 stops after "hél" (4 bytes) and gives "hél…".
  // Text of exactly `limit` code points comes back whole, and limit 0 on non-empty text gives just
  // "…".
  for (size_t n = 0; at < text.size() && n < limit; ++n) base::utf8::next(text, at);
  return at < text.size() ? std::string(text.substr(0, at)) + "…" : std::string(text);
}

// 100 becomes "99+", 99 stays "99", and 0 gives "0".
std::string count_badge(uint64_t count) { return count > 99 ? "99+" : std::to_string(count); }

std::string people_heading(const std::vector<PersonView>& people) {
  // A single agent anywhere in the list switches the heading for everyone.
  const bool agents = std::any_of(people.begin(), people.end(), [](const PersonView& p) { return p.agent; });
  return agents ? "Collaborators" : "People";
}

std::string online_line(const std::vector<PersonView>& people) {
  size_t online = 0;
  for (const PersonView& p : people) online += p.status == PresenceStatus::online;
  // Agents are detected through the heading, so the noun always agrees with it. For example, one
  // online person with an agent present gives "1 collaborator online", and nobody online gives "0
  // people online".
  const bool agents = people_heading(people) == "Collaborators";
  const char* noun = agents ? (online == 1 ? "collaborator" : "collaborators") : (online == 1 ? "person" : "people");
  return fmt::format("{} {} online", online, noun);
}

std::string day_label(int64_t reference, int64_t stamp) {
  // Days are whole multiples of 86400 counted from zero, with no time-zone shift. For example,
  // reference 90000 (day 1) against stamp 80000 (day 0) gives "Yesterday" although they are only
  // 10000 seconds apart. Stamps later than the reference make days negative and also read "Today".
  const int64_t days = floor_div(reference, 86400) - floor_div(stamp, 86400);
  if (days <= 0) return "Today";
  if (days == 1) return "Yesterday";
  return fmt::format("{} days ago", days);
}

std::string time_of_day(int64_t stamp) {
  // Thanks to floor_div, in_day stays in [0, 86400) even for negative stamps. For example, -60
  // gives 86340 and "23:59", and 3725 gives "01:02".
  const int64_t in_day = stamp - floor_div(stamp, 86400) * 86400;
  return fmt::format("{:02}:{:02}", in_day / 3600, (in_day % 3600) / 60);
}

// Linear scan where the first match wins. The pointer is into s.people and is only good while that
// vector is unchanged.
const PersonView* person_of(const ChatState& s, std::string_view user) {
  for (const PersonView& p : s.people) {
    if (p.id == user) return &p;
  }
  return nullptr;
}

std::string author_name(const ChatState& s, std::string_view user) {
  // Names are tried in order: the local user is "You", then a non-empty name from presence, then a
  // non-empty name from the people list, and only then a shortened id.
  if (s.is_local(user)) return "You";
  if (const auto it = s.presence.names.find(user); it != s.presence.names.end() && !it->second.empty()) {
    return it->second;
  }
  if (const PersonView* p = person_of(s, user); p && !p->name.empty()) return p->name;
  // A short form of an id nobody knows: up to its first at-sign or colon.
  const size_t cut_at = user.find_first_of("@:");
  // For example, "ab12@relay" gives "Someone (ab12)". If the id has neither character,
  // find_first_of returns npos and substr keeps the whole id.
  return fmt::format("Someone ({})", user.substr(0, cut_at));
}

bool joins_run(const MessageView& last, const MessageView& m) {
  const int64_t gap = m.ts - last.ts;
  // Same author, within 300 seconds in either direction, so timestamps out of order still group.
  // For example, 100 and 350 are 250 apart and join; 100 and 401 are 301 apart and do not.
  return m.author == last.author && (gap < 0 ? -gap : gap) <= 300;
}

std::vector<bool> run_starts(const std::vector<const MessageView*>& top) {
  std::vector<bool> starts(top.size(), true);
  // The first message always starts a run. Each later one is compared only with its neighbour, so
  // a chain of messages four minutes apart stays one run however long it gets. Empty input gives
  // an empty vector.
  for (size_t i = 1; i < top.size(); ++i) starts[i] = !joins_run(*top[i - 1], *top[i]);
  return starts;
}

void draw_avatar(Frame& f, Point center, double radius, std::string_view user, bool with_presence) {
  const PersonView* person = person_of(f.s, user);
  const std::string initials = person ? person->initials : std::string("?");
  const auto presence_color = f.s.presence.colors.find(user);
  // Colour comes from the person's palette index if known, else a colour presence has for the id,
  // else the muted text colour. An unknown id is drawn as "?".
  const Color color = person ? f.theme.avatar_color(static_cast<uint64_t>(person->color_idx))
                             : (presence_color != f.s.presence.colors.end() ? presence_color->second
                                                                             : f.theme.text_muted);
  ruvo_ui::Avatar::draw_at(f.p, f.text, center, radius, initials, color);
  // The presence dot is drawn only for people in the list, since status lives on PersonView.
  // theme.presence is indexed by the status enum's value.
  if (with_presence && person) {
    // The dot's radius is at least 3. It sits 0.72 radius out on each axis, about 1.02 radius from
    // the centre, so it rests on the rim. The surface-coloured disc 2 larger cuts it off from the
    // avatar.
    const double dot = std::max(3.0, radius * 0.3);
    const Point at{center.x + radius * 0.72, center.y + radius * 0.72};
    f.p.fill_circle(at, dot + 2, f.theme.surface);
    f.p.fill_circle(at, dot, f.theme.presence[static_cast<size_t>(person->status)]);
  }
}

void draw_header(Frame& f) {
  const Rect h = f.r.header;
  f.p.fill_rect(h, f.theme.surface);
  f.p.fill_rect({h.left, h.bottom - 1, h.right, h.bottom}, f.theme.hairline);
  const double cy = (h.top + h.bottom) / 2;
  // The header is laid out from the right: the call button (only when others are present), then
  // the people button. `right` shrinks after each, and the title gets what is left.
  double right = h.right - 16;

  if (others_present(f.s)) {
    // Above scale 1.25 the call button widens from 84 to 132 and grows taller, to fit the scaled
    // label.
    const bool big = f.scale > 1.25;
    const double w = big ? 132 : 84, margin = big ? 22 : 16, pill_h = big ? 40 : 34;
    const Rect button{h.right - margin - w, cy - pill_h / 2, h.right - margin, cy + pill_h / 2};
    const bool in_call = f.s.call.in_call;
    f.p.fill_rounded(button, 8, in_call ? f.theme.accent : ruvo_ui::Colors::lift(f.theme.surface, 0.72f));
    f.text.draw_text_in(f.p, in_call ? "● In call" : "📹 Call", button, 12.5, weight::medium,
                        in_call ? f.theme.on_accent : f.theme.text, 0);
    f.hits.add(button, hit::StartCall{});
    right = button.left - 10;
  }
  const std::string people = fmt::format("👥 {}", f.s.people.size());
  const double pw = f.text.measure_weighted(people, 12.5, weight::medium) + 20;
  const Rect people_button{right - pw, cy - 17, right, cy + 17};
  f.p.fill_rounded(people_button, 8, ruvo_ui::Colors::lift(f.theme.surface, 0.35f));
  f.text.draw_text_in(f.p, people, people_button, 12.5, weight::medium, f.theme.text, 0);
  f.hits.add(people_button, hit::ToggleRightFlap{});
  right = people_button.left - 12;

  // The title starts further in when the navigation column is not beside the content.
  const double inset = f.r.left_beside ? 18 : 54;
  double x = h.left + inset;
  const ChannelView* ch = f.s.channel(f.s.nav.current_channel);
  const std::string icon = ch && ch->is_voice ? "🔊" : "#";
  const double icon_w = f.text.measure(icon, 18);
  f.text.draw_text_in(f.p, icon, {x, h.top, x + icon_w, h.bottom}, 18, weight::regular, f.theme.text_muted);
  x += icon_w + 8;
  // With no open channel only the icon is drawn; the title and subtitle need the channel.
  if (!ch) return;
  const double room = right - x;
  std::string workspace = "Ruvo workspace";
  for (const WorkspaceView& w : f.s.workspaces) {
    // Falls back to "Ruvo workspace" when no workspace matches or its name is empty; if several
    // match, the last one wins.
    if (w.id == ch->workspace && !w.name.empty()) workspace = w.name;
  }
  std::string subtitle;
  // The inbox mixes channels from several workspaces, so the subtitle names the workspace there,
  // with the topic after it. Elsewhere the topic comes first, and the workspace is shown only when
  // there is no topic.
  if (f.s.nav.inbox_mode) {
    subtitle = ch->topic.empty() ? workspace : fmt::format("{} · {}", workspace, ch->topic);
  } else if (!ch->topic.empty()) {
    subtitle = ch->topic;
  } else {
    subtitle = fmt::format("From {}", workspace);
  }
  // Two lines only when there is at least 48 of width and the header is at least 48 tall.
  // Otherwise the title alone is centred on cy and the subtitle is dropped.
  const bool two_lines = room >= 48 && h.bottom - h.top >= 48;
  const double title_h = f.text.line_height(17, weight::semibold);
  const double sub_h = f.text.line_height(13);
  const double top = two_lines ? cy - (title_h + sub_h) / 2 : cy - title_h / 2;
  f.text.draw_text_weighted(f.p, cut(f, ch->name, 17, room, weight::semibold), {x, top}, 17, weight::semibold,
                            f.theme.text);
  if (two_lines) f.text.draw_text(f.p, cut(f, subtitle, 13, room), {x, top + title_h}, 13, f.theme.text_secondary);
}

namespace {

void draw_rail(Frame& f) {
  const Rect rail{f.r.left_flap.left, f.r.window.top, f.r.left_flap.left + rail_width, f.r.window.bottom};
  f.p.fill_rect(rail, f.theme.rail);
  const double cx = (rail.left + rail.right) / 2;
  const Rect inbox{cx - 22, rail.top + 14, cx + 22, rail.top + 58};
  if (f.s.nav.inbox_mode) f.p.fill_rounded(inbox, 14, f.theme.accent);
  f.text.draw_text_in(f.p, "✉", inbox, 20, weight::regular, f.s.nav.inbox_mode ? f.theme.on_accent : f.theme.text, 0);
  uint64_t unread = 0;
  // The inbox badge sums unread counts over every channel in every workspace.
  for (const ChannelView& c : f.s.channels) unread += c.unread;
  // The badge's right edge sits 6 past the button, so it overlaps the corner.
  if (unread > 0) badge(f, inbox.right + 6, inbox.top + 4, unread, 9);
  f.hits.add(inbox, hit::Inbox{});

  f.p.fill_rect({rail.left + 18, inbox.bottom + 10, rail.right - 18, inbox.bottom + 11}, f.theme.hairline);
  const WorkspaceView* ws = nullptr;
  for (const WorkspaceView& w : f.s.workspaces) {
    if (w.id == f.s.nav.current_workspace) ws = &w;
  }
  // If the current workspace is not in the list, no tile is drawn and nothing is clickable below
  // the divider.
  if (!ws) return;
  const Rect tile{cx - 22, inbox.bottom + 22, cx + 22, inbox.bottom + 66};
  // The small bar at the rail's edge marks the workspace tile as selected whenever the inbox is
  // not.
  if (!f.s.nav.inbox_mode)
    f.p.fill_rounded({rail.left + 2, tile.top + 8, rail.left + 6, tile.bottom - 8}, 2, f.theme.text);
  f.p.fill_rounded(tile, 14, f.theme.avatar_color(static_cast<uint64_t>(ws->color_idx)));
  f.text.draw_text_in(f.p, ws->glyph, tile, 17, weight::bold, Color{1, 1, 1, 1}, 0);
  f.hits.add(tile, hit::CurrentContext{});
}

// The rename field in place of a name, while that name is being edited.
bool renaming(const Frame& f, ChatState::RenameKind kind, std::string_view id) {
  // f.editors is checked first because draw_rename_input dereferences it; with no editors, names
  // are always drawn as text.
  return f.editors && f.s.editors.rename_target && f.s.editors.rename_target->kind == kind &&
         f.s.editors.rename_target->id == id;
}

void draw_rename_input(Frame& f, Rect r) {
  f.p.fill_rounded(r, 6, f.theme.background);
  f.p.stroke_rounded(r, 6, 1.2, f.theme.accent);
  // Centres one line of the editor's own text size in the field, so the field can be taller than
  // the text.
  const double h = f.text.line_height(f.editors->rename.text_size());
  const double cy = (r.top + r.bottom) / 2;
  f.editors->rename.draw(f.p, f.text, f.theme, {r.left + 6, cy - h / 2, r.right - 6, cy + h / 2});
  f.hits.add(r, hit::FocusRename{});
}

void channel_row(Frame& f, const ChannelView& c, double top, double left, double right, bool inbox) {
  Rect row{left + 8, top, right - 8, top + 32};
  // A row being swiped slides left within its own place and uncovers the bin; nothing of
  // it passes the column's edge.
  const bool swiped = !inbox && f.s.swipe && f.s.swipe->channel == c.id;
  if (swiped) {
    // The slide is capped at the row width less 40. For example, a 200-wide row dragged 300 moves
    // only 160. The danger fill and bin are painted first and then covered by the shifted surface
    // fill, so only the uncovered strip shows red.
    const double d = std::min(f.s.swipe->distance(), row.width() - 40);
    f.p.fill_rounded(row, 8, f.theme.danger);
    f.text.draw_text_in(f.p, "🗑", {row.right - 44, row.top, row.right - 8, row.bottom}, 14, weight::regular,
                        f.theme.on_danger, 0);
    f.p.push_clip_rounded(row, 8);
    row = {row.left - d, row.top, row.right - d, row.bottom};
    f.p.fill_rounded(row, 8, f.theme.surface);
  }
  const bool open = c.id == f.s.nav.current_channel;
  if (open) f.p.fill_rounded(row, 8, f.theme.selection);
  const double icon_size = 14;
  f.text.draw_text_in(f.p, c.is_voice ? "🔊" : "#", {row.left + 10, row.top, row.left + 30, row.bottom}, icon_size,
                      weight::regular, f.theme.text_muted, 0);
  const double name_size = inbox ? 13.5 : 14;
  const bool loud = c.unread > 0 || open;
  // The inbox never shows the rename field.
  if (!inbox && renaming(f, ChatState::RenameKind::Channel, c.id)) {
    draw_rename_input(f, {row.left + 32, row.top + 3, row.right - 8, row.bottom - 3});
  } else {
    // The name is cut 80 short of the row, leaving room for the icon on the left and the badge on
    // the right.
    f.text.draw_text_in(f.p, cut(f, c.name, name_size, row.width() - 80),
                        {row.left + 36, row.top, row.right - 40, row.bottom}, name_size,
                        loud ? weight::semibold : weight::regular, loud ? f.theme.text : f.theme.text_secondary);
  }
  if (c.unread > 0) badge(f, row.right - 8, (row.top + row.bottom) / 2, c.unread, inbox ? 10 : 11);
  // Pops the clip pushed only for a swiped row; the two conditions must stay the same.
  if (swiped) f.p.pop();
  // The hit covers the shifted row, so a swiped row's target moves with it.
  if (c.is_voice) {
    f.hits.add(row, hit::VoiceChannel{c.id});
  } else {
    f.hits.add(row, hit::Channel{c.id});
  }
}

// The part of the navigation column rows are seen in; rows outside it are passed over.
struct Band {
  double top, bottom;
  // Open-interval overlap test. A row that only touches an edge counts as hidden: with a band
  // 0–500, a row at y = -32, h = 32 gives -32 + 32 > 0, which is false.
  bool shows(double y, double h) const { return y + h > top && y < bottom; }
};

// Lists the members under a voice channel, 26 per row, and returns the y below them. Rows outside
// the band still advance y, so everything below lands in the same place whether or not they were
// drawn.
double voice_members(Frame& f, const ChannelView& c, double top, double left, Band band) {
  const auto it = f.s.voice_members.find(c.id);
  if (it == f.s.voice_members.end()) return top;
  for (const VoiceMemberView& m : it->second) {
    if (!band.shows(top, 26)) {
      top += 26;
      continue;
    }
    const Point center{left + 52, top + 13};
    // The talking ring is never drawn for a muted member; talking_ring decides the rest.
    if (!m.muted && talking_ring(f.s.call, c.id, m.user, m.talking)) f.p.stroke_circle(center, 11, 2, f.theme.success);
    draw_avatar(f, center, 9, m.user, false);
    std::string name = author_name(f.s, m.user);
    f.text.draw_text_in(f.p, name, {left + 68, top, left + nav_width - 40, top + 26}, 12, weight::regular,
                        f.theme.text_secondary);
    std::string marks = std::string(m.muted ? "🔇" : "") + (m.deafened ? "🎧" : "");
    if (!marks.empty()) {
      f.text.draw_text_in(f.p, marks, {left + nav_width - 60, top, left + nav_width - 14, top + 26}, 11,
                          weight::regular, f.theme.text_muted, 1);
    }
    top += 26;
  }
  return top;
}

void draw_column(Frame& f) {
  const double left = f.r.left_flap.left + rail_width;
  const double right = left + nav_width;
  const Rect column{left, f.r.window.top, right, f.r.window.bottom};
  f.p.fill_rect(column, f.theme.surface);
  f.p.fill_rect({right - 1, column.top, right, column.bottom}, f.theme.hairline);
  const double foot = column.bottom - account_height;
  // The clip stops at the account panel's top, so scrolled rows never paint over it; finish pops
  // it.
  f.p.push_clip({left, column.top, right, foot});
  const Band band{column.top, foot};
  // The column scrolls when its channels do not fit; its content height is known once drawn.
  f.s.nav.nav_scroll =
      std::clamp(f.s.nav.nav_scroll, 0.0, std::max(0.0, f.s.nav.nav_content_height - (foot - column.top)));
  double y = column.top + 18 - f.s.nav.nav_scroll;
  auto finish = [&] {
    // Records the content height in unscrolled coordinates, with 12 of bottom padding, for the
    // next frame's clamp. Every return path must call this, since it also pops the clip.
    f.s.nav.nav_content_height = y + f.s.nav.nav_scroll - column.top + 12;
    f.p.pop();
  };

  if (f.s.nav.inbox_mode) {
    f.text.draw_text_weighted(f.p, "Inbox", {left + 16, y}, 17, weight::semibold, f.theme.text);
    y += f.text.line_height(17, weight::semibold);
    f.text.draw_text(f.p, "Conversations across Ruvo workspaces", {left + 16, y}, 10.5, f.theme.text_muted);
    y += f.text.line_height(10.5) + 14;
    for (const WorkspaceView& w : f.s.workspaces) {
      f.text.draw_text_weighted(f.p, upper(w.name), {left + 16, y}, 10, weight::semibold, f.theme.text_muted);
      y += f.text.line_height(10, weight::semibold) + 4;
      for (const ChannelView& c : f.s.channels) {
        // The inbox shows only text channels that are not archived, grouped under each workspace.
        if (c.workspace != w.id || c.is_voice || c.archived) continue;
        if (band.shows(y, 32)) channel_row(f, c, y, left, right, true);
        y += 32;
      }
      y += 10;
    }
    finish();
    return;
  }

  std::string ws_name;
  for (const WorkspaceView& w : f.s.workspaces) {
    if (w.id == f.s.nav.current_workspace) ws_name = w.name;
  }
  f.text.draw_text_weighted(f.p, cut(f, fmt::format("{} channels", ws_name), 16, nav_width - 60, weight::semibold),
                            {left + 16, y}, 16, weight::semibold, f.theme.text);
  y += f.text.line_height(16, weight::semibold) + 2;
  const Rect add_category{right - 90, y - 3, right - 12, y + f.text.line_height(10.5) + 3};
  f.text.draw_text_in(f.p, "＋ Category", add_category, 11, weight::medium, f.theme.accent, 1);
  // Hits are not clipped, so the button only gets a target while it is inside the visible band.
  if (band.shows(add_category.top, add_category.height()))
    f.hits.add(add_category, hit::AddCategory{f.s.nav.current_workspace});
  if (others_present(f.s)) {
    const double line_h = f.text.line_height(10.5);
    f.p.fill_circle({left + 20, y + line_h / 2}, 4, f.theme.presence[0]);
    // Cut short of the category button, which grows with the text too.
    const double category_w = f.text.measure_weighted("＋ Category", 11, weight::medium) + 8;
    // The line is cut so it ends before the category button's measured text.
    f.text.draw_text(f.p, cut(f, online_line(f.s.people), 10.5, add_category.right - category_w - (left + 30)),
                     {left + 30, y}, 10.5, f.theme.text_muted);
  }
  y += f.text.line_height(10.5);
  y += 14;

  auto draw_channels = [&](std::string_view category) {
    for (const ChannelView& c : f.s.channels) {
      if (c.workspace != f.s.nav.current_workspace || c.category != category || c.archived) continue;
      if (band.shows(y, 32)) channel_row(f, c, y, left, right, false);
      y += 32;
      if (c.is_voice) y = voice_members(f, c, y, left, band);
    }
  };
  draw_channels("");  // channels whose category was deleted come first
  for (const CategoryView& cat : f.s.categories) {
    if (cat.workspace != f.s.nav.current_workspace) continue;
    // A header outside the band advances y by the same 28 and 8 as the drawn path, and still walks
    // its channels, so positions below do not depend on scrolling.
    if (!band.shows(y, 26)) {
      y += 28;
      if (!cat.collapsed) draw_channels(cat.id);
      y += 8;
      continue;
    }
    const Rect toggle{left + 10, y, right - 40, y + 26};
    f.text.draw_text_in(f.p, cat.collapsed ? "▸" : "▾", {toggle.left, y, toggle.left + 14, y + 26}, 10,
                        weight::regular, f.theme.text_muted, 0);
    if (renaming(f, ChatState::RenameKind::Category, cat.id)) {
      // While renaming, only the arrow toggles the category, so clicks in the field reach the
      // rename editor.
      f.hits.add({toggle.left, y, toggle.left + 16, y + 26}, hit::CategoryToggle{cat.id});
      draw_rename_input(f, {toggle.left + 16, y + 1, toggle.right, y + 25});
    } else {
      f.text.draw_text_in(f.p, cut(f, upper(cat.name), 10.5, toggle.width() - 24, weight::semibold),
                          {toggle.left + 18, y, toggle.right, y + 26}, 10.5, weight::semibold, f.theme.text_muted);
      f.hits.add(toggle, hit::CategoryToggle{cat.id});
    }
    const Rect add{right - 36, y, right - 10, y + 26};
    f.text.draw_text_in(f.p, "+", add, 16, weight::regular, f.theme.text_muted, 0);
    f.hits.add(add, hit::AddChannel{cat.workspace, cat.id});
    y += 28;
    if (!cat.collapsed) draw_channels(cat.id);
    y += 8;
  }
  finish();
}

void draw_account(Frame& f) {
  const double left = f.r.left_flap.left + rail_width;
  // The panel sits below the column's clip, so it never scrolls. Its width stops one short of the
  // column's hairline.
  const Rect panel{left, f.r.window.bottom - account_height, left + nav_width - 1, f.r.window.bottom};
  f.p.fill_rect(panel, ruvo_ui::Colors::lift(f.theme.surface, 0.2f));
  f.p.fill_rect({panel.left, panel.top, panel.right, panel.top + 1}, f.theme.hairline);
  const double cy = (panel.top + panel.bottom) / 2;
  draw_avatar(f, {panel.left + 28, cy}, 16, f.s.identity.id, true);
  const double text_right = panel.right - 84;
  f.text.draw_text_weighted(f.p, cut(f, f.s.identity.name, 13, text_right - panel.left - 52, weight::semibold),
                            {panel.left + 52, cy - f.text.line_height(13)}, 13, weight::semibold, f.theme.text);
  // The status line reflects only the call state, not the presence status.
  f.text.draw_text(f.p, f.s.call.in_call ? "In voice" : "Available", {panel.left + 52, cy + 1}, 11, f.theme.text_muted);
  const CallState& me = f.s.call;
  const Rect deafen{panel.right - 76, cy - 15, panel.right - 46, cy + 15};
  const Rect mute{panel.right - 40, cy - 15, panel.right - 10, cy + 15};
  // Line icons in the text's ink: the emoji's own dark greys would vanish on a dark panel.
  for (const auto& [rect, icon] : {std::pair{deafen, me.deafened ? Icon::HeadphonesOff : Icon::Headphones},
                                   std::pair{mute, me.muted ? Icon::MicrophoneOff : Icon::Microphone}}) {
    f.p.fill_rounded(rect, 8, ruvo_ui::Colors::lift(f.theme.surface, 0.45f));
    draw_icon(f.p, rect, icon, f.theme.text);
  }
  f.hits.add(deafen, hit::CallDeafen{});
  f.hits.add(mute, hit::CallMute{});
}

}  // namespace

void draw_navigation(Frame& f) {
  // The account panel is drawn last, in the foot the column's clip left free.
  draw_rail(f);
  draw_column(f);
  draw_account(f);
}

void draw_detail(Frame& f) {
  const Rect d = f.r.detail;
  f.p.fill_rect(d, f.theme.surface);
  f.p.fill_rect({d.left, d.top, d.left + 1, d.bottom}, f.theme.hairline);
  // This clip is popped on each of the three return paths: thread, person card and people list,
  // checked in that order.
  f.p.push_clip(d);
  double y = d.top + 18;
  const Rect close{d.right - 44, d.top + 14, d.right - 12, d.top + 46};

  if (f.s.nav.thread_parent) {
    // The thread composer keeps the foot of the pane; the rows are clipped above it.
    Rect rows_area = d;
    Rect composer;
    // The composer gets space only when there are editors and writing is allowed. Otherwise
    // `composer` stays empty and is skipped below.
    if (f.editors && f.can_write) {
      const double h = composer_block_height(f, d.width(), InputKind::Thread);
      composer = {d.left, d.bottom - h, d.right, d.bottom};
      rows_area.bottom = composer.top;
    }
    f.p.push_clip(rows_area);
    f.text.draw_text_weighted(f.p, "Thread", {d.left + 18, y}, 15, weight::semibold, f.theme.text);
    const ChannelView* ch = f.s.channel(f.s.nav.current_channel);
    f.text.draw_text(f.p, fmt::format("#{}", ch ? ch->name : ""), {d.left + 18, y + f.text.line_height(15, weight::semibold)},
                     11.5, f.theme.text_muted);
    // A labelled back button is used in the compact layout at modest scales; at other sizes a
    // plain close cross is used.
    const bool back = f.r.bp.compact && f.scale <= 1.25;
    const Rect button = back ? Rect{d.right - 96, d.top + 14, d.right - 12, d.top + 46} : close;
    f.text.draw_text_in(f.p, back ? "← Back" : "✕", button, 13, weight::medium, f.theme.text_secondary, 0);
    f.hits.add(button, hit::CloseThread{});
    // The heading grows with the text scale, so the first row never runs under the channel name.
    y += std::max(56.0, f.text.line_height(15, weight::semibold) + f.text.line_height(11.5) + 12);
    const MessageView* parent = nullptr;
    std::vector<const MessageView*> replies;
    // One pass over the messages finds the parent and its replies in state order. A missing parent
    // leaves just the count and the replies.
    for (const MessageView& m : f.s.messages) {
      if (m.id == *f.s.nav.thread_parent) parent = &m;
      if (m.parent == *f.s.nav.thread_parent) replies.push_back(&m);
    }
    ruvo_ui::AccessNode list;
    list.role = ruvo_ui::AccessRole::List;
    list.id = "thread-list";
    list.label = fmt::format("Thread in #{}", ch ? ch->name : "");
    list.rect = rows_area;
    // Each row advances y. Its accessibility item is added only if the row overlaps rows_area,
    // with its rect trimmed to that area.
    auto row = [&](const MessageView& m) {
      const double row_top = y;
      draw_avatar(f, {d.left + 34, y + 16}, 16, m.author, false);
      const PersonView* person = person_of(f.s, m.author);
      const Color name_color = person ? f.theme.avatar_color(static_cast<uint64_t>(person->color_idx)) : f.theme.text;
      const std::string name = author_name(f.s, m.author);
      f.text.draw_text_weighted(f.p, name, {d.left + 58, y}, 13.5, weight::semibold,
                                ensure_contrast(name_color, f.theme.surface, f.theme.text, 4.5));
      f.text.draw_text(f.p, time_of_day(m.ts), {d.left + 64 + f.text.measure_weighted(name, 13.5, weight::semibold), y + 2},
                       11, f.theme.text_muted);
      y += f.text.line_height(13.5, weight::semibold);
      const auto body = ruvo_ui::RichTextLayout::shape(
          f.text, {{ruvo_ui::sanitize_for_display(m.text), {14, weight::regular, f.theme.text}}}, d.width() - 76, 19);
      f.text.draw_rich(f.p, body, {d.left + 58, y});
      y += body.height() + 6;
      if (m.attachment) {
        const double w = std::min(280.0, d.width() - 76);
        const double h = attachment_card_height(*m.attachment, w, f.scale);
        draw_attachment_card(f, *m.attachment, {d.left + 58, y, d.left + 58 + w, y + h});
        y += h + 8;
      }
      double x = d.left + 58;
      const double chip_h = std::max(22.0, f.text.line_height(11.5) + 6);
      for (const ReactionView& r : m.reactions) {
        const std::string chip = fmt::format("{} {}", r.emoji, r.users.size());
        const double w = f.text.measure(chip, 11.5) + 16;
        const Rect c{x, y, x + w, y + chip_h};
        f.p.fill_rounded(c, 11, ruvo_ui::Colors::lift(f.theme.surface, 0.35f));
        f.text.draw_text_in(f.p, chip, c, 11.5, weight::regular, f.theme.text, 0);
        f.hits.add(c, hit::Reaction{m.id, r.emoji});
        x += w + 6;
      }
      if (!m.reactions.empty()) y += chip_h + 6;
      y += 10;
      if (f.pane && row_top < rows_area.bottom && y > rows_area.top) {
        ruvo_ui::AccessNode item;
        item.role = ruvo_ui::AccessRole::ListItem;
        item.id = "chat.message:" + m.id;
        item.label = message_reading(f.s, m, 0);
        item.rect = {d.left, std::max(row_top, rows_area.top), d.right, std::min(y, rows_area.bottom)};
        list.children.push_back(std::move(item));
      }
    };
    if (parent) row(*parent);
    // For example, 1 gives "1 reply" and 0 gives "0 replies".
    const std::string count = fmt::format("{} {}", replies.size(), replies.size() == 1 ? "reply" : "replies");
    const double cw = f.text.measure(count, 11.5);
    const double mid = y + 8;
    f.p.fill_rect({d.left + 18, mid, d.left + 18 + 12, mid + 1}, f.theme.hairline);
    f.text.draw_text(f.p, count, {d.left + 36, mid - f.text.line_height(11.5) / 2}, 11.5, f.theme.text_muted);
    // The rule starts 6 after the label, which begins at left + 36, so the count is framed by two
    // hairlines.
    f.p.fill_rect({d.left + 42 + cw, mid, d.right - 18, mid + 1}, f.theme.hairline);
    y += 24;
    for (const MessageView* reply : replies) row(*reply);
    if (f.pane) f.pane->push_back(std::move(list));
    // The rows' clip is popped before the composer is drawn, so the composer paints outside it;
    // the pane's clip is popped after.
    f.p.pop();
    if (!composer.empty()) draw_composer_block(f, composer, InputKind::Thread);
    f.p.pop();
    return;
  }

  f.text.draw_text_in(f.p, "✕", close, 13, weight::medium, f.theme.text_secondary, 0);
  f.hits.add(close, hit::ToggleRightFlap{});
  // Online, and any value the switch does not list, read "Online".
  auto status_text = [](PresenceStatus st) {
    switch (st) {
      case PresenceStatus::idle: return "Idle";
      case PresenceStatus::dnd: return "Do not disturb";
      case PresenceStatus::offline: return "Offline";
      case PresenceStatus::online: break;
    }
    return "Online";
  };
  if (f.s.nav.selected_person) {
    const PersonView* p = person_of(f.s, *f.s.nav.selected_person);
    draw_avatar(f, {(d.left + d.right) / 2, y + 56}, 40, *f.s.nav.selected_person, true);
    y += 112;
    // An id not in the people list still gets a name through author_name, but its status line is
    // blank.
    const std::string name = p ? p->name : author_name(f.s, *f.s.nav.selected_person);
    f.text.draw_text_in(f.p, name, {d.left, y, d.right, y + 28}, 18, weight::semibold, f.theme.text, 0);
    f.text.draw_text_in(f.p, p ? status_text(p->status) : "", {d.left, y + 28, d.right, y + 50}, 12, weight::regular,
                        f.theme.text_muted, 0);
    if (f.pane) {
      ruvo_ui::AccessNode card;
      card.role = ruvo_ui::AccessRole::StaticText;
      card.id = "person-card";
      card.label = p ? fmt::format("{}, {}", name, status_text(p->status)) : name;
      // The card's rect reaches back up 112 to take in the avatar above the name.
      card.rect = {d.left, y - 112, d.right, y + 50};
      f.pane->push_back(std::move(card));
    }
    f.p.pop();
    return;
  }

  f.text.draw_text_weighted(f.p, people_heading(f.s.people), {d.left + 18, y}, 15, weight::semibold, f.theme.text);
  y += std::max(44.0, f.text.line_height(15, weight::semibold) + 14);
  // Rows grow with the text scale: the name and the line under it never meet.
  const double name_h = f.text.line_height(13.5, weight::medium);
  // Rows are at least 48 tall, and taller when the name and status lines need more at a large text
  // scale.
  const double row_h = std::max(48.0, name_h + f.text.line_height(11.5) + 8);
  ruvo_ui::AccessNode list;
  list.role = ruvo_ui::AccessRole::List;
  list.id = "people-list";
  list.label = people_heading(f.s.people);
  list.rect = {d.left, y, d.right, d.bottom};
  for (const PersonView& p : f.s.people) {
    draw_avatar(f, {d.left + 36, y + row_h / 2 - 4}, 16, p.id, true);
    std::string name = p.name;
    // The local person's name gets "(you)" unless it is already "You". "(agent)" is added only for
    // people who are not local.
    if (f.s.is_local(p.id) && p.name != "You") name = fmt::format("{} (you)", p.name);
    else if (p.agent) name = fmt::format("{} (agent)", p.name);
    f.text.draw_text_weighted(f.p, cut(f, name, 13.5, d.width() - 80, weight::medium), {d.left + 62, y + 2}, 13.5,
                              weight::medium, f.theme.text);
    std::string line = status_text(p.status);
    // Being in a voice channel replaces the status text. If the id appears under several channels,
    // the last one visited in the map wins.
    for (const auto& [channel, members] : f.s.voice_members) {
      for (const VoiceMemberView& m : members) {
        if (m.user != p.id) continue;
        const ChannelView* c = f.s.channel(channel);
        line = fmt::format("🔊 In voice · {}", c ? c->name : channel);
      }
    }
    f.text.draw_text(f.p, cut(f, line, 11.5, d.width() - 80), {d.left + 62, y + 2 + name_h}, 11.5, f.theme.text_muted);
    // Every row is drawn, clipped, but rows starting at or below the pane's bottom get no
    // accessibility item.
    if (f.pane && y < d.bottom) {
      ruvo_ui::AccessNode item;
      item.role = ruvo_ui::AccessRole::ListItem;
      item.id = "person:" + p.id;
      item.label = name + ", " + line;
      item.rect = {d.left, y, d.right, std::min(y + row_h, d.bottom)};
      list.children.push_back(std::move(item));
    }
    y += row_h;
  }
  if (f.pane) f.pane->push_back(std::move(list));
  f.p.pop();
}

void draw_view_only_banner(Frame& f, Rect area) {
  // The box is inset 16 on the sides, 10 at the top and 14 at the bottom of the given area.
  const Rect box{area.left + 16, area.top + 10, area.right - 16, area.bottom - 14};
  f.p.fill_rounded(box, 14, ruvo_ui::Colors::lift(f.theme.surface, 0.2f));
  f.p.stroke_rounded(box, 14, 1, ruvo_ui::Colors::hairline_on(f.theme.background));
  f.text.draw_text_in(f.p, "🔒 View-only access to this workspace", box, 14, weight::medium, f.theme.text_secondary, 0);
}

void draw_edit_history(Frame& f) {
  // Nothing is drawn when no message is targeted or the targeted message is gone.
  if (!f.s.popups.edit_history_target) return;
  const MessageView* m = f.s.message(*f.s.popups.edit_history_target);
  if (!m) return;
  // A Dismiss target covers the whole window; the panel adds no targets of its own.
  f.hits.add(f.r.window, hit::Dismiss{});
  constexpr double width = 380, wrap = 352;
  struct Entry {
    std::string label;
    ruvo_ui::RichTextLayout text;
  };
  std::vector<Entry> entries;
  // The current text first, then every earlier version as the history keeps them.
  const int64_t now_ts = m->history.empty() ? m->ts : m->history.back().ts;
  auto shaped = [&](std::string_view text) {
    return ruvo_ui::RichTextLayout::shape(f.text, {{ruvo_ui::sanitize_for_display(text), {13, weight::regular, f.theme.text}}},
                                          wrap);
  };
  entries.push_back({fmt::format("Now · {}", time_of_day(now_ts)), shaped(m->text)});
  for (const EditRecord& rec : m->history) entries.push_back({fmt::format("Edited · {}", time_of_day(rec.ts)), shaped(rec.text)});
  // The height is built from the same steps the drawing loop below advances by; the two must
  // change together or text spills past the panel.
  double height = 14 + f.text.line_height(13, weight::semibold) + 10;
  for (const Entry& e : entries) height += f.text.line_height(11) + e.text.height() + 12;
  height += 4;
  const Rect win = f.r.window;
  // Keeps the panel 8 inside the window. The max keeps clamp's lower bound no greater than its
  // upper bound, as std::clamp requires. For example, in a window 0–300 wide, a 380-wide panel
  // gives hi = max(8, -88) = 8, so x is 8.
  const double x =
      std::clamp(f.s.popups.edit_history_anchor.x, win.left + 8, std::max(win.left + 8, win.right - 8 - width));
  const double y =
      std::clamp(f.s.popups.edit_history_anchor.y, win.top + 8, std::max(win.top + 8, win.bottom - 8 - height));
  const Rect panel{x, y, x + width, y + height};
  f.p.fill_rounded(panel, 14, f.theme.raised);
  f.p.stroke_rounded(panel, 14, 1, ruvo_ui::Colors::hairline_on(f.theme.raised));
  double ty = panel.top + 14;
  f.text.draw_text_weighted(f.p, "Edit history", {panel.left + 14, ty}, 13, weight::semibold, f.theme.text);
  ty += f.text.line_height(13, weight::semibold) + 10;
  for (const Entry& e : entries) {
    f.text.draw_text(f.p, e.label, {panel.left + 14, ty}, 11, f.theme.text_muted);
    ty += f.text.line_height(11);
    f.text.draw_rich(f.p, e.text, {panel.left + 14, ty});
    ty += e.text.height() + 12;
  }
}

}  // namespace chat
