/*
 * Changes the local call flags in ChatState and announces each change through the dispatch
 * callback. Joining and leaving send JoinCall and LeaveCall; joining and every switch then send
 * the local flags together as one SetCallState, which publish_call_state skips outside a call.
 */
#include "render_call/call_control.h"

namespace chat {

void publish_call_state(const ChatState& s, const DispatchAction& dispatch) {
  if (!s.call.in_call) return;
  dispatch(SetCallState{s.call.call_channel, s.identity.id, false, s.call.muted, s.call.deafened, s.call.audio_only});
}

void join_call(ChatState& s, std::string_view channel, const DispatchAction& dispatch) {
  ChatState::Call& c = s.call;
  // Rejoining the same channel sends no LeaveCall, but JoinCall goes out again.
  if (c.in_call && c.call_channel != channel) dispatch(LeaveCall{c.call_channel, s.identity.id});
  c.in_call = true;
  c.call_channel = std::string(channel);
  c.deafened = false;
  c.sharing = false;
  c.stage_expanded = false;
  // The flags are set before these dispatches so publish_call_state already sees in_call true.
  dispatch(JoinCall{c.call_channel, s.identity.id});
  publish_call_state(s, dispatch);
}

void leave_call(ChatState& s, const DispatchAction& dispatch) {
  ChatState::Call& c = s.call;
  if (!c.in_call) return;
  // Mute and audio-only survive leaving, and no SetCallState is sent.
  dispatch(LeaveCall{c.call_channel, s.identity.id});
  c.in_call = false;
  c.stage_expanded = false;
  c.sharing = false;
}

void toggle_mute(ChatState& s, const DispatchAction& dispatch) {
  s.call.muted = !s.call.muted;
  if (!s.call.muted) s.call.deafened = false;
  publish_call_state(s, dispatch);
}

void toggle_deafen(ChatState& s, const DispatchAction& dispatch) {
  s.call.deafened = !s.call.deafened;
  if (s.call.deafened) s.call.muted = true;
  publish_call_state(s, dispatch);
}

void toggle_audio_only(ChatState& s, const DispatchAction& dispatch) {
  s.call.audio_only = !s.call.audio_only;
  publish_call_state(s, dispatch);
}

}  // namespace chat
