/*
 * Draws a call two ways: the full stage, with a tile per person or a featured screen over a strip
 * of tiles, under a title, a count and a controls bar; and a small floating card with the local
 * preview and four controls. stage_participants builds the list both use, local person first, and
 * presenter picks the shared screen from it. The layout functions are pure geometry on rects and a
 * scale; local_tile_rect reruns the stage layout outside drawing so an expanded card lands on the
 * local tile. Controls add hit regions only when enabled.
 */
#include "render_call/call_view.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "app/colors.h"
#include "base/utf8.h"
#include "ruvo_ui/avatar.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {
namespace {

using ruvo_ui::Color;
using ruvo_ui::Point;
using ruvo_ui::Rect;
namespace weight = ruvo_ui::weight;

// The voice members listed for the local call's channel, or null when that channel has no entry.
const std::vector<VoiceMemberView>* callers(const ChatState& s) {
  const auto it = s.voice_members.find(s.call.call_channel);
  return it == s.voice_members.end() ? nullptr : &it->second;
}


// The pill's height follows the text scale; it sits in the tile's lower left corner.
double name_pill_height(const Frame& f) { return std::max(22.0, f.text.line_height(12, weight::medium) + 6); }

// Text room is the tile's width less 8 each side and the pill's 14 of padding, never negative; the
// label is cut to it, and the pill's right edge also stays 8 inside the tile. Muted names draw in
// the warning colour.
void name_pill(Frame& f, Rect tile, const std::string& name, bool muted) {
  const double h = name_pill_height(f);
  const double room = std::max(0.0, tile.width() - 16 - 14);
  const std::string text = cut_to_width(fmt::format("{}  {}", muted ? "🔇" : "🎤", name), room,
                                        [&](std::string_view t) { return f.text.measure_weighted(t, 12, weight::medium); });
  const double w = f.text.measure_weighted(text, 12, weight::medium) + 14;
  const Rect pill{tile.left + 8, tile.bottom - 8 - h, std::min(tile.left + 8 + w, tile.right - 8), tile.bottom - 8};
  f.p.fill_rounded(pill, 8, Color{0, 0, 0, 150.0f / 255});
  f.text.draw_text_in(f.p, text, {pill.left + 7, pill.top, pill.right, pill.bottom}, 12, weight::medium,
                      muted ? f.theme.warning : Color{1, 1, 1, 1});
}

// The local person's avatar, from the identity rather than the people list.
void local_avatar(Frame& f, Point center, double radius) {
  // Initials fall back to "Y" when the identity has none.
  const LocalIdentity& me = f.s.identity;
  ruvo_ui::Avatar::draw_at(f.p, f.text, center, radius, me.initials.empty() ? "Y" : me.initials,
                           f.theme.avatar_color(static_cast<uint64_t>(me.color_idx)));
}

// A face for a tile without a picture: the avatar and a caption under it.
// Small tiles under large text keep the avatar and drop the caption rather than draw it
// over the name pill.
void camera_off_face(Frame& f, Rect tile, const std::string& user, bool local, const char* caption) {
  // The avatar's diameter is 22% of the tile's height clamped to 16–46 (a 120-high tile gives
  // 26.4), set 0.35 of it above centre. A remote user with no person record gets only the caption.
  const double d = std::clamp(tile.height() * 0.22, 16.0, 46.0);
  const Point c{(tile.left + tile.right) / 2, (tile.top + tile.bottom) / 2 - d * 0.35};
  if (local) {
    local_avatar(f, c, d / 2);
  } else if (person_of(f.s, user)) {
    draw_avatar(f, c, d / 2, user, false);
  }
  const Rect line{tile.left + 6, c.y + d / 2 + 4, tile.right - 6, c.y + d / 2 + 4 + f.text.line_height(11.5)};
  // The caption is dropped when its bottom would reach the strip kept for the name pill at the
  // tile's foot.
  if (line.bottom > tile.bottom - 8 - name_pill_height(f)) return;
  f.text.draw_text_in(f.p, caption, line, 11.5, weight::regular, f.theme.stage_text_secondary, 0);
}

void screen_badge(Frame& f, Rect tile) {
  // A 24 by 20 badge 10 in from the tile's top right, with a white outlined rectangle and a bar
  // beneath it.
  const Rect b{tile.right - 34, tile.top + 10, tile.right - 10, tile.top + 30};
  f.p.fill_rounded(b, 5, f.theme.accent);
  f.p.stroke_rounded({b.left + 5, b.top + 5, b.right - 5, b.bottom - 7}, 1.5, 1.5, Color{1, 1, 1, 1});
  f.p.fill_rect({b.left + 9, b.bottom - 6, b.right - 9, b.bottom - 4.5}, Color{1, 1, 1, 1});
}

// The person's newest camera picture, unless they turned video off.
const ruvo_ui::Image* camera_picture(const ChatState& s, const StageParticipant& p) {
  // Audio-only hides any picture held. The local picture is the preview; everyone else's is looked
  // up by user id among the camera pictures.
  if (p.audio_only) return nullptr;
  if (p.local) return s.pictures.preview ? &*s.pictures.preview : nullptr;
  const auto it = s.pictures.cameras.find(p.user);
  return it == s.pictures.cameras.end() ? nullptr : &it->second;
}

// Paint order: background, picture or face, talking ring, name pill, sharing badge, and the
// hairline edge last, over everything.
void draw_tile(Frame& f, const StageParticipant& p, Rect tile) {
  f.p.fill_rounded(tile, 14, f.theme.stage_tile);
  if (const ruvo_ui::Image* picture = camera_picture(f.s, p)) {
    ruvo_ui::paint_image_cover(f.p, *picture, tile, 14);
  } else {
    // "Camera off" for the local person or anyone audio-only; "No video" for a remote person with
    // no camera picture.
    camera_off_face(f, tile, p.user, p.local, p.audio_only || p.local ? "Camera off" : "No video");
  }
  if (p.talking) f.p.stroke_rounded(tile, 14, 2.5, f.theme.accent);
  name_pill(f, tile, p.local ? "You (host)" : author_name(f.s, p.user), p.muted);
  if (p.sharing) screen_badge(f, tile);
  f.p.stroke_rounded(tile, 14, 1, f.theme.hairline);
}

// A shared screen is shown whole, letterboxed on black: cropping it would hide what is
// presented, and the bars that came with it then run on into the frame's.
void draw_screen_picture(Frame& f, const ruvo_ui::Image& picture, Rect r) {
  // Scaling by the smaller ratio fits the whole picture: 1920×1080 into 800×600 scales by 0.4167
  // to 800×450, centred with 75 of black above and below.
  const double scale = std::min(r.width() / picture.width(), r.height() / picture.height());
  const double w = picture.width() * scale, h = picture.height() * scale;
  f.p.fill_rounded(r, 16, Color{0, 0, 0, 1});
  f.p.push_clip_rounded(r, 16);
  f.p.draw_image(picture, Rect::from_xywh(r.left + (r.width() - w) / 2, r.top + (r.height() - h) / 2, w, h));
  f.p.pop();
}

void draw_featured(Frame& f, const StageParticipant& presenter, Rect r) {
  f.p.fill_rounded(r, 16, f.theme.stage_tile);
  // Only a remote presenter's screen picture is shown; the local presenter, or a remote one whose
  // picture is not held, gets the glyph and titles below.
  if (const auto it = f.s.pictures.screens.find(presenter.user); !presenter.local && it != f.s.pictures.screens.end()) {
    draw_screen_picture(f, it->second, r);
    const std::string label = fmt::format("{}'s screen", author_name(f.s, presenter.user));
    const double w = f.text.measure(label, 11.5) + 20;
    const Rect pill{r.left + 12, r.top + 12, r.left + 12 + w, r.top + 12 + std::max(24.0, f.text.line_height(11.5) + 6)};
    f.p.fill_rounded(pill, pill.height() / 2, Color{0, 0, 0, 0.55f});
    f.text.draw_text_in(f.p, label, pill, 11.5, weight::medium, f.theme.stage_text, 0);
    return;
  }
  const Point c{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  // A screen glyph over the titles.
  f.p.stroke_rounded({c.x - 28, c.y - 62, c.x + 28, c.y - 26}, 4, 2, f.theme.stage_text_secondary);
  f.p.fill_rect({c.x - 10, c.y - 22, c.x + 10, c.y - 19}, f.theme.stage_text_secondary);
  const std::string title = presenter.local ? "You're sharing your screen"
                                            : fmt::format("{} is sharing a screen", author_name(f.s, presenter.user));
  const std::string line = presenter.local ? "Everyone in the call sees your screen" : "Connecting to the shared screen…";
  const double title_bottom = c.y - 8 + f.text.line_height(15, weight::semibold);
  f.text.draw_text_in(f.p, title, {r.left, c.y - 8, r.right, title_bottom}, 15, weight::semibold, f.theme.stage_text, 0);
  f.text.draw_text_in(f.p, line, {r.left, title_bottom + 2, r.right, title_bottom + 2 + f.text.line_height(12)}, 12,
                      weight::regular, f.theme.stage_text_secondary, 0);
  // The local presenter also gets a corner pill with a danger-coloured dot.
  if (presenter.local) {
    const std::string live = "Live · Your screen";
    const double w = f.text.measure(live, 11.5) + 34;
    const Rect pill{r.left + 12, r.top + 12, r.left + 12 + w, r.top + 12 + std::max(24.0, f.text.line_height(11.5) + 6)};
    f.p.fill_rounded(pill, 12, Color{0, 0, 0, 150.0f / 255});
    f.p.fill_circle({pill.left + 14, (pill.top + pill.bottom) / 2}, 4, f.theme.danger);
    f.text.draw_text_in(f.p, live, {pill.left + 24, pill.top, pill.right, pill.bottom}, 11.5, weight::medium,
                        Color{1, 1, 1, 1});
  }
}

// Colours resolve in order: a lift of the tile colour, stronger on hover; the accent mix when
// active; the danger pair over both. A disabled control keeps its fill, takes the secondary ink
// and adds no hit region, so clicks pass it by.
void draw_control(Frame& f, const CallControl& c, double size, bool hovered) {
  Color fill = ruvo_ui::Colors::lift(f.theme.stage_tile, hovered ? 0.3f : 0.15f);
  Color ink = f.theme.stage_text;
  if (c.active) fill = mix(f.theme.accent, f.theme.stage_tile, 0.55);
  if (c.danger) {
    fill = f.theme.danger;
    ink = f.theme.on_danger;
  }
  if (!c.enabled) ink = f.theme.stage_text_secondary;
  f.p.fill_rounded(c.rect, 9, fill);
  const std::string label = c.icon.empty() ? c.label : c.icon + " " + c.label;
  f.text.draw_text_in(f.p, label, c.rect, size, weight::medium, ink, 0);
  if (c.enabled) f.hits.add(c.rect, c.command);
}

}  // namespace

// The local person always comes first, from the local call flags; remote members follow in
// voice-list order, skipping the local id if listed there too. A muted person is never shown
// talking, whatever talking_ring returns.
std::vector<StageParticipant> stage_participants(const ChatState& s) {
  std::vector<StageParticipant> out;
  const CallState& c = s.call;
  const bool self_talking = !c.muted && talking_ring(c, c.call_channel, s.identity.id, true);
  out.push_back({s.identity.id, true, self_talking, c.muted, c.audio_only, c.sharing});
  if (const auto* list = callers(s)) {
    for (const VoiceMemberView& m : *list) {
      if (s.is_local(m.user)) continue;
      const bool talking = !m.muted && talking_ring(c, c.call_channel, m.user, m.talking);
      out.push_back({m.user, false, talking, m.muted, m.audio_only, m.sharing});
    }
  }
  return out;
}

std::optional<size_t> presenter(const std::vector<StageParticipant>& people) {
  for (size_t i = 0; i < people.size(); ++i) {
    if (people[i].sharing) return i;  // the local person comes first, so presents first
  }
  return std::nullopt;
}

// Only the first three controls follow `permitted`; Collapse and Leave are always enabled.
std::vector<CallControl> stage_controls(const ChatState& s, bool permitted) {
  const CallState& c = s.call;
  return {
      {c.muted ? "Unmute" : "Mute", "", c.muted, false, permitted, hit::CallMute{}, {}},
      {c.deafened ? "Undeafen" : "Deafen", "", c.deafened, false, permitted, hit::CallDeafen{}, {}},
      {"Audio only", "", c.audio_only, false, permitted, hit::CallAudioOnly{}, {}},
      {"Collapse", "", false, false, true, hit::CallExpand{}, {}},
      {"Leave", "", false, true, true, hit::CallLeave{}, {}},
  };
}

// Widths are estimated from label code points, (count × 8 + 26) × s, e.g. "Unmute" at s = 1 is 74.
// A control opens a new row when it and a gap would pass the available width, but a row's first
// control always goes in however wide.
ControlsBar layout_controls(Rect content, double s, std::vector<CallControl> controls) {
  const double s1 = std::min(s, 1.35);
  const double g = 8 * s1, h = 44 * std::min(s, 1.5), p = 12 * s1;
  // The content less 24·min(s, 1.25) per side, never under 120.
  const double available = std::max(content.width() - 2 * 24 * std::min(s, 1.25), 120.0);
  std::vector<std::vector<size_t>> rows;
  std::vector<double> widths;
  double row_width = 0;
  for (size_t i = 0; i < controls.size(); ++i) {
    const double w = (static_cast<double>(base::utf8::code_points(controls[i].label)) * 8 + 26) * s;
    if (rows.empty() || (!rows.back().empty() && row_width + g + w > available)) {
      rows.emplace_back();
      widths.push_back(0);
      row_width = 0;
    }
    row_width += (rows.back().empty() ? 0 : g) + w;
    rows.back().push_back(i);
    widths.back() = row_width;
    // The first pass keeps only each width, in rect.right; the second reads it back to place the
    // control.
    controls[i].rect = {0, 0, w, h};
  }
  const double n = static_cast<double>(rows.size());
  // At s = 1 (p 12, h 44, g 8) one row gives a 68-high bar and two rows 120; the bar sits 18 above
  // the content's foot and spans the widest row plus padding.
  const double bar_h = 2 * p + n * h + (n - 1) * g;
  const double widest = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
  const double cx = (content.left + content.right) / 2;
  ControlsBar bar;
  bar.rows = rows.size();
  bar.bar = {cx - widest / 2 - p, content.bottom - 18 - bar_h, cx + widest / 2 + p, content.bottom - 18};
  for (size_t r = 0; r < rows.size(); ++r) {
    // Each row is centred on its own width.
    double x = cx - widths[r] / 2;
    const double y = bar.bar.top + p + static_cast<double>(r) * (h + g);
    for (const size_t i : rows[r]) {
      const double w = controls[i].rect.right;
      controls[i].rect = {x, y, x + w, y + h};
      x += w + g;
    }
  }
  bar.controls = std::move(controls);
  return bar;
}

Rect stage_rect(Rect content, double s, double bar_top, bool status_line) {
  const double w = content.width();
  // 5% of the width clamped to 16–40, scaled by the capped text scale, never over 12% of the
  // width: 1000 wide at s = 1 gives 40.
  const double margin = std::min(std::clamp(w * 0.05, 16.0, 40.0) * std::min(s, 1.3), w * 0.12);
  // Below the title and the count, and the device's complaint when there is one.
  const double top = content.top + (status_line ? 94 : 72) * s;
  // Keeps 14 above the controls bar, and at least 1 of height when the bar rises above the top.
  const double bottom = std::max(bar_top - 14, top + 1);
  return {content.left + margin, top, content.right - margin, bottom};
}

// Tries every column count from 1 to n and keeps the best scoring cells: the smaller of width and
// 1.6 × height, scaled down past 2.4:1 or below 0.85:1. Zero participants lay out one tile. At
// 1000×600 with 4 people and a 16 gap, one column scores 73, two 467 (492×292 cells), three 323
// and four 111, giving a 2×2 grid.
std::vector<Rect> grid_layout(Rect stage, size_t participants) {
  const size_t n = std::max<size_t>(participants, 1);
  const double ws = stage.width(), hs = stage.height();
  if (ws <= 1 || hs <= 1) return {};
  const double gap = std::clamp(std::min(ws, hs) * 0.05, 6.0, 16.0);
  size_t best_c = 0;
  double best_score = -1, best_cw = 0, best_ch = 0;
  for (size_t c = 1; c <= n; ++c) {
    const size_t r = (n + c - 1) / c;
    const double cw = (ws - static_cast<double>(c - 1) * gap) / static_cast<double>(c);
    const double ch = (hs - static_cast<double>(r - 1) * gap) / static_cast<double>(r);
    // A count whose gaps alone fill the stage is skipped; if none fits, the result is empty.
    if (cw <= 0 || ch <= 0) continue;
    const double a = cw / ch;
    const double factor = a > 2.4 ? 2.4 / a : a < 0.85 ? a / 0.85 : 1;
    const double score = std::min(cw, ch * 1.6) * factor;
    if (score > best_score) {  // equal scores keep the fewer columns
      best_score = score;
      best_c = c;
      best_cw = cw;
      best_ch = ch;
    }
  }
  if (best_c == 0) return {};
  std::vector<Rect> tiles;
  for (size_t i = 0; i < n; ++i) {
    const size_t row = i / best_c, col = i % best_c;
    // A short last row is centred: three tiles in two columns put the third mid-row.
    const size_t in_row = std::min(best_c, n - row * best_c);
    const double row_w = static_cast<double>(in_row) * best_cw + static_cast<double>(in_row - 1) * gap;
    const double x = stage.left + (ws - row_w) / 2 + static_cast<double>(col) * (best_cw + gap);
    const double y = stage.top + static_cast<double>(row) * (best_ch + gap);
    tiles.push_back({x, y, x + best_cw, y + best_ch});
  }
  return tiles;
}

Presentation presentation_layout(Rect stage, size_t participants) {
  const double hs = stage.height(), ws = stage.width();
  // The strip is 24% of the stage height clamped to 88–190, never over 40%; the featured area
  // takes the rest above a 14 gap.
  const double strip = std::min(std::clamp(hs * 0.24, 88.0, 190.0), hs * 0.4);
  Presentation out;
  out.featured = {stage.left, stage.top, stage.right, std::max(stage.bottom - strip - 14, stage.top + 1)};
  const double top = out.featured.bottom + 14;
  const double t = stage.bottom - top;
  // Too small a stage returns only the featured rect, with no strip tiles.
  if (ws <= 1 || t <= 1) return out;
  const size_t n = std::max<size_t>(participants, 1);
  const double nd = static_cast<double>(n);
  // Tiles are 1.5 times as wide as high unless that overflows, then equal shares with 12 gaps: a
  // 1000×600 stage gives a 144 strip and three 216-wide tiles in a 672 row starting 164 in.
  const double w = std::max(std::min(t * 1.5, (ws - (nd - 1) * 12) / nd), 1.0);
  const double row = nd * w + (nd - 1) * 12;
  double x = stage.left + (ws - row) / 2;
  for (size_t i = 0; i < n; ++i, x += w + 12) out.strip.push_back({x, top, x + w, top + t});
  return out;
}

// Repeats draw_call_stage's participant list, controls bar, stage rect and layout choice so the
// rect matches the drawn local tile; laying out as permitted changes no label, so no width. The
// local person is first, hence front(); with no tiles it falls back to the featured area or the
// stage.
Rect local_tile_rect(const ChatState& s, Rect content, double scale) {
  const std::vector<StageParticipant> people = stage_participants(s);
  const ControlsBar bar = layout_controls(content, scale, stage_controls(s, true));
  const Rect stage = stage_rect(content, scale, bar.bar.top, s.call.media_status.has_value());
  if (presenter(people)) {
    const Presentation p = presentation_layout(stage, people.size());
    return p.strip.empty() ? p.featured : p.strip.front();
  }
  const std::vector<Rect> grid = grid_layout(stage, people.size());
  return grid.empty() ? stage : grid.front();
}

void draw_call_stage(Frame& f, Rect content) {
  const ChatState& s = f.s;
  f.p.fill_vertical_gradient(content, 0, f.theme.stage_top, f.theme.stage_bottom);
  const std::vector<StageParticipant> people = stage_participants(s);
  const std::optional<size_t> presenting = presenter(people);

  // Without a known channel the title reads "Call".
  const ChannelView* ch = s.channel(s.call.call_channel);
  const std::string title = ch ? ch->name : "Call";
  const double title_h = f.text.line_height(20, weight::semibold);
  f.text.draw_text_in(f.p, title, {content.left, content.top + 20, content.right, content.top + 20 + title_h}, 20,
                      weight::semibold, f.theme.stage_text, 0);
  // The count includes the local person, so it is at least 1.
  std::string subtitle = fmt::format("{} in the call", people.size());
  if (presenting) {
    const StageParticipant& p = people[*presenting];
    subtitle += fmt::format(" · {} sharing a screen",
                            p.local ? std::string("You are") : fmt::format("{} is", author_name(s, p.user)));
  }
  const double subtitle_top = content.top + 24 + title_h;
  const double subtitle_bottom = subtitle_top + f.text.line_height(12);
  f.text.draw_text_in(f.p, subtitle, {content.left, subtitle_top, content.right, subtitle_bottom}, 12, weight::regular,
                      f.theme.stage_text_secondary, 0);
  // A media status adds a third line, and stage_rect is told so to start the stage at 94·s instead
  // of 72·s.
  if (s.call.media_status) {
    f.text.draw_text_in(f.p, "⚠️ " + *s.call.media_status,
                        {content.left, subtitle_bottom + 2, content.right, subtitle_bottom + 2 + f.text.line_height(12)}, 12,
                        weight::medium, f.theme.danger, 0);
  }

  // The bar is laid out before the stage because the stage's bottom depends on the bar's top.
  const ControlsBar bar = layout_controls(content, f.scale, stage_controls(s, f.can_write));
  const Rect stage = stage_rect(content, f.scale, bar.bar.top, s.call.media_status.has_value());
  if (presenting) {
    const Presentation p = presentation_layout(stage, people.size());
    draw_featured(f, people[*presenting], p.featured);
    // Strip tiles follow participant order, so the presenter also has a tile beside the featured
    // view.
    for (size_t i = 0; i < p.strip.size() && i < people.size(); ++i) draw_tile(f, people[i], p.strip[i]);
  } else {
    const std::vector<Rect> grid = grid_layout(stage, people.size());
    for (size_t i = 0; i < grid.size() && i < people.size(); ++i) draw_tile(f, people[i], grid[i]);
  }
  f.p.fill_rounded(bar.bar, 14, Color{0, 0, 0, 0.35f});
  for (const CallControl& c : bar.controls) {
    // Hover is judged from the last known pointer; with none, nothing is hovered.
    draw_control(f, c, 13, s.pointer && c.rect.contains(*s.pointer));
  }
}

// Below four participants the call reads as peer-to-peer, from four up as host relay.
std::string call_topology(size_t participants) { return participants < 4 ? "peer-to-peer" : "host relay"; }

std::string card_header(const ChatState& s, size_t participants, size_t on_stage) {
  // The open arrow shows only when details are expanded and fewer than 13 are on stage.
  const char* arrow = s.call.details_expanded && on_stage < 13 ? "▾" : "▸";
  return fmt::format("{} {} in call · {}", arrow, participants, call_topology(participants));
}

// A quarter of the window's width and 23% of its height, at least 210 by 150 times a text scale of
// 1 or more, then held within the window width less 24 and 60% of its height: an 800×600 window at
// scale 1 gives 210×150.
ruvo_ui::Size floating_card_size(Rect window, double text_scale) {
  const double k = std::max(1.0, text_scale);
  const double w = std::max(window.width() * 0.25, 210 * k);
  const double h = std::max(window.height() * 0.23, 150 * k);
  return {std::min(w, std::max(window.width() - 24, 1.0)), std::min(h, std::max(window.height() * 0.6, 1.0))};
}

Rect floating_call_rect(const ChatState& s, const ruvo_ui::FloatingPlacement& placement, Rect content, Rect bounds,
                        double scale) {
  // With the stage expanded the card takes the local tile's rect instead of its own placement.
  if (s.call.stage_expanded) return local_tile_rect(s, content, scale);
  return placement.rect(content, bounds);
}

void draw_floating_card(Frame& f, const ruvo_ui::FloatingPlacement& placement, Rect card,
                        ruvo_ui::FloatingPlacement::Clock::time_point now) {
  // Returns before any push, so an empty card leaves the painter's stack untouched.
  if (card.empty()) return;
  const ChatState& s = f.s;
  const auto t = placement.presentation_transform(now);
  const Point centre{(card.left + card.right) / 2, (card.top + card.bottom) / 2};
  // These three pushes are matched by the three pops at the end, so nothing in between may return.
  f.p.push_translate(t.dx, t.dy);
  f.p.push_scale(centre, t.scale);
  f.p.push_opacity(t.opacity);

  f.p.shadow(card, 16, 14, Color{0, 0, 0, 0.4f});
  f.p.fill_rounded(card, 16, f.theme.raised);
  // In high contrast the card's edge must stand out from the black behind it.
  const bool stark = f.theme.kind == ruvo_ui::ThemeKind::HighContrast;
  f.p.stroke_rounded(card, 16, stark ? 1.5 : 1, stark ? f.theme.hairline : ruvo_ui::Colors::hairline_on(f.theme.raised));
  const double pad = 12;
  // Title and grip: the grip carries the drag.
  f.text.draw_text_weighted(f.p, "Call", {card.left + pad, card.top + 10}, 13, weight::semibold, f.theme.text);
  const Rect grip{(card.left + card.right) / 2 - 18, card.top + 6, (card.left + card.right) / 2 + 18, card.top + 16};
  for (int i = 0; i < 2; ++i) {
    f.p.fill_rounded({grip.left, grip.top + 2 + i * 4, grip.right, grip.top + 4 + i * 4}, 1, f.theme.text_muted);
  }
  // The card's top 30, title and grip, is the drag region.
  f.hits.add({card.left, card.top, card.right, card.top + 30}, hit::CallDragHandle{});

  const std::vector<VoiceMemberView>* list = callers(s);
  // Counted as the stage counts them: the local person and everyone else in the call.
  const std::vector<StageParticipant> people = stage_participants(s);
  // The stage count serves as both the participant and the on-stage number.
  const std::string header = card_header(s, people.size(), people.size());
  const double title_bottom = card.top + 10 + f.text.line_height(13, weight::semibold);
  const Rect header_rect{card.left + pad, title_bottom, card.right - pad, title_bottom + f.text.line_height(11.5) + 4};
  f.text.draw_text_in(f.p, header, header_rect, 11.5, weight::regular, f.theme.text_secondary);
  f.hits.add(header_rect, hit::CallParticipantsToggle{});
  double y = header_rect.bottom + 4;
  // Names every member in the voice list, cut to the card's inner width.
  if (s.call.details_expanded && list) {
    std::string names;
    for (const VoiceMemberView& m : *list) names += (names.empty() ? "" : ", ") + author_name(s, m.user);
    f.text.draw_text_in(f.p, cut_to_width(names, card.width() - 2 * pad, [&](std::string_view x) { return f.text.measure(x, 11); }),
                        {card.left + pad, y, card.right - pad, y + 18}, 11, weight::regular, f.theme.text_muted);
    y += 20;
  }
  if (s.call.media_status) {
    const double w = card.width() - 2 * pad;
    f.text.draw_text_in(f.p, cut_to_width("⚠️ " + *s.call.media_status, w, [&](std::string_view x) { return f.text.measure(x, 11); }),
                        {card.left + pad, y, card.right - pad, y + 18}, 11, weight::medium, f.theme.danger);
    y += 20;
  }

  // The controls at the foot, in one row of four when their labels fit it, else two rows of two.
  const CallState& c = s.call;
  std::vector<CallControl> controls = {
      {c.muted ? "Unmute" : "Mute", c.muted ? "🔇" : "🎤", c.muted, false, f.can_write, hit::CallMute{}, {}},
      {c.deafened ? "Undeafen" : "Deafen", c.deafened ? "🔕" : "🎧", c.deafened, false, f.can_write, hit::CallDeafen{}, {}},
      {"Expand", "⤢", false, false, true, hit::CallExpand{}, {}},
      {"Leave", "✕", false, true, true, hit::CallLeave{}, {}},
  };
  double widest = 0;
  for (const CallControl& control : controls) {
    widest = std::max(widest, f.text.measure_weighted(control.icon + " " + control.label, 11.5, weight::medium) + 12);
  }
  // Four per row when the inner width is at least max(300, 4 × widest + 18), else two, giving one
  // row or two.
  const size_t per_row = card.width() - 2 * pad >= std::max(300.0, 4 * widest + 18) ? 4 : 2;
  const size_t rows = controls.size() / per_row;
  const double k = static_cast<double>(per_row);
  const double bw = std::max((card.width() - 24 - 6 * (k - 1)) / k, 24.0);
  const double bh = std::max(28.0, f.text.line_height(11.5, weight::medium) + 8);  // grows with the text
  // Controls are placed up from the card's foot, so the preview gets what is left below the header
  // lines, less 8.
  const double controls_top = card.bottom - pad - static_cast<double>(rows) * bh - static_cast<double>(rows - 1) * 6;
  for (size_t i = 0; i < controls.size(); ++i) {
    const double x = card.left + pad + static_cast<double>(i % per_row) * (bw + 6);
    const double top = controls_top + static_cast<double>(i / per_row) * (bh + 6);
    controls[i].rect = {x, top, x + bw, top + bh};
  }

  // The local preview between the header and the controls.
  const Rect preview{card.left + pad, y, card.right - pad, controls_top - 8};
  // Under 24 high the preview is skipped; over 60 it shows the picture or a face with the name
  // pill; between, a compact row.
  if (preview.height() > 24) {
    f.p.fill_rounded(preview, 10, f.theme.stage_tile);
    if (s.pictures.preview && !c.audio_only && preview.height() > 60) {
      ruvo_ui::paint_image_cover(f.p, *s.pictures.preview, preview, 10);
      name_pill(f, preview, "You", c.muted);
    } else if (preview.height() > 60) {
      camera_off_face(f, preview, s.identity.id, true, "Camera off");
      name_pill(f, preview, "You", c.muted);
    } else {
      // Too low for a face over its caption: the avatar, at a size its initials can be
      // read at, beside who it is.
      const double cy = (preview.top + preview.bottom) / 2;
      // At most 14 and 4 short of half the height: a 40-high preview gives 14, a 30-high one 11.
      const double radius = std::min(14.0, preview.height() / 2 - 4);
      local_avatar(f, {preview.left + 10 + radius, cy}, radius);
      const double x = preview.left + 18 + 2 * radius;
      const std::string you = c.muted ? "🔇 You" : "You";
      const double you_w = f.text.measure_weighted(you, 12, weight::semibold);
      f.text.draw_text_in(f.p, you, {x, preview.top, x + you_w, preview.bottom}, 12, weight::semibold,
                          f.theme.stage_text, -1);
      f.text.draw_text_in(f.p,
                          cut_to_width("· Camera off", std::max(0.0, preview.right - 8 - (x + you_w + 6)),
                                       [&](std::string_view piece) { return f.text.measure(piece, 11.5); }),
                          {x + you_w + 6, preview.top, preview.right - 8, preview.bottom}, 11.5, weight::regular,
                          f.theme.stage_text_secondary, -1);
    }
  }
  // Drawn after the preview so the controls sit over it; each enabled one adds its hit region
  // here.
  for (const CallControl& control : controls) {
    draw_control(f, control, 11.5, s.pointer && control.rect.contains(*s.pointer));
  }
  // Undoes opacity, scale and translate in reverse order of the pushes.
  f.p.pop();
  f.p.pop();
  f.p.pop();
}

}  // namespace chat
