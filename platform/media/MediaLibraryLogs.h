// The libraries under the media layer write lines of their own to standard
// error: ALSA's configuration errors and OpenAL's device errors when the
// machine has no sound card (some twenty lines a run), FFmpeg's reports (a
// damaged clip's every broken slice, the H.264 encoder's statistics). The
// media layer says what matters itself, once and in its own words
// (AudioOutput's "no sound device", a clip that cannot be played, a
// recording that failed), so the libraries' own lines are turned off:
//
//   platform::quietMediaLibraryLogs();   // first thing in main, before any thread
//
// OpenAL reads its log level from the environment (ALSOFT_LOGLEVEL) when it
// is first used; a level set from outside is kept, and a person who sets one
// to look into the sound gets ALSA's lines too. The media layer calls this
// before it first uses each library, for programs that do not; as it sets an
// environment variable, a program calls it before it starts threads.
#pragma once

namespace platform {

// Turns the sound and movie libraries' own logging off, once per process.
void quietMediaLibraryLogs();
// Turns the movie library's own logging off, and nothing else: it neither
// sets a variable nor loads a library, so a forked child may call it (one
// that wrote to standard error could wait for ever on a lock a thread of its
// parent held at the fork).
void quietMovieLibraryLogs();

}  // namespace platform
