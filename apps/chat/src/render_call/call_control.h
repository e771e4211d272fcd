#pragma once
// The local side of a call as the document sees it: joining, leaving and the three
// switches, each published as chat actions. Media follows the published state.

#include <functional>
#include <string_view>

#include "actions/chat_action.h"
#include "app/chat_state.h"

namespace chat {

using DispatchAction = std::function<void(const ChatAction&)>;

// Joins `channel`, leaving the call in another channel first. Mute and camera choices
// carry over; deafening and sharing do not.
void join_call(ChatState& s, std::string_view channel, const DispatchAction& dispatch);
void leave_call(ChatState& s, const DispatchAction& dispatch);
// Opening the microphone also undeafens; deafening also mutes.
void toggle_mute(ChatState& s, const DispatchAction& dispatch);
void toggle_deafen(ChatState& s, const DispatchAction& dispatch);
void toggle_audio_only(ChatState& s, const DispatchAction& dispatch);
// The local flags as the call's participant record should read; nothing outside a call.
void publish_call_state(const ChatState& s, const DispatchAction& dispatch);

}  // namespace chat
