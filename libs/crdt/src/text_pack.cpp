#include "text_pack.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <zstd.h>

#include "base/utf8.h"
#include "leb128.h"

namespace crdt::wire {
namespace {

constexpr uint8_t first_word_lead = 0xF5, last_word_lead = 0xFC, hex_lead = 0xFE;
constexpr size_t max_words = (last_word_lead - first_word_lead + 1) * 256;
constexpr size_t max_word = 64;        // bytes, a trailing space included
constexpr size_t min_word = 3;         // a shorter one gains nothing from a two-byte code
constexpr size_t min_uses = 4;         // fewer do not pay for the word's place in the table
constexpr size_t min_hex_digits = 16;  // shorter runs are mostly numbers and words
constexpr size_t max_hex_bytes = 255;
// The most one byte of a body can stand for: half of the longest word's two-byte code (a hex
// run's two bytes stand for two bytes of output for each of its bytes after the body).
constexpr uint64_t max_growth = max_word / 2;

bool is_letter(uint8_t b) { return static_cast<uint8_t>((b | 0x20) - 'a') < 26; }
bool is_hex(uint8_t b) { return static_cast<uint8_t>(b - '0') < 10 || static_cast<uint8_t>(b - 'a') < 6; }
uint8_t hex_value(uint8_t b) { return b <= '9' ? b - '0' : b - 'a' + 10; }

// Goes through `text` a piece at a time: a run of hex digits long enough to pack (its even
// part), a word (letters and the space after them, if one follows), or any other byte.
template <class Hex, class Word, class Other>
void pieces(std::span<const uint8_t> text, Hex&& hex, Word&& word, Other&& other) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = text[i];
    if (is_hex(b)) {
      size_t j = i + 1;
      while (j < n && j - i < min_hex_digits && is_hex(text[j])) ++j;
      if (j - i == min_hex_digits) {
        while (j < n && is_hex(text[j])) ++j;
        const size_t even = (j - i) & ~size_t{1};
        hex(i, even);
        i += even;
        continue;
      }
    }
    if (is_letter(b)) {
      size_t j = i + 1;
      while (j < n && is_letter(text[j])) ++j;
      if (j < n && text[j] == ' ') ++j;
      word(i, j - i);
      i = j;
      continue;
    }
    other(i);
    ++i;
  }
}

// A number for each word of a column, the words kept as places in it: a flat table, since a
// large chat has a million words and more to count.
class WordTable {
 public:
  explicit WordTable(std::span<const uint8_t> text) : text_(text), slots_(1024) {}

  // The number of the word at [at, at + len), 0 when it is new.
  uint32_t& operator()(size_t at, size_t len) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot& s = slots_[probe(at, len)];
    if (s.len == 0) {
      s = {static_cast<uint32_t>(at), static_cast<uint32_t>(len), 0};  // a column is under 2 GiB
      ++size_;
    }
    return s.value;
  }
  // The same, but 0 for a word not there.
  uint32_t find(size_t at, size_t len) const { return slots_[probe(at, len)].value; }

  template <class Each>
  void for_each(Each&& each) {
    for (Slot& s : slots_) {
      if (s.len) each(std::string_view(reinterpret_cast<const char*>(text_.data()) + s.at, s.len), s.value);
    }
  }

 private:
  struct Slot {
    uint32_t at = 0, len = 0, value = 0;  // `len` 0: empty
  };

  uint64_t hash(size_t at, size_t len) const {
    const uint8_t* p = text_.data() + at;
    uint64_t h = 0x9E3779B97F4A7C15ull ^ len;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = (h ^ w) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p + i, len - i);
    h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 29);
  }
  size_t probe(size_t at, size_t len) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(at, len) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.len == 0 || (s.len == len && std::memcmp(text_.data() + s.at, text_.data() + at, len) == 0)) return i;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.len) slots_[probe(s.at, s.len)] = s;
    }
  }

  std::span<const uint8_t> text_;
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

size_t quick_compressed_size(std::span<const uint8_t> bytes) {
  // Counted as it streams out: nothing of that size is kept.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  std::vector<uint8_t> room(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  size_t total = 0;
  for (;;) {
    ZSTD_outBuffer out{room.data(), room.size(), 0};
    const size_t left = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    total += out.pos;
    if (ZSTD_isError(left)) {
      total = bytes.size();
      break;
    }
    if (left == 0) break;
  }
  ZSTD_freeCCtx(cctx);
  return total;
}

}  // namespace

void pack_text(std::span<const uint8_t> column, std::vector<uint8_t>& out) {
  const auto as_is = [&] {
    out.push_back(0);
    put_bytes(out, column.data(), column.size());
  };
  // Bytes valid UTF-8 never holds would read as codes: such a column stays as it is.
  if (std::any_of(column.begin(), column.end(), [](uint8_t b) { return b >= first_word_lead; })) return as_is();
  // How often each word comes up; then the most worthwhile, numbered by how often they come.
  WordTable uses(column);
  bool any_hex = false;
  pieces(
      column, [&](size_t, size_t) { any_hex = true; },
      [&](size_t at, size_t len) {
        if (len >= min_word && len <= max_word) ++uses(at, len);
      },
      [](size_t) {});
  std::vector<std::pair<std::string_view, uint32_t>> chosen;
  uses.for_each([&](std::string_view word, uint32_t n) {
    if (n >= min_uses) chosen.emplace_back(word, n);
  });
  if (chosen.empty() && !any_hex) return as_is();
  const auto saves = [](const std::pair<std::string_view, uint32_t>& w) { return uint64_t{w.second} * (w.first.size() - 2); };
  if (chosen.size() > max_words) {
    std::nth_element(chosen.begin(), chosen.begin() + max_words, chosen.end(), [&](const auto& a, const auto& b) {
      return saves(a) != saves(b) ? saves(a) > saves(b) : a.first < b.first;
    });
    chosen.resize(max_words);
  }
  // The order decides the bytes: nothing may depend on how the table hashed.
  std::sort(chosen.begin(), chosen.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  uses.for_each([](std::string_view, uint32_t& n) { n = 0; });
  for (size_t k = 0; k < chosen.size(); ++k) {
    uses(static_cast<size_t>(reinterpret_cast<const uint8_t*>(chosen[k].first.data()) - column.data()), chosen[k].first.size()) =
        static_cast<uint32_t>(k + 1);
  }

  std::vector<uint8_t> packed;
  packed.push_back(1);
  put_uleb(packed, chosen.size());
  for (const auto& [word, n] : chosen) put_string(packed, word);
  put_uleb(packed, column.size());
  // The bytes of hex runs go after the body, apart from the text around them: they are as
  // random as bytes come, and the text between them repeats.
  std::vector<uint8_t> body, hex_bytes;
  body.reserve(column.size() / 2);
  const auto literal = [&](size_t at, size_t len) { body.insert(body.end(), column.data() + at, column.data() + at + len); };
  pieces(
      column,
      [&](size_t at, size_t digits) {
        for (size_t done = 0; done < digits;) {
          const size_t bytes = std::min(max_hex_bytes, (digits - done) / 2);
          body.push_back(hex_lead);
          body.push_back(static_cast<uint8_t>(bytes));
          for (size_t k = 0; k < bytes; ++k, done += 2) {
            hex_bytes.push_back(static_cast<uint8_t>(hex_value(column[at + done]) << 4 | hex_value(column[at + done + 1])));
          }
        }
      },
      [&](size_t at, size_t len) {
        const uint32_t number = len >= min_word && len <= max_word ? uses.find(at, len) : 0;
        if (number == 0) return literal(at, len);
        const uint32_t code = number - 1;
        body.push_back(static_cast<uint8_t>(first_word_lead + (code >> 8)));
        body.push_back(static_cast<uint8_t>(code & 0xff));
      },
      [&](size_t at) { body.push_back(column[at]); });
  put_uleb(packed, body.size());
  packed.insert(packed.end(), body.begin(), body.end());
  packed.insert(packed.end(), hex_bytes.begin(), hex_bytes.end());
  // Prose that repeats its phrases does better as it is: the compressor finds them whole, and
  // the words' table is extra. A quick compression of both forms tells which to keep.
  if (quick_compressed_size(packed) >= quick_compressed_size(column)) return as_is();
  out.insert(out.end(), packed.begin(), packed.end());
}

std::optional<UnpackedText> unpack_text(std::span<const uint8_t> packed) {
  Reader r(packed);
  const uint8_t mode = r.byte();
  if (!r.ok() || mode > 1) return std::nullopt;
  if (mode == 0) return UnpackedText{packed.subspan(1), {}, base::utf8::ascii(packed.subspan(1))};
  const uint64_t nwords = r.count(2);
  if (!r.ok() || nwords > max_words) return std::nullopt;
  // The words side by side, with room after the last for a copy of `max_word` bytes from
  // any of them: a word goes out as one copy of that fixed size, which the compiler makes a
  // few wide moves, rather than a call for each of its few bytes.
  struct Word {
    uint32_t at;
    uint32_t size;
  };
  std::vector<Word> words(nwords);
  std::vector<uint8_t> spelled;
  spelled.reserve(nwords * 8 + max_word);
  for (auto& word : words) {
    const auto text = r.string(max_word);
    // Letters and spaces are all a word can hold; a table that says otherwise is damaged.
    if (!text || text->empty() || !std::all_of(text->begin(), text->end(), [](char c) { return c == ' ' || is_letter(c); })) {
      return std::nullopt;
    }
    word = {static_cast<uint32_t>(spelled.size()), static_cast<uint32_t>(text->size())};
    spelled.insert(spelled.end(), text->begin(), text->end());
  }
  spelled.resize(spelled.size() + max_word);
  const uint64_t size = r.uleb();
  const uint64_t body_size = r.uleb();
  if (!r.ok() || body_size > r.remaining()) return std::nullopt;
  // What the body and the hex bytes could make at most, checked before room is set aside.
  if (size > max_growth * body_size + 2 * (r.remaining() - body_size)) return std::nullopt;
  UnpackedText result;
  result.own = LargeBuffer(size);
  uint8_t* out = result.own.data();
  uint8_t* const out_end = out + size;
  const uint8_t* in = r.position();
  const uint8_t* const end = in + body_size;
  const uint8_t* hex_in = end;  // the hex runs' bytes, in turn
  const uint8_t* const hex_end = r.position() + r.remaining();
  uint8_t high = 0;  // of the bytes that stand for themselves: words and hex digits are ASCII
  while (in < end) {
    const uint8_t b = *in++;
    if (b < first_word_lead) {
      if (out == out_end) return std::nullopt;
      *out++ = b;
      high |= b;
    } else if (b <= last_word_lead) {
      if (in == end) return std::nullopt;
      const size_t code = static_cast<size_t>(b - first_word_lead) << 8 | *in++;
      if (code >= words.size()) return std::nullopt;
      const Word word = words[code];
      const auto room = static_cast<size_t>(out_end - out);
      if (word.size > room) return std::nullopt;
      if (room >= max_word) {
        std::memcpy(out, spelled.data() + word.at, max_word);  // what follows the word is written over next
      } else {
        std::memcpy(out, spelled.data() + word.at, word.size);
      }
      out += word.size;
    } else if (b == hex_lead) {
      if (in == end) return std::nullopt;
      const size_t n = *in++;
      if (n == 0 || n > static_cast<size_t>(hex_end - hex_in) || 2 * n > static_cast<size_t>(out_end - out)) return std::nullopt;
      static constexpr char digits[] = "0123456789abcdef";
      for (size_t k = 0; k < n; ++k) {
        *out++ = static_cast<uint8_t>(digits[hex_in[k] >> 4]);
        *out++ = static_cast<uint8_t>(digits[hex_in[k] & 0x0f]);
      }
      hex_in += n;
    } else {
      return std::nullopt;
    }
  }
  if (out != out_end || hex_in != hex_end) return std::nullopt;
  result.bytes = std::span<const uint8_t>(result.own.data(), size);
  result.ascii = (high & 0x80) == 0;
  return result;
}

}  // namespace crdt::wire
