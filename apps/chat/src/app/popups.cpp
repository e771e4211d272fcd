/*
 * Draws the app's floating panels and dialogs each frame: the emoji picker, the attachment picker,
 * the channel-delete confirmation, the invite card, the join dialog, and the waiting screen shown
 * while joining. Each draw function returns at once unless its popup state is set. It works out
 * its size from text metrics before painting, places the panel, then paints and registers a hit
 * target for each clickable part as it goes. The popups lay a window-wide Dismiss target down
 * before their own targets. The three modal dialogs share the Dialog helper, which dims the
 * window, centres a panel sized from its title, note and the caller's body height, and adds
 * buttons from right to left.
 */
#include "app/popups.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "app/colors.h"
#include "app/editors.h"
#include "ruvo_ui/image_store.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {
namespace {

using ruvo_ui::Point;
using ruvo_ui::Rect;
namespace weight = ruvo_ui::weight;

// Some emoji appear in more than one table, such as 👍 in frequent and gestures; each cell carries
// only its own text, so repeats do no harm.
constexpr std::array<std::string_view, 6> frequent{"👍", "🎉", "❤️", "😂", "🚀", "👀"};
constexpr std::array<std::string_view, 12> smileys{"😀", "😄", "😁", "😂", "🙂", "😉", "😍", "😎", "🤔", "😇", "🥳", "😴"};
constexpr std::array<std::string_view, 12> gestures{"👍", "👎", "👏", "🙌", "🙏", "💪", "🤝", "👋", "✌️", "🤙", "👀", "🫶"};
constexpr std::array<std::string_view, 12> symbols{"❤️", "🔥", "⭐", "✨", "🎉", "🚀", "💯", "✅", "❌", "⚡", "💡", "📌"};
constexpr std::array<std::string_view, 12> objects{"☕", "🍕", "🎧", "📷", "🖥️", "📝", "🐛", "🌈", "🌙", "☀️", "🎈", "🧩"};
// This array is both what the picker draws, in this order, and what emoji_sections hands out, so
// callers see the sections exactly as they are laid out.
constexpr std::array<EmojiSection, 5> sections{{{"Frequent", frequent},
                                                {"Smileys", smileys},
                                                {"Gestures", gestures},
                                                {"Symbols", symbols},
                                                {"Objects", objects}}};

// A panel of `size` placed at `at`, moved to stay 8 pixels inside the window.
Rect place_inside(Rect window, Point at, double width, double height) {
  // std::clamp needs its low bound not above its high one; the max keeps that true when the panel
  // is wider than the window less its margins. For a window from 0 to 300 and a width of 320, the
  // high bound is max(8, -28) = 8, so x is 8 and the panel runs past the right edge.
  const double x = std::clamp(at.x, window.left + 8, std::max(window.left + 8, window.right - 8 - width));
  const double y = std::clamp(at.y, window.top + 8, std::max(window.top + 8, window.bottom - 8 - height));
  return {x, y, x + width, y + height};
}

// The shadow, fill and hairline all use the same 14-pixel radius, so every popup shares one
// outline.
void panel(Frame& f, Rect r) {
  f.p.shadow(r, 14, 18, ruvo_ui::Color{0, 0, 0, 0.35f});
  f.p.fill_rounded(r, 14, f.theme.raised);
  f.p.stroke_rounded(r, 14, 1, ruvo_ui::Colors::hairline_on(f.theme.raised));
}

// The extension after the last dot is lowered before comparing, so "photo.JPG" counts and
// "notes.txt" does not. A name with no dot, or one ending in a dot (empty extension), is not an
// image.
bool looks_like_image(std::string_view name) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" || ext == "bmp";
}

}  // namespace

std::span<const EmojiSection> emoji_sections() { return sections; }

void draw_emoji_picker(Frame& f) {
  if (!f.s.popups.emoji.open) return;
  f.hits.add(f.r.window, hit::Dismiss{});
  // A cell is (320 - 24) / 8 = 37 pixels square.
  constexpr double width = 320, pad = 12, columns = 8;
  const double cell = (width - 2 * pad) / columns;
  const double title_h = f.text.line_height(13, weight::semibold);
  const double section_h = f.text.line_height(10.5, weight::semibold) + 4;
  double height = pad + title_h + 6;
  // A section takes as many rows as its emoji need: 12 emoji over 8 columns is 2 rows, 6 is 1, so
  // the five sections come to 9 rows of cells.
  for (const EmojiSection& s : sections) height += section_h + std::ceil(static_cast<double>(s.emoji.size()) / columns) * cell + 6;
  // This swaps the 6-pixel gap after the last section for the bottom padding.
  height += pad - 6;
  const Rect r = place_inside(f.r.window, f.s.popups.emoji.anchor, width, height);
  panel(f, r);
  double y = r.top + pad;
  // The title tells a reaction apart from an emoji meant for the text.
  f.text.draw_text_weighted(f.p, f.s.popups.emoji.reaction_target ? "Add reaction" : "Emoji", {r.left + pad, y}, 13,
                            weight::semibold, f.theme.text);
  y += title_h + 6;
  for (const EmojiSection& s : sections) {
    f.text.draw_text_weighted(f.p, s.name, {r.left + pad, y}, 10.5, weight::semibold, f.theme.text_muted);
    y += section_h;
    for (size_t i = 0; i < s.emoji.size(); ++i) {
      // Emoji i goes in column i % 8 and row floor(i / 8); the cell rectangle is inset by one
      // pixel so neighbouring cells' hit areas do not share an edge.
      const double x = r.left + pad + cell * static_cast<double>(i % static_cast<size_t>(columns));
      const double top = y + cell * std::floor(static_cast<double>(i) / columns);
      const Rect c{x + 1, top + 1, x + cell - 1, top + cell - 1};
      f.text.draw_text_in(f.p, s.emoji[i], c, 18, weight::regular, f.theme.text, 0);
      f.hits.add(c, hit::EmojiChoice{std::string(s.emoji[i])});
    }
    y += std::ceil(static_cast<double>(s.emoji.size()) / columns) * cell + 6;
  }
}

void draw_attachment_picker(Frame& f, Point above) {
  const AttachmentFlow& a = f.s.attachments;
  if (!a.picker_open) return;
  f.hits.add(f.r.window, hit::Dismiss{});
  // The scale factor is capped at 1.25, and the width is kept at least 220. The final min against
  // the window width less 16 is applied last, so a very narrow window can still take it below 220.
  const double k = std::min<double>(f.scale, 1.25);
  const double width = std::min(std::max(360 * k, 220.0), f.r.window.width() - 16);
  constexpr double pad = 14, gap = 8, columns = 3;
  // With a width of 360 this gives (360 - 28 - 16) / 3 ≈ 105.3 per tile and a tile height of about
  // 84.3.
  const double tile_w = (width - 2 * pad - gap * (columns - 1)) / columns;
  const double tile_h = tile_w * 0.8;
  const double head = f.text.line_height(13.5, weight::semibold) + 4;
  constexpr std::string_view loading_note = "Loading attachments…";
  const bool loading = a.picker_request.has_value();
  // While loading, the status says what the note in place of the tiles says: once is enough.
  const bool has_status = a.status.has_value() && !(loading && *a.status == loading_note);
  const double status_h = has_status ? f.text.line_height(10.5) + 6 : 0;
  // As many rows of tiles as fit above the composer; the rest are counted below them.
  const double room = above.y - f.r.window.top - 16 - 2 * pad - head - status_h - 2 * f.text.line_height(11.5);
  // n rows take n tiles and n - 1 gaps, hence the extra gap added to the room. For a room of 260,
  // (260 + 8) / (84.3 + 8) ≈ 2.9 gives 2 rows. At least one row is always allowed, even when the
  // room is negative.
  const size_t fit_rows = static_cast<size_t>(std::max(1.0, std::floor((room + gap) / (tile_h + gap))));
  // No more rows than the entries need: 7 entries over 3 columns need 3.
  const size_t rows = std::min(fit_rows, static_cast<size_t>(std::ceil(static_cast<double>(a.picker_entries.size()) / columns)));
  const size_t shown = std::min(a.picker_entries.size(), rows * static_cast<size_t>(columns));
  // The count below the tiles adds the entries the state holds beyond its list to those listed but
  // not shown. With 10 listed, 2 rows (6 shown) and picker_more of 5, it says +9.
  const size_t more = a.picker_more + (a.picker_entries.size() - shown);
  const bool empty = a.picker_entries.empty();
  double height = 2 * pad + head + status_h;
  // While loading or with nothing to show, one note line stands in for the tiles. Each tile row's
  // height includes its trailing gap.
  height += empty || loading ? f.text.line_height(11.5) + 8 : static_cast<double>(rows) * (tile_h + gap);
  if (more > 0 && !loading) height += f.text.line_height(11.5) + 4;
  // The panel's bottom sits 8 pixels above the given point, then is kept inside the window.
  const Rect r = place_inside(f.r.window, {above.x, above.y - 8 - height}, width, height);
  panel(f, r);

  double y = r.top + pad;
  f.text.draw_text_weighted(f.p, "Share a file", {r.left + pad, y}, 13.5, weight::semibold, f.theme.text);
  if (!loading && !empty) {
    // The count covers every file, listed or not.
    const size_t files = a.picker_entries.size() + a.picker_more;
    f.text.draw_text_in(f.p, fmt::format("{} {}", files, files == 1 ? "file" : "files"),
                        {r.left, y, r.right - pad, y + f.text.line_height(13.5, weight::semibold)}, 11.5,
                        weight::regular, f.theme.text_muted, 1);
  }
  y += head;
  if (has_status) {
    // A status judged bad by attachment_status_is_bad is painted in the danger colour, anything
    // else in secondary text.
    const bool bad = attachment_status_is_bad(*a.status);
    f.text.draw_text(f.p, cut_to_width(*a.status, width - 2 * pad, [&](std::string_view t) { return f.text.measure(t, 10.5); }),
                     {r.left + pad, y}, 10.5, bad ? f.theme.danger : f.theme.text_secondary);
    y += status_h;
  }
  // Here no tiles and no pick targets are added, only the Dismiss target. If the current channel
  // is not found, the note ends with an empty name.
  if (loading || empty) {
    const ChannelView* ch = f.s.channel(f.s.nav.current_channel);
    const std::string note = loading ? std::string(loading_note) : fmt::format("No attachments in {}", ch ? ch->name : "");
    f.text.draw_text(f.p, note, {r.left + pad, y + 4}, 11.5, f.theme.text_muted);
    return;
  }
  for (size_t i = 0; i < shown; ++i) {
    const AttachmentEntry& e = a.picker_entries[i];
    const double x = r.left + pad + static_cast<double>(i % 3) * (tile_w + gap);
    const double top = y + std::floor(static_cast<double>(i) / columns) * (tile_h + gap);
    const Rect tile{x, top, x + tile_w, top + tile_h};
    f.p.fill_rounded(tile, 10, ruvo_ui::Colors::lift(f.theme.raised, 0.3f));
    // A picture the image store can load is its own thumbnail; anything else gets an icon.
    const bool image = !e.is_video && looks_like_image(e.name);
    std::optional<ruvo_ui::Image> thumbnail;
    // Thumbnails are looked up only when an image store is present, and only a Ready result is
    // used. Any other status falls back to the icon for this frame.
    if (image && f.images) {
      if (auto lookup = f.images->get(e.path); lookup.status == ruvo_ui::ImageStore::Status::Ready) thumbnail = lookup.image;
    }
    if (thumbnail) {
      ruvo_ui::paint_image_cover(f.p, *thumbnail, tile, 10);
      const double label_h = f.text.line_height(10.5) + 6;
      const Rect label{tile.left, tile.bottom - label_h, tile.right, tile.bottom};
      // The dark label band is clipped to the tile's rounded outline so its bottom corners follow
      // the tile's. The pop ends that clip before the label text is drawn.
      f.p.push_clip_rounded(tile, 10);
      f.p.fill_rect(label, ruvo_ui::Color{0, 0, 0, 0.55f});
      f.p.pop();
      f.text.draw_text_in(f.p, cut_to_width(e.name, tile_w - 12, [&](std::string_view t) { return f.text.measure(t, 10.5); }),
                          {label.left + 6, label.top, label.right - 6, label.bottom}, 10.5, weight::regular,
                          ruvo_ui::Color{1, 1, 1, 1}, 0);
    } else {
      // A picture whose thumbnail is not ready gets the picture icon, a video the film icon, and
      // anything else the page icon.
      const char* icon = e.is_video ? "🎬" : image ? "🖼" : "📄";
      const double label_h = f.text.line_height(10.5) + 6;
      f.text.draw_text_in(f.p, icon, {tile.left, tile.top, tile.right, tile.bottom - label_h}, 22, weight::regular,
                          f.theme.text, 0);
      f.text.draw_text_in(f.p,
                          cut_to_width(e.name, tile_w - 12, [&](std::string_view t) { return f.text.measure(t, 10.5); }),
                          {tile.left + 6, tile.bottom - label_h, tile.right - 6, tile.bottom - 4}, 10.5,
                          weight::regular, f.theme.text_secondary, 0);
    }
    // Picking a tile passes its path along.
    f.hits.add(tile, hit::AttachPick{e.path});
  }
  y += static_cast<double>(rows) * (tile_h + gap);
  if (more > 0) f.text.draw_text(f.p, fmt::format("+{} more in the workspace", more), {r.left + pad, y}, 11.5, f.theme.text_muted);
}

namespace {

// A dialog centred over a dimmed window: its title, a note under it, room for what the
// caller draws, and a row of buttons at the foot, placed from the right.
struct Dialog {
  // The Dialog holds a reference to the frame and paints from its constructor. It must therefore
  // be built before the caller draws its body at body_top, and its buttons added after.
  Frame& f;
  Rect panel;
  double pad = 18;
  double body_top = 0;  // where the caller's room starts
  double button_h = 0;
  double next_right = 0;  // where the next button ends

  Dialog(Frame& frame, std::string_view title, std::string_view note, double body_h) : f(frame) {
    const Rect w = f.r.window;
    f.p.fill_rect(w, f.theme.scrim.with_alpha(0.55f));
    f.hits.add(w, hit::Dismiss{});
    // The width is 420 scaled by the frame scale (at most 1.5), and never wider than the window
    // less 32.
    const double width = std::min(420.0 * std::min(f.scale, 1.5), w.width() - 32);
    const double title_h = f.text.line_height(15, weight::semibold);
    const ruvo_ui::RichTextLayout shaped = ruvo_ui::RichTextLayout::shape(
        f.text, {{std::string(note), {12.5, weight::regular, f.theme.text_secondary}}}, width - 2 * pad);
    button_h = std::max(32.0, f.text.line_height(13, weight::semibold) + 12);
    // Padding, title, a 6 gap, the wrapped note, a 14 gap, the caller's body, a 16 gap, then the
    // button row. body_top below repeats the same sum up to the body, so the caller's body_h fits
    // exactly above the buttons.
    const double height = 2 * pad + title_h + 6 + shaped.height() + 14 + body_h + 16 + button_h;
    panel = {(w.left + w.right - width) / 2, (w.top + w.bottom - height) / 2, (w.left + w.right + width) / 2,
             (w.top + w.bottom + height) / 2};
    chat::panel(f, panel);
    const auto measure = [&](std::string_view t) { return f.text.measure_weighted(t, 15, weight::semibold); };
    f.text.draw_text_weighted(f.p, cut_to_width(title, width - 2 * pad, measure), {panel.left + pad, panel.top + pad},
                              15, weight::semibold, f.theme.text);
    f.text.draw_rich(f.p, shaped, {panel.left + pad, panel.top + pad + title_h + 6});
    body_top = panel.top + pad + title_h + 6 + shaped.height() + 14;
    next_right = panel.right - pad;
  }
  double body_width() const { return panel.width() - 2 * pad; }

  enum class Look { Plain, Primary, Danger };
  // Each button is its label's width plus 28. It ends where the last one began less 8, so the
  // first button added sits rightmost.
  void button(std::string_view label, Look look, HitTarget target) {
    const int w8 = look == Look::Plain ? weight::medium : weight::semibold;
    const double w = f.text.measure_weighted(label, 13, w8) + 28;
    const Rect r{next_right - w, panel.bottom - pad - button_h, next_right, panel.bottom - pad};
    next_right = r.left - 8;
    const auto fill = look == Look::Danger    ? f.theme.danger
                      : look == Look::Primary ? f.theme.accent
                                              : ruvo_ui::Colors::lift(f.theme.raised, 0.45f);
    const auto ink = look == Look::Danger ? f.theme.on_danger : look == Look::Primary ? f.theme.on_accent : f.theme.text;
    f.p.fill_rounded(r, 8, fill);
    f.text.draw_text_in(f.p, label, r, 13, w8, ink, 0);
    f.hits.add(r, std::move(target));
  }
};

}  // namespace

// If the channel is gone, the popup state is cleared here and nothing is drawn this frame.
// Otherwise Delete sits rightmost with Cancel to its left.
void draw_delete_confirm(Frame& f) {
  if (!f.s.popups.delete_confirm) return;
  const ChannelView* ch = f.s.channel(*f.s.popups.delete_confirm);
  if (!ch) {
    f.s.popups.delete_confirm.reset();  // gone meanwhile
    return;
  }
  Dialog d(f, fmt::format("Delete #{}?", ch->name), "Its messages will be deleted for everyone in the workspace.", 0);
  d.button("Delete", Dialog::Look::Danger, hit::ConfirmDeleteChannel{ch->id});
  d.button("Cancel", Dialog::Look::Plain, hit::KeepChannel{});
}

void draw_invite_card(Frame& f) {
  const auto& card = f.s.popups.invite;
  if (!card) return;
  // The field's height is the only body room the dialog is asked for.
  const double field_h = f.text.line_height(13) + 16;
  Dialog d(f, "Invite people",
           fmt::format("Send this invite to one person. It lets one device join this workspace, until {}. Whoever "
                       "holds it can use it, so send it privately.",
                       card->valid_until),
           field_h);
  const Rect field{d.panel.left + d.pad, d.body_top, d.panel.right - d.pad, d.body_top + field_h};
  f.p.fill_rounded(field, 8, f.theme.background);
  const auto measure = [&](std::string_view t) { return f.text.measure(t, 13); };
  f.text.draw_text(f.p, cut_to_width(card->code, field.width() - 20, measure), {field.left + 10, field.top + 8}, 13,
                   f.theme.text_secondary);
  d.button("Done", Dialog::Look::Plain, hit::CloseInvite{});
  // Done is added first and so sits at the right, with the copy button to its left; its label
  // changes once the card is marked as copied.
  d.button(card->copied ? "Copied" : "Copy invite", Dialog::Look::Primary, hit::CopyInvite{});
}

void draw_join_dialog(Frame& f) {
  const auto& join = f.s.popups.join;
  // Without the editors there is no input to draw, so an open join dialog shows nothing.
  if (!join.open || !f.editors) return;
  ruvo_ui::TextInput& in = f.editors->invite;
  const double line_h = f.text.line_height(in.text_size());
  // Room for the error line is only reserved, and only added to the body height, while there is an
  // error.
  const double error_h = join.error ? f.text.line_height(12.5) + 6 : 0;
  const double field_h = line_h + 16;
  Dialog d(f, "Join with an invite",
           "Paste the invite you were sent. The workspace you have now is kept in your data folder, apart from "
           "the one you join.",
           field_h + error_h);
  const Rect field{d.panel.left + d.pad, d.body_top, d.panel.right - d.pad, d.body_top + field_h};
  f.p.fill_rounded(field, 8, f.theme.background);
  f.p.stroke_rounded(field, 8, 1.2, f.theme.accent);
  // The input is drawn one line tall, inset 10 pixels at the sides and 8 from the top of the
  // field.
  in.draw(f.p, f.text, f.theme, {field.left + 10, field.top + 8, field.right - 10, field.top + 8 + line_h});
  f.hits.add(field, hit::FocusInvite{});
  if (join.error) {
    const auto measure = [&](std::string_view t) { return f.text.measure(t, 12.5); };
    f.text.draw_text(f.p, cut_to_width(*join.error, d.body_width(), measure), {field.left, field.bottom + 6}, 12.5,
                     f.theme.danger);
  }
  d.button("Join", Dialog::Look::Primary, hit::JoinWithInvite{});
  d.button("Cancel", Dialog::Look::Plain, hit::CancelJoin{});
}

// This is drawn into the given area, not over the window: there is no scrim and no Dismiss target.
// Text and button are centred together vertically, and the width is at most 440, less than the
// area by 48.
void draw_joining(Frame& f, Rect area) {
  const double width = std::min(440.0, area.width() - 48);
  const ruvo_ui::RichTextLayout text = ruvo_ui::RichTextLayout::shape(
      f.text,
      {{"Joining the workspace\n", {17, weight::semibold, f.theme.text}},
       {"Waiting for the person who invited you to let this device in. Their app needs to be open; this "
        "goes on by itself when it is, also after a restart.",
        {13, weight::regular, f.theme.text_secondary}}},
      width);
  const double button_h = 32, gap = 16;
  const double left = (area.left + area.right - width) / 2;
  const double top = (area.top + area.bottom - text.height() - gap - button_h) / 2;
  f.text.draw_rich(f.p, text, {left, top});
  // Giving up brings back the workspace this device had.
  const std::string_view label = "Cancel and go back";
  // The button lines up with the text's left edge and is its label's width plus 28.
  const Rect r{left, top + text.height() + gap, left + f.text.measure_weighted(label, 13, weight::medium) + 28,
               top + text.height() + gap + button_h};
  f.p.fill_rounded(r, 8, ruvo_ui::Colors::lift(f.theme.raised, 0.45f));
  f.text.draw_text_in(f.p, label, r, 13, weight::medium, f.theme.text, 0);
  f.hits.add(r, hit::CancelJoin{});
}

}  // namespace chat
