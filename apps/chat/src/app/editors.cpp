/*
 * Holds the five text inputs and draws the blocks that contain them. Editors sets each input's
 * text size and enter-to-submit. focused_input ranks which input should have focus from the chat
 * state, and apply_focus_rule pushes that choice so exactly one input is focused. composer_key_for
 * gives the draft key for the main composer and the thread. Height and draw functions share one
 * geometry: composer_block_height uses the same composer_geometry and notice height as
 * draw_composer_block, and draw_edit_box returns the same height edit_box_height gives plus its
 * control row.
 */
#include "app/editors.h"

#include <fmt/core.h>

#include <algorithm>

#include "app/colors.h"
#include "doc/records.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/theme.h"

namespace chat {
namespace {

using ruvo_ui::Point;
using ruvo_ui::Rect;
namespace weight = ruvo_ui::weight;

// Inputs grow with their text up to this many lines; past that the height stays fixed.
constexpr double max_composer_lines = 8;

// A square button with a glyph, recorded as `target`.
void glyph_button(Frame& f, Rect r, std::string_view glyph, double size, double radius, ruvo_ui::Color fill,
                  ruvo_ui::Color ink, HitTarget target) {
  // Drawing and hit registration use the same rect, so the clickable area is exactly the drawn
  // square.
  f.p.fill_rounded(r, radius, fill);
  f.text.draw_text_in(f.p, glyph, r, size, weight::regular, ink, 0);
  f.hits.add(r, std::move(target));
}

}  // namespace

Editors::Editors() {
  // Enter submits in all five inputs.
  for (ruvo_ui::TextInput* in : {&composer, &thread, &edit, &rename, &invite}) in->set_submit_on_enter(true);
  composer.set_text_size(15);
  thread.set_text_size(14);
  edit.set_text_size(15);
  rename.set_text_size(13);
  invite.set_text_size(13);
}

InputKind focused_input(const ChatState& s) {
  // Precedence: an open join dialog wins over rename, rename over edit, and the thread counts only
  // while it has a parent.
  if (s.popups.join.open) return InputKind::Invite;
  if (s.editors.rename_target) return InputKind::Rename;
  if (s.editors.edit_target) return InputKind::Edit;
  if (s.nav.thread_focus && s.nav.thread_parent) return InputKind::Thread;
  return InputKind::Composer;
}

ruvo_ui::TextInput& input(Editors& e, InputKind kind) {
  switch (kind) {
    case InputKind::Composer: return e.composer;
    case InputKind::Thread: return e.thread;
    case InputKind::Edit: return e.edit;
    case InputKind::Rename: return e.rename;
    case InputKind::Invite: return e.invite;
  }
  // Reached only for values outside the enum.
  return e.composer;
}

// Reuses the non-const lookup; the result is returned as const.
const ruvo_ui::TextInput& input(const Editors& e, InputKind kind) { return input(const_cast<Editors&>(e), kind); }

void apply_focus_rule(const ChatState& s, Editors& e) {
  const InputKind focused = focused_input(s);
  for (InputKind k : {InputKind::Composer, InputKind::Thread, InputKind::Edit, InputKind::Rename, InputKind::Invite}) {
    input(e, k).set_focused(k == focused);
  }
}

std::string composer_key_for(const ChatState& s, InputKind kind) {
  // An empty key means no draft: there is no channel, a thread has no parent, or the kind is
  // neither Composer nor Thread.
  if (s.nav.current_channel.empty()) return {};
  if (kind == InputKind::Thread) {
    return s.nav.thread_parent ? composer_key(s.nav.current_channel, *s.nav.thread_parent) : std::string();
  }
  return kind == InputKind::Composer ? composer_key(s.nav.current_channel) : std::string();
}

namespace {

// The block's measures at a width: the input's room and the height of its text.
struct ComposerGeometry {
  double button, pad, left_room, input_width, input_height, block;
};

ComposerGeometry composer_geometry(Frame& f, double width, InputKind kind) {
  ruvo_ui::TextInput& in = input(*f.editors, kind);
  ComposerGeometry g;
  g.button = 36 * f.scale;
  g.pad = 8 * f.scale;
  g.left_room = kind == InputKind::Composer ? g.button + g.pad : 0;  // files go to the channel, not a thread
  // The input width is what remains after the 16-unit margins on each side, the padding, the
  // attach button's room, the emoji and send buttons with their 4-unit gaps, and 8 more, with a
  // floor of 40. At scale 1 and width 600: 600 − 32 − 16 − 44 − 80 − 8 = 420.
  g.input_width = std::max(40.0, width - 32 - 2 * g.pad - g.left_room - 2 * (g.button + 4) - 8);
  const double line = f.text.line_height(in.text_size());
  // The input height is the wrapped text height, at least one line and at most max_composer_lines
  // lines.
  g.input_height = std::clamp(in.height_for_width(f.text, g.input_width), line, line * max_composer_lines);
  // The block is tall enough for a button or for the text plus 8 × scale, with padding above and
  // below.
  g.block = std::max(g.button, g.input_height + 8 * f.scale) + 2 * g.pad;
  return g;
}

// The line under a composer that says why its last send did not go out.
const ChatState::ComposerNotice* notice_for(const ChatState& s, InputKind kind) {
  const auto& n = s.editors.composer_notice;
  // A notice appears only under the composer of its own channel and of the same kind, thread or
  // main.
  return n && n->channel == s.nav.current_channel && n->thread == (kind == InputKind::Thread) ? &*n : nullptr;
}

double notice_height(Frame& f, InputKind kind) { return notice_for(f.s, kind) ? f.text.line_height(12) + 4 : 0; }

}  // namespace

double composer_block_height(Frame& f, double width, InputKind kind) {
  // Adds the 14 below the box used by draw_composer_block, 10 more, and the notice line, so this
  // must stay in step with the drawing code.
  return composer_geometry(f, width, kind).block + 14 + 10 + notice_height(f, kind);
}

void draw_composer_block(Frame& f, Rect strip, InputKind kind) {
  ruvo_ui::TextInput& in = input(*f.editors, kind);
  const bool main = kind == InputKind::Composer;
  const ComposerGeometry g = composer_geometry(f, strip.width(), kind);
  const double button = g.button, pad = g.pad, input_width = g.input_width, input_height = g.input_height;
  const Rect box{strip.left + 16, strip.bottom - 14 - g.block, strip.right - 16, strip.bottom - 14};
  const ruvo_ui::Color fill = ruvo_ui::Colors::lift(f.theme.surface, 0.2f);
  f.p.fill_rounded(box, 14, fill);
  const bool focused = in.focused();
  f.p.stroke_rounded(box, 14, focused ? 1.6 : 1,
                     focused ? f.theme.accent : ruvo_ui::Colors::hairline_on(f.theme.background));
  if (const ChatState::ComposerNotice* notice = notice_for(f.s, kind)) {
    // The notice sits just above the box, is cut with an ellipsis to the box width, and is
    // adjusted to reach a contrast of 4.5 on the background.
    const Rect line{box.left + 6, box.top - notice_height(f, kind) - 2, box.right - 6, box.top - 2};
    const ruvo_ui::Color ink = notice->failure ? f.theme.danger : f.theme.text_secondary;
    f.text.draw_text_in(f.p,
                        cut_to_width(notice->text, line.width(), [&](std::string_view t) { return f.text.measure(t, 12); }),
                        line, 12, weight::medium, ensure_contrast(ink, f.theme.background, f.theme.text, 4.5), -1);
  }

  double x = box.left + pad;
  const double cy = (box.top + box.bottom) / 2;
  if (main) {
    glyph_button(f, {x, box.bottom - pad - button, x + button, box.bottom - pad}, "+", 20, 8,
                 ruvo_ui::Colors::lift(f.theme.surface, 0.45f), f.theme.text_secondary, hit::Attach{});
    x += button + pad;
  }
  const Rect text_rect{x, cy - input_height / 2, x + input_width, cy + input_height / 2};
  // The focus hit area spans the box's full height in the input's column, not just the text rect.
  f.hits.add({x, box.top, x + input_width, box.bottom}, main ? HitTarget{hit::FocusMain{}} : HitTarget{hit::FocusThread{}});
  in.draw(f.p, f.text, f.theme, text_rect);

  const Rect send{box.right - pad - button, box.bottom - pad - button, box.right - pad, box.bottom - pad};
  const Rect emoji{send.left - 4 - button, send.top, send.left - 4, send.bottom};
  f.text.draw_text_in(f.p, "🙂", emoji, 16, weight::regular, f.theme.text, 0);
  f.hits.add(emoji, hit::ComposerEmoji{{emoji.left, emoji.top}});
  const bool has_text = !in.text().empty();
  // The send button is highlighted only while the input has text.
  glyph_button(f, send, "➤", 16, 9, has_text ? f.theme.accent : ruvo_ui::Colors::lift(f.theme.surface, 0.45f),
               has_text ? f.theme.on_accent : f.theme.text_muted, hit::Send{});
}

double edit_box_height(Frame& f, double width) {
  ruvo_ui::TextInput& in = f.editors->edit;
  const double line = f.text.line_height(in.text_size());
  // Uses the same line clamp as the composer, with 12 units of padding on each side and 10 above
  // and below.
  return std::clamp(in.height_for_width(f.text, width - 24), line, line * max_composer_lines) + 20;
}

double draw_edit_box(Frame& f, double left, double top, double width) {
  ruvo_ui::TextInput& in = f.editors->edit;
  const double k = f.scale;
  const double h = edit_box_height(f, width);
  const Rect box{left, top, left + width, top + h};
  f.p.fill_rounded(box, 10, ruvo_ui::Colors::lift(f.theme.surface, 0.2f));
  f.p.stroke_rounded(box, 10, 1.6, f.theme.accent);
  f.hits.add(box, hit::FocusEdit{});
  in.draw(f.p, f.text, f.theme, {box.left + 12, box.top + 10, box.right - 12, box.bottom - 10});

  // The controls take 30 × scale below the box.
  const double y = box.bottom + 4 * k;
  const double bh = 24 * k;
  f.text.draw_text_in(f.p, "Enter to save · Esc to cancel", {left, y, left + width, y + bh}, 11, weight::regular,
                      f.theme.text_muted, -1);
  const double save_w = f.text.measure_weighted("Save", 12.5, weight::semibold) + 24;
  const double cancel_w = f.text.measure_weighted("Cancel", 12.5, weight::medium) + 24;
  const Rect save{left + width - save_w, y, left + width, y + bh};
  const Rect cancel{save.left - 8 - cancel_w, y, save.left - 8, y + bh};
  f.p.fill_rounded(cancel, 7, ruvo_ui::Colors::lift(f.theme.surface, 0.45f));
  f.text.draw_text_in(f.p, "Cancel", cancel, 12.5, weight::medium, f.theme.text, 0);
  f.hits.add(cancel, hit::EditCancel{});
  f.p.fill_rounded(save, 7, f.theme.accent);
  f.text.draw_text_in(f.p, "Save", save, 12.5, weight::semibold, f.theme.on_accent, 0);
  f.hits.add(save, hit::EditSave{});
  // The returned height includes the control row drawn below the box: a 4 gap, the 24-tall
  // buttons, and 2 spare, all scaled.
  return h + 30 * k;
}

}  // namespace chat
