// Sound files to PCM for the sound engine's buffers, and the requests of an
// asynchronous load.
//
// Every sound goes through the platform's audio reader and comes out as
// 16-bit PCM. AEReadAudioFileData() picks the checks by the extension: "wav"
// (any case) and files without an extension must store little-endian linear
// PCM of 8 or 16 bits, whole (8-bit samples are widened to 16 bits); any other
// extension (caf, mp3, ...) may hold whatever the reader decodes. Either way
// more than two channels is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

struct AEAudioData {
    std::vector<std::uint8_t> data;  // interleaved 16-bit PCM
    int size = 0;                    // bytes
    int format = 0;                  // AL_FORMAT_MONO16 or AL_FORMAT_STEREO16
    int freq = 0;                    // Hz
};

platform::Result<AEAudioData> AEReadAudioFileData(const std::string& path);
platform::Result<AEAudioData> AEReadLinearPcmFile(const std::string& path);
platform::Result<AEAudioData> AEReadConvertedAudioFile(const std::string& path);

class AEUtilities {
public:
    // The full path of a file of the application's resources (an absolute
    // path as it is), or nothing when there is no such file.
    static std::optional<std::string> fullPathFromRelativePath(const std::string& relPath);
};

class AEBufferLoadRequest : public platform::Object {
public:
    AEBufferLoadRequest() = default;
    bool init(int soundId, const std::string& filePath);
    static AEBufferLoadRequest* request(int soundId, const std::string& filePath);

    const std::string& filePath() const { return filePath_; }
    int soundId() const { return soundId_; }

private:
    std::string filePath_;
    int soundId_ = 0;
};
