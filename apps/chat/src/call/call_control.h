#pragma once
// The local side of a call: joining, leaving, the switches and the hand-over of a running
// call, each published as chat actions, and the once-a-frame work that keeps the media in
// step with the document. Permission checks are the caller's.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "call/call_audio.h"
#include "call/call_video.h"
#include "call/call_state.h"
#include "crdt/document.h"
#include "media/transport.h"
#include "model/chat_action.h"

namespace chat {

using DispatchAction = std::function<void(const ChatAction&)>;

// Presenting a screen. Starting asks the desktop, whose answer comes later through
// `screen_answered`; stopping always works.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // False when the asking could not begin.
  virtual bool start() = 0;
  virtual void stop() = 0;
  // What the chosen screen is captured from, while it is presented.
  virtual std::optional<std::string> capture() const = 0;
};

// What the call commands reach beyond the state.
struct CallDeps {
  CallSelf self;
  DispatchAction dispatch;
  MediaTransport* transport = nullptr;
  ScreenSource* screen = nullptr;                  // none: presenting cannot start
  std::function<void(int hz)> tone;                // none: silent
  std::function<void()> reset_placement;           // the floating card's transient state
  std::function<void(bool adopted)> mark_adoption;  // the card's hand-over marks
  std::string app_id;
  // Each packet a peer sent, in order and once: the video decoders'. Voice goes to `audio`
  // when there is one, which then also takes everything from the transport.
  std::function<void(const MediaPacket& packet)> on_media;
  CallAudio* audio = nullptr;
  // The pictures' media thread; when there is one, it takes the camera and screen packets.
  CallVideo* video = nullptr;
  bool may_capture = true;  // the permission the microphone and camera need
};

// Joins `channel`, leaving the call in another channel first. Mute and camera choices
// carry over; deafening and sharing do not.
void join_call(CallState& c, std::string_view channel, const CallDeps& d);
void leave_call(CallState& c, const CallDeps& d);
// Opening the microphone also undeafens; deafening also mutes.
void toggle_mute(CallState& c, const CallDeps& d);
void toggle_deafen(CallState& c, const CallDeps& d);
void toggle_audio_only(CallState& c, const CallDeps& d);
// Stopping needs nothing; starting needs `may_start` and a screen source, and asks it.
void toggle_screen_share(CallState& c, const CallDeps& d, bool may_start);
// The screen source's answer: nothing when a screen was chosen (the presentation starts),
// or what to tell the person, empty when they cancelled.
void screen_answered(CallState& c, const CallDeps& d, std::optional<std::string> refusal);
// The local flags as the call's participant record should read; nothing outside a call.
void publish_call_state(const CallState& c, const CallDeps& d);

// Once a frame: a pending leave, a flagged continuation, then connecting to the callers
// (or tearing media down outside a call) and the media pumps. The window takes the
// requests first thing in its sync and the media last; `sync_call` is both in order.
void sync_call_requests(CallState& c, const CallDeps& d);
void sync_call_media(CallState& c, const crdt::ReadDoc& doc, const CallDeps& d);
void sync_call(CallState& c, const crdt::ReadDoc& doc, const CallDeps& d);
// One packet of the local person's media to everyone in the call, numbered from the call's
// counter. False when it cannot go: the payload is over the media limit, or the counter has
// run out; either stops that media and says why in the call's status.
bool send_media(CallState& c, const CallDeps& d, MediaKind kind, std::vector<uint8_t> payload);

// The running call as a continuation for another surface; nothing outside a call or when
// the call's channel is gone or not a voice channel.
std::optional<ChatCallContinuation> export_continuation(const CallState& c, const crdt::ReadDoc& doc);
// Accepts a continuation of this document's voice channel for a later request.
bool import_continuation(CallState& c, int marker, std::string_view payload, const crdt::ReadDoc& doc);

}  // namespace chat
