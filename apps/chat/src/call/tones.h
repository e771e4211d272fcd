#pragma once
// The short tones that say a call was joined or left.

namespace chat {

inline constexpr int join_tone_hz = 523;
inline constexpr int leave_tone_hz = 784;

// Plays a tone through the default audio output on a pipeline of its own, stopped 260 ms
// later from a background thread. Returns at once; a missing audio device or plugin
// leaves it silent.
void play_tone(int hz);

}  // namespace chat
