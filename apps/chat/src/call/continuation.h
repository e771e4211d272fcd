#pragma once
// A running call as it is handed from one surface to another: which channel, what media it
// carries and how its controls stand.

#include <optional>
#include <string>
#include <string_view>

#include "model/describe.h"
#include "ruvo_ui/realtime.h"

namespace chat {

struct ChatCallContinuation {
  std::string workspace_id;
  std::string channel_id;
  ruvo_ui::RealtimeMediaFacets media;
  ruvo_ui::RealtimeControlIntent controls;
  bool operator==(const ChatCallContinuation&) const = default;
};

// 1 to 256 bytes of ASCII letters, digits, "-", ".", "_" and ":".
bool valid_call_identifier(std::string_view id);
// Both identifiers sound, a microphone, and no shared audio.
bool valid(const ChatCallContinuation& c);
std::string to_json(const ChatCallContinuation& c);
std::optional<ChatCallContinuation> continuation_from_json(std::string_view json);

namespace describe {
template <>
struct Record<ruvo_ui::RealtimeMediaFacets> {
  using R = ruvo_ui::RealtimeMediaFacets;
  static constexpr std::string_view name = "RealtimeMediaFacets";
  static constexpr auto fields = std::tuple{field("microphone", &R::microphone), field("camera", &R::camera),
                                            field("screen_share", &R::screen_share),
                                            field("share_audio", &R::share_audio)};
};
template <>
struct Record<ruvo_ui::RealtimeControlIntent> {
  using R = ruvo_ui::RealtimeControlIntent;
  static constexpr std::string_view name = "RealtimeControlIntent";
  static constexpr auto fields =
      std::tuple{field("microphone_muted", &R::microphone_muted), field("camera_muted", &R::camera_muted),
                 field("screen_share_paused", &R::screen_share_paused),
                 field("share_audio_muted", &R::share_audio_muted)};
};
template <>
struct Record<ChatCallContinuation> {
  using R = ChatCallContinuation;
  static constexpr std::string_view name = "ChatCallContinuation";
  static constexpr auto fields = std::tuple{field("workspace_id", &R::workspace_id), field("channel_id", &R::channel_id),
                                            field("media", &R::media), field("controls", &R::controls)};
};
}  // namespace describe

}  // namespace chat
