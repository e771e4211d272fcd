#include "call/call_control.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "call/tones.h"
#include "doc/view.h"

namespace chat {
namespace {

// Entering the call without telling anyone: the state a join and an adopted continuation
// share.
void enter_locally(CallState& c, std::string_view channel, const CallDeps& d) {
  c.in_call = true;
  c.call_channel = std::string(channel);
  c.deafened = false;
  c.sharing = false;
  c.stage_expanded = false;
  c.seen_in_document = false;
  if (d.reset_placement) d.reset_placement();
}

void leave_locally(CallState& c, const CallDeps& d) {
  c.in_call = false;
  c.stage_expanded = false;
  // The desktop stops offering the screen with the call.
  if (std::exchange(c.sharing, false) && d.screen) d.screen->stop();
  if (d.reset_placement) d.reset_placement();
}

// The others in the call and their tickets: whom media goes to and comes from. Anyone not
// here any more (left, or the call ended) is disconnected by the transport.
void connect(const CallState& c, const std::vector<VoiceMemberView>& members, const CallDeps& d) {
  if (!d.transport) return;
  std::vector<CallPeer> peers;
  for (const VoiceMemberView& m : members) {
    if (d.self.is(m.user) || !m.ticket || m.ticket->empty()) continue;
    peers.push_back({m.user, *m.ticket});
  }
  d.transport->set_call_peers(peers);
  for (const CallPeer& p : peers) {
    d.transport->connect(p.ticket);
    d.transport->allow_peer(p.person);
  }
}

// What peers sent since the last frame: not our own packets coming back, and nothing older
// than what a sender has already delivered. A packet numbered 0 at time 0 is a sender that
// rejoined, and starts its history again.
void receive_media(CallState& c, const CallDeps& d) {
  if (d.video) return;  // it takes them on its own thread
  for (MediaPacket& p : d.audio ? d.audio->take_other_media() : d.transport->drain()) {
    if (d.self.is(p.sender)) continue;
    const bool restart = p.sequence == 0 && p.timestamp.count() == 0;
    const auto key = std::make_pair(p.sender, static_cast<uint8_t>(p.kind));
    const auto last = c.last_sequence.find(key);
    if (!restart && last != c.last_sequence.end() && last->second >= p.sequence) continue;
    c.last_sequence[key] = p.sequence;
    if (d.on_media) d.on_media(p);
  }
}

// A status of a device shown while it stands, and cleared with it unless something else
// has been said since.
void show_device_status(CallState& c, std::optional<std::string>& shown, std::optional<std::string> now) {
  if (now == shown) return;
  if (now) c.media_status = now;
  else if (c.media_status == shown) c.media_status.reset();
  shown = std::move(now);
}

void end_presentation(CallState& c, const CallDeps& d);

// The call's pictures run on their own thread: told what the call wants, they report only a
// camera that failed.
void keep_video(CallState& c, const std::vector<VoiceMemberView>& members, const CallDeps& d) {
  if (!d.video) return;
  CallVideo::Wanted w;
  if (c.in_call) {
    w.in_call = true;
    w.camera = d.may_capture && !c.audio_only;
    if (c.sharing && d.screen) w.screen = d.screen->capture();
    w.self = d.self;
    for (const VoiceMemberView& m : members) {
      if (!d.self.is(m.user)) w.people.push_back(m.user);
    }
  }
  d.video->want(std::move(w));
  if (!c.in_call) {
    c.camera_status.reset();
    return;
  }
  show_device_status(c, c.camera_status, d.video->status());
  if (auto why = d.video->take_screen_stopped(); why && c.sharing) {
    c.media_status = "Screen sharing stopped: " + *why;
    end_presentation(c, d);
  }
}

// The call's audio runs on its own clock: it is told what the call wants, and what it heard
// and what failed come back into the state.
void keep_audio(CallState& c, const std::vector<VoiceMemberView>& members, const CallDeps& d) {
  if (!d.audio) return;
  CallAudio::Wanted w;
  if (c.in_call) {
    w.in_call = true;
    w.capture = d.may_capture && !c.muted && !c.deafened;
    w.play = !c.deafened;
    w.self = d.self;
    for (const VoiceMemberView& m : members) {
      if (!d.self.is(m.user)) w.people.push_back(m.user);
    }
  }
  d.audio->want(std::move(w));
  if (!c.in_call) {
    c.heard_talking.reset();
    c.device_status.reset();
    return;
  }
  CallAudio::Report r = d.audio->report();
  c.heard_talking = std::move(r.talking);
  show_device_status(c, c.device_status, std::move(r.status));
}

const char* kind_name(MediaKind kind) {
  switch (kind) {
    case MediaKind::Microphone:
      return "Microphone";
    case MediaKind::Camera:
      return "Camera";
    case MediaKind::Screen:
      return "Screen sharing";
    case MediaKind::KeyFrameRequest:
      break;
  }
  return "Media";
}

void end_presentation(CallState& c, const CallDeps& d) {
  if (!c.sharing) return;
  c.sharing = false;
  if (d.screen) d.screen->stop();
  d.dispatch(SetScreenShare{c.call_channel, d.self.id, false});
}

void tone(const CallState& c, const CallDeps& d, int hz) {
  if (c.sounds_enabled && d.tone) d.tone(hz);
}

void stop_sending(const CallDeps& d) {
  if (!d.transport) return;
  for (MediaKind k : {MediaKind::Microphone, MediaKind::Camera, MediaKind::Screen}) d.transport->disable_kind(k);
}

// The local person's place in the call can change without this window: an outside caller
// mutes or leaves through the call's resource, another window does. The window follows the
// document, so that what it sends always matches what everyone sees.
void follow_document(CallState& c, const std::vector<VoiceMemberView>& members, const CallDeps& d) {
  const auto me = std::find_if(members.begin(), members.end(), [&](const VoiceMemberView& m) { return m.user == d.self.id; });
  if (me == members.end()) {
    // Gone from a call it was seen in: left elsewhere. (A call taken over from another
    // window may not be in the document yet; that is no leave.)
    if (!c.seen_in_document) return;
    if (c.sharing && d.screen) d.screen->stop();
    stop_sending(d);
    leave_locally(c, d);
    tone(c, d, leave_tone_hz);
    return;
  }
  c.seen_in_document = true;
  c.muted = me->muted;
  c.deafened = me->deafened;
  c.audio_only = me->audio_only;
}

void apply_continuation(CallState& c, const CallState::ContinuationRequest& request, const CallDeps& d) {
  const ChatCallContinuation& k = request.continuation;
  enter_locally(c, k.channel_id, d);
  c.muted = k.controls.microphone_muted;
  c.audio_only = !k.media.camera || k.controls.camera_muted;
  const bool wants_screen = k.media.screen_share && !k.controls.screen_share_paused;
  c.sharing = wants_screen && d.screen && d.screen->start();
  if (wants_screen && !c.sharing) {
    // Not adopted: the toolkit is asked to keep the call where it was.
    if (d.mark_adoption) d.mark_adoption(false);
    if (c.host_request_counter < std::numeric_limits<uint64_t>::max()) ++c.host_request_counter;
    c.host_requests.push_back({d.app_id, request.token, c.host_request_counter});
    c.pending_continuation.reset();
    return;
  }
  c.adopted_token = request.token;
  if (d.mark_adoption) d.mark_adoption(true);
}

}  // namespace

void publish_call_state(const CallState& c, const CallDeps& d) {
  if (!c.in_call) return;
  d.dispatch(SetCallState{c.call_channel, d.self.id, !c.muted, c.muted, c.deafened, c.audio_only});
}

void join_call(CallState& c, std::string_view channel, const CallDeps& d) {
  if (c.in_call && c.call_channel != channel) d.dispatch(LeaveCall{c.call_channel, d.self.id});
  enter_locally(c, channel, d);
  d.dispatch(JoinCall{c.call_channel, d.self.id});
  if (d.transport) {
    if (auto ticket = d.transport->local_ticket()) d.dispatch(SetCallTicket{c.call_channel, d.self.id, *ticket});
  }
  publish_call_state(c, d);
  if (d.transport) d.transport->enable_kind(MediaKind::Microphone);
  tone(c, d, join_tone_hz);
}

void leave_call(CallState& c, const CallDeps& d) {
  if (!c.in_call) return;
  d.dispatch(LeaveCall{c.call_channel, d.self.id});
  if (d.transport) d.transport->disable_kind(MediaKind::Microphone);
  leave_locally(c, d);
  tone(c, d, leave_tone_hz);
}

void toggle_mute(CallState& c, const CallDeps& d) {
  c.muted = !c.muted;
  if (!c.muted) c.deafened = false;
  publish_call_state(c, d);
}

void toggle_deafen(CallState& c, const CallDeps& d) {
  c.deafened = !c.deafened;
  if (c.deafened) c.muted = true;
  publish_call_state(c, d);
}

void toggle_audio_only(CallState& c, const CallDeps& d) {
  c.audio_only = !c.audio_only;
  publish_call_state(c, d);
}

void toggle_screen_share(CallState& c, const CallDeps& d, bool may_start) {
  if (!c.in_call) return;
  if (c.sharing) {
    c.sharing = false;
    if (d.screen) d.screen->stop();
    d.dispatch(SetScreenShare{c.call_channel, d.self.id, false});
    return;
  }
  if (may_start && d.screen) (void)d.screen->start();
}

void screen_answered(CallState& c, const CallDeps& d, std::optional<std::string> refusal) {
  if (refusal) {
    if (c.in_call && !refusal->empty()) c.media_status = std::move(*refusal);
    return;
  }
  // The call was left, or a presentation began, while the person chose.
  if (!c.in_call || c.sharing) {
    if (!c.sharing && d.screen) d.screen->stop();
    return;
  }
  c.sharing = true;
  d.dispatch(SetScreenShare{c.call_channel, d.self.id, true});
}

void sync_call_requests(CallState& c, const CallDeps& d) {
  if (std::exchange(c.pending_leave, std::nullopt) && c.in_call) {
    d.dispatch(LeaveCall{c.call_channel, d.self.id});
    stop_sending(d);
    leave_locally(c, d);
  }
  if (std::exchange(c.continuation_flagged, false) && c.pending_continuation && c.imported_continuation &&
      c.pending_continuation->continuation == *c.imported_continuation) {
    apply_continuation(c, *c.pending_continuation, d);
  }
}

void sync_call_media(CallState& c, const crdt::ReadDoc& doc, const CallDeps& d) {
  std::vector<VoiceMemberView> members;
  if (c.in_call) {
    members = list_voice_members(doc, c.call_channel);
    follow_document(c, members, d);
  }
  keep_audio(c, members, d);
  keep_video(c, members, d);
  if (!c.in_call) {
    // Media never goes to a call we left, nor comes from one.
    if (d.transport) d.transport->set_call_peers({});
    c.last_sequence.clear();
    c.media_sequence = 0;
    c.media_status.reset();
    return;
  }
  connect(c, members, d);
  // Someone who left starts from nothing when they come back.
  std::erase_if(c.last_sequence, [&](const auto& entry) {
    return std::none_of(members.begin(), members.end(), [&](const VoiceMemberView& m) { return m.user == entry.first.first; });
  });
  // The camera and screen pumps join here as they arrive; voice has its own clock.
  if (d.transport || d.audio) receive_media(c, d);
}

bool send_media(CallState& c, const CallDeps& d, MediaKind kind, std::vector<uint8_t> payload) {
  if (payload.size() > max_media_payload) {
    c.media_status = fmt::format("{} stopped: encoded frame ({} bytes) exceeds Chat's {} byte media limit",
                                 kind_name(kind), payload.size(), max_media_payload);
    if (d.transport) d.transport->disable_kind(kind);
    if (kind == MediaKind::Screen) end_presentation(c, d);
    return false;
  }
  if (c.media_sequence == std::numeric_limits<uint64_t>::max()) {
    c.media_status = "Media stopped: stream sequence limit reached. Leave and rejoin to restart it.";
    if (d.transport) {
      for (MediaKind k : {MediaKind::Microphone, MediaKind::Camera, MediaKind::Screen}) d.transport->disable_kind(k);
    }
    end_presentation(c, d);
    return false;
  }
  MediaPacket p{d.self.id, std::move(payload), packet_timestamp(kind, c.media_sequence), c.media_sequence, kind};
  ++c.media_sequence;
  if (d.transport) (void)d.transport->send(std::move(p));  // a packet the transport drops still counts as sent
  return true;
}

void sync_call(CallState& c, const crdt::ReadDoc& doc, const CallDeps& d) {
  sync_call_requests(c, d);
  sync_call_media(c, doc, d);
}

namespace {
// The voice channel `id` of the document, if it is one.
std::optional<ChannelView> voice_channel(const crdt::ReadDoc& doc, std::string_view id) {
  for (ChannelView& ch : list_channels(doc)) {
    if (ch.id == id && ch.is_voice) return std::move(ch);
  }
  return std::nullopt;
}
}  // namespace

std::optional<ChatCallContinuation> export_continuation(const CallState& c, const crdt::ReadDoc& doc) {
  if (!c.in_call) return std::nullopt;
  const auto ch = voice_channel(doc, c.call_channel);
  if (!ch) return std::nullopt;
  ChatCallContinuation k{ch->workspace, c.call_channel,
                         {true, !c.audio_only, c.sharing, false},
                         {c.muted, c.audio_only, false, true}};
  if (!valid(k)) return std::nullopt;
  return k;
}

bool import_continuation(CallState& c, int marker, std::string_view payload, const crdt::ReadDoc& doc) {
  if (marker != ruvo_ui::realtime_payload_json) return false;
  auto k = continuation_from_json(payload);
  if (!k || !valid(*k)) return false;
  const auto ch = voice_channel(doc, k->channel_id);
  if (!ch || ch->workspace != k->workspace_id) return false;
  c.imported_continuation = std::move(*k);
  return true;
}

}  // namespace chat
