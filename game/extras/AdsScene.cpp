/*
 * Runs the advertisement as a chain in which each step starts the next. Entering loads the clip
 * and, after a delay, plays its first part; the player's "AD" report drops a picture, which brings
 * up the store button, the saving of the photo and the slide-out. Then the closing part plays, and
 * its "AD_OUT" report replaces the scene with the inflation scene. The store button opens a number
 * question that can hold the closing part back, so _alert, _closingHeldBack and _hasPlayed
 * together decide when it starts.
 */
#include "game/extras/AdsScene.h"

#include "game/AnimalsData.h"
#include "game/AudioRoute.h"
#include "game/ClipView.h"
#include "game/InflationScene.h"
#include "game/utilities/DeviceHardware.h"
#include "game/utilities/KNMenuItemImageKnotterbeast.h"
#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/support/KNFileUtils.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/PhotoAlbum.h"
#include "platform/ui/Window.h"

namespace {

constexpr const char* kClipName = "crabCamera";
constexpr const char* kClipType = "mp4";
constexpr const char* kStorePageKey = "AdStorePage";
constexpr const char* kRightAnswer = "73";
constexpr std::uint64_t kPhotoCount = 3;

std::string localized(const std::string& key) { return platform::Bundle::mainBundle()->localizedStringForKey(key, ""); }

// The window the alerts cover: the key window, else the GL view's.
platform::View* alertWindow() {
    if (platform::Window* key = platform::Application::sharedApplication()->keyWindow()) return key;
    platform::View* gl = clip_view::glView();
    return gl ? gl->window() : nullptr;
}

}  // namespace

// ------------------------------------------------------------------- scene

bool AdsScene::init() {
    if (!KNScene::init()) return false;
    auto* layer = platform::makeAutoreleased<AdLayer>([](AdLayer& l) { return l.init(); });
    if (!layer) return false;
    // The tag is how layer() finds this child again; the scene keeps no pointer of its own.
    addChild(layer, 0, kLayerTag);
    return true;
}

AdsScene::~AdsScene() { removeAllChildrenWithCleanup(true); }

AdLayer* AdsScene::layer() const { return dynamic_cast<AdLayer*>(getChildByTag(kLayerTag)); }

// ------------------------------------------------------------------- layer

bool AdLayer::init() {
    if (!KNLayer::init()) return false;
    setTouchEnabled(false);
    _photoIndex = 0;
    _adPlayer = platform::make<ZolkMoviePlayer>([](ZolkMoviePlayer& p) { return p.init(); });
    _adPlayer->setDelegate(this);
    _hasPlayed = false;
    return true;
}

AdLayer::~AdLayer() {
    // An alert still up must not call back into a layer that is gone.
    if (_alert) {
        _alert->setDelegate(nullptr);
        _alert->removeFromSuperview();
    }
    // The player holds its delegate as a plain pointer, so it has to be cleared before the layer
    // goes.
    if (_adPlayer) _adPlayer->setDelegate(nullptr);
}

void AdLayer::onEnter() {
    KNLayer::onEnter();
    ZOLKParentsSectionLib::sharedInstance()->trackCategory("Ad Enters", std::nullopt, std::nullopt, 1);
    _adPlayer->loadAdMovie(kClipName, kClipType);
    // The clip is loaded before the wait begins, because playAd() does nothing on a player without
    // one.
    runAction(KNSequence::actions(KNDelayTime::actionWithDuration(kPlayDelay), KNCallBlock::actionWithBlock([this] {
                                      if (_adPlayer) _adPlayer->playAd();
                                  })));
}

void AdLayer::onExit() {
    unschedule(KN_SEL(AdLayer::slideOutPicture));
    // A layer that has left must not act on its clip any more (an "AD_OUT"
    // would replace whatever scene runs now); its clip view goes with it.
    _adPlayer->stop();
    KNLayer::onExit();
}

// The names are the ones playAd() and playAdOut() report; other chunks are ignored.
void AdLayer::moviePlayerFinishedChunk(ZolkMoviePlayer*, const std::string& chunk) {
    if (chunk == "AD")
        dropPicture();
    else if (chunk == "AD_OUT")
        goToInflationScene();
}

void AdLayer::runAfter(double delay, const platform::Selector& selector) {
    runAction(
        KNSequence::actions(KNDelayTime::actionWithDuration(delay), KNCallFunc::actionWithTarget(this, selector)));
}

void AdLayer::dropPicture() {
    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();
    const std::int64_t stored = defaults->integerForKey(kLastSavedPhotoKey);
    // Steps through the photos in turn across visits: a stored 0, 1 or 2 gives 1, 2 or 3, while 3,
    // a negative or a larger number starts again at 1. The range check also keeps the number
    // usable in the picture's file name.
    _photoIndex = stored >= 0 && static_cast<std::uint64_t>(stored) < kPhotoCount ? stored + 1 : 1;
    defaults->setInteger(static_cast<std::int64_t>(_photoIndex), kLastSavedPhotoKey);
    defaults->save();

    const bool pad = DeviceHardware::isPad();
    auto* director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
    const float scale = director ? director->contentScaleFactor() : knContentScaleFactor;
    _pictureSprite = KNSprite::spriteWithFile("advertisement" + std::to_string(_photoIndex) + "Polaroid.png");
    if (!_pictureSprite) {
        platform::log("AdLayer: no picture for photo %llu", static_cast<unsigned long long>(_photoIndex));
        // Without a picture there is no drop whose end could call waitSave(), so it is called
        // directly and the chain goes on.
        waitSave();
        return;
    }
    _pictureSprite->setScale(scale);
    if (!pad && _photoIndex == 2) _pictureSprite->setAnchorPoint({0.55, 0.4});
    if (pad)
        _pictureSprite->setPosition({384, 512});
    else
        _pictureSprite->setPosition(clip_view::isFourInchPhone() ? platform::Point{160, 284}
                                                                 : platform::Point{160, 240});
    _pictureSprite->setRotation(-100);
    addChild(_pictureSprite.get());
    // The picture starts at the content scale and shrinks into place: on a phone with a scale of 2
    // it goes from 2 to 1, on tablets it ends at 0.9. The end of the shrinking starts waitSave().
    _pictureSprite->runAction(KNSequence::actions(KNScaleTo::actionWithDuration(kDropDuration, pad ? 0.9f : scale / 2),
                                                  KNCallFunc::actionWithTarget(this, KN_SEL(AdLayer::waitSave))));
}

void AdLayer::waitSave() {
    auto* item = KNMenuItemImageKnotterbeast::itemWithNormalImage("AppStore.png", "AppStore.png", this,
                                                                  KN_SEL(AdLayer::tryOpenAppstre));
    // If the button's image gives no item, an empty menu takes its place, so the lines below and
    // fadeOutAd() still have a menu to work with.
    _appstoreMenu = item ? KNMenu::menuWithItems({item}) : KNMenu::menuWithItems({});
    if (DeviceHardware::isPad())
        _appstoreMenu->setPosition({698, 894});
    else
        _appstoreMenu->setPosition(clip_view::isFourInchPhone() ? platform::Point{290, 505}
                                                                : platform::Point{290, 417});
    addChild(_appstoreMenu.get(), kAppstoreMenuZ);
    runAfter(kSaveDelay, KN_SEL(AdLayer::savePicture));
}

void AdLayer::savePicture() {
    // Photo 1 is shown but not put in the album; the others are saved from the bundle's jpg, not
    // from the Polaroid picture on screen.
    if (_photoIndex != 1) {
        const std::string name = "advertisement" + std::to_string(_photoIndex);
        const auto path = platform::Bundle::mainBundle()->pathForResource(name, "jpg");
        platform::Image* image = path ? platform::Image::imageWithContentsOfFile(*path) : nullptr;
        // The album's completion has nothing to do: the advertisement goes on
        // whether the photo was kept or not.
        platform::PhotoAlbum::saveImage(image);
    }
    schedule(KN_SEL(AdLayer::slideOutPicture), kSlideOutDelay);
}

void AdLayer::slideOutPicture(double) {
    // A scheduled selector repeats at its interval, so it is taken off first to make this a single
    // run.
    unschedule(KN_SEL(AdLayer::slideOutPicture));
    const double distance = DeviceHardware::isPad() ? 750 : 500;
    auto* done = KNCallFunc::actionWithTarget(this, KN_SEL(AdLayer::fadeOutAd));
    // When there is no picture to move, a delay of the same length stands in, so fadeOutAd() comes
    // at the same time either way.
    if (_pictureSprite)
        _pictureSprite->runAction(
            KNSequence::actions(KNMoveBy::actionWithDuration(kSlideDuration, {distance, 0}), done));
    else
        runAction(KNSequence::actions(KNDelayTime::actionWithDuration(kSlideDuration), done));
}

void AdLayer::fadeOutAd() {
    if (_appstoreMenu) removeChild(_appstoreMenu.get(), true);
    // The closing part ends in a change of scene, which must not happen under an open question.
    // The flag leaves the start to alertViewDidDismissWithButtonIndex().
    if (_alert && _alert->isVisible()) {
        _closingHeldBack = true;
        return;
    }
    // Cancelling the question earlier has already started the closing part, and a second start
    // would seek it back to its beginning.
    if (!_hasPlayed) playAdOut();
}

void AdLayer::playAdOut() {
    _adPlayer->playAdOut();
    _hasPlayed = true;
}

void AdLayer::goToInflationScene() {
    if (DeviceHardware::isPad()) KNTextureCache::sharedTextureCache()->dumpCachedTextureInfo();
    setupAudioRoute();
    // The next animal is chosen before the inflation scene is built, so that the scene is made
    // with the new choice in place.
    AnimalsData::sharedAnimalsdata()->selectNextAnimal();
    if (auto scene = platform::make<InflationScene>(
            [](InflationScene& s) { return s.initWithFirstBalloonSlidingOnEnter(true, false); }))
        KNDirector::sharedDirector()->replaceScene(scene);
}

// -------------------------------------------------------------------- gate

void AdLayer::tryOpenAppstre() { showBabyGate(); }

// Only prepares the alert; the caller shows it. _alert then refers to the newest alert, which is
// what the visibility checks look at.
platform::AlertView* AdLayer::showAlert(const std::string& message, const std::string& cancel,
                                        const std::vector<std::string>& others, int tag) {
    platform::AlertView* alert = platform::AlertView::alert("", message, cancel, others);
    alert->setDelegate(this);
    alert->setTag(tag);
    _alert = alert;
    return alert;
}

void AdLayer::showBabyGate() {
    platform::AlertView* gate =
        showAlert(localized("Type in the number \"seventy three\":"), localized("Cancel"), {localized("OK")}, kGateTag);
    gate->setTransform(platform::AffineTransform::makeTranslation(0, -7));
    // The input style comes before the text field is used, since it is what gives the alert a
    // field to type in.
    gate->setStyle(platform::AlertView::Style::PlainTextInput);
    gate->textField()->setKeyboardType(platform::TextField::KeyboardType::NumberPad);
    gate->show(alertWindow());
    (void)gate->textField()->becomeFirstResponder();
}

bool AdLayer::validateBabyGate(const std::string& text) {
    // The comparison is on the exact text, so "073" or "73" with a space counts as wrong.
    if (text == kRightAnswer) return true;
    showAlert(localized("Identifying code is wrong"), localized("OK"), {}, kWrongAnswerTag)->show(alertWindow());
    return false;
}

void AdLayer::alertViewClickedButtonAtIndex(platform::AlertView* alert, int index) {
    // Only the OK button of the number question, at index 1, is handled here; what follows a
    // cancel or the wrong-answer notice is decided at dismissal.
    if (alert->tag() != kGateTag || index != 1) return;
    const std::string text = alert->textField() ? alert->textField()->text() : std::string();
    if (validateBabyGate(text)) openAppstore();
}

// Closing the wrong-answer notice asks the question again, and cancelling the question starts the
// closing part at once, even before the picture has slid out. After a wrong number the notice is
// already up when the question goes, so the last case does not apply. After the right number given
// before the slide-out, nothing is held back yet and fadeOutAd() starts the closing part later.
void AdLayer::alertViewDidDismissWithButtonIndex(platform::AlertView* alert, int index) {
    if (alert->tag() == kWrongAnswerTag) {
        showBabyGate();
    } else if (index == alert->cancelButtonIndex()) {
        playAdOut();
    } else if (alert->tag() == kGateTag && _closingHeldBack && !_hasPlayed && !(_alert && _alert->isVisible())) {
        // The right answer: the store page is open, and the closing part the
        // open gate held back starts now.
        playAdOut();
    }
}

// Gives nothing unless the information list has both a link for this kind of device and a token.
// The parameters are joined with "&" when the link already contains a "?", otherwise with "?", so
// a link ending in "?id=1" goes on as "?id=1&mt=8&at=" and the token.
std::optional<std::string> AdLayer::appstoreURL() {
    const platform::Value page = platform::Bundle::mainBundle()->objectForInfoDictionaryKey(kStorePageKey);
    const std::string link = page[DeviceHardware::isPad() ? "iPad" : "iPhone"].stringValue();
    const std::string token = page["AffiliateToken"].stringValue();
    if (link.empty() || token.empty()) return std::nullopt;
    return link + (link.find('?') == std::string::npos ? "?" : "&") + "mt=8&at=" + token;
}

void AdLayer::openAppstore() {
    const auto url = appstoreURL();
    if (!url) {
        platform::log("AdLayer: the information list names no store page for the advertisement");
        return;
    }
    platform::Application* app = platform::Application::sharedApplication();
    if (app->canOpenURL(*url)) (void)app->openURL(*url);
}
