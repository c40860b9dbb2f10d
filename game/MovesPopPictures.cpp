// The camera of the moves-and-pop layer: from the "Look" pose to the return.
//
//   camera touch -> "Look" chunk -> takePicture -> fRunPictureActions (picture
//   fades in) -> fFlash (white flash) -> fRotatedPictureDrop (picture drops
//   into its tilted photo frame) -> fadePicture (both slide off) ->
//   removePictureAndResumeApp -> "LookReverse" -> ready again
//
// Which picture: the game data's pictures record holds, per animal, a list
// of records (picture, frame, saved flag) and the index of the next one to
// use. A record that was never saved goes to the photo album once, with the
// title drawn on it, while the user default "savePicturesToAlbum" is on. The
// record counts as saved only when the album reports that the write
// succeeded, so a failed write is tried again at the next picture.
#include <cmath>

#include "game/ClipView.h"
#include "game/MovesPopLayer.h"
#include "game/utilities/DeviceHardware.h"
#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNLabelTTF.h"
#include "knot2d/support/KNFileUtils.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/text/Text.h"
#include "platform/ui/PhotoAlbum.h"
#include "platform/ui/Screen.h"
#include "platform/widgets/ImageContext.h"

namespace {

// Shared by drawText for the saved picture and by addPictureSprites for the label, so the title
// has the same typeface in both.
constexpr const char* kTitleFont = "Arial Rounded MT Bold";
constexpr const char* kSavePicturesKey = "savePicturesToAlbum";

// The five layouts the picture sequence knows.
enum class PictureDevice { PadRetina, Pad, FourInchPhone, RetinaPhone, Phone };

// The order of the tests matters: tablets are settled first, then the four-inch phone, so the
// retina flag only splits the tablets and the remaining phones.
PictureDevice pictureDevice() {
    const bool retina = AnimalsData::sharedAnimalsdata()->retinaDisplaySupported();
    if (DeviceHardware::isPad()) return retina ? PictureDevice::PadRetina : PictureDevice::Pad;
    if (clip_view::isFourInchPhone()) return PictureDevice::FourInchPhone;
    return retina ? PictureDevice::RetinaPhone : PictureDevice::Phone;
}

// Where the picture shows first on screen, and the flash's centre.
platform::Point picturePlace() {
    // The phone points are the middle of a 320 by 568 or 320 by 480 screen. The tablet's is
    // centred across 768 but lies 56 points from the middle height of 512, which
    // fRunPictureActions gives the frame.
    if (DeviceHardware::isPad()) return {384, 456};
    return clip_view::isFourInchPhone() ? platform::Point{160, 284} : platform::Point{160, 240};
}

// Fade-in time of the picture, frame and title in fRotatedPictureDrop. The shrinking there takes a
// fixed 0.6 s, so on phones the parts are opaque 0.2 s before they stop shrinking.
double stepDuration() { return DeviceHardware::isPad() ? 0.6 : 0.4; }

// Scales for the three parts. The label is a child of the frame, so its position is in the frame's
// space and its scale multiplies with the frame's: that product is 2 in each of the five layouts,
// for example 2.0 * 1 on a retina phone and 1 * 2.0 on a tablet.
struct Sizes {
    double picture, frame, label;
    platform::Point labelPosition;
};

Sizes spriteSizes() {
    switch (pictureDevice()) {
        case PictureDevice::PadRetina: return {2.0, 1, 2.0, {701.17657, 345.40652}};
        case PictureDevice::Pad: return {1, 1, 2.0, {702.22424, 359.61966}};
        case PictureDevice::FourInchPhone:
        case PictureDevice::RetinaPhone: return {1, 2.0, 1, {210.2332, 97.818581}};
        case PictureDevice::Phone: return {0.5, 1, 2.0, {423.526, 204.481}};
    }
    // Reached only by a value without a case above, such as a layout added to the enum but not
    // here.
    return {1, 1, 1, {}};
}

// Where the title goes on the saved picture (its pixels).
platform::Point titlePoint() {
    // These points belong to the canvas from albumCanvasSize and must change with it: {716.99841,
    // 696} lies within the tablet's 1024 by 768 at a content scale of 1.
    switch (pictureDevice()) {
        case PictureDevice::PadRetina: return {1425.9968, 1369};
        case PictureDevice::Pad: return {716.99841, 696};
        case PictureDevice::FourInchPhone: return {786.99677, 573};
        case PictureDevice::RetinaPhone: return {669.99677, 576};
        case PictureDevice::Phone: return {658.999, 577};
    }
    return {};
}

// The saved picture's size: the screen's pixels on a tablet, a landscape
// phone screen in pixels on phones.
platform::Size albumCanvasSize(float contentScale) {
    // A tablet at a content scale of 2 gets 2048 by 1536. Phones ignore the scale, so a plain
    // phone also saves 960 by 640.
    if (DeviceHardware::isPad()) return {1024.0 * contentScale, 768.0 * contentScale};
    return clip_view::isFourInchPhone() ? platform::Size{1136, 640} : platform::Size{960, 640};
}

// Gives null when the name leads to no path, so callers must check the result.
platform::Image* pictureFromBundle(const std::string& name) {
    const auto path = KNFileUtils::sharedFileUtils()->fullPathForFilename(name);
    return path ? platform::Image::imageWithContentsOfFile(*path) : nullptr;
}

}  // namespace

// One localized string serves both the saved picture and the label on the frame, so the two cannot
// differ.
std::string MovesPopLayer::pictureTitle() {
    return platform::Bundle::mainBundle()->localizedStringForKey("Knotterbeast", "");
}

// The chunk name is captured by value because the caller's string may be gone when the delay ends.
void MovesPopLayer::playPictureMovie(const std::string& chunk) {
    runAfter(DeviceHardware::isPad() ? 0.01 : 0.0625, [this, chunk] { fDelayedLookMovie(chunk); });
}

void MovesPopLayer::fDelayedLookMovie(const std::string& chunk) {
    // The player is checked only now, after the delay. Without one the clip is skipped, and the
    // rest of the sequence goes on because it does not wait for the clip.
    if (!_zolkMoviePlayer) return;
    // Only "Look" plays forwards. Any other name, such as the "LookReverse" of resumeAfterPicture,
    // plays in reverse.
    if (chunk == "Look")
        _zolkMoviePlayer->playActionChunkWithName(chunk);
    else
        _zolkMoviePlayer->playReverseChunkWithName(chunk);
}

// Leaves the source as it is and returns a new image of the same size with the text on it, or null
// without a source or a context.
platform::Image* MovesPopLayer::drawText(const std::string& text, const platform::Image* image, platform::Point point) {
    if (!image) return nullptr;
    // The retina tablet's canvas is twice as large each way as the plain tablet's, so the title is
    // doubled from 40 to 80 to keep its proportion.
    const bool bigTitle = DeviceHardware::isPad() && platform::Screen::mainScreen()->scale() == 2.0;
    platform::Font* font = platform::Font::fontWithName(kTitleFont, bigTitle ? 80 : 40);
    const platform::Size size = image->size();
    // A scale of 1 makes one unit one pixel, which is what titlePoint counts in.
    auto context = platform::ImageContext::create(size, 1);
    if (!context) return nullptr;
    context->drawImage(image, {{0, 0}, size});
    // The rectangle at the point with the image's size, in whole points.
    const double left = std::floor(point.x), top = std::floor(point.y);
    // Rounding the near edges down and the far edges up keeps the whole fractional rectangle
    // inside the box. For the plain tablet, x = 716.99841 and width 1024 give left 716 and width
    // 1741 - 716 = 1025.
    const platform::Rect box{{left, top},
                             {std::ceil(point.x + size.width) - left, std::ceil(point.y + size.height) - top}};
    context->drawText(text, box, font, {3 / 255.0, 0, 161 / 255.0, 1});
    return context->image();
}

// Picks the record, starts the album write if one is due, stores the advanced index and starts the
// animation. Both early exits must go through resumeAfterPicture, since it plays the clip back and
// schedules the pump; on the normal route removePictureAndResumeApp gets there at the end.
void MovesPopLayer::takePicture() {
    ++_takePictureTimes;
    ++_cameraTouches;
    Animal* animal = _animalsData->currentAnimal();
    const std::string name = animal ? animal->name() : std::string();
    ZOLKParentsSectionLib::sharedInstance()->trackCategory("Pictured", std::nullopt, name, 1);

    const std::string key = name + "PictureData";
    platform::Value entry = _animalsData->pictures()[key];
    const std::optional<std::size_t> index = nextPictureIndex(entry, name);
    if (!index) {
        // Nothing to show: return from the pose at once.
        platform::log("MovesPopLayer: no pictures for %s", name.c_str());
        resumeAfterPicture();
        return;
    }
    // This reference points into entry, so it must not be used after entry is moved into
    // storePictureData below. The two names are copied into strings before that.
    const platform::Value& record = entry[name][*index];
    _pictureName = record["PictureName"].stringValue();
    const std::string frameName = record["PictureFrame"].stringValue();
    // With the setting off the flag stays unset, so the same record can still be saved at a later
    // turn once the setting is on.
    if (!record["PictureSaved"].boolValue() &&
        platform::UserDefaults::standardUserDefaults()->boolForKey(kSavePicturesKey))
        saveTitledPicture(key, name, *index);
    // A failed store is only logged, and the picture is shown all the same.
    if (!_animalsData->storePictureData(key, std::move(entry)))
        platform::log("MovesPopLayer: the pictures record was not written");

    if (!addPictureSprites(frameName)) {
        platform::log("MovesPopLayer: no picture sprites for %s", _pictureName.c_str());
        resumeAfterPicture();
        return;
    }
    fRunPictureActions();
}

// Returns the record to use now and moves the stored index on, so "previousIndex" in fact holds
// the next one. With three records, a stored 1 returns 1 and leaves 2; a stored 2 returns 2 and
// wraps to 0. The caller has to store entry for the step to last.
std::optional<std::size_t> MovesPopLayer::nextPictureIndex(platform::Value& entry, const std::string& name) {
    const platform::Value& records = entry[name];
    const std::size_t count = records.isArray() ? records.count() : 0;
    if (count == 0 || !entry.isDictionary()) return std::nullopt;
    // A single record is used each time, and entry stays unchanged.
    if (count < 2) return 0;
    // An index outside the list starts again at the front: with three records, a stored 5 returns
    // 0 and leaves 1.
    const std::int64_t stored = entry["previousIndex"].integerValue();
    const std::size_t index =
        stored >= 0 && static_cast<std::size_t>(stored) < count ? static_cast<std::size_t>(stored) : 0;
    entry.set("previousIndex", index + 1 >= count ? 0 : index + 1);
    return index;
}

// Draws the picture of _pictureName over the whole album canvas, adds the title and hands the
// result to the album. The flag is set in the album's answer, not here, so returning does not mean
// the picture is saved.
void MovesPopLayer::saveTitledPicture(const std::string& key, const std::string& name, std::size_t index) {
    const platform::Size canvas = albumCanvasSize(contentScale());
    auto context = platform::ImageContext::create(canvas, 1);
    platform::Image* picture = pictureFromBundle(_pictureName);
    // The flag is left unset, so this record is tried again when its turn comes round.
    if (!context || !picture) {
        platform::log("MovesPopLayer: cannot make the picture %s", _pictureName.c_str());
        return;
    }
    context->drawImage(picture, {{0, 0}, canvas});
    _drawPoint = titlePoint();
    platform::Image* titled = drawText(pictureTitle(), context->image(), _drawPoint);
    // Marked saved only once the album has the file.
    platform::Ref<AnimalsData> data = _animalsData;
    // The callback holds the data and copies of the key, name and index, but not the layer, which
    // may be gone by the time the album answers.
    platform::PhotoAlbum::saveImage(
        titled, [data, key, name, index](const std::optional<platform::Error>& error, const std::string&) {
            if (error) {
                platform::log("MovesPopLayer: the picture was not saved: %s", error->localizedDescription().c_str());
                return;
            }
            // Read afresh, because takePicture stores an advanced index after starting the write.
            // Putting back an entry from before that would undo the step.
            platform::Value saved = data->pictures()[key];
            platform::Value list = saved[name];
            // The list may have changed since the write began. If the index no longer fits,
            // nothing is marked.
            if (!list.isArray() || index >= list.count()) return;
            list.mutableArray()[index].set("PictureSaved", true);
            saved.set(name, std::move(list));
            if (!data->storePictureData(key, std::move(saved)))
                platform::log("MovesPopLayer: the pictures record was not written");
        });
}

// Adds both sprites or neither: the check comes before the first addChild, so a false result
// leaves the layer as it was. The later steps keep no pointers and find the sprites again by their
// tags.
bool MovesPopLayer::addPictureSprites(const std::string& frameName) {
    KNSprite* picture = KNSprite::spriteWithFile(_pictureName);
    KNSprite* frame = KNSprite::spriteWithFile(frameName);
    if (!picture || !frame) return false;
    const Sizes sizes = spriteSizes();
    KNLabelTTF* label = KNLabelTTF::labelWithString(pictureTitle(), {300, 50}, kKNTextAlignmentCenter, kTitleFont,
                                                    DeviceHardware::isPad() ? 24 : 14);
    // The title is optional. Without it the frame is still shown, and the later steps check for a
    // missing label.
    if (label) {
        label->setTag(kTitleLabelTag);
        label->setRotation(-90);
        label->setColor({0, 0, 0});
        label->setPosition(sizes.labelPosition);
        label->setScale(static_cast<float>(sizes.label));
        frame->addChild(label);
    }
    picture->setScale(static_cast<float>(sizes.picture));
    frame->setScale(static_cast<float>(sizes.frame));
    picture->setRotation(-90);
    // The order from back to front is picture 1, frame 2 and, later, flash 3, so the frame's
    // border covers the picture's edges.
    addChild(frame, 2, kPictureFrameTag);
    addChild(picture, 1, kPictureTag);
    return true;
}

// Sets the opening state and starts the chain. The frame waits unseen until fRotatedPictureDrop,
// which also gives it its final position.
void MovesPopLayer::fRunPictureActions() {
    auto* picture = dynamic_cast<KNSprite*>(getChildByTag(kPictureTag));
    auto* frame = dynamic_cast<KNSprite*>(getChildByTag(kPictureFrameTag));
    if (!picture || !frame) return;
    picture->setPosition(picturePlace());
    frame->setPosition(DeviceHardware::isPad() ? platform::Point{384, 512} : picture->position());
    picture->setOpacity(0);
    frame->setVisible(false);
    if (KNNode* label = frame->getChildByTag(kTitleLabelTag)) label->setVisible(false);
    // 0.5 s of fading and 1.0 s of rest put the flash 1.5 s after the start.
    picture->runAction(KNSequence::actions(KNFadeIn::actionWithDuration(0.5), KNDelayTime::actionWithDuration(1.0),
                                           KNCallFunc::actionWithTarget(this, KN_SEL(MovesPopLayer::fFlash))));
    playSound("cameraDissolve");
}

void MovesPopLayer::fFlash() {
    KNSprite* flash = whiteSheet();
    // Without a sheet the next step is called directly; otherwise the chain would end here and the
    // layer would never resume.
    if (!flash) {
        fRotatedPictureDrop();
        return;
    }
    if (clip_view::isFourInchPhone()) flash->setScale(3.0f);
    flash->setOpacity(0);
    addChild(flash, 3, kFlashTag);
    const double d = DeviceHardware::isPad() ? 0.25 : 0.125;
    // The drop begins only when the sheet has faded out again, after 0.5 s on a tablet and 0.25 s
    // on a phone.
    flash->runAction(
        KNSequence::actions(KNFadeIn::actionWithDuration(d), KNFadeOut::actionWithDuration(d),
                            KNCallFunc::actionWithTarget(this, KN_SEL(MovesPopLayer::fRotatedPictureDrop))));
}

// Turns the upright picture into a cropped, tilted one inside the frame. Both are set to opacity 0
// first and then fade in while they shrink, so the change of place, crop and angle is not seen as
// a jump.
void MovesPopLayer::fRotatedPictureDrop() {
    playSound("cameraPictureTake");
    auto* picture = dynamic_cast<KNSprite*>(getChildByTag(kPictureTag));
    auto* frame = dynamic_cast<KNSprite*>(getChildByTag(kPictureFrameTag));
    if (!picture || !frame) return;
    struct Drop {
        platform::Point position;
        // The width cut from each side of the picture's texture.
        double inset;
    };
    Drop drop{};
    switch (pictureDevice()) {
        case PictureDevice::PadRetina: drop = {{309.5, 510.5}, 95}; break;
        case PictureDevice::Pad: drop = {{314, 513}, 165}; break;
        case PictureDevice::FourInchPhone: drop = {{129.5, 283.5}, 84}; break;
        case PictureDevice::RetinaPhone: drop = {{126, 237.99998}, 84}; break;
        case PictureDevice::Phone: drop = {{129, 239}, 176}; break;
    }
    const double d = stepDuration();
    picture->setPosition(drop.position);
    platform::Rect rect = picture->textureRect();
    // The origin moves in by the inset and the width loses it twice, which keeps the crop centred:
    // with an inset of 95, a 1024 wide texture keeps 834 from x = 95. A texture narrower than both
    // cuts ends at width 0 instead of a negative one.
    rect.origin.x += drop.inset;
    rect.size.width = std::max(0.0, rect.size.width - 2 * drop.inset);
    picture->setTextureRect(rect);

    // The picture's earlier -90 plus the frame's tilt of -15, so that both lean alike. Change the
    // two angles together.
    picture->setRotation(-105);
    picture->setOpacity(0);
    KNNode* label = frame->getChildByTag(kTitleLabelTag);
    frame->setVisible(true);
    frame->setOpacity(0);
    frame->setRotation(-15);
    // Across, 307.2 and 128 are both 0.4 of the screen's width (768 and 320); the other coordinate
    // is half its height.
    if (DeviceHardware::isPad())
        frame->setPosition({307.2, 512});
    else
        frame->setPosition(clip_view::isFourInchPhone() ? platform::Point{128, 284} : platform::Point{128, 240});
    frame->setAnchorPoint({0.42, 0.5});
    // The title was hidden by fRunPictureActions, so it is shown again here and fades in over the
    // same time as the frame.
    if (auto* text = dynamic_cast<KNLabelTTF*>(label)) {
        text->setVisible(true);
        text->setOpacity(0);
        text->runAction(KNFadeIn::actionWithDuration(d));
    }
    // Taken from the current scale, so the layouts keep their differences: 2.0 becomes 1.2 on a
    // retina tablet, 0.5 becomes 0.325 on a plain phone.
    const float pictureScale = picture->scale() * (DeviceHardware::isPad() ? 0.6f : 0.65f);
    // The spawn lasts as long as its longest part, 0.6 s, so fadePicture follows after 1.8 s. Only
    // the picture's sequence carries the callback, so the chain moves on once.
    picture->runAction(KNSequence::actions(
        KNSpawn::actions(KNFadeIn::actionWithDuration(d), KNScaleTo::actionWithDuration(0.6, pictureScale)),
        KNDelayTime::actionWithDuration(1.2), KNCallFunc::actionWithTarget(this, KN_SEL(MovesPopLayer::fadePicture))));
    frame->runAction(
        KNSpawn::actions(KNFadeIn::actionWithDuration(d), KNScaleTo::actionWithDuration(0.6, frame->scale() * 0.75f)));
}

// Slides rather than fades: both sprites move by the same distance in the same time, so the
// picture stays in its frame.
void MovesPopLayer::fadePicture() {
    KNNode* picture = getChildByTag(kPictureTag);
    KNNode* frame = getChildByTag(kPictureFrameTag);
    const bool pad = DeviceHardware::isPad();
    if (!pad && picture) picture->setRotation(-105);
    const platform::Point by = pad ? platform::Point{900, 0} : platform::Point{400, 0};
    const double slide = pad ? 0.84 : 0.6;
    if (frame) frame->runAction(KNMoveBy::actionWithDuration(slide, by));
    if (picture) picture->runAction(KNMoveBy::actionWithDuration(slide, by));
    // The wait runs on the layer, so the return happens even if a sprite is missing. It is shorter
    // than the slide: the sprites are removed after about 857 of 900 points on a tablet and 267 of
    // 400 on a phone. Change these times together with slide.
    runAction(
        KNSequence::actions(KNDelayTime::actionWithDuration(pad ? 0.8 : 0.4),
                            KNCallFunc::actionWithTarget(this, KN_SEL(MovesPopLayer::removePictureAndResumeApp))));
}

void MovesPopLayer::removePictureAndResumeApp() {
    removeChildByTag(kPictureFrameTag, true);
    removeChildByTag(kPictureTag, true);
    resumeAfterPicture();
}

// The common end of the full sequence and of takePicture's early exits. Touches are switched on
// here for tablets only, so phone code must not rely on this call for that.
void MovesPopLayer::resumeAfterPicture() {
    playPictureMovie("LookReverse");
    if (DeviceHardware::isPad()) setTouchEnabled(true);
    schedule(KN_SEL(MovesPopLayer::showPump), 0.5);
}
