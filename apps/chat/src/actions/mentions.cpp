/*
 * Finds @-mentions by scanning for each "@" that starts the text or follows white space and trying
 * candidate names there, longest first. When possible, matching is case-folded with ICU's root
 * locale. Result offsets are byte offsets into the original text, so folding is used only when it
 * keeps the text's byte length and, for each name, that name's length.
 */
#include "actions/mentions.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace chat {
namespace {

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Outside ASCII, a letter is anything with the Alphabetic property and a digit anything in a
  // Number category.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// The code point ending just before byte `at`, or -1 at the start.
UChar32 before(std::string_view s, size_t at) {
  if (at == 0) return -1;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(p, 0, i, c);
  // Ill-formed bytes read as U+FFFD, which is not white space, so an "@" right after them never
  // starts a mention.
  return c < 0 ? 0xFFFD : c;
}

UChar32 at_byte(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  return c < 0 ? 0xFFFD : c;
}

}  // namespace

std::vector<Mention> extract_mentions(std::string_view text, const std::vector<MentionCandidate>& candidates) {
  std::vector<const MentionCandidate*> order;
  order.reserve(candidates.size());
  for (const auto& c : candidates) order.push_back(&c);
  // Longest names first, so "@Anna" goes to Anna before Ann can match; the stable sort keeps input
  // order among names of equal length.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->name.size() > b->name.size(); });

  const std::string lowered = lower(text);
  const bool fold = lowered.size() == text.size();
  const std::string_view scan = fold ? std::string_view(lowered) : text;
  // The names to compare with, folded the same way as the text.
  std::vector<std::string> names;
  names.reserve(order.size());
  for (const auto* c : order) {
    std::string name = fold ? lower(c->name) : c->name;
    // A name whose folded form has another length cannot share the text's offsets.
    if (fold && name.size() != c->name.size()) name.clear();
    names.push_back(std::move(name));
  }

  std::vector<Mention> out;
  size_t at = 0;
  while ((at = scan.find('@', at)) != std::string_view::npos) {
    const UChar32 prev = before(scan, at);
    if (prev >= 0 && !u_isUWhiteSpace(prev)) {
      ++at;
      continue;
    }
    const size_t after = at + 1;
    bool matched = false;
    for (size_t k = 0; k < order.size(); ++k) {
      const std::string& name = names[k];
      if (name.empty() || scan.compare(after, name.size(), name) != 0) continue;
      const size_t end = after + name.size();
      // Example: in "hi @Ann!" with Ann and Anna, "anna" fails against "ann!", "ann" matches and
      // "!" is not alphanumeric, giving offset 3 and length 4.
      if (end < scan.size() && alphanumeric(at_byte(scan, end))) continue;
      out.push_back(Mention{order[k]->user, at, 1 + name.size(), order[k]->is_agent});
      at = end;
      matched = true;
      break;
    }
    if (!matched) at = after;
  }
  return out;
}

}  // namespace chat
