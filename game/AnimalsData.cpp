/*
 * Keeps a position in the shuffled animal table and an in-memory pictures record. The record is
 * loaded when the shared instance is initialised, from the saved file or else from the bundle;
 * after that the copy in memory is the one read and changed, and a save hands the whole of it to
 * the file writer. The table is filled separately by loadAnimalsData; until then the list is empty
 * and no animal is current.
 */
#include "game/AnimalsData.h"

#include <optional>

#include "game/utilities/DeviceHardware.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTextureCache.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriter.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

namespace {

platform::SharedInstance<AnimalsData> gShared;

constexpr const char* kPicturesResource = "PicturesAndFrames-568h@2x";
constexpr const char* kFirstFramesSheet = "InflationFrames1.plist";
constexpr const char* kFirstFramesTexture = "InflationFrames1.png";

// A missing, unreadable or non-dictionary list gives an empty dictionary, so loadPictures need
// only test the count.
platform::Value bundledPictures() {
    const auto path = platform::Bundle::mainBundle()->pathForResource(kPicturesResource, "plist");
    if (!path) return platform::Value::Dictionary{};
    auto list = platform::propertyListFromFile(*path);
    if (!list || !list->isDictionary()) return platform::Value::Dictionary{};
    return *list;
}

}  // namespace

AnimalsData* AnimalsData::sharedAnimalsdata() {
    return gShared.get([](AnimalsData& d) { return d.init(); });
}

void AnimalsData::purgeSharedAnimalsdata() { gShared.purge(); }

AnimalsData* AnimalsData::existingAnimalsdata() { return gShared.peek(); }

std::string AnimalsData::picturesRecordPath() {
    return platform::Sandbox::documentsDirectory() + "/PicturesAndFrames.plist";
}

bool AnimalsData::init() {
    _iOSVersion = platform::Device::current()->systemVersion();
    _firstRun = true;
    _allLoaded = false;
    _adsActivated = false;
    loadPictures();
    return true;
}

AnimalsData::~AnimalsData() {
    // The caches are shared, so the frames and texture are taken out only if
    // preLoadFirstFrameTexture put them in.
    if (_preloaded) {
        KNTextureCache::sharedTextureCache()->removeTextureForKey(kFirstFramesTexture);
        KNSpriteFrameCache::sharedSpriteFrameCache()->removeSpriteFramesFromFile(kFirstFramesSheet);
    }
}

void AnimalsData::loadPictures() {
    const std::string path = picturesRecordPath();
    // Read as the file writer will leave it: a record this process asked to
    // be written and the disk does not have yet is read from memory.
    if (platform::fileExists(path)) {
        auto record = platform::propertyListFromFile(path);
        if (record && record->isDictionary()) {
            _pictures = std::move(*record);
            return;
        }
        // Keep what was there for a person to look at; the game goes on with
        // a fresh record.
        const std::string aside = path + ".corrupt";
        // The writer works in order, so this move is done before the fresh record queued below
        // goes to the same path; the other way round, the new file would be moved aside.
        platform::FileWriter::shared()->move(path, aside);
        platform::log("The pictures record %s could not be read; it is moved to %s and a new one started", path.c_str(),
                      aside.c_str());
    }
    _pictures = bundledPictures();
    // An empty seed is not written: with no file on disk the next launch tries the bundle again
    // instead of finding a valid but empty record.
    if (_pictures.count() > 0 && !savePictures())
        platform::log("The pictures record %s could not be written", path.c_str());
}

bool AnimalsData::storePictureData(const std::string& key, platform::Value data) {
    _pictures.set(key, std::move(data));
    return savePictures();
}

bool AnimalsData::savePictures() {
    std::optional<platform::Data> bytes = platform::propertyListData(_pictures, platform::PropertyListFormat::Binary);
    if (!bytes) return false;
    platform::FileWriter::shared()->write(picturesRecordPath(), std::move(*bytes));
    // True means only that the bytes were handed over; a disk failure comes later and shows in
    // whyNotSaved.
    return true;
}

void AnimalsData::saveAgainIfFailed() {
    const std::optional<platform::Error> why = whyNotSaved();
    // A write still under way may yet succeed, so only a failed one makes the record go out again,
    // in its present state.
    if (why && !(why->domain() == platform::kFileWriterErrorDomain &&
                 why->code() == static_cast<std::int64_t>(platform::FileWriterError::StillWriting)))
        (void)savePictures();
}

std::optional<platform::Error> AnimalsData::whyNotSaved() {
    const platform::FileWriter* writer = platform::FileWriter::existing();
    return writer ? writer->whyNotWritten(picturesRecordPath()) : std::nullopt;
}

void AnimalsData::loadAnimalsData() {
    buildAnimalTable(_animals);
    select(0);
    _previousAnimalIndex = 0;
}

void AnimalsData::loadAnimalsData(AnimalShuffleEngine& random) {
    buildAnimalTable(_animals, random);
    select(0);
    _previousAnimalIndex = 0;
}

// An index outside the table is kept but leaves the current animal null, as select(0) does on an
// empty table.
void AnimalsData::select(int index) {
    _currentAnimalIndex = index;
    _currentAnimal = index >= 0 && static_cast<std::size_t>(index) < _animals.size()
                         ? _animals[static_cast<std::size_t>(index)]
                         : nullptr;
}

// Previous means the animal selected before this call, not the neighbour in the table. With eleven
// animals, index 10 steps to 11 and wraps to 0.
void AnimalsData::selectNextAnimal() {
    _previousAnimalIndex = _currentAnimalIndex;
    int next = _currentAnimalIndex + 1;
    if (next >= static_cast<int>(_animals.size())) next = 0;
    select(next);
}

void AnimalsData::selectLastAnimal() {
    _previousAnimalIndex = _currentAnimalIndex;
    // With eleven animals 0 wraps to 10; an empty table gives -1, which select turns into a null
    // animal.
    select(_currentAnimalIndex < 1 ? static_cast<int>(_animals.size()) - 1 : _currentAnimalIndex - 1);
}

std::string AnimalsData::nextAnimalName() const {
    if (_animals.empty()) return {};
    // The same wrap as in selectNextAnimal, without moving; the two must stay alike or the name
    // announced is not the animal selected.
    std::size_t next = static_cast<std::size_t>(_currentAnimalIndex) + 1;
    if (next >= _animals.size()) next = 0;
    return _animals[next]->name();
}

std::string AnimalsData::lastAnimalName() const {
    if (_animals.empty()) return {};
    const std::size_t last =
        _currentAnimalIndex < 1 ? _animals.size() - 1 : static_cast<std::size_t>(_currentAnimalIndex - 1);
    return _animals[last]->name();
}

bool AnimalsData::retinaDisplaySupported() const { return platform::Screen::mainScreen()->scale() == 2.0; }

bool AnimalsData::shouldPlay2xMovie() const {
    const std::string model = DeviceHardware::platformString();
    // The whole string must match, so "iPhone 4S" is not taken for "iPhone 4", and an unlisted
    // model answers false.
    for (const char* older :
         {"iPhone 3GS", "iPhone 4", "iPhone 5", "iPod touch 4G", "iPod touch 3G", "iPad 1G", "iPad 2G"})
        if (model == older) return true;
    return false;
}

void AnimalsData::preLoadFirstFrameTexture() {
    KNSpriteFrameCache::sharedSpriteFrameCache()->addSpriteFramesWithFile(kFirstFramesSheet);
    _preloaded = true;
}
