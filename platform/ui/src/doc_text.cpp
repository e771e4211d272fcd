/*
 * Replaces the text of a CRDT text object with new content using a single splice that covers only
 * what changed. It compares code points rather than bytes, taking the longest common prefix and
 * then the longest common suffix of what remains. Positions given to splice_text are therefore
 * code-point counts and never fall inside a UTF-8 sequence. It returns false when the text is
 * unchanged and true after a splice.
 */
#include "ruvo_ui/doc_text.h"

#include <algorithm>
#include <vector>

namespace ruvo_ui::doc {
namespace {

// Byte offsets where each code point starts, plus the end.
std::vector<size_t> starts(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  // Bytes of the form 10xxxxxx continue a sequence and are skipped, leaving one entry per code
  // point plus the end offset.
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  out.push_back(s.size());
  return out;
}

}  // namespace

base::Result<bool> splice_text_diffed(crdt::Transaction& tx, crdt::ObjId text, std::string_view content) {
  if (tx.object_type(text) != crdt::ObjType::Text) return base::err("not a text");
  const std::string current = tx.text(text);
  if (current == content) return false;
  const auto a = starts(current);
  const auto b = starts(content);
  const size_t na = a.size() - 1, nb = b.size() - 1;
  auto cp = [](std::string_view s, const std::vector<size_t>& at, size_t i) { return s.substr(at[i], at[i + 1] - at[i]); };
  size_t prefix = 0;
  while (prefix < na && prefix < nb && cp(current, a, prefix) == cp(content, b, prefix)) ++prefix;
  size_t suffix = 0;
  // Limiting the suffix to what the prefix left keeps the two from overlapping. For "aba" → "aa":
  // prefix 1, suffix 1, so one code point ("b") is deleted and nothing is inserted.
  while (suffix < na - prefix && suffix < nb - prefix &&
         cp(current, a, na - 1 - suffix) == cp(content, b, nb - 1 - suffix)) {
    ++suffix;
  }
  const size_t deleted = na - prefix - suffix;
  const std::string_view inserted = content.substr(b[prefix], b[nb - suffix] - b[prefix]);
  // A splice failure becomes this call's error.
  if (auto r = tx.splice_text(text, prefix, deleted, inserted); !r) return base::err(r.error());
  return true;
}

}  // namespace ruvo_ui::doc
