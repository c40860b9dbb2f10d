// Short movie clips for the media tests, written with the same libraries the
// player reads with. Frame n of a clip shows n twice: as a bar code across the
// top (a white guard cell, eight bits high bit first, a black guard cell;
// big blocks that survive compression and scaling) and as digits below it
// for a person looking at a written picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gles/FramePlanes.h"
#include "platform/gles/Picture.h"
#include "platform/media/MediaTime.h"
#include "platform/ui/DisplayLink.h"

namespace media_test {

struct ClipOptions {
    // At most 65536; the bar code holds eight bits, so frame n of a longer
    // clip reads as n modulo 256 (and its digits as n modulo 1000).
    int frames = 48;
    int width = 160;
    int height = 96;
    int fps = 24;
    int gop = 1;      // frames from one key frame to the next; 1 = all-intra
    int bFrames = 0;  // frames that may be coded out of order
    // A sound track of a sine tone of this frequency, as long as the
    // pictures (AAC, 44.1 kHz mono); 0 writes no sound track.
    double toneHz = 0;
    // A moving pattern over the whole picture, faint over the code: detail
    // that costs an encoder and a decoder what a camera's picture does.
    bool texture = false;
    // The pictures' codec: null for H.264 (MPEG-4 part 2 where that encoder
    // is missing) in MP4; "png" or "qtrle" for pictures kept without loss,
    // as RGB, in a QuickTime movie.
    const char* codec = nullptr;
};

// Time zero (also the seek tolerance that asks for exact seeks), and the
// time of frame n in a clip at the default rate.
constexpr platform::MediaTime kZero = platform::MediaTime::zero();
constexpr platform::MediaTime frame(std::int64_t n) { return platform::MediaTime::make(n, ClipOptions{}.fps); }

// Writes an MP4 clip (H.264, or MPEG-4 part 2 where that encoder is
// missing). Returns "" on success, else what failed.
std::string writeTestClip(const std::string& path, const ClipOptions& options = {});

// Runs the media library's command line (the package ffmpeg) with `args`,
// quietly and without asking anything; "" when it made what was asked,
// else what went wrong.
std::string ffmpeg(std::vector<std::string> args);

// The frame number shown in the picture, looked for in the pixel box
// (x, y, width, height) that the clip was drawn into; -1 when the box holds
// no readable code.
int readFrameNumber(const platform::Picture& picture, int x, int y, int width, int height);
inline int readFrameNumber(const platform::Picture& picture) {
    return readFrameNumber(picture, 0, 0, picture.width, picture.height);
}
// The same, read from a frame's luma plane.
int readFrameNumber(const platform::FramePlanes& planes);

// Runs the main queue's blocks, and the blocks those queue, until none is
// left; false when that does not come to an end.
bool drainMainQueue();
// One frame of the virtual display `seconds` after the last one, then the
// main queue's work that it caused.
bool stepDisplay(double seconds = 1.0 / 60);

}  // namespace media_test
