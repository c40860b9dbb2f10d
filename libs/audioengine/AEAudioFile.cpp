#include "audioengine/AEAudioFile.h"

#include <AL/al.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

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

std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

int alFormat(int channels, int bits) {
    if (bits == 16) return channels > 1 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16;
    return channels > 1 ? AL_FORMAT_STEREO8 : AL_FORMAT_MONO8;
}

std::string lowercaseExtension(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

}  // namespace

platform::Result<AEAudioData> AEParseLinearPcm(const std::uint8_t* bytes, std::size_t length) {
    if (length >= 4 && std::memcmp(bytes, "RIFX", 4) == 0) return unreadable("big-endian PCM is not supported");
    if (length < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return unreadable("not a WAV file");
    int channels = 0, bits = 0;
    std::uint32_t rate = 0;
    bool haveFormat = false;
    std::size_t at = 12;
    while (at + 8 <= length) {
        const std::uint8_t* chunk = bytes + at;
        const std::uint32_t chunkSize = le32(chunk + 4);
        const std::size_t body = at + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (chunkSize < 16 || body + 16 > length) return unreadable("truncated format chunk");
            const std::uint16_t tag = le16(bytes + body);
            channels = le16(bytes + body + 2);
            rate = le32(bytes + body + 4);
            bits = le16(bytes + body + 14);
            bool pcm = tag == 1;
            if (tag == 0xFFFE && chunkSize >= 40 && body + 26 <= length) pcm = le16(bytes + body + 24) == 1;
            if (!pcm) return unreadable("not linear PCM");
            if (channels < 1 || channels > 2) return unreadable("more than two channels");
            if (bits != 8 && bits != 16) return unreadable("not 8 or 16 bits per sample");
            if (rate == 0 || rate > 1000000) return unreadable("bad sample rate");
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) return unreadable("data before the format");
            if (chunkSize > length - body) return unreadable("truncated: the data is shorter than its header says");
            const std::size_t frameBytes = static_cast<std::size_t>(channels * bits / 8);
            const std::size_t usable = chunkSize / frameBytes * frameBytes;
            if (usable > 0x7fffffff) return unreadable("too long");
            AEAudioData out;
            out.data.assign(bytes + body, bytes + body + usable);
            out.size = static_cast<int>(usable);
            out.format = alFormat(channels, bits);
            out.freq = static_cast<int>(rate);
            return out;
        }
        // Chunks are padded to an even size.
        const std::size_t next = body + chunkSize + (chunkSize & 1);
        if (next <= at) break;
        at = next;
    }
    return unreadable(haveFormat ? "truncated: no audio data" : "no format chunk");
}

platform::Result<AEAudioData> AEReadLinearPcmFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return unreadable("cannot open " + path);
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length < 0 || length > 0x7fffffff) return unreadable("cannot read " + path);
    in.seekg(0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), length)) return unreadable("cannot read " + path);
    return AEParseLinearPcm(bytes.data(), bytes.size());
}

platform::Result<AEAudioData> AEReadConvertedAudioFile(const std::string& path) {
    platform::Result<platform::PCMBuffer> pcm = platform::readAudioFile(path, {});
    if (!pcm) return pcm.error();
    if (pcm->fileChannels > 2) return unreadable("more than two channels");
    if (pcm->channels < 1 || pcm->samples.empty()) return unreadable("no audio");
    const std::size_t bytes = pcm->samples.size() * sizeof(std::int16_t);
    if (bytes > 0x7fffffff) return unreadable("too long");
    AEAudioData out;
    out.data.resize(bytes);
    std::memcpy(out.data.data(), pcm->samples.data(), bytes);
    out.size = static_cast<int>(bytes);
    out.format = pcm->channels > 1 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16;
    out.freq = pcm->sampleRate;
    return out;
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
        loadBufferFromData(soundId, nullptr, 0, 0, 0);
        return false;
    }
    return loadBufferFromData(soundId, audio->data.data(), audio->format, audio->size, audio->freq);
}

void AESoundEngine::loadBuffersAsynchronously(const std::vector<platform::Ref<AEBufferLoadRequest>>& loadRequests) {
    std::lock_guard lock(_engineLock);
    asynchLoadProgress_ = 0.0f;
    // The file utilities are made here, on the caller's thread, not by the loader.
    (void)KNFileUtils::sharedFileUtils();
    platform::Ref<AESoundEngine> engine(this);
    platform::Ref<platform::DispatchQueue> queue(platform::DispatchQueue::serial("audio buffer loading"));
    queue->async([engine, loadRequests] {
        engine->setAsynchLoadProgress(0.0f);
        if (!loadRequests.empty()) {
            const float step = 1.0f / static_cast<float>(loadRequests.size());
            for (const auto& request : loadRequests) {
                (void)engine->loadBuffer(request->soundId(), request->filePath());
                engine->setAsynchLoadProgress(engine->asynchLoadProgress() + step);
            }
        }
        engine->setAsynchLoadProgress(1.0f);
        platform::NotificationCenter::defaultCenter()->postNotification(kAEN_AsynchLoadComplete, nullptr);
    });
}
