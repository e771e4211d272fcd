#pragma once
// What a realtime session (a call) carries and how its controls stand, as the toolkit hands
// a running call between a window and a surface of its own.

#include <cstdint>
#include <string>
#include <vector>

namespace ruvo_ui {

struct RealtimeMediaFacets {
  bool microphone = false;
  bool camera = false;
  bool screen_share = false;
  bool share_audio = false;
  bool operator==(const RealtimeMediaFacets&) const = default;
};

struct RealtimeControlIntent {
  bool microphone_muted = false;
  bool camera_muted = false;
  bool screen_share_paused = false;
  bool share_audio_muted = false;
  bool operator==(const RealtimeControlIntent&) const = default;
};

// Payload markers of the continuity hook.
inline constexpr int realtime_payload_json = 1;

struct RealtimePayload {
  int marker = realtime_payload_json;
  std::vector<uint8_t> bytes;
};

// What the toolkit asks of a window holding a realtime session: take up the session
// described by `payload`, or let go of the one adopted under `token`.
struct RealtimeHandover {
  enum class Kind { Continue, Leave };
  Kind kind = Kind::Continue;
  std::string token;
  RealtimePayload payload;  // with Continue
};

// A window's answer that needs the toolkit: a hand-over it could not take up.
struct RealtimeHostRequest {
  std::string app_id;
  std::string token;
  uint64_t number = 0;
};

}  // namespace ruvo_ui
