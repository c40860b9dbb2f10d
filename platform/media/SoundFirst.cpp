#include "platform/media/SoundFirst.h"

#include <algorithm>
#include <cmath>

#include "platform/media/OutsideMovieStep.h"

namespace platform {

double SoundFirst::target(double rate) const {
    return std::clamp(3 * _pictureCost + 0.1, kAhead, kAheadMost) * std::max(rate, 1.0);
}

double SoundFirst::urgentLine(double rate) const { return (1.5 * _pictureCost + kPrime) * std::max(rate, 1.0); }

bool SoundFirst::urgent(double ahead, double rate) const {
    return !_soundAlone && wants(ahead, rate) && ahead < urgentLine(rate);
}

std::uint32_t SoundFirst::frames(double ahead, double rate, int outputRate) const {
    if (!wants(ahead, rate) || outputRate <= 0) return 0;
    const double wanted = std::ceil((target(rate) - ahead) * outputRate);
    return static_cast<std::uint32_t>(std::clamp(wanted, static_cast<double>(OutsideMovieStep::kMaxSoundChunk),
                                                 static_cast<double>(OutsideMovieStep::kMaxSoundAnswer)));
}

std::uint32_t SoundFirst::aloneFrames(double ahead, double rate, int outputRate) const {
    const std::uint32_t most = frames(ahead, rate, outputRate);
    // What the least kept ahead holds, at least: the first slow picture
    // answer is not known before it comes.
    const double lasting = std::max(std::ceil(std::max(urgentLine(rate) - ahead, 0.0) * outputRate) +
                                        static_cast<double>(OutsideMovieStep::kMaxSoundChunk),
                                    std::ceil((kAhead * std::max(rate, 1.0) - ahead) * outputRate));
    return lasting < static_cast<double>(most) ? static_cast<std::uint32_t>(lasting) : most;
}

void SoundFirst::pictureTook(double seconds) {
    // The longest of late: a slow answer counts at once, and is forgotten
    // by a fifth an answer.
    _soundAlone = false;
    if (std::isfinite(seconds)) _pictureCost = std::max(std::max(seconds, 0.0), _pictureCost * 0.8);
}

}  // namespace platform
