/*
 * Decodes sound files to 16-bit PCM and passes the result to the sound engine, one file at a time
 * or as a list on a background queue. A load resolves the path, picks the strict or the lenient
 * reader by extension, and packs the samples with their format and rate. Failures travel up as
 * error results until loadBuffer() logs them and returns false. An asynchronous load runs
 * loadBuffer() for each request in order and publishes its progress through the engine.
 */
#include "audioengine/AEAudioFile.h"

#include <AL/al.h>

#include <algorithm>
#include <cstring>

#include "audioengine/AESoundEngine.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/AudioFileReader.h"

namespace {

platform::Error unreadable(const std::string& why) {
    return platform::Error(platform::kAudioErrorDomain, platform::kAudioErrorFileUnreadable, why);
}

// The 16-bit samples the platform's reader gave, as the engine's buffer data.
platform::Result<AEAudioData> fromSamples(const platform::PCMBuffer& pcm) {
    if (pcm.channels < 1 || pcm.samples.empty()) return unreadable("no audio");
    const std::size_t bytes = pcm.samples.size() * sizeof(std::int16_t);
    // The engine's size is an int, so the byte count must fit one. The limit is about 3 hours 22
    // minutes of 16-bit stereo at 44100 Hz (176400 bytes per second).
    if (bytes > 0x7fffffff) return unreadable("too long");
    AEAudioData out;
    out.data.resize(bytes);
    std::memcpy(out.data.data(), pcm.samples.data(), bytes);
    out.size = static_cast<int>(bytes);
    out.format = pcm.channels > 1 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16;
    out.freq = pcm.sampleRate;
    return out;
}

// The whole file through the platform's reader, refusing more than two
// channels (the reader would mix them down).
platform::Result<platform::PCMBuffer> readAtMostStereo(const std::string& path) {
    platform::Result<platform::PCMBuffer> pcm = platform::readAudioFile(path, {});
    if (pcm && pcm->fileChannels > 2) return unreadable("more than two channels");
    return pcm;
}

std::string lowercaseExtension(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "v2.0/click" has no extension, while
    // "v2.0/Click.WAV" gives "wav". A name ending in a dot also gives "".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    // The character goes through unsigned char because std::tolower is undefined for negative
    // values, which non-ASCII bytes can be where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

}  // namespace

platform::Result<AEAudioData> AEReadLinearPcmFile(const std::string& path) {
    platform::Result<platform::PCMBuffer> pcm = readAtMostStereo(path);
    if (!pcm) return pcm.error();
    // This looks at the depth stored in the file, since the decoded samples are 16-bit in any
    // case. A 24-bit wav is refused here, yet the same audio under a caf name skips this check.
    if (pcm->fileLinearPCMBits != 8 && pcm->fileLinearPCMBits != 16)
        return unreadable("not linear PCM of 8 or 16 bits per sample");
    if (pcm->fileLengthGuessed) return unreadable("truncated: the data is shorter than its header says");
    return fromSamples(*pcm);
}

platform::Result<AEAudioData> AEReadConvertedAudioFile(const std::string& path) {
    platform::Result<platform::PCMBuffer> pcm = readAtMostStereo(path);
    if (!pcm) return pcm.error();
    return fromSamples(*pcm);
}

platform::Result<AEAudioData> AEReadAudioFileData(const std::string& path) {
    const std::string ext = lowercaseExtension(path);
    if (!ext.empty() && ext != "wav") return AEReadConvertedAudioFile(path);
    return AEReadLinearPcmFile(path);
}

std::optional<std::string> AEUtilities::fullPathFromRelativePath(const std::string& relPath) {
    return KNFileUtils::sharedFileUtils()->fullPathForFilenameIgnoringResolutions(relPath);
}

bool AEBufferLoadRequest::init(int soundId, const std::string& filePath) {
    soundId_ = soundId;
    filePath_ = filePath;
    return true;
}

// The object is autoreleased, so a caller that keeps it must hold a Ref, as the vector given to
// loadBuffersAsynchronously() does.
AEBufferLoadRequest* AEBufferLoadRequest::request(int soundId, const std::string& filePath) {
    return platform::makeAutoreleased<AEBufferLoadRequest>(
        [&](AEBufferLoadRequest& r) { return r.init(soundId, filePath); });
}

// --- Loading into the engine ---

bool AESoundEngine::loadBuffer(int soundId, const std::string& filePath) {
    const std::optional<std::string> fullPath = AEUtilities::fullPathFromRelativePath(filePath);
    if (!fullPath) {
        platform::log("AESoundEngine: no sound file %s", filePath.c_str());
        return false;
    }
    platform::Result<AEAudioData> audio = AEReadAudioFileData(*fullPath);
    if (!audio) {
        platform::log("AESoundEngine: cannot load %s: %s", filePath.c_str(),
                      audio.error().localizedDescription().c_str());
        // A file that exists but cannot be decoded still reaches the engine, with null data and
        // zero sizes; a missing file returned earlier without touching the engine's buffers.
        loadBufferFromData(soundId, nullptr, 0, 0, 0);
        return false;
    }
    return loadBufferFromData(soundId, audio->data.data(), audio->format, audio->size, audio->freq);
}

void AESoundEngine::loadBuffersAsynchronously(const std::vector<platform::Ref<AEBufferLoadRequest>>& loadRequests) {
    std::lock_guard lock(_engineLock);
    // Reset before the work is queued, so that a caller polling right after this call does not
    // read the 1.0 left by an earlier load.
    asynchLoadProgress_ = 0.0f;
    // The file utilities are made here, on the caller's thread, not by the loader.
    (void)KNFileUtils::sharedFileUtils();
    platform::Ref<AESoundEngine> engine(this);
    platform::Ref<platform::DispatchQueue> queue(platform::DispatchQueue::serial("audio buffer loading"));
    // The block holds its own reference to the engine and a copy of the list, so both outlive the
    // caller's until the last file is done.
    queue->async([engine, loadRequests] {
        engine->setAsynchLoadProgress(0.0f);
        if (!loadRequests.empty()) {
            const float step = 1.0f / static_cast<float>(loadRequests.size());
            for (const auto& request : loadRequests) {
                (void)engine->loadBuffer(request->soundId(), request->filePath());
                // A request that failed advances the progress too: with four requests each one
                // adds 0.25, whatever its outcome.
                engine->setAsynchLoadProgress(engine->asynchLoadProgress() + step);
            }
        }
        // Set outright because the steps may not add up to exactly 1 (ten float steps of 0.1 do
        // not), and because an empty list takes no steps. It precedes the notification so that
        // observers read a finished load.
        engine->setAsynchLoadProgress(1.0f);
        platform::NotificationCenter::defaultCenter()->postNotification(kAEN_AsynchLoadComplete, nullptr);
    });
}
