// The sound track of an animal's moves clip: each move's call or effect
// (a roar, a quack, a rattle, a sneeze) lies under the frames of its stretch,
// and the curious look before a picture has a little "ooh" in the animal's
// own voice. Voiced calls are spoken by espeak-ng and bent by sox; effects
// are synthesised by sox from tones, sweeps and noise with envelopes.
//
// The player keeps the sound in step with the clip (platform/media
// MovieSoundTrack.h): a move played from its first frame is heard from its
// first sample; a paused or reversed clip is silent, so the idle loop, the
// pump stages and the deflation carry no sound of their own (the game plays
// its own pump and leak sounds over them).
//
//   knot_assets::writeMovesSoundTrack(context, animal, layout, work / "sheep.wav");
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "assets/animals/AnimalCatalog.h"
#include "assets/tool/BundleContext.h"

namespace knot_assets {

// The track's format: mono, 16 bits, 1000 samples a clip frame.
inline constexpr int kSoundTrackRate = 24000;

// Writes the track, exactly as long as the clip, as a WAV file at `path`.
// Throws BuildError when a program fails.
void writeMovesSoundTrack(const BundleContext& context, const Animal& animal, const MovesClipLayout& layout,
                          const std::filesystem::path& path);

// The names of the chunks that carry a sound of their own.
std::vector<std::string> soundedChunks(const Animal& animal);

}  // namespace knot_assets
