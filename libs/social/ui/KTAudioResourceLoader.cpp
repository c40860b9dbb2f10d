/*
 * Finds a sound's file, loads it into an audio player and plays it on request. A sound comes from
 * the SDK's bundle if it is there; otherwise its embedded bytes are written once to a folder in
 * the caches and read from that file. Loaders are shared by name under one mutex, while each
 * loader guards its player with a mutex of its own.
 */
#include "social/ui/KTAudioResourceLoader.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Sandbox.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/ui/KTEmbeddedAssets.h"

namespace {

constexpr const char* kFileErrorDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kFileWriteUnknownError = 512;

// The shared loaders by sound name; loaders whose sound registered stay for
// the process.
struct SharedLoaders {
    // Held during the whole lookup and load in sharedLoaderNamed, so a name is not loaded twice by
    // threads that ask together.
    std::mutex mutex;
    std::map<std::string, platform::Ref<KTAudioResourceLoader>> loaders;

    static SharedLoaders& shared() {
        static SharedLoaders* const instance = new SharedLoaders();  // kept for the process
        return *instance;
    }
};

// Identifiers of registered sounds, never 0.
std::uint32_t nextSystemSoundID() {
    static std::atomic<std::uint32_t> next{1};
    return next++;
}

// Callers that want no details pass null, and the description is dropped.
void setError(std::optional<platform::Error>* error, const std::string& description) {
    if (error) *error = platform::Error(kFileErrorDomain, kFileWriteUnknownError, description);
}

}  // namespace

// The create function runs with the lock held, so it must not ask for a shared loader itself. The
// map owns the loaders it holds; the caller gets a plain pointer.
KTAudioResourceLoader* KTAudioResourceLoader::sharedLoaderNamed(const std::string& name, const char* className,
                                                                platform::Ref<KTAudioResourceLoader> (*create)()) {
    auto& shared = SharedLoaders::shared();
    std::lock_guard lock(shared.mutex);
    if (auto found = shared.loaders.find(name); found != shared.loaders.end()) return found->second.get();
    platform::Ref<KTAudioResourceLoader> loader = create();
    std::optional<platform::Error> error;
    if (loader->loadSound(&error)) {
        // Only a loader whose sound loaded is kept, so after a failure the next call for that name
        // tries again.
        shared.loaders.emplace(name, loader);
        return loader.get();
    }
    KTLogger::singleShotLogEntry(
        KTLoggingBehaviorDeveloperErrors,
        std::string(className) + " error: " + (error ? error->description() : std::string("(null)")));
    // The local reference goes when this method returns. The extra retain, given back by the
    // autorelease, keeps the failed loader alive for the caller for the time being.
    loader->retain();
    loader->autorelease();
    return loader.get();
}

void KTAudioResourceLoader::resetSharedLoaders() {
    // Declared before the lock, so destroyed after it: the loaders are let go once the mutex is
    // free.
    std::map<std::string, platform::Ref<KTAudioResourceLoader>> released;
    auto& shared = SharedLoaders::shared();
    std::lock_guard lock(shared.mutex);
    released.swap(shared.loaders);
}

KTAudioResourceLoader::KTAudioResourceLoader() : _fileManager(platform::make<platform::FileManager>()) {}

KTAudioResourceLoader::~KTAudioResourceLoader() = default;

bool KTAudioResourceLoader::loadSound(std::optional<platform::Error>* error) {
    const auto url = _fileURL(error);
    if (!url) return false;
    // A file that is already there is used as it is; the embedded bytes are needed only when it is
    // missing.
    if (!_fileManager->fileExistsAtPath(*url)) {
        const auto bytes = data();
        if (!bytes || !platform::writeFile(*url, platform::Data(bytes->begin(), bytes->end()))) {
            setError(error, "The sound could not be written to " + *url + ".");
            return false;
        }
    }
    platform::Ref<platform::AudioPlayer> player(platform::AudioPlayer::audioPlayerWithContentsOfFile(*url));
    if (!player) return false;  // the platform's refusal carries no error
    // The file work is done before locking, so playSound and isPlayingSound on other threads wait
    // only for these assignments.
    std::lock_guard lock(_mutex);
    _player = player;
    _systemSoundID = nextSystemSoundID();
    return true;
}

void KTAudioResourceLoader::playSound() {
    platform::Ref<platform::AudioPlayer> player;
    {
        // The lock covers only the copy of the pointer, because loadSound below takes the same
        // mutex.
        std::lock_guard lock(_mutex);
        player = _player;
    }
    if (!player) {
        // The sound is loaded on first use; if that fails, nothing plays and no error is reported.
        if (!loadSound()) return;
        std::lock_guard lock(_mutex);
        player = _player;
    }
    // Rewinding makes a repeated call start the sound from the beginning.
    player->setCurrentTime(0);
    player->play();
}

bool KTAudioResourceLoader::isPlayingSound() const {
    std::lock_guard lock(_mutex);
    return _player && _player->isPlaying();
}

std::optional<std::string> KTAudioResourceLoader::_fileResourceURL() const {
    const auto soundName = name();
    if (!soundName) return std::nullopt;
    platform::Bundle* bundle = KTUtility::kithSDKBundle();
    if (!bundle) return std::nullopt;
    const std::filesystem::path file(*soundName);
    std::string extension = file.extension().string();
    // The extension comes with its dot, which the bundle lookup is not given: "pop.wav" is asked
    // for as "pop" and "wav".
    if (!extension.empty()) extension.erase(0, 1);
    return bundle->pathForResource(file.stem().string(), extension);
}

std::optional<std::string> KTAudioResourceLoader::_fileURL(std::optional<platform::Error>* error) {
    // The path is worked out once and remembered; a failure is not, so the next call tries again.
    if (_fileURL_) return _fileURL_;
    if ((_fileURL_ = _fileResourceURL())) return _fileURL_;
    const auto soundName = name();
    if (!soundName) {
        setError(error, "The sound has no name.");
        return std::nullopt;
    }
    // The version is part of the path: version 2 of "pop.wav" lies in "kt_audio/2/pop.wav", so
    // raising the version leaves the older file unused.
    const std::string folder = platform::Sandbox::cachesDirectory() + "/kt_audio/" + std::to_string(version());
    std::error_code created;
    std::filesystem::create_directories(folder, created);
    // A folder that already exists is no error. The second check reuses the error code, so a clear
    // code here means that the path exists as something other than a folder or is absent.
    if (created || !std::filesystem::is_directory(folder, created)) {
        setError(error, "The folder " + folder + " could not be made: " +
                            (created ? created.message() : std::string("a file is in its way")));
        return std::nullopt;
    }
    _fileURL_ = folder + "/" + *soundName;
    return _fileURL_;
}

std::optional<std::span<const std::uint8_t>> KTLikeButtonPopWAV::data() const {
    // The span copies nothing; it points into the embedded array.
    return std::span<const std::uint8_t>(kKTLikeButtonPopWAV, kKTLikeButtonPopWAVLength);
}
