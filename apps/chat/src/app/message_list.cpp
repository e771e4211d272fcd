// The conversation's message list: top-level messages oldest first, grouped into author
// runs, kept in place while reading older messages and pinned to the newest otherwise.

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "app/colors.h"
#include "app/editors.h"
#include "app/message_list.h"
#include "app/reading.h"
#include "mirvane/blobstore.h"
#include "base/utf8.h"
#include "ruvo_ui/format.h"
#include "ruvo_ui/links.h"

namespace chat {
namespace {

using ruvo_ui::Color;
using ruvo_ui::Point;
using ruvo_ui::Rect;
namespace weight = ruvo_ui::weight;

// Layout in logical pixels: the inset on both sides, then the avatar column and the gap before the
// text. Text starts 16 + 40 + 14 = 70 past the area's left.
constexpr double inset = 16;
constexpr double avatar_column = 40;
constexpr double body_gap = 14;
constexpr double intro_action_height = 32;  // the first-start controls under the introduction

// Plain text, with its web links drawn as links: in the link colour, underlined.
void add_plain(std::vector<ruvo_ui::Span>& spans, std::string_view text, const ruvo_ui::TextStyle& plain,
               const ruvo_ui::TextStyle& link) {
  // `at` marks the end of what has been emitted so far. The text between links becomes plain
  // spans. Example: with a link found at start 4, length 4 in a 12-byte text, this yields bytes
  // 0–4 plain, 4–8 link and 8–12 plain.
  size_t at = 0;
  for (const auto& [start, len] : ruvo_ui::find_links(text)) {
    if (start > at) spans.push_back({std::string(text.substr(at, start - at)), plain});
    spans.push_back({std::string(text.substr(start, len)), link});
    at = start + len;
  }
  if (at < text.size()) spans.push_back({std::string(text.substr(at)), plain});
}

// A message longer than this many characters shows its beginning until asked for whole:
// one pasted log should not take the list over.
constexpr size_t shown_chars = 20000;

bool is_cut(const ChatState& s, const MessageView& m) {
  // The byte size is checked first as a cheap bound. Code points never outnumber bytes, so a text
  // of at most 20000 bytes is never cut, and the code point count only runs for longer ones.
  // Expanded messages are never cut.
  return m.text.size() > shown_chars && !s.expanded_messages.contains(m.id) && base::utf8::code_points(m.text) > shown_chars;
}

// The body as spans: mentions in their person's colour, the local person's as a chip.
std::vector<ruvo_ui::Span> body_spans(Frame& f, const MessageView& m, Color bg, bool cut) {
  // Mention offsets index into this possibly shortened text. A mention reaching past its end is
  // skipped below.
  const std::string text = ruvo_ui::sanitize_for_display(m.text, cut ? shown_chars : m.text.size());
  std::vector<ruvo_ui::Span> spans;
  const ruvo_ui::TextStyle plain{15, weight::regular, f.theme.text};
  ruvo_ui::TextStyle link{15, weight::regular, ensure_contrast(f.theme.accent, bg, f.theme.text, 4.5)};
  link.underline = true;
  size_t at = 0;
  std::vector<Mention> mentions = m.mentions;
  // Mentions are sorted on a copy, leaving the message's own order alone. The loop needs ascending
  // starts so that it can walk the text once with `at`.
  std::sort(mentions.begin(), mentions.end(), [](const Mention& a, const Mention& b) { return a.start < b.start; });
  for (const Mention& mention : mentions) {
    if (mention.start < at || mention.start + mention.len > text.size()) continue;  // overlapping or stale
    if (mention.start > at) add_plain(spans, std::string_view(text).substr(at, mention.start - at), plain, link);
    const Color user = user_color(f.s.presence, mention.user);
    ruvo_ui::TextStyle style{15, weight::semibold, ensure_contrast(user, bg, f.theme.text, 4.5)};
    if (f.s.is_local(mention.user)) {
      // The local person's chip is their colour mixed toward the background by 0.78, then adjusted
      // with mix_toward_contrast for a ratio of 3 against the background. The mention text is then
      // recoloured to reach 4.5 against the chip.
      const Color chip = mix_toward_contrast(mix(user, bg, 0.78), user, bg, 3);
      style.chip = chip;
      style.color = ensure_contrast(f.theme.text, chip, f.theme.text, 4.5);
    }
    spans.push_back({text.substr(mention.start, mention.len), style});
    at = mention.start + mention.len;
  }
  if (at < text.size()) add_plain(spans, std::string_view(text).substr(at), plain, link);
  // An empty body still gets one empty span, so the returned list is never empty.
  if (spans.empty()) spans.push_back({"", plain});
  return spans;
}

// What an image card says while its picture is not there.
std::string picture_status(const ChatState& s, const std::string& blob, ruvo_ui::ImageStore::Status status) {
  // The order matters. A fetch in progress reads as loading even after a failed decode, and a
  // failed decode wins over demo URLs. Demo URLs never reach the blob store. Otherwise the store's
  // state decides.
  if (s.fetching_blobs.contains(blob)) return "Loading shared image…";
  if (status == ruvo_ui::ImageStore::Status::Failed) return "Shared image unavailable";
  if (blob.starts_with(demo_url_prefix)) return "Loading image…";
  switch (mirvane::blobstore::state(blob)) {
    case mirvane::blobstore::BlobState::Present: return "Decoding image…";
    case mirvane::blobstore::BlobState::Fetching: return "Loading shared image…";
    case mirvane::blobstore::BlobState::Missing: break;
  }
  return "Shared image unavailable";
}

// The picture of an image card, covering its place, or a placeholder saying why not.
void draw_picture(Frame& f, const std::string& blob, Rect media) {
  // Without an image store, the status stays Pending and the placeholder is drawn.
  ruvo_ui::ImageStore::Status status = ruvo_ui::ImageStore::Status::Pending;
  if (f.images) {
    const ruvo_ui::ImageStore::Lookup lookup = f.images->get(attachment_url(blob));
    if (lookup.status == ruvo_ui::ImageStore::Status::Ready) {
      ruvo_ui::paint_image_cover(f.p, lookup.image, media, 12);
      return;
    }
    status = lookup.status;
  }
  f.p.fill_rounded(media, 12, ruvo_ui::Colors::lift(f.theme.surface, 0.6f));
  // The icon takes the upper half plus 10 pixels, and the status line the 24 pixels under it.
  const double mid = (media.top + media.bottom) / 2;
  f.text.draw_text_in(f.p, "🖼", {media.left, media.top, media.right, mid + 10}, 18, weight::regular, f.theme.text_muted, 0);
  f.text.draw_text_in(f.p, picture_status(f.s, blob, status), {media.left, mid + 10, media.right, mid + 34}, 11,
                      weight::regular, f.theme.text_muted, 0);
}

}  // namespace

// A file card has a fixed height of 58·k. A picture or video is at most 360 wide and keeps its
// aspect ratio, falling back to 16:9 when either dimension is zero. Its height is capped at 320,
// and 40·k is added for the captions. Example: 1920×1080 at width 500 gives w = 360 and h = 202.5,
// so the card is 242.5 at k = 1.
double attachment_card_height(const Attachment& a, double width, double k) {
  return std::visit(
      [&](const auto& v) -> double {
        using A = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<A, File>) {
          return 58 * k;
        } else {
          const double w = std::min(360.0, width);
          const double h = v.w > 0 && v.h > 0 ? w * v.h / v.w : w * 9 / 16;
          return std::min(h, 320.0) + 40 * k;  // the picture, then two caption lines
        }
      },
      a);
}

void draw_attachment_card(Frame& f, const Attachment& a, Rect r) {
  // Built-in pictures are always shown; anything from the blob store only when readable.
  const std::string& blob = attachment_blob(a);
  // With no permissions object, every attachment is drawn. Demo-prefixed blobs skip the check.
  if (f.permissions && !blob.starts_with(demo_url_prefix) &&
      !f.permissions->check({"read_attachment", blob, ruvo_ui::Access::Read})) {
    f.p.fill_rounded(r, 12, ruvo_ui::Colors::lift(f.theme.surface, 0.35f));
    f.p.stroke_rounded(r, 12, 1, ruvo_ui::Colors::hairline_on(f.theme.background));
    const double cy = (r.top + r.bottom) / 2;
    f.text.draw_text_in(f.p, "🔒", {r.left + 12, r.top, r.left + 44, r.bottom}, 18, weight::regular, f.theme.text, 0);
    f.text.draw_text_weighted(f.p, "Access not granted", {r.left + 54, cy - 18}, 12, weight::semibold, f.theme.text);
    f.text.draw_text(f.p,
                     cut_to_width(attachment_name(a), r.width() - 66,
                                  [&](std::string_view t) { return f.text.measure(t, 11); }),
                     {r.left + 54, cy + 1}, 11, f.theme.text_muted);
    return;
  }
  std::visit(
      [&](const auto& v) {
        using A = std::decay_t<decltype(v)>;
        const Color fill = ruvo_ui::Colors::lift(f.theme.surface, 0.35f);
        if constexpr (std::is_same_v<A, File>) {
          f.p.fill_rounded(r, 10, fill);
          f.p.stroke_rounded(r, 10, 1, ruvo_ui::Colors::hairline_on(f.theme.background));
          f.text.draw_text_in(f.p, "📄", {r.left + 12, r.top, r.left + 40, r.bottom}, 16, weight::regular, f.theme.text, 0);
          const double tw = r.width() - 60;
          f.text.draw_text_weighted(
              f.p, cut_to_width(v.name, tw, [&](std::string_view t) { return f.text.measure_weighted(t, 13.5, weight::medium); }),
              {r.left + 50, r.top + 10 * f.scale}, 13.5, weight::medium, f.theme.text);
          // The extension is the part after the last dot, uppercased. A name without a dot shows
          // FILE, and a name ending in a dot shows an empty extension.
          const size_t dot = v.name.find_last_of('.');
          std::string ext = dot == std::string::npos ? "file" : v.name.substr(dot + 1);
          for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          f.text.draw_text(f.p, fmt::format("{} · {}", ext, ruvo_ui::format::bytes(v.size)),
                           {r.left + 50, r.top + 10 * f.scale + f.text.line_height(13.5, weight::medium)}, 11,
                           f.theme.text_muted);
        } else {
          const double k = f.scale;
          // The bottom 40·k of the card holds the two caption lines, matching
          // attachment_card_height.
          const Rect media{r.left, r.top, r.right, r.bottom - 40 * k};
          const bool video = std::is_same_v<A, Video>;
          f.p.fill_rounded(r, 12, fill);
          f.p.stroke_rounded(r, 12, 1, ruvo_ui::Colors::hairline_on(f.theme.background));
          if (video) {
            f.p.fill_rounded(media, 12, f.theme.stage_bottom);
            const Point c{(media.left + media.right) / 2, (media.top + media.bottom) / 2};
            f.p.fill_circle(c, 24, Color{1, 1, 1, 0.18f});
            f.text.draw_text_in(f.p, "▶", {c.x - 24, c.y - 24, c.x + 24, c.y + 24}, 20, weight::regular, Color{1, 1, 1, 1}, 0);
          } else {
            draw_picture(f, v.blob, media);
          }
          const std::string caption = fmt::format("{}  {}", video ? "🎬" : "🖼", v.name);
          f.text.draw_text(f.p, caption, {r.left + 12, media.bottom + 4 * k}, 12, f.theme.text);
          std::string detail = fmt::format("{}×{}", v.w, v.h);
          // Only videos add their byte size; pictures show just their dimensions.
          if constexpr (std::is_same_v<A, Video>) detail += " · " + ruvo_ui::format::bytes(v.size);
          f.text.draw_text(f.p, detail, {r.left + 12, media.bottom + 4 * k + f.text.line_height(12)}, 11,
                           f.theme.text_muted);
        }
      },
      a);
}


// `replies` holds indices into `messages`. `last` becomes the latest reply timestamp, and
// `repliers` the first three distinct authors in reply order. An empty list gives count 0 with
// `last` at its default.
ThreadSummary thread_summary(const std::vector<MessageView>& messages, const std::vector<uint32_t>& replies) {
  ThreadSummary t;
  t.count = replies.size();
  for (const uint32_t at : replies) {
    const MessageView& m = messages[at];
    t.last = std::max(t.last, m.ts);
    if (t.repliers.size() < 3 && std::find(t.repliers.begin(), t.repliers.end(), m.author) == t.repliers.end()) {
      t.repliers.push_back(m.author);
    }
  }
  return t;
}

namespace {

double extras(const MessageView& m, bool first, const ListCache& c, double text_width, double k, double author_h,
              bool cut, bool editing = false) {
  // This is the height around the body. A run's first row adds author_h + 16 (10 above, 6 below
  // the author line), other rows add 4. Then come the edit controls, the edited line, the expand
  // link, the attachment card plus 8, the reactions row and the thread box, and finally 4 below.
  // Each step must match the y steps in draw_message_list, or drawn rows overlap or leave gaps.
  double h = first ? author_h + 6 + 10 : 4;
  if (editing) h += 30 * k;  // the edit controls
  if (m.edited && !editing) h += 18 * k;
  if (cut && !editing) h += 18 * k;  // "Show the whole message"
  if (m.attachment) h += attachment_card_height(*m.attachment, text_width, k) + 8;
  if (!m.reactions.empty()) h += 32 * k;
  if (c.threads.contains(m.id)) h += 46 * k;
  return h + 4;
}

// What a row's body is shaped from.
uint64_t body_fingerprint(const MessageView& m, bool cut) {
  // Text, cut flag and each mention's user, start and length are all folded in, so a change to any
  // of them reshapes the body. Width, scale and theme are not in it, because prepare drops every
  // body when those change.
  uint64_t h = std::hash<std::string>{}(m.text) ^ (cut ? 0x9e3779b97f4a7c15ull : 0);
  for (const Mention& mention : m.mentions) {
    h = h * 1099511628211ull ^ std::hash<std::string>{}(mention.user) ^ (mention.start << 20) ^ mention.len;
  }
  return h;
}

// Brings the list's structure up to date with the messages. Rows that stay are kept with
// their heights; the positions of rows whose height may have changed go to `dirty`, and
// the first new row's position is returned.
size_t update_rows(Frame& f, ListCache& c, std::vector<size_t>& dirty) {
  ChatState& s = f.s;
  // The recorded changes only apply if this cache was current at the version they start from.
  // Otherwise stable is 0 and every row is rebuilt.
  const bool from_last = c.version == s.message_changes.since;
  // A window's own cache takes the changes; a cache for one draw only reads them.
  const ChatState::MessageChanges changes = f.list ? s.take_message_changes() : s.message_changes;
  c.version = s.messages_version;
  // This is the count of leading messages that are unchanged since this cache was built.
  const auto stable = static_cast<uint32_t>(from_last ? changes.stable : 0);

  // Rows past the stable messages go; their replies leave their threads.
  const size_t kept = static_cast<size_t>(std::lower_bound(c.top.begin(), c.top.end(), stable) - c.top.begin());
  // Dropped heights are subtracted before resizing, so total stays the sum of the kept heights.
  for (size_t i = kept; i < c.heights.size(); ++i) c.total -= c.heights[i];
  c.top.resize(kept);
  c.starts.resize(kept);
  c.heights.resize(kept);
  c.exact.resize(kept);
  std::vector<std::string> reshaped;  // parents whose summary appeared or went
  // c.replies is filled in message order, so replies at or past stable sit at its end. They are
  // popped newest first, and each also leaves the back of its thread. A thread that empties loses
  // its summary box, which changes its parent's height.
  while (!c.replies.empty() && c.replies.back().at >= stable) {
    const auto thread = c.threads.find(c.replies.back().parent);
    thread->second.pop_back();
    if (thread->second.empty()) {
      reshaped.push_back(thread->first);
      c.threads.erase(thread);
    }
    c.replies.pop_back();
  }

  for (auto at = stable; at < s.messages.size(); ++at) {
    const MessageView& m = s.messages[at];
    if (!m.parent) {
      // A top-level row starts an author run unless joins_run says it continues the previous
      // top-level message. Replies in between are not compared.
      c.starts.push_back(c.top.empty() || !joins_run(s.messages[c.top.back()], m));
      c.top.push_back(at);
      continue;
    }
    c.replies.push_back({at, *m.parent});
    std::vector<uint32_t>& thread = c.threads[*m.parent];
    // A parent's first reply adds a thread box to its row, so its height must be redone.
    if (thread.empty()) reshaped.push_back(*m.parent);
    thread.push_back(at);
  }
  // New rows start with height 0 and inexact. The caller estimates them from the returned first
  // new index.
  c.heights.resize(c.top.size(), 0);
  c.exact.resize(c.top.size(), false);

  const auto kept_end = c.top.begin() + static_cast<std::ptrdiff_t>(kept);
  for (const size_t at : changes.rewritten) {  // all below `stable`, so none when rebuilding
    const auto row = std::lower_bound(c.top.begin(), kept_end, at);
    // Only rewritten messages that are top-level rows among the kept ones are marked. A rewritten
    // reply marks no row here.
    if (row != kept_end && *row == at) dirty.push_back(static_cast<size_t>(row - c.top.begin()));
  }
  for (const std::string& parent : reshaped) {
    // Only kept rows are searched, because dropped and new rows are estimated anyway.
    for (size_t i = kept; i-- > 0;) {  // the parent of a new reply is usually recent
      if (s.messages[c.top[i]].id == parent) {
        dirty.push_back(i);
        break;
      }
    }
  }
  return kept;
}

// An estimated height for a row not shaped yet: about 7.6 logical pixels per character of
// 15-point text, close enough until the row is shaped, and never used for drawing.
void estimate(Frame& f, ListCache& c, size_t i, double text_width) {
  const MessageView& m = f.s.messages[c.top[i]];
  const double line = std::max(19.0, f.text.line_height(15));
  // Example: a text width of 400 at scale 1 gives about 52.6 characters per line. A 120-byte text
  // then takes 3 lines, which is 57 when the line height is 19, plus extras. Byte length is used,
  // so multibyte text overestimates.
  const double per_line = std::max(1.0, text_width / (7.6 * f.scale));
  const double lines = std::max(1.0, std::ceil(static_cast<double>(m.text.size()) / per_line));
  const double h = lines * line * f.scale +
                   extras(m, c.starts[i], c, text_width, f.scale, f.text.line_height(14.5, weight::semibold), is_cut(f.s, m));
  // total moves by the difference, so estimating a row again never counts it twice.
  c.total += h - c.heights[i];
  c.heights[i] = h;
  c.exact[i] = false;
}

// The list's structure and heights for this draw.
void prepare(Frame& f, ListCache& c, double text_width) {
  // Rows change when the messages version moves. Metrics change when the width, the scale or the
  // theme object differ.
  const bool rows_changed = c.version != f.s.messages_version;
  const bool metrics_changed = c.width != text_width || c.scale != f.scale || c.theme != &f.theme;
  if (!rows_changed && !metrics_changed) return;
  std::vector<size_t> dirty;
  // update_rows runs first in either case, so the re-estimate below covers the current set of
  // rows.
  const size_t first_new = rows_changed ? update_rows(f, c, dirty) : c.top.size();
  if (metrics_changed) {
    c.width = text_width;
    c.scale = f.scale;
    c.theme = &f.theme;
    // A new width, scale or theme invalidates every shaped body and height, so all rows are
    // estimated again from zero. This also covers the dirty and new rows.
    c.bodies.clear();
    c.total = 0;
    std::fill(c.heights.begin(), c.heights.end(), 0.0);
    for (size_t i = 0; i < c.top.size(); ++i) estimate(f, c, i, text_width);
    return;
  }
  // Otherwise only rows whose height may have changed, and the new rows, are estimated. The other
  // rows keep their exact heights.
  for (const size_t i : dirty) estimate(f, c, i, text_width);
  for (size_t i = first_new; i < c.top.size(); ++i) estimate(f, c, i, text_width);
}

// Shapes a row's body (once while it stays in view and unchanged) and makes its height exact.
const ListCache::Body& shape_row(Frame& f, ListCache& c, size_t i, double text_width) {
  const MessageView& m = f.s.messages[c.top[i]];
  const bool cut = is_cut(f.s, m);
  const uint64_t fingerprint = body_fingerprint(m, cut);
  auto it = c.bodies.find(m.id);
  // A body is reshaped when it is missing or its fingerprint differs. Its height then becomes
  // inexact and is measured again below.
  if (it == c.bodies.end() || it->second.fingerprint != fingerprint) {
    const std::vector<ruvo_ui::Span> spans = body_spans(f, m, f.theme.background, cut);
    ListCache::Body body{fingerprint, ruvo_ui::RichTextLayout::shape(f.text, spans, text_width, 19), {}};
    for (size_t s = 0; s < spans.size(); ++s) {
      // Underlined spans are the links made by add_plain; mention styles here never set underline.
      // Each link's span index and text become hit areas when the row is drawn.
      if (spans[s].style.underline) body.links.push_back({s, spans[s].text});
    }
    it = c.bodies.insert_or_assign(m.id, std::move(body)).first;
    c.exact[i] = false;
  }
  // The row being edited follows its edit box, which grows and shrinks as the text does.
  const bool editing = f.editors && f.s.editors.edit_target == m.id;
  // A row whose edit ended (saved or cancelled) goes back to its text's height.
  if (editing) {
    c.editing = m.id;
  } else if (c.editing == m.id) {
    c.editing.clear();
    c.exact[i] = false;
  }
  // A row being edited is measured on every call, because its edit box grows and shrinks with the
  // text.
  if (!c.exact[i] || editing) {
    const double body = editing ? edit_box_height(f, text_width) : it->second.layout.height();
    const double exact =
        body + extras(m, c.starts[i], c, text_width, f.scale, f.text.line_height(14.5, weight::semibold), cut, editing);
    c.total += exact - c.heights[i];
    c.heights[i] = exact;
    c.exact[i] = true;
  }
  return it->second;
}

}  // namespace

MessageListLayout layout_message_list(Frame& f, Rect area) {
  ChatState& s = f.s;
  MessageListLayout l;
  l.area = area;
  // Without a window's cache, this layout owns a fresh ListCache, so every row is estimated and
  // shaped anew for this one draw.
  if (!f.list) l.own = std::make_unique<ListCache>();
  l.cache = f.list ? f.list : l.own.get();
  ListCache& c = *l.cache;
  const double text_left = area.left + inset + avatar_column + body_gap;
  // The text width never drops below 80, however narrow the area is.
  const double text_width = std::max(80.0, area.right - text_left - inset - 8);
  const double k = f.scale;
  prepare(f, c, text_width);

  // This is the day label's block: 18 above it, its line, and 16 below, matching
  // draw_message_list's steps.
  const double head = 18 + f.text.line_height(11.5) + 16;
  // The channel's introduction, wrapped to the list's width so that large text stays whole.
  const ChannelView* intro_channel = l.intro_channel = s.channel(s.nav.current_channel);
  ruvo_ui::RichTextLayout& intro_line = l.intro_line;
  if (intro_channel) {
    const std::string place = "#" + intro_channel->name;
    // An invitation to write first only while nobody has.
    std::string line = fmt::format("This is the start of {}.", place);
    if (s.messages.empty()) {
      line = f.can_write ? fmt::format("This is the start of {}. Write the first message to begin.", place)
                         : fmt::format("There are no messages in {} yet.", place);
    }
    intro_line = ruvo_ui::RichTextLayout::shape(
        f.text, {{ruvo_ui::sanitize_for_display(line), {13, weight::regular, f.theme.text_secondary}}},
        std::max(80.0, area.width() - 2 * inset));
  }
  // The invite and join buttons appear only in an empty channel the person can write to, and not
  // while s.reach or s.joining is set.
  l.intro_actions = intro_channel && s.messages.empty() && f.can_write && !s.reach && !s.joining;
  // The introduction is at least 150 tall. Its 74 is the space for the channel circle above the
  // name, as drawn.
  const double intro_height = std::max(150.0, 74 + f.text.line_height(20, weight::bold) + intro_line.height() + 24 +
                                                  (l.intro_actions ? intro_action_height + 12 : 0));
  // An import still running into this channel shows its card below the newest message.
  const bool preparing = l.preparing =
      s.attachments.pending_import && s.attachments.pending_import->channel == s.nav.current_channel;
  const double preparing_h = 58 * k;
  // The foot is 16, plus room for the import card and its 8-pixel gap while an import into this
  // channel runs.
  const double foot = 16 + (preparing ? preparing_h + 8 : 0);
  auto rows_height = [&] { return c.total; };
  // How far a row's bottom lies above the end of the content.
  auto from_end = [&](size_t row) {
    // This sums the heights after the row plus the foot, which is the row's bottom measured from
    // the content's end. Its cost is linear in the rows after it.
    double d = foot;
    for (size_t i = row + 1; i < c.heights.size(); ++i) d += c.heights[i];
    return d;
  };
  auto index_of = [&](std::string_view id, size_t hint = 0) -> std::optional<size_t> {
    // The hint is tried first; otherwise the rows are searched from newest to oldest.
    if (hint < c.top.size() && s.messages[c.top[hint]].id == id) return hint;  // usually nothing moved
    for (size_t i = c.top.size(); i-- > 0;) {
      if (s.messages[c.top[i]].id == id) return i;
    }
    return std::nullopt;
  };

  const double view = area.height();
  // Keep the rows in view where they are when messages come or go: the row that was lowest
  // in view keeps its distance from the bottom of the list.
  if (!s.nav.follow_latest && !s.nav.reveal_pending && c.anchor) {
    // list_scroll is a distance from the newest end. Example: the anchor was 300 from the end, and
    // two 60-tall rows arrive below it, putting it at 420. Scroll grows by 120, so the row stays
    // where it was on screen.
    if (const auto i = index_of(c.anchor->id, c.anchor->index)) s.nav.list_scroll += from_end(*i) - c.anchor->from_end;
  }
  if (s.nav.reveal_pending && s.nav.revealed_message) {
    if (const auto i = index_of(*s.nav.revealed_message)) {
      shape_row(f, c, *i, text_width);
      // The row's centre at the list's centre, as a distance from the newest end.
      s.nav.list_scroll = from_end(*i) + c.heights[*i] / 2 - view / 2;
    }
    // The reveal is cleared even when the message is no longer among the rows.
    s.nav.reveal_pending = false;
  }
  // The newest screenful gets its true heights first: whether the list fills its area, and
  // so whether it is placed from its top or its end, must not rest on estimates.
  double newest = 0;
  // Newest rows are shaped until their exact heights add up to more than the view.
  for (size_t i = c.top.size(); i-- > 0 && newest <= view;) {
    if (!c.exact[i]) shape_row(f, c, i, text_width);
    newest += c.heights[i];
  }
  double content = head + intro_height + rows_height() + foot;
  // Scroll stays between 0 and the overflow. Within half a pixel of the end the list pins to
  // latest again, so follow_latest is worked out from the scroll on every layout.
  s.nav.list_scroll = std::clamp(s.nav.list_scroll, 0.0, std::max(0.0, content - view));
  s.nav.follow_latest = s.nav.list_scroll <= 0.5;
  if (s.nav.follow_latest) s.nav.list_scroll = 0;

  // Rows are placed from the newest end; only the rows in view are shaped, so an estimate
  // further up never moves what is on screen.
  const double end = content <= view ? area.top + content - foot : area.bottom + s.nav.list_scroll - foot;
  double bottom = end;
  size_t first_visible = c.top.size();
  for (size_t i = c.top.size(); i-- > 0;) {
    // Rows wholly below the area are stepped over unshaped, with their current heights.
    if (bottom - c.heights[i] >= area.bottom) {
      bottom -= c.heights[i];
      continue;
    }
    if (bottom <= area.top) break;
    // Shaping may change this row's height. bottom is taken after it, so only rows above shift,
    // never the rows below that are already placed.
    shape_row(f, c, i, text_width);
    bottom -= c.heights[i];
    first_visible = i;
  }
  // Only the bodies of rows from first_visible to the newest are kept, including rows below the
  // view that were shaped above. draw_message_list looks up these bodies without checking that
  // they exist. When nothing is visible, every body goes.
  for (auto it = c.bodies.begin(); it != c.bodies.end();) {  // bodies that left the view
    bool keep = false;
    for (size_t i = first_visible; i < c.top.size() && !keep; ++i) keep = s.messages[c.top[i]].id == it->first;
    it = keep ? std::next(it) : c.bodies.erase(it);
  }
  // Content is measured again, because shaping replaced estimates with exact heights.
  content = head + intro_height + rows_height() + foot;
  s.nav.last_content_height = content;

  // The lowest row in view, which keeps its place when rows come or go before the next frame.
  c.anchor.reset();
  double y = bottom;
  // Walking down from rows_top, the last row starting above the area's bottom becomes the anchor,
  // along with its distance from the end.
  for (size_t i = first_visible; i < c.top.size() && y < area.bottom; ++i) {
    c.anchor = ListCache::Anchor{s.messages[c.top[i]].id, i, from_end(i)};
    y += c.heights[i];
  }
  l.text_left = text_left;
  l.text_width = text_width;
  l.head = head;
  l.intro_height = intro_height;
  l.end = end;
  l.rows_top = bottom;
  l.first_visible = first_visible;
  l.preparing_height = preparing_h;
  return l;
}

// This must follow layout_message_list on the same cache and state: rows from first_visible on
// need shaped bodies, and rows_top and end come from it.
void draw_message_list(Frame& f, const MessageListLayout& l) {
  const ChatState& s = f.s;
  const ListCache& c = *l.cache;
  const Rect area = l.area;
  const double text_left = l.text_left, text_width = l.text_width, k = f.scale;
  const double head = l.head, intro_height = l.intro_height, end = l.end;
  const bool preparing = l.preparing;
  const double preparing_h = l.preparing_height;
  const auto rows_height = [&] { return c.total; };

  f.p.push_clip(area);
  // The day label and the channel's introduction sit above the oldest message.
  double y = end - rows_height() - intro_height - head + 18;
  // The label and introduction are drawn only when some part of them reaches below the area's top.
  if (y + head + intro_height > area.top) {
    // An empty list labels its day as Today.
    const std::string first_day = c.top.empty() ? "Today" : day_label(day_reference, s.messages[c.top.front()].ts);
    const double label_w = f.text.measure_weighted(first_day, 11.5, weight::medium);
    const double cx = (area.left + area.right) / 2;
    const double mid = y + f.text.line_height(11.5) / 2;
    // Hairlines run from 24 in from each side to 14 short of the label on either side.
    f.p.fill_rect({area.left + 24, mid, cx - label_w / 2 - 14, mid + 1}, f.theme.hairline);
    f.p.fill_rect({cx + label_w / 2 + 14, mid, area.right - 24, mid + 1}, f.theme.hairline);
    f.text.draw_text_in(f.p, first_day, {area.left, y, area.right, y + f.text.line_height(11.5)}, 11.5, weight::medium,
                        f.theme.text_muted, 0);
    y += f.text.line_height(11.5) + 16;
    if (const ChannelView* ch = l.intro_channel) {
      const Point center{area.left + inset + 34, y + 34};
      f.p.fill_circle(center, 30, ruvo_ui::Colors::lift(f.theme.surface, 0.35f));
      f.text.draw_text_in(f.p, "#", {center.x - 30, center.y - 30, center.x + 30, center.y + 30}, 30, weight::regular,
                          f.theme.text, 0);
      f.text.draw_text_weighted(f.p, fmt::format("#{}", ch->name), {area.left + inset, y + 74}, 20, weight::bold,
                                f.theme.text);
      const double line_top = y + 74 + f.text.line_height(20, weight::bold);
      f.text.draw_rich(f.p, l.intro_line, {area.left + inset, line_top});
      if (l.intro_actions) {
        double left = area.left + inset;
        const double top = line_top + l.intro_line.height() + 12;
        for (const auto& [label, target] : {std::pair<std::string_view, HitTarget>{"✉️  Invite people", hit::InvitePeople{}},
                                            {"🔑  Join with an invite", hit::OpenJoinDialog{}}}) {
          // Each button is its label's width plus 28, laid left to right with 8 between them.
          const double w = f.text.measure_weighted(label, 13, weight::medium) + 28;
          const Rect r{left, top, left + w, top + intro_action_height};
          f.p.fill_rounded(r, 8, ruvo_ui::Colors::lift(f.theme.surface, 0.35f));
          f.text.draw_text_in(f.p, label, r, 13, weight::medium, f.theme.text, 0);
          f.hits.add(r, target);
          left = r.right + 8;
        }
      }
    }
  }

  y = l.rows_top;
  for (size_t i = l.first_visible; i < c.top.size(); ++i) {
    const MessageView& m = s.messages[c.top[i]];
    const double row_top = y;
    if (row_top >= area.bottom) break;
    const double row_height = c.heights[i];
    const bool cut = is_cut(s, m);
    const ListCache::Body& shaped = c.bodies.find(m.id)->second;  // shaped by the layout
    const ruvo_ui::RichTextLayout& body = shaped.layout;
    const bool first = c.starts[i];
    // A revealed row, and the row a menu was opened on, stand out from the rest.
    if ((s.nav.revealed_message && *s.nav.revealed_message == m.id) || f.menu_message == m.id) {
      f.p.fill_rounded({area.left + 6, row_top, area.right - 6, row_top + row_height}, 8,
                       ruvo_ui::Colors::lift(f.theme.surface, 0.45f));
    }
    if (m.pinned) {
      const std::string pin = "📌 Pinned";
      const double w = f.text.measure(pin, 11) + 12;
      // The pin label is right-aligned, leaving 36·k clear to its right.
      f.text.draw_text_in(f.p, pin, {area.right - inset - w - 36 * k, row_top + 4, area.right - inset - 36 * k, row_top + 4 + f.text.line_height(11)},
                          11, weight::medium, f.theme.text_muted, 1);
    }
    // These y steps match extras: 10, the author line, and 6 for a run's first row, otherwise 4.
    if (first) {
      y += 10;
      draw_avatar(f, {area.left + inset + 18, y + 18}, 18, m.author, true);
      const std::string name = author_name(s, m.author);
      f.text.draw_text_weighted(f.p, name, {text_left, y}, 14.5, weight::semibold, f.theme.text);
      f.text.draw_text(f.p, time_of_day(m.ts),
                       {text_left + f.text.measure_weighted(name, 14.5, weight::semibold) + 8, y + 2.5}, 11.5,
                       f.theme.text_muted);
      y += f.text.line_height(14.5, weight::semibold) + 6;
    } else {
      y += 4;
    }
    const bool editing = f.editors && s.editors.edit_target == m.id;
    if (editing) {
      // draw_edit_box returns the height it used, which is expected to match edit_box_height from
      // the layout.
      y += draw_edit_box(f, text_left, y, text_width);
    } else {
      f.text.draw_rich(f.p, body, {text_left, y});
      for (const auto& [span, url] : shaped.links) {
        for (const Rect& r : body.span_rects(span)) {
          // Span rectangles are relative to the body's origin, so they are shifted by text_left
          // and y.
          f.hits.add({text_left + r.left, y + r.top, text_left + r.right, y + r.bottom}, hit::OpenLink{url});
        }
      }
      y += body.height();
    }
    if (cut && !editing) {
      const std::string label =
          fmt::format("Show the whole message ({} characters)", base::utf8::code_points(m.text));
      const Rect r{text_left, y + 2, text_left + f.text.measure_weighted(label, 12, weight::medium), y + 2 + 16 * k};
      f.text.draw_text_weighted(f.p, label, {r.left, r.top}, 12, weight::medium,
                                ensure_contrast(f.theme.accent, f.theme.background, f.theme.text, 4.5));
      f.hits.add(r, hit::ExpandMessage{m.id});
      y += 18 * k;
    }
    if (m.edited && !editing) {
      const std::string label = "(edited) · view history";
      const Rect r{text_left, y + 2, text_left + f.text.measure(label, 11.5), y + 2 + 16 * k};
      f.text.draw_text(f.p, label, {r.left, r.top}, 11.5, f.theme.text_muted);
      f.hits.add(r, hit::EditHistory{{r.left, r.bottom}, m.id});
      y += 18 * k;
    }
    if (m.attachment) {
      const double h = attachment_card_height(*m.attachment, text_width, k);
      const double w = std::min(360.0, text_width);
      draw_attachment_card(f, *m.attachment, {text_left, y + 4, text_left + w, y + 4 + h});
      y += h + 8;
    }
    if (!m.reactions.empty()) {
      double x = text_left;
      const double top_r = y + 4;
      for (const ReactionView& r : m.reactions) {
        const std::string chip = fmt::format("{}  {}", r.emoji, r.users.size());
        const double w = f.text.measure(chip, 12.5) + 20;
        const Rect pill{x, top_r, x + w, top_r + 26 * k};
        f.p.fill_rounded(pill, 13, ruvo_ui::Colors::lift(f.theme.surface, 0.35f));
        // A reaction that includes the local person is outlined in the accent colour.
        const bool mine = std::any_of(r.users.begin(), r.users.end(), [&](const std::string& u) { return s.is_local(u); });
        if (mine) f.p.stroke_rounded(pill, 13, 1.2, f.theme.accent);
        f.text.draw_text_in(f.p, chip, pill, 12.5, weight::regular, f.theme.text, 0);
        f.hits.add(pill, hit::Reaction{m.id, r.emoji});
        x += w + 6;
      }
      const Rect add{x, top_r, x + 34 * k, top_r + 26 * k};
      f.p.fill_rounded(add, 13, ruvo_ui::Colors::lift(f.theme.surface, 0.2f));
      f.text.draw_text_in(f.p, "☺", add, 14, weight::regular, f.theme.text_muted, 0);
      f.hits.add(add, hit::AddReaction{{add.left, add.bottom}, m.id});
      y += 32 * k;
    }
    // The reply count goes to message_reading for the row's accessible description, and stays 0
    // without a thread.
    size_t replies = 0;
    if (const auto it = c.threads.find(m.id); it != c.threads.end()) {
      const ThreadSummary r = thread_summary(s.messages, it->second);
      replies = r.count;
      const Rect box{text_left, y + 4, text_left + std::min(text_width, 320.0), y + 4 + 38 * k};
      f.p.fill_rounded(box, 10, ruvo_ui::Colors::lift(f.theme.surface, 0.2f));
      if (s.nav.thread_parent == m.id) f.p.stroke_rounded(box, 10, 1.2, f.theme.accent);
      double ax = box.left + 20;
      for (size_t n = 0; n < r.repliers.size(); ++n) {
        // Replier faces sit 17 apart with radius 13, so they overlap. Each starts as a background
        // disc.
        const Point face{ax + 17 * static_cast<double>(n), (box.top + box.bottom) / 2};
        f.p.fill_circle(face, 13, f.theme.background);
        // A replier with no known person keeps only the background disc.
        if (person_of(s, r.repliers[n])) draw_avatar(f, face, 11, r.repliers[n], false);
      }
      const double tx = ax + 17 * static_cast<double>(r.repliers.size()) + 6;
      const std::string count = fmt::format("{} {}", r.count, r.count == 1 ? "reply" : "replies");
      f.text.draw_text_in(f.p, count, {tx, box.top, box.right, box.bottom}, 13, weight::semibold, f.theme.accent);
      const double cw = f.text.measure_weighted(count, 13, weight::semibold);
      f.text.draw_text_in(f.p, fmt::format("last reply {}", time_of_day(r.last)), {tx + cw + 10, box.top, box.right, box.bottom},
                          11, weight::regular, f.theme.text_muted);
      f.hits.add(box, hit::OpenThread{m.id});
      y += 46 * k;
    }
    const Rect row{area.left, row_top, area.right, row_top + row_height};
    // The hover chip appears only on rows without reactions; rows with reactions already show
    // their own add chip in the reactions row.
    if (m.reactions.empty() && s.pointer && row.contains(*s.pointer) && !editing) {
      // A message nobody reacted to yet offers the reaction chip while the pointer is on it.
      const Rect add{area.right - 16 - 34 * k, row_top + 4, area.right - 16, row_top + 4 + 26 * k};
      f.p.fill_rounded(add, 13, ruvo_ui::Colors::lift(f.theme.surface, 0.35f));
      f.text.draw_text_in(f.p, "☺", add, 14, weight::regular, f.theme.text_muted, 0);
      f.hits.add(add, hit::AddReaction{{add.left, add.bottom}, m.id});
    }
    // Only the local person's own messages get the row-wide menu hit area.
    if (s.is_local(m.author)) f.hits.add(row, hit::MessageMenu{m.id});
    if (f.rows) {
      // The accessible row rectangle is clipped to the area, so a partly visible row reports only
      // its visible part.
      f.rows->push_back({{area.left, std::max(row_top, area.top), area.right, std::min(row_top + row_height, area.bottom)},
                         m.id, message_reading(s, m, replies)});
    }
    // The next row starts where the layout placed it, by the stored height, whatever y reached.
    y = row_top + row_height;
  }
  if (preparing) {
    // The import card sits in the foot, 8 below the rows' end, which the layout reserved.
    const double top = end + 8;
    const Rect card{text_left, top, text_left + std::min(360.0, text_width), top + preparing_h};
    f.p.fill_rounded(card, 10, ruvo_ui::Colors::lift(f.theme.surface, 0.35f));
    f.p.stroke_rounded(card, 10, 1, ruvo_ui::Colors::hairline_on(f.theme.background));
    f.text.draw_text_in(f.p, "📎", {card.left + 12, card.top, card.left + 40, card.bottom}, 16, weight::regular,
                        f.theme.text, 0);
    f.text.draw_text_in(f.p, "Preparing attachment…", {card.left + 50, card.top, card.right - 12, card.bottom}, 13.5,
                        weight::medium, f.theme.text_secondary);
  }
  f.p.pop();

  // The jump pill is drawn after the clip is removed, whenever the list is not pinned to the
  // newest message.
  if (!s.nav.follow_latest) {
    const std::string label = "↓ Jump to latest";
    const double w = f.text.measure_weighted(label, 12.5, weight::semibold) + 28;
    const double h = 32 * f.scale;
    const Rect pill{(area.left + area.right - w) / 2, area.bottom - 16 - h, (area.left + area.right + w) / 2, area.bottom - 16};
    f.p.fill_rounded(pill, h / 2, f.theme.accent);
    f.text.draw_text_in(f.p, label, pill, 12.5, weight::semibold, f.theme.on_accent, 0);
    f.hits.add(pill, hit::JumpToLatest{});
  }
}

}  // namespace chat
