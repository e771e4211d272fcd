// The initials on a person's badge. Kept apart from the drawing so that code without a
// display (the document, tools) can derive the same initials.
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

#include "ruvo_ui/avatar.h"

namespace ruvo_ui {
namespace {

bool separates_words(UChar32 c) { return c == '.' || c == '_' || c == '-' || u_isUWhiteSpace(c); }

bool letter_or_number(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

}  // namespace

std::string Avatar::initials_for_name(std::string_view name) {
  // Each word as the letters and digits it holds, in order.
  std::vector<std::vector<UChar32>> words(1);
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t n = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) continue;  // a broken byte sequence is not a letter
    if (separates_words(c)) {
      if (!words.back().empty()) words.emplace_back();
    } else if (letter_or_number(c)) {
      words.back().push_back(c);
    }
  }
  if (words.back().empty()) words.pop_back();
  icu::UnicodeString out;
  if (words.size() >= 2) {
    out.append(words[0][0]).append(words[1][0]);
  } else if (words.size() == 1) {
    out.append(words[0][0]);
    if (words[0].size() > 1) out.append(words[0][1]);
  }
  std::string result;
  out.toUpper(icu::Locale::getRoot()).toUTF8String(result);
  return result;
}

}  // namespace ruvo_ui
