#pragma once
// The workspace of a busy team, shared by the benchmarks: 100,000 messages over 50
// channels, posted one action and one change at a time, the way the window does.

#include <optional>
#include <string>

#include "doc/apply.h"
#include "doc/records.h"

namespace chat {

inline constexpr int channels = 50;
inline constexpr int messages = 100000;

inline std::string channel_id(int c) { return "c_" + std::to_string(c); }

inline std::string body(int i) {
  std::string s = "Message " + std::to_string(i) + " about the call overlay grid and the motion tokens we agreed";
  s.resize(80, '.');
  return s;
}

inline void add_channels(crdt::Document& doc) {
  auto tx = doc.transaction();
  put_workspace(tx, "ws", "Busy Team", "BT", 0, 0);
  for (int p = 0; p < 7; ++p) {
    put_person(tx, "u_" + std::to_string(p), "Person " + std::to_string(p), "P" + std::to_string(p), p,
               PresenceStatus::online);
  }
  apply_chat_action(CreateCategory{"ws", "cat", "Channels"}, tx);
  for (int c = 0; c < channels; ++c) {
    apply_chat_action(CreateChannel{"ws", "cat", channel_id(c), "channel " + std::to_string(c), ChannelKind::Text}, tx);
  }
}

inline void post_all(crdt::Document& doc) {
  for (int i = 0; i < messages; ++i) {
    auto tx = doc.transaction();
    // Every seventh message replies to the one before it in its channel (never a reply).
    std::optional<std::string> parent;
    if (i % 7 == 6 && i >= channels) parent = "m_" + std::to_string(i - channels);
    apply_chat_action(SendMessage{channel_id(i % channels), "m_" + std::to_string(i), "u_" + std::to_string(i % 7),
                                  1782400000 + i, body(i), parent, std::nullopt, {}, std::nullopt},
                      tx);
  }
}

}  // namespace chat
