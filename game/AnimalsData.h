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
// storePictureData writes every change back. A record file that cannot be
// read as a dictionary is moved aside to "<file>.corrupt" (the previous one
// there is replaced) and a fresh record is seeded from the bundle.
#pragma once

#include <cstdint>
#include <string>

#include "game/Animal.h"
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
    // Replaces one animal's entry and writes the record to the sandbox; false
    // (logged) when the file cannot be written, the change stays in memory.
    [[nodiscard]] bool storePictureData(const std::string& key, platform::Value data);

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
