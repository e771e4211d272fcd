#pragma once
// The conversation's message list and what it keeps between frames.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/shell_draw.h"
#include "ruvo_ui/text.h"

namespace chat {

// The list's structure for the messages as last read, and each row's height once it has
// been shaped. Only rows in view are shaped; the others stand in with an estimate until
// they are. When messages come, go or change, only the rows concerned are looked at again.
struct ListCache {
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Reply {
    uint32_t at;  // in the messages
    std::string parent;
  };
  struct Body {
    uint64_t fingerprint = 0;  // of what it was shaped from
    ruvo_ui::RichTextLayout layout;
    std::vector<std::pair<size_t, std::string>> links;  // the spans that are links, and where they go
  };

  uint64_t version = ~uint64_t{0};
  double width = -1;
  double scale = -1;
  const void* theme = nullptr;
  std::vector<uint32_t> top;  // the top-level messages, by where they are in the messages
  std::vector<bool> starts;   // of author runs, for each of `top`
  std::vector<Reply> replies;  // every reply, in order
  std::unordered_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>> threads;  // parent → replies
  std::vector<double> heights;
  std::vector<bool> exact;
  double total = 0;  // of all heights
  std::unordered_map<std::string, Body, StringHash, std::equal_to<>> bodies;  // rows in view only
  std::string editing;  // the row last drawn with its edit box
  // The lowest row in view at the last draw (its id, where it was in the list, and its
  // distance from the end of the list).
  struct Anchor {
    std::string id;
    size_t index = 0;
    double from_end = 0;
  };
  std::optional<Anchor> anchor;
};

// What a thread summary shows.
struct ThreadSummary {
  size_t count = 0;
  std::vector<std::string> repliers;  // the first three distinct authors, in posting order
  int64_t last = 0;
};
ThreadSummary thread_summary(const std::vector<MessageView>& messages, const std::vector<uint32_t>& replies);

// Where the list goes in `area` this frame: how far it is scrolled (following the newest
// message, keeping the rows in view where they were, or centring a revealed one), which rows
// are in view, shaped; decided before anything is painted.
struct MessageListLayout {
  ruvo_ui::Rect area;
  ListCache* cache = nullptr;
  std::unique_ptr<ListCache> own;  // when the frame keeps none between frames
  double text_left = 0, text_width = 0;
  double head = 0;  // the day label above the channel's introduction
  const ChannelView* intro_channel = nullptr;
  ruvo_ui::RichTextLayout intro_line;
  // A workspace of this device's alone, nothing written yet: ways to share it, or to join
  // someone else's instead, under the introduction.
  bool intro_actions = false;
  double intro_height = 0;
  double end = 0;       // where the rows end
  double rows_top = 0;  // the top of the first row in view
  size_t first_visible = 0;
  bool preparing = false;  // an attachment on its way into this channel
  double preparing_height = 0;
};
MessageListLayout layout_message_list(Frame& f, ruvo_ui::Rect area);
// Paints what `layout_message_list` placed: reads the state, never changes it.
void draw_message_list(Frame& f, const MessageListLayout& layout);

}  // namespace chat
