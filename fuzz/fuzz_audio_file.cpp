// Sound files from arbitrary bytes, through both ways the audio engine reads
// a file with the platform's reader: as stored PCM (WAV) and decoded.
// Either refuses with an error or gives whole frames of 16-bit PCM.
#include <AL/al.h>

#include <cstdint>
#include <cstdlib>

#include "audioengine/AEAudioFile.h"
#include "fuzz/TempInput.h"
#include "platform/foundation/Log.h"

namespace {

void check(const platform::Result<AEAudioData>& audio) {
    if (!audio) return;
    int frameBytes = 0;
    switch (audio->format) {
        case AL_FORMAT_MONO16: frameBytes = 2; break;
        case AL_FORMAT_STEREO16: frameBytes = 4; break;
        default: std::abort();
    }
    if (audio->size < 0 || std::size_t(audio->size) != audio->data.size() || audio->size % frameBytes != 0)
        std::abort();
    if (audio->freq <= 0) std::abort();
    fuzz_support::touch(audio->data.data(), audio->data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = (platform::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    const char* path = fuzz_support::writeScratch(bytes, size);
    check(AEReadLinearPcmFile(path));
    check(AEReadConvertedAudioFile(path));
    return 0;
}
