// A short sound of the client's interface, kept as bytes in the program:
// written once to the caches folder ("kt_audio/<version>/<name>"), or read
// from the application's resource bundle when it ships a file of that name,
// and registered as a system sound that plays from memory.
//
//   KTLikeButtonPopWAV::sharedLoader()->playSound();   // any thread
//
// A subclass names its sound (name(), data(), and version() when its bytes
// change: a file once written is never rewritten, so new bytes need a new
// version). The shared loader of a sound is kept for the process once its
// sound is registered; one that failed is handed out anyway and tries again
// at its first playSound().
//
// This system's system sounds are the platform's sound player
// (platform/media/AudioPlayer.h): registering decodes the file, so a file
// that holds no sound fails there, and playing starts it from the beginning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Object.h"
#include "platform/media/AudioPlayer.h"

class KTAudioResourceLoader : public platform::Object {
public:
    // The shared loader of the sound class `Sound`, with its sound
    // registered when that succeeded (a failure is logged under
    // "developer_errors"). Autoreleased; never null.
    template <class Sound>
    static Sound* sharedLoader() {
        return static_cast<Sound*>(
            sharedLoaderNamed(Sound::soundName(), Sound::kClassName,
                              []() -> platform::Ref<KTAudioResourceLoader> { return platform::make<Sound>(); }));
    }

    // Forgets the shared loaders (tests: each test is a new process).
    static void resetSharedLoaders();

    KTAudioResourceLoader();

    // What a subclass gives: the file name of the sound with its extension,
    // the folder version of its bytes, and the bytes (held for the process).
    virtual std::optional<std::string> name() const { return std::nullopt; }
    virtual unsigned long version() const { return 0; }
    virtual std::optional<std::span<const std::uint8_t>> data() const { return std::nullopt; }

    // Makes sure the file exists and registers it. False with the error,
    // when one is known, in `error`.
    bool loadSound(std::optional<platform::Error>* error = nullptr);
    // Plays the sound, registering it first when needed; silent when that fails.
    void playSound();

    // The sound in the application's resource bundle, or nothing.
    std::optional<std::string> _fileResourceURL() const;
    // Where the sound is read from or written to; nothing, with the error,
    // when the caches folder cannot be made.
    std::optional<std::string> _fileURL(std::optional<platform::Error>* error = nullptr);

    std::uint32_t systemSoundID() const { return _systemSoundID; }
    // Whether the registered sound is playing now.
    bool isPlayingSound() const;

protected:
    ~KTAudioResourceLoader() override;

private:
    // `className` names the sound's class in the log.
    static KTAudioResourceLoader* sharedLoaderNamed(const std::string& name, const char* className,
                                                    platform::Ref<KTAudioResourceLoader> (*create)());

    platform::Ref<platform::FileManager> _fileManager;
    std::optional<std::string> _fileURL_;  // the path _fileURL() found, once found
    std::uint32_t _systemSoundID = 0;
    // The registered sound; set together with _systemSoundID.
    platform::Ref<platform::AudioPlayer> _player;
    mutable std::mutex _mutex;
};

// The like button's pop: "KTLikeButtonPop.wav", 48 kHz 16-bit stereo PCM.
class KTLikeButtonPopWAV : public KTAudioResourceLoader {
public:
    static constexpr const char* kClassName = "KTLikeButtonPopWAV";
    static KTLikeButtonPopWAV* sharedLoader() { return KTAudioResourceLoader::sharedLoader<KTLikeButtonPopWAV>(); }
    static std::string soundName() { return "KTLikeButtonPop.wav"; }

    std::optional<std::string> name() const override { return soundName(); }
    std::optional<std::span<const std::uint8_t>> data() const override;
};
