// The packed form of the history's columns of text: what packs unpacks to the same bytes,
// and a damaged packed column is refused, never read past or grown without bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "leb128.h"
#include "text_pack.h"

namespace crdt::wire {
namespace {

using namespace std::literals;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string unpacked(const std::vector<uint8_t>& packed) {
  const auto text = unpack_text(packed);
  if (!text) return "<refused>";
  return {text->bytes.begin(), text->bytes.end()};
}

// Chat: a few dozen words in no order, and ids of 32 hex digits.
std::string chat(size_t messages) {
  static const char* words[] = {"the", "build", "works", "again", "after", "merge", "please", "review",
                                "deploy", "tonight", "thanks", "looks", "great", "check", "memory", "crash"};
  std::mt19937 rng(7);
  std::string s;
  for (size_t m = 0; m < messages; ++m) {
    s += "m_";
    for (int k = 0; k < 32; ++k) s += "0123456789abcdef"[rng() % 16];
    for (int w = 0; w < 12; ++w) s += std::string(w ? " " : "") + words[rng() % std::size(words)];
    s += rng() % 2 ? "." : "?";
  }
  return s;
}

std::string hex(size_t digits) {
  std::string s;
  for (size_t i = 0; i < digits; ++i) s += "0123456789abcdef"[i * 7 % 16];
  return s;
}

// Random ids, as the application makes them.
std::string ids(size_t count) {
  std::mt19937 rng(11);
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    s += "u_";
    for (int k = 0; k < 32; ++k) s += "0123456789abcdef"[rng() % 16];
  }
  return s;
}

// Runs of hex digits too short to take, odd, long enough to take several pieces, or with
// capitals (which a lowercase run stops at).
std::string hex_runs() {
  std::string s;
  for (size_t n : {15, 16, 17, 31, 33, 511, 512, 1200}) s += "x" + hex(n) + " ";
  return s + "0123456789ABCDEF" + hex(16) + chat(50);
}

TEST(TextPack, WhatPacksUnpacksToTheSameBytes) {
  struct Case {
    const char* what;
    std::string text;
    bool packs;  // whether the packed form is worth taking
  };
  const Case cases[] = {
      {"empty", "", false},
      {"a short text", "hello there", false},
      {"chat", chat(400), true},
      {"chat in other scripts", chat(200) + "héllo wörld 日本 👋 " + chat(200), true},
      {"ids alone", ids(200), true},
      {"hex runs of every length", hex_runs(), true},
      // Bytes that valid UTF-8 never holds would read as codes: such text stays as it is.
      {"bytes past UTF-8", chat(100) + "\xf5\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> packed;
    pack_text(bytes(c.text), packed);
    ASSERT_FALSE(packed.empty());
    EXPECT_EQ(packed[0], c.packs ? 1 : 0);
    if (c.packs) {
      EXPECT_LT(packed.size(), c.text.size());
    }
    EXPECT_EQ(unpacked(packed), c.text);
    // Texts in an all-ASCII column go unchecked and a byte a character: the flag must be right.
    const bool ascii = std::all_of(c.text.begin(), c.text.end(), [](char ch) { return static_cast<uint8_t>(ch) < 0x80; });
    EXPECT_EQ(unpack_text(packed)->ascii, ascii);
  }
}

TEST(TextPack, DamagedColumnsAreRefused) {
  // One word, "the ", and a body that unpacks to "the x"; the hex runs' bytes after it.
  auto packed = [](std::string_view body, uint64_t size = 5, std::string_view word = "the ", std::string_view hex = "",
                   uint64_t body_size = UINT64_MAX) {
    std::vector<uint8_t> out{1, 1};
    put_string(out, word);
    put_uleb(out, size);
    put_uleb(out, body_size == UINT64_MAX ? body.size() : body_size);
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), hex.begin(), hex.end());
    return out;
  };
  ASSERT_EQ(unpacked(packed("\xf5\x00x"sv)), "the x");
  ASSERT_EQ(unpacked(packed("\xfe\x02x"sv, 5, "the ", "\xab\x01"sv)), "ab01x");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"an unknown mode", {2, 'a'}},
      {"a word past the table", packed("\xf5\x01x"sv)},
      {"a code cut short", packed("\xf5"sv, 4)},
      {"hex of no bytes", packed("\xfe\x00x"sv, 1)},
      {"hex past the end", packed("\xfe\x04"sv, 8, "the ", "\xab"sv)},
      {"hex left over", packed("x"sv, 1, "the ", "\xab"sv)},
      {"a body past the end", packed("\xf5\x00x"sv, 5, "the ", "", 4)},
      {"a byte no form uses", packed("\xf5\x00\xfd"sv)},
      {"more than it said", packed("\xf5\x00xy"sv)},
      {"less than it said", packed("\xf5\x00x"sv, 6)},
      {"a size the body cannot make", packed("\xf5\x00x"sv, uint64_t{1} << 40)},
      {"a word that is not letters", packed("\xf5\x00x"sv, 5, "th\xc3\xa9"sv)},
      {"an empty word", packed("x"sv, 1, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(unpack_text(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace crdt::wire
