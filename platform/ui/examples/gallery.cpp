// Renders a sample of the toolkit's pieces to a PNG, to look at them together:
//   ruvo-ui-gallery OUT.png [dark|light|high-contrast] [text-scale]

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ruvo_ui/avatar.h"
#include "ruvo_ui/context_menu.h"
#include "ruvo_ui/motion.h"
#include "ruvo_ui/offscreen.h"
#include "ruvo_ui/painter.h"
#include "ruvo_ui/text.h"
#include "ruvo_ui/text_input.h"
#include "ruvo_ui/theme.h"
#include "ruvo_ui/widget.h"

using namespace ruvo_ui;

namespace {

// A 480 by 270 diagonal gradient with a translucent white disc of radius 60 at its centre; the
// painter is ended before the image is copied out.
Image sample_picture() {
  QImage img(480, 270, QImage::Format_ARGB32_Premultiplied);
  QPainter qp(&img);
  QLinearGradient g(0, 0, 480, 270);
  g.setColorAt(0, QColor(0x3A, 0x4A, 0x78));
  g.setColorAt(1, QColor(0xF0, 0xB2, 0x96));
  qp.fillRect(img.rect(), g);
  qp.setBrush(QColor(0xFF, 0xFF, 0xFF, 200));
  qp.setPen(Qt::NoPen);
  qp.drawEllipse(QPointF(240, 135), 60, 60);
  qp.end();
  // The shared pointer holds a copy of the painted image, so the returned Image owns its pixels.
  return Image(std::make_shared<const QImage>(img));
}

// A widget that paints every sample in draw; sync and events do nothing because it is only
// rendered once, offscreen.
class Gallery : public Widget {
 public:
  // Focus and the 12 to 24 selection make the caret and selection highlight visible; the third
  // menu item is flagged destructive.
  Gallery() {
    input_.set_text("Shipping the composer on the shared TextInput — real caret and selection.");
    input_.set_focused(true);
    input_.select(12, 24);
    menu_.push({"edit", "Edit message", "✏️"});
    menu_.push({"pin", "Pin / unpin", "📌"});
    menu_.push({"delete", "Delete message", "🗑", true});
  }

  void sync(Document*) override {}
  bool handle_event(const Event&, EventCtx&) override { return false; }
  std::string_view name() const override { return "Gallery"; }

  void draw(DrawCtx& ctx) override {
    Painter& p = ctx.painter;
    const TextRenderer& t = ctx.text;
    const Theme& th = ctx.theme;
    // Later fills paint over earlier ones: window background, then the surface column up to x 316,
    // then the 68-wide rail over its left part.
    p.fill_rect(ctx.window, th.background);
    p.fill_rect(Rect{0, 0, 316, ctx.window.bottom}, th.surface);
    p.fill_rect(Rect{0, 0, 68, ctx.window.bottom}, th.rail);

    // Text sizes and weights.
    double y = 180;
    // Each pair is a point size and a weight.
    const std::pair<double, int> rows[] = {{10, weight::regular}, {11.5, weight::regular}, {12.5, weight::medium},
                                           {14, weight::regular}, {15, weight::semibold},  {17, weight::bold},
                                           {24, weight::bold}};
    // Clips to the strip between the rail and the column's edge, so long labels are cut where the
    // surface ends.
    p.push_clip(Rect{68, 0, 316, ctx.window.bottom});
    for (const auto& [size, w] : rows) {
      // The size is truncated to one decimal and cut to four characters: 11.5 prints as "11.5", 10
      // as "10.0" and 24 as "24.0".
      const std::string label = "Design crit · " + std::to_string(static_cast<int>(size * 10) / 10.0).substr(0, 4) +
                                " pt 👍 🎧 🔊 ☰ ▸ ✕";
      t.draw_text_weighted(p, label, {84, y}, size, w, th.text);
      // Each row steps by its own line height plus 6, so larger sizes sit farther apart.
      y += t.line_height(size, w) + 6;
    }
    p.pop();
    // The same label again at 24 pt outside the clip, where it is drawn at full length.
    t.draw_text_weighted(p, "Design crit · 24 pt 👍 🎧 🔊 ☰ ▸ ✕ ＋", {340, 470}, 24, weight::bold, th.text);

    // Navigation-like rows with presence dots and a badge.
    double ny = 24;
    // Four rows 34 apart from y 24; row 1 is highlighted, bold and badged, row 3 gets the speaker
    // icon.
    for (int i = 0; i < 4; ++i) {
      const Rect row{76, ny, 308, ny + 32};
      if (i == 1) p.fill_rounded(row, 8, Colors::lift(th.surface, 0.72f));
      t.draw_text_in(p, i == 3 ? "🔊" : "#", {row.left + 10, row.top, row.left + 30, row.bottom}, 14, 400,
                     th.text_secondary);
      t.draw_text_in(p, std::string(i == 3 ? "Huddle" : i == 1 ? "design-crit" : "general"),
                     {row.left + 34, row.top, row.right, row.bottom}, 14, i == 1 ? weight::semibold : 400, th.text);
      if (i == 1) {
        // Inset 7 from a 32-high row, the badge is 18 high and 24 wide; radius 9 makes its ends
        // round.
        const Rect badge{row.right - 34, row.top + 7, row.right - 10, row.bottom - 7};
        p.fill_rounded(badge, 9, th.accent);
        t.draw_text_in(p, "12", badge, 11, weight::semibold, th.on_accent, 0);
      }
      ny += 34;
    }
    // Eight avatars every 46 pixels down the rail; the presence dot is a 5.5 rail-coloured ring
    // under a 4 dot whose colour cycles through four presence entries.
    for (int i = 0; i < 8; ++i) {
      const Point c{28, 40 + i * 46.0};
      Avatar::draw_at(p, t, c, 18, i % 2 ? "AL" : "YO", th.avatar_color(i));
      p.fill_circle({c.x + 13, c.y + 13}, 5.5, th.rail);
      p.fill_circle({c.x + 13, c.y + 13}, 4, th.presence[i % 4]);
    }

    // A wrapped message with styled spans and a mention chip.
    TextStyle body;
    body.size = 14;
    body.color = th.text;
    // The other styles start as copies of body, so they keep its size and colour unless set.
    TextStyle mention = body;
    mention.weight = weight::semibold;
    mention.color = th.on_accent;
    mention.chip = th.accent;
    TextStyle strong = body;
    strong.weight = weight::bold;
    TextStyle code = body;
    code.monospace = true;
    code.size = 13;
    code.color = th.warning;
    const std::vector<Span> spans{{"Thanks ", body},
                                  {"@Ann Lee", mention},
                                  {" — the grid now scores layouts by ", body},
                                  {"tile area", strong},
                                  {"; see ", body},
                                  {"score_grid()", code},
                                  {". Moving the crit to 3pm so the west-coast folks can make it 🎉\nSecond line after a break.",
                                   body}};
    // Only the left and right edges are used: width 320, height taken from the text layout.
    const Rect msg{340, 24, 660, 0};
    Avatar::draw_at(p, t, {msg.left + 18, msg.top + 18}, 18, "AL", th.avatar_color(0));
    t.draw_text_weighted(p, "Ann Lee", {msg.left + 48, msg.top}, 13.5, weight::semibold, th.avatar_color(0));
    // The time sits 8 pixels after the name's measured width, at the name's weight and size.
    t.draw_text(p, "10:42", {msg.left + 48 + t.measure_weighted("Ann Lee", 13.5, weight::semibold) + 8, msg.top + 2},
                11, th.text_muted);
    // The spans wrap within 272 pixels, the message width less the 48-pixel avatar column.
    const auto layout = RichTextLayout::shape(t, spans, msg.width() - 48, 19);
    t.draw_rich(p, layout, {msg.left + 48, msg.top + 22});
    // Reactions start 8 pixels below however many lines the text wrapped to.
    double my = msg.top + 22 + layout.height() + 8;
    // Reaction chips.
    double cx = msg.left + 48;
    for (const char* r : {"👍 3", "🎉 1", "👀 2"}) {
      // Each chip is its text width plus 18 of padding, and the next starts 6 pixels after it.
      const double w = t.measure(r, 11.5) + 18;
      p.fill_rounded(Rect::from_xywh(cx, my, w, 24), 11, Colors::lift(th.background, 0.35f));
      t.draw_text_in(p, r, Rect::from_xywh(cx, my, w, 24), 11.5, 400, th.text, 0);
      cx += w + 6;
    }
    my += 40;

    // An image card painted to cover.
    const Rect card = Rect::from_xywh(msg.left + 48, my, 280, 140);
    paint_image_cover(p, picture_, card, 12);
    p.stroke_rounded(card, 12, 1, Colors::hairline_on(th.background));
    my += 160;

    // The composer: a text input with a selection.
    const Rect box = Rect::from_xywh(msg.left, my, 420, 64);
    p.fill_rounded(box, 14, th.surface);
    p.stroke_rounded(box, 14, 1.6, th.accent);
    input_.draw(p, t, th, box.inset(14, 12));

    // The context menu and a tooltip, on top.
    if (!menu_.is_open()) {
      menu_.open_at({800, 60}, t);
      menu_.handle_event(KeyPress{Key::Down, {}, {}});
      menu_.handle_event(KeyPress{Key::Down, {}, {}});
    }
    menu_.draw(p, t, th);
    // A zero delay shows the tooltip at once at ctx.now instead of after a hover wait.
    TooltipHost tip(std::chrono::milliseconds(0));
    tip.update(std::string("# design-crit — Weekly critique of work in progress"), {790, 260}, ctx.now);
    draw_hover_tooltip(p, t, th, tip, ctx.window, ctx.now);
  }

 private:
  TextInput input_{"Message #design-crit"};
  ContextMenu menu_;
  Image picture_ = sample_picture();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.png [dark|light|high-contrast] [text-scale]\n", argv[0]);
    return 2;
  }
  // The last argument 0 keeps a platform already set in the environment; it has to be set before
  // QGuiApplication is made.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  const std::string theme_name = argc > 2 ? argv[2] : "dark";
  // Any other name, or none, gives the dark theme.
  Theme theme = theme_name == "light" ? Theme::light() : theme_name == "high-contrast" ? Theme::high_contrast() : Theme::dark();
  theme.text_scale = argc > 3 ? std::strtof(argv[3], nullptr) : 1.0f;
  // The text renderer takes the same scale, so the theme and the measured text agree.
  TextRenderer text(theme.text_scale);
  Gallery gallery;
  // The 1100 by 560 canvas covers the furthest samples drawn, such as the menu at x 800.
  OffscreenRenderer renderer(1100, 560);
  if (auto r = renderer.render_resilient(gallery, theme, text, PermissionContext::permissive(), {}); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  auto png = renderer.encode_png();
  if (!png) return 1;
  // The temporary stream writes the PNG bytes and closes at the end of the statement.
  std::ofstream(argv[1], std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                  static_cast<std::streamsize>(png->size()));
  return 0;
}
