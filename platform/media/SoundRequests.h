// What the sound library (OpenAL) refuses at the call, before it does
// anything, among the requests the sound output's callers make by value: a
// source's gain, pitch and place, the listener's gain, and the data of a
// buffer. Each answers with the code the library's error query would give
// after that call (AL_NO_ERROR when it accepts); a refused request leaves the
// library's object as it was. The output's callers never call the library
// (AudioOutput.h), so a caller that reports the library's errors, as the
// audio engine does, learns them here at the call:
//
//   const ALenum error = platform::sourcePitchRefusal(pitch);
//   if (error == AL_NO_ERROR) output.setPitch(source, pitch);
//
// What only the device can tell (no memory for a sound, a device gone) is
// not known at the call: the sound thread meets it later and logs it.
// Pure functions, for any thread.
#pragma once

#include <AL/al.h>

#include <optional>

namespace platform {

// A source's gain or pitch: negative or not a number is AL_INVALID_VALUE
// (0 and infinity are accepted).
[[nodiscard]] ALenum sourceGainRefusal(float gain);
[[nodiscard]] ALenum sourcePitchRefusal(float pitch);
// A source's place: a coordinate that is not finite is AL_INVALID_VALUE.
[[nodiscard]] ALenum sourcePositionRefusal(float x, float y, float z);
// The listener's gain: negative or not finite is AL_INVALID_VALUE.
[[nodiscard]] ALenum listenerGainRefusal(float gain);

// The layout of the four sample formats the output plays (AL_FORMAT_MONO8,
// _MONO16, _STEREO8, _STEREO16); nothing for any other.
struct SoundFormat {
    int channels = 1;
    int bits = 16;
};
[[nodiscard]] std::optional<SoundFormat> soundFormatOf(ALenum format);

// Sound data for a buffer, checked in the library's order: a negative size
// or a rate below 1 is AL_INVALID_VALUE, then a format other than the four
// is AL_INVALID_ENUM (the formats of the library's extensions too, which
// the output does not play), then a size that is no whole number of frames
// is AL_INVALID_VALUE. No frames at all is accepted.
[[nodiscard]] ALenum bufferDataRefusal(ALenum format, int size, int rate);

}  // namespace platform
