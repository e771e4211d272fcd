#pragma once
// Web links in text that people write, and handing one to the desktop to open; copying a
// text for the person to paste elsewhere.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruvo_ui {

// The http and https links in `text`, as byte ranges (start, length). A link runs to the
// next white space; punctuation that ends a sentence or closes a bracket around it is not
// part of it ("see https://example.org/a." ends before the full stop).
std::vector<std::pair<size_t, size_t>> find_links(std::string_view text);

// Asks the desktop's handler (the browser) to open an http or https link; anything else is
// refused. Returns whether it was handed over.
bool open_link(std::string_view url);

// Puts `text` on the desktop's clipboard. False when there is no clipboard to put it on.
bool copy_text(std::string_view text);

}  // namespace ruvo_ui
