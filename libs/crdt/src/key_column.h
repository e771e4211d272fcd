#pragma once
// Map keys repeat: every message of a chat has the same few. A column of keys writes each
// key once, the first time it comes, and after that the number it got: 0 and the key's
// bytes for a new key, then n for the n-th key written.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "leb128.h"
#include "value_codec.h"

namespace crdt::wire {

class KeyWriter {
 public:
  void put(std::vector<uint8_t>& out, std::string_view key) {
    if (const auto it = numbers_.find(key); it != numbers_.end()) {
      put_uleb(out, it->second);
      return;
    }
    numbers_.emplace(std::string(key), numbers_.size() + 1);
    put_uleb(out, 0);
    put_string(out, key);
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint64_t, Hash, std::equal_to<>> numbers_;  // its own copies
};

class KeyReader {
 public:
  struct Key {
    std::string_view text;
    size_t number;  // among the keys of the column, in the order they first came
    bool fresh;     // read whole here: new to the column (always, in the older form)
  };

  // `numbered` false reads a column of an older form, which wrote every key whole.
  explicit KeyReader(bool numbered) : numbered_(numbered) {}

  // None when the column is damaged or the key is empty or not UTF-8. A key is new at most
  // once: one column, one way to write it.
  std::optional<Key> next(Reader& r) {
    if (numbered_) {
      const uint64_t n = r.uleb();
      if (!r.ok()) return std::nullopt;
      if (n > 0) {
        if (n > keys_.size()) return r.fail(), std::nullopt;
        return Key{keys_[n - 1], n - 1, false};
      }
    }
    const auto text = r.string(max_string);
    if (!text || text->empty() || !valid_utf8(*text)) return r.fail(), std::nullopt;
    if (!numbered_) return Key{*text, 0, true};
    if (!seen_.insert(*text).second) return r.fail(), std::nullopt;
    keys_.push_back(*text);
    return Key{*text, keys_.size() - 1, true};
  }

 private:
  bool numbered_;
  std::vector<std::string_view> keys_;
  std::unordered_set<std::string_view> seen_;
};

}  // namespace crdt::wire
