#pragma once
// The local side of a call as the window keeps it between frames; the call machinery
// (call_control.h) fills it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call/continuation.h"

namespace chat {

// All start false or empty.
struct CallState {
  bool in_call = false;
  std::string call_channel;  // meaningful only while in a call
  bool muted = false;        // survives leaving and re-joining
  bool deafened = false;
  bool audio_only = false;   // survives leaving and re-joining
  bool sharing = false;
  bool stage_expanded = false;
  bool details_expanded = false;
  std::optional<std::string> pending_leave;
  std::optional<std::string> media_status;
  bool sounds_enabled = false;
  bool seen_in_document = false;  // the local person's participant record, since joining
  uint64_t media_sequence = 0;  // of the camera and screen; voice numbers its own frames
  // Of each sender's media of each kind, while in the call.
  std::map<std::pair<std::string, uint8_t>, uint64_t> last_sequence;
  // Who is heard talking, from the sound itself, while the call's audio runs; without it
  // the rings follow the participants' records. And the audio's device failure as last
  // reported, so that it is cleared from the status once the device works.
  std::optional<std::vector<std::string>> heard_talking;
  std::optional<std::string> device_status;
  std::optional<std::string> camera_status;  // the camera's failure, kept apart like the sound devices'
  // A running call handed over by the toolkit: the request waiting for the next sync,
  // the continuation the import hook accepted, and the request that was adopted.
  struct ContinuationRequest {
    ChatCallContinuation continuation;
    std::string token;
  };
  std::optional<ContinuationRequest> pending_continuation;
  bool continuation_flagged = false;
  std::optional<ChatCallContinuation> imported_continuation;
  std::optional<std::string> adopted_token;
  // Requests for the toolkit, taken through the hand-over interface.
  struct HostRequest {
    std::string app_id;
    std::string token;
    uint64_t number = 0;
  };
  std::vector<HostRequest> host_requests;
  uint64_t host_request_counter = 0;
};

// Whether `user`'s ring in the call's channel lights: from what is heard while the audio
// runs, else from their record (`recorded`).
inline bool talking_ring(const CallState& c, std::string_view channel, std::string_view user, bool recorded) {
  if (!c.heard_talking || !c.in_call || channel != c.call_channel) return recorded;
  for (const std::string& u : *c.heard_talking)
    if (u == user) return true;
  return false;
}

// The person on this side of a call: their id, and earlier ids that still count as them.
struct CallSelf {
  std::string id;
  std::vector<std::string> aliases;
  bool is(std::string_view user) const {
    if (user == id) return true;
    for (const std::string& a : aliases)
      if (user == a) return true;
    return false;
  }
};

}  // namespace chat
