/*
 * Judges sound parameters from their values alone, keeping no state: gains and pitch share one
 * sign test, and buffer data is measured against the frame layout its format maps to.
 */
#include "platform/media/SoundRequests.h"

#include <cmath>

namespace platform {

namespace {

// NaN fails the comparison, and so is refused with the negatives.
ALenum unlessNegative(float value) { return value >= 0.0f ? AL_NO_ERROR : AL_INVALID_VALUE; }

}  // namespace

ALenum sourceGainRefusal(float gain) { return unlessNegative(gain); }

ALenum sourcePitchRefusal(float pitch) { return unlessNegative(pitch); }

ALenum sourcePositionRefusal(float x, float y, float z) {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) ? AL_NO_ERROR : AL_INVALID_VALUE;
}

// Infinity would pass the sign test, so finiteness is checked first.
ALenum listenerGainRefusal(float gain) { return std::isfinite(gain) ? unlessNegative(gain) : AL_INVALID_VALUE; }

std::optional<SoundFormat> soundFormatOf(ALenum format) {
    switch (format) {
        case AL_FORMAT_MONO8: return SoundFormat{1, 8};
        case AL_FORMAT_MONO16: return SoundFormat{1, 16};
        case AL_FORMAT_STEREO8: return SoundFormat{2, 8};
        case AL_FORMAT_STEREO16: return SoundFormat{2, 16};
        default: return std::nullopt;
    }
}

ALenum bufferDataRefusal(ALenum format, int size, int rate) {
    // Without the sign check here, a size of -4 would pass the remainder test below for 4-byte
    // frames.
    if (size < 0 || rate < 1) return AL_INVALID_VALUE;
    const std::optional<SoundFormat> layout = soundFormatOf(format);
    if (!layout) return AL_INVALID_ENUM;
    // 1, 2 or 4 for the known layouts, so never a zero divisor: 16-bit stereo gives 2 * 16 / 8 =
    // 4, and 6 bytes leave 2 over and are refused.
    const int frameBytes = layout->channels * layout->bits / 8;
    return size % frameBytes == 0 ? AL_NO_ERROR : AL_INVALID_VALUE;
}

}  // namespace platform
