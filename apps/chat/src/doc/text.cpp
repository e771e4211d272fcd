/*
 * Trims Unicode white space from both ends of UTF-8 text, and cuts a text after a given number of
 * code points; both return views into the input rather than new strings.
 */
#include "doc/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/utf8.h"

namespace chat {

std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t begin = 0, end = static_cast<int32_t>(s.size());
  while (begin < end) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    // A malformed byte sequence decodes to a negative value and stops the trim, so broken bytes
    // are kept rather than stripped as space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t at = 0;
  // Stops when the text runs out, so asking for more characters than it has returns the whole
  // text.
  for (size_t k = 0; k < n && at < s.size(); ++k) base::utf8::next(s, at);
  return s.substr(0, at);
}

}  // namespace chat
