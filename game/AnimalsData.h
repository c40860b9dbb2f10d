// The game's shared state for the whole run: the ordered animal table, which
// animal is current and which came before, and the pictures record that tells
// the camera which picture of each animal to take next.
//
//   AnimalsData* data = AnimalsData::sharedAnimalsdata();
//   data->loadAnimalsData();
//   play(data->currentAnimal()->name());
//   data->selectNextAnimal();            // wraps round after the last one
//
// The pictures record lives in the sandbox (Documents/PicturesAndFrames.plist).
// The first run seeds it from the bundle's "PicturesAndFrames-568h@2x" list;
// storePictureData writes every change back. The writes are the program's
// file writer's (FileWriter.h): atomic, in order, and never waited for by the
// main thread, which keeps the record in memory. A record file that cannot be
// read as a dictionary is moved aside to "<file>.corrupt" (the previous one
// there is replaced) and a fresh record is seeded from the bundle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "game/Animal.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class AnimalsData : public platform::Object {
public:
    // The one instance, made on the first call.
    static AnimalsData* sharedAnimalsdata();
    // Forgets the shared instance (tests: a new launch).
    static void purgeSharedAnimalsdata();
    // Where the pictures record is kept.
    static std::string picturesRecordPath();

    bool init();

    // Builds and orders the table; the first animal becomes current.
    void loadAnimalsData();
    void loadAnimalsData(AnimalShuffleEngine& random);

    void selectNextAnimal();
    void selectLastAnimal();
    std::string nextAnimalName() const;
    std::string lastAnimalName() const;

    bool retinaDisplaySupported() const;
    // The older models that play the half-size clips.
    bool shouldPlay2xMovie() const;
    // Loads the first inflation frames into the sprite-frame cache.
    void preLoadFirstFrameTexture();

    AnimalList& animals() { return _animals; }
    const AnimalList& animals() const { return _animals; }
    // The pictures record: "<name>PictureData" -> {<name>: [entries], "previousIndex": n}.
    const platform::Value& pictures() const { return _pictures; }
    // Replaces one animal's entry and hands the record to the file writer;
    // false when the record has no written form (the change stays in memory).
    // A write the disk refuses is logged by the writer.
    [[nodiscard]] bool storePictureData(const std::string& key, platform::Value data);
    // Why the file does not hold the record last handed over: its write
    // failed or has not ended. Nothing when it does (or none was asked).
    static std::optional<platform::Error> whyNotSaved();
    // Hands the record over again when its last write failed (the end of a
    // run: a disk that refused once may take it now).
    void saveAgainIfFailed();
    // The shared instance when one was made, else null; never makes one.
    static AnimalsData* existingAnimalsdata();

    Animal* currentAnimal() const { return _currentAnimal.get(); }
    void setCurrentAnimal(Animal* animal) { _currentAnimal = animal; }
    const std::string& iOSVersion() const { return _iOSVersion; }
    int currentAnimalIndex() const { return _currentAnimalIndex; }
    // Sets the index only; the current animal stays.
    void setCurrentAnimalIndex(int i) { _currentAnimalIndex = i; }
    int previousAnimalIndex() const { return _previousAnimalIndex; }
    void setPreviousAnimalIndex(int i) { _previousAnimalIndex = i; }
    bool reversePictureModeActivated() const { return _reversePictureModeActivated; }
    void setReversePictureModeActivated(bool v) { _reversePictureModeActivated = v; }
    bool firstRun() const { return _firstRun; }
    void setFirstRun(bool v) { _firstRun = v; }
    bool adsActivated() const { return _adsActivated; }
    void setAdsActivated(bool v) { _adsActivated = v; }
    bool allLoaded() const { return _allLoaded; }
    void setAllLoaded(bool v) { _allLoaded = v; }

protected:
    ~AnimalsData() override;

private:
    void loadPictures();
    bool savePictures();
    void select(int index);

    AnimalList _animals;
    platform::Value _pictures{platform::Value::Dictionary{}};
    platform::Ref<Animal> _currentAnimal;
    std::string _iOSVersion;
    int _currentAnimalIndex = 0;
    int _previousAnimalIndex = 0;
    bool _reversePictureModeActivated = false;
    bool _firstRun = true;
    bool _adsActivated = false;
    bool _allLoaded = false;
    bool _preloaded = false;
};
