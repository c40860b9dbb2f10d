/*
 * Runs the scene as a loop of short scheduled steps and clip callbacks. onEnter builds the cover,
 * buttons and sounds; knTouchesBegan then picks a mode and has the movie player start a chunk, and
 * the player's finished callbacks decide what follows. A move or a deflation returns through
 * backToIdle to showCamera, where readyToPlayAction clears the mode flags and the pump stage
 * together. Two gates hold touches back: setTouchEnabled for the layer as a whole, and _allowTouch
 * while a chunk plays. The burst drops the movie player, so steps that may run later test it for
 * null.
 */
#include "game/MovesPopLayer.h"

#include <algorithm>

#include "game/AudioRoute.h"
#include "game/ClipView.h"
#include "game/InflationScene.h"
#include "game/extras/AdsScene.h"
#include "game/utilities/DeviceHardware.h"
#include "game/utilities/KNParticleSystemQuad_Knotterbeast.h"
#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNLabelTTF.h"
#include "knot2d/KNTextureCache.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioSession.h"
#include "platform/media/SystemSound.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Touch.h"

namespace {

constexpr const char* kPumpAtRest = "pump0@2x.png";
constexpr const char* kPumpPressed = "pump1@2x.png";

// Moves each side outwards by the margin, so width and height grow by twice as much: a 60 by 60
// box at (10, 10) with a margin of 30 becomes 120 by 120 at (-20, -20).
platform::Rect grown(platform::Rect r, double margin) {
    return {{r.origin.x - margin, r.origin.y - margin}, {r.size.width + 2 * margin, r.size.height + 2 * margin}};
}

// All four edges count as inside, so a touch exactly on the border is a hit.
bool contains(const platform::Rect& r, platform::Point p) {
    return p.x >= r.origin.x && p.x <= r.origin.x + r.size.width && p.y >= r.origin.y &&
           p.y <= r.origin.y + r.size.height;
}

KNTexture2D* texture(const char* file) { return KNTextureCache::sharedTextureCache()->addImage(file); }

}  // namespace

// Falls back to the global factor when the shared director is not the iOS one and the cast gives
// null.
float MovesPopLayer::contentScale() {
    auto* director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
    return director ? director->contentScaleFactor() : knContentScaleFactor;
}

// Half of each portrait size in points: 768 by 1024 on the pad, 320 by 568 on the four-inch phone,
// 320 by 480 on the others.
platform::Point MovesPopLayer::sceneCentre() {
    if (DeviceHardware::isPad()) return {384, 512};
    return clip_view::isFourInchPhone() ? platform::Point{160, 284} : platform::Point{160, 240};
}

// The caller gets an unparented sprite and must test it for null before adding it.
KNSprite* MovesPopLayer::whiteSheet() {
    KNSprite* sheet = KNSprite::spriteWithFile("whiteBackground.png");
    if (!sheet) return nullptr;
    sheet->setPosition(sceneCentre());
    // The uniform scale has to be set first, because the pad factors below multiply the scale
    // already on the sheet. They stretch the axes unequally: 320 by 480 grows to 768 by 1024.
    sheet->setScale(contentScale());
    if (DeviceHardware::isPad()) {
        sheet->setScaleX(sheet->scaleX() * 2.4f);
        sheet->setScaleY(sheet->scaleY() * 2.1333334f);
    }
    return sheet;
}

bool MovesPopLayer::init() {
    if (!KNLayer::init()) return false;
    // Touches stay off until sceneReady turns them on at the end of the camera's first fade,
    // although readyToPlayAction below already sets _allowTouch.
    setTouchEnabled(false);
    _allSounds.clear();
    _currentMove = nullptr;
    _lastMoveIndex = 0;
    _changingScene = false;
    readyToPlayAction();
    _animalsData = AnimalsData::sharedAnimalsdata();
    _zolkMoviePlayer = platform::make<ZolkMoviePlayer>([](ZolkMoviePlayer& p) { return p.init(); });
    _zolkMoviePlayer->setDelegate(this);
    return true;
}

// Neither the timer nor the player may call into a layer that is being destroyed. The delegate is
// cleared before stop(), so that nothing stop() reports can reach this object.
MovesPopLayer::~MovesPopLayer() {
    if (_timer) _timer->invalidate();
    if (_zolkMoviePlayer) {
        _zolkMoviePlayer->setDelegate(nullptr);
        _zolkMoviePlayer->stop();
    }
}

// Clears the three modes and the stage in one go, so that the next pump starts again from "pop1".
// showCamera calls it on each return to the ready state; a mode flag left set would make
// knTouchesBegan ignore or misroute touches.
void MovesPopLayer::readyToPlayAction() {
    _allowTouch = true;
    _movesModeActivated = false;
    _pictureModeActivated = false;
    _popModeActivated = false;
    _popStage = 0;
}

// ------------------------------------------------------------------ entering

void MovesPopLayer::onEnter() {
    KNLayer::onEnter();
    // The counts cover one stay in the scene; the body and camera counts are also zeroed in
    // pumpOnce once they have been reported.
    _takePictureTimes = _bodyTouches = _totalTouches = _cameraTouches = 0;
    loadSounds();
    // The pop takes the clip away: the burst goes off on the clips' own
    // backdrop, not on whatever the window shows behind them.
    clip_view::paintInflationBackdrop();

    const bool pad = DeviceHardware::isPad();
    const bool retina = _animalsData->retinaDisplaySupported();

    // Order 5 puts the cover above the particles, which emitterTrigger adds at 3.
    if (KNSprite* cover = whiteSheet()) addChild(cover, 5, kWhiteCoverTag);
    // Starts the opening chain: the cover begins to fade, and 0.3 s later playZolkChunk begins
    // asking the player for its idle loop.
    schedule(KN_SEL(MovesPopLayer::fDelayFadeTillMovieReady), pad ? 0.05 : 0.01);

    if (Animal* animal = _animalsData->currentAnimal()) _zolkMoviePlayer->loadMovie(animal->name() + "Play", "mp4");

    _picCamera = KNSprite::spriteWithFile("cameraicon.png");
    if (_picCamera) {
        const platform::Size size = _picCamera->contentSize();
        platform::Point position{size.width / 2, size.height / 2};
        // The halved position suits an image shown at half its pixel size, and 10 points keep it
        // off the corner: a content width of 100 gives x = 50, then 50 / 2 + 10 = 35.
        if (!pad && retina) position = {position.x / 2 + 10, position.y / 2 + 10};
        _picCamera->setPosition(position);
        addChild(_picCamera.get());
        // Hidden through its opacity alone, since the touch test asks visible(). showCamera fades
        // the opacity up to 255.
        _picCamera->setVisible(true);
        _picCamera->setOpacity(0);
    }

    _pump = KNSprite::spriteWithFile(kPumpAtRest);
    if (_pump) {
        // The pump sits near the top left corner, as y runs upwards in GL coordinates: 539.5 on a
        // screen 568 high is 28.5 below the top. Without a retina display the pump is drawn at
        // half size, and on the pad the camera is halved here too.
        if (pad && retina) {
            _pump->setPosition({31, 989.5});
        } else if (pad) {
            _pump->setPosition({58, 970});
            _pump->setScale(0.5f);
            if (_picCamera) _picCamera->setScale(0.5f);
        } else if (clip_view::isFourInchPhone()) {
            _pump->setPosition({27.5, 539.5});
        } else {
            _pump->setPosition({26.5, 447.99997});
            if (!retina) _pump->setScale(0.5f);
        }
        addChild(_pump.get());
        _pump->setRotation(-90);
        _pump->setVisible(false);
    }

    schedule(KN_SEL(MovesPopLayer::showPump), 0);
    schedule(KN_SEL(MovesPopLayer::showCamera), 0);
    // Start of the "Pop Time" that willGoToInflationScene reports.
    _readyDate = platform::RunLoop::now();
}

// Fills the map from a dictionary of sound key to file name. When the list can't be read the map
// stays empty, sound() gives null for each key, and the scene goes on in silence.
void MovesPopLayer::loadSounds() {
    _allSounds.clear();
    const auto path = platform::Bundle::mainBundle()->pathForResource("MovesPopLayerSounds", "plist");
    const auto list = path ? platform::propertyListFromFile(*path) : std::nullopt;
    if (!list || !list->isDictionary()) {
        platform::log("MovesPopLayer: no sound list");
        return;
    }
    for (const auto& [key, file] : list->dictionaryValue()) {
        auto sound = platform::make<Sound>();
        sound->loadFile(file.stringValue());
        _allSounds[key] = sound;
    }
}

// The map keeps the reference; the pointer is good until loadSounds or onExit clears the map, so
// callers should not store it.
Sound* MovesPopLayer::sound(const std::string& key) const {
    auto it = _allSounds.find(key);
    return it == _allSounds.end() ? nullptr : it->second.get();
}

void MovesPopLayer::playSound(const std::string& key) {
    if (Sound* s = sound(key)) s->play();
}

void MovesPopLayer::stopSound(const std::string& key) {
    if (Sound* s = sound(key); s && s->isPlaying()) s->stop();
}

// ------------------------------------------------------------------- steps

void MovesPopLayer::fDelayFadeTillMovieReady(double) {
    unschedule(KN_SEL(MovesPopLayer::fDelayFadeTillMovieReady));
    // Once faded the cover shows nothing, yet a sheet over the whole screen
    // would still be blended at every frame: it is hidden then.
    if (KNNode* cover = getChildByTag(kWhiteCoverTag))
        cover->runAction(KNSequence::actions(KNFadeTo::actionWithDuration(0.5, 0), KNHide::action()));
    // The clip is first asked for 0.3 s into the 0.5 s fade, while the cover still hides part of
    // the change.
    schedule(KN_SEL(MovesPopLayer::playZolkChunk), 0.3);
}

void MovesPopLayer::playZolkChunk(double) {
    // A false result leaves the step scheduled, so it asks again after the same interval.
    if (_zolkMoviePlayer && _zolkMoviePlayer->playZolkChunk()) unschedule(KN_SEL(MovesPopLayer::playZolkChunk));
}

// The gate back to the ready state, on entry as well as after a move or a deflation. The modes are
// reset as the fade begins. On entry touches still wait 0.75 s for sceneReady; on later returns
// the layer already takes touches, so they count at once.
void MovesPopLayer::showCamera(double) {
    unschedule(KN_SEL(MovesPopLayer::showCamera));
    if (_picCamera) {
        _picCamera->stopAllActions();
        _picCamera->runAction(
            KNSequence::actions(KNFadeTo::actionWithDuration(0.75, 255),
                                KNCallFunc::actionWithTarget(this, KN_SEL(MovesPopLayer::sceneReady))));
    }
    readyToPlayAction();
}

void MovesPopLayer::sceneReady() { setTouchEnabled(true); }

void MovesPopLayer::showPump(double) {
    unschedule(KN_SEL(MovesPopLayer::showPump));
    if (!_pump) return;
    // Opacity goes to 0 before the pump is made visible, so that it doesn't flash at full strength
    // ahead of the fade.
    _pump->setOpacity(0);
    _pump->setVisible(true);
    _pump->runAction(KNFadeTo::actionWithDuration(0.75, 255));
}

// Puts the resting picture back in case the pump was hidden while pressed, and stops a fade still
// running. The opacity may be left part way; showPump sets it to 0 before the next fade.
void MovesPopLayer::hidePump() {
    if (!_pump) return;
    if (KNTexture2D* rest = texture(kPumpAtRest)) _pump->setTexture(rest);
    _pump->setVisible(false);
    _pump->stopAllActions();
}

// Leaves visible() true, unlike hidePump. What keeps a touch off the faded camera is the mode
// flags and _allowTouch, not the sprite.
void MovesPopLayer::hideCamera() {
    if (!_picCamera) return;
    _picCamera->stopAllActions();
    _picCamera->setOpacity(0);
}

void MovesPopLayer::playMovie(double) {
    unschedule(KN_SEL(MovesPopLayer::playMovie));
    if (_currentMove && _zolkMoviePlayer) _zolkMoviePlayer->playActionChunkWithName(_currentMove->name());
}

void MovesPopLayer::fContinuePlayActionChunk(const std::string& chunk) {
    if (_zolkMoviePlayer) _zolkMoviePlayer->continuePlayActionChunkWithName(chunk);
    hideCamera();
}

// The stage reached picks the clip: after two pumps it is "popReverse2". _popStage must still hold
// that value here; showCamera resets it after the deflation has ended. Touches are shut so that no
// pump can cut into the deflation.
void MovesPopLayer::fDelayplayReverseChunk(double) {
    unschedule(KN_SEL(MovesPopLayer::fDelayplayReverseChunk));
    _allowTouch = false;
    if (_zolkMoviePlayer) _zolkMoviePlayer->playReverseChunkWithName("popReverse" + std::to_string(_popStage));
    if (Sound* leak = sound("balloonLeak"); leak && !leak->isPlaying()) leak->play();
}

// Runs 0.2 s after the last pump, well before the 0.9 s hand-over selects the next animal, so the
// label names the animal that popped.
void MovesPopLayer::fVibrate(double) {
    unschedule(KN_SEL(MovesPopLayer::fVibrate));
    platform::SystemSound::play(platform::kSystemSoundVibrate);
    Animal* animal = _animalsData->currentAnimal();
    track("Popped", animal ? std::optional<std::string>(animal->name()) : std::nullopt, 1);
}

void MovesPopLayer::fPlayPopSound(double) {
    unschedule(KN_SEL(MovesPopLayer::fPlayPopSound));
    playSound("balloonPop");
}

void MovesPopLayer::fDelayplayActionChunk(double) {
    unschedule(KN_SEL(MovesPopLayer::fDelayplayActionChunk));
    if (_zolkMoviePlayer) _zolkMoviePlayer->playActionChunkWithName("pop");
    hideCamera();
}

void MovesPopLayer::runAfter(double delay, std::function<void()> block) {
    runAction(
        KNSequence::actions(KNDelayTime::actionWithDuration(delay), KNCallBlock::actionWithBlock(std::move(block))));
}

void MovesPopLayer::track(const std::string& category, const std::optional<std::string>& label, double value) {
    ZOLKParentsSectionLib::sharedInstance()->trackCategory(category, std::nullopt, label, value);
}

// ----------------------------------------------------------------- touches

void MovesPopLayer::knTouchesBegan(const platform::TouchSet& touches, platform::Event*) {
    if (touches.empty()) return;
    auto* director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
    // One touch of the set is used; further fingers landing in the same event are ignored.
    platform::Touch* touch = *touches.begin();
    const platform::Point point = director ? director->convertTouchToGL(touch) : touch->locationInView(nullptr);

    if (_movesModeActivated || _pictureModeActivated || !_allowTouch) return;

    // The camera is tested first, then the pump, then the animal, so a touch within a button's
    // margin goes to the button even where it overlaps the animal. In pop mode the camera is
    // passed over.
    if (_picCamera && contains(grown(_picCamera->boundingBox(), kButtonMargin), point) && _picCamera->visible() &&
        !_popModeActivated) {
        hideCamera();
        hidePump();
        if (_zolkMoviePlayer) _zolkMoviePlayer->pause();
        _pictureModeActivated = true;
        // Stays shut until readyToPlayAction opens it again.
        _allowTouch = false;
        playPictureMovie("Look");
        return;
    }
    const bool onPump = _pump && contains(grown(_pump->boundingBox(), kButtonMargin), point);
    // Once pumping has begun, a touch off the pump does nothing: the animal can't start a move
    // while it is inflated.
    if (!onPump && !_popModeActivated) {
        startMove(point);
        return;
    }
    if (_pump && _pump->visible()) {
        pumpOnce();
        return;
    }
    // The touch fell where the pump would be, but the pump is hidden, so it counts as a touch on
    // whatever lies there.
    if (!_popModeActivated) startMove(point);
}

void MovesPopLayer::knTouchesEnded(const platform::TouchSet&, platform::Event*) {
    if (!_pump) return;
    if (KNTexture2D* rest = texture(kPumpAtRest)) _pump->setTexture(rest);
}

// A touch outside the animal, or an animal without moves, returns before anything changes, so
// neither the counts nor the move order advance.
void MovesPopLayer::startMove(platform::Point point) {
    Animal* animal = _animalsData->currentAnimal();
    if (!animal || animal->moves().empty() || !contains(animal->animalRect(), point)) return;
    ++_bodyTouches;
    ++_totalTouches;
    // _lastMoveIndex holds the move to play next, not the one played last. With three moves it
    // runs 0, 1, 2, 0; the remainder keeps it in range for this animal's list.
    _currentMove = animal->moves()[_lastMoveIndex];
    _lastMoveIndex = (_lastMoveIndex + 1) % animal->moves().size();
    // A showCamera still pending would call readyToPlayAction and reopen touches in the middle of
    // the move.
    unschedule(KN_SEL(MovesPopLayer::showPump));
    unschedule(KN_SEL(MovesPopLayer::showCamera));
    hidePump();
    hideCamera();
    _movesModeActivated = true;
    _allowTouch = false;
    if (_zolkMoviePlayer) {
        // The player gets the vibration settings before playMovie starts the chunk 0.0625 s later.
        _zolkMoviePlayer->setVibrationDuration(_currentMove->mVibrationDuration());
        _zolkMoviePlayer->setVibrationTime(_currentMove->mVibTime());
    }
    schedule(KN_SEL(MovesPopLayer::playMovie), 0.0625);
}

// One stage per call. The first three pumps raise _popStage to 1, 2 and 3 and play "pop1" to
// "pop3"; the fourth makes it 4, equal to kPopStages, and takes the burst branch, which plays no
// further chunk.
void MovesPopLayer::pumpOnce() {
    if (KNTexture2D* pressed = texture(kPumpPressed)) _pump->setTexture(pressed);
    // A pump within the 2 s after a stage cancels the deflation waiting to start.
    unschedule(KN_SEL(MovesPopLayer::fDelayplayReverseChunk));
    _popModeActivated = true;
    const std::int64_t before = _popStage++;
    if (_popStage == kPopStages && !_changingScene) {
        schedule(KN_SEL(MovesPopLayer::fVibrate), 0.2);
        stopSound("balloonExpand");
        schedule(KN_SEL(MovesPopLayer::fPlayPopSound), 0);
        _pump->runAction(KNFadeTo::actionWithDuration(0.1, 0));
        setTouchEnabled(false);
        emitterTrigger();
        return;
    }
    // The first pump of a run reports the touches gathered before it, then zeroes them so that
    // none is reported twice. After a deflation the stage is 0 again, and the next first pump
    // reports anew.
    if (before == 0) {
        track("Body touches", std::nullopt, static_cast<double>(static_cast<std::int32_t>(_bodyTouches)));
        track("Camera touches", std::nullopt, static_cast<double>(static_cast<std::int32_t>(_cameraTouches)));
        _bodyTouches = 0;
        _cameraTouches = 0;
    }
    fContinuePlayActionChunk("pop" + std::to_string(_popStage));
    if (Sound* expand = sound("balloonExpand"); expand && !expand->isPlaying()) expand->play();
    // Further pumps wait until moviePlayerFinishedChunk reports the end of this stage's chunk.
    _allowTouch = false;
}

// ------------------------------------------------------------- chunk ends

void MovesPopLayer::backToIdle() {
    // The idle loop is asked for first; the modes are cleared 0.15 s later by showCamera, so
    // touches are still refused while the clip changes over. After a deflation the pump is still
    // visible and is not faded in a second time.
    schedule(KN_SEL(MovesPopLayer::playZolkChunk), 0.1);
    schedule(KN_SEL(MovesPopLayer::showCamera), 0.25);
    if (_pump && !_pump->visible()) schedule(KN_SEL(MovesPopLayer::showPump), 0.25);
}

// The prefix test covers each pump stage; deflations arrive through the reverse callback instead.
// "run" leads into "runAgain", which matches no case here and so ends in backToIdle like any other
// move.
void MovesPopLayer::moviePlayerFinishedChunk(ZolkMoviePlayer*, const std::string& chunk) {
    if (chunk.starts_with("pop")) {
        _allowTouch = true;
        schedule(KN_SEL(MovesPopLayer::fDelayplayReverseChunk), 2.0);
    } else if (chunk == "Look") {
        takePicture();
    } else if (chunk == "run") {
        if (_zolkMoviePlayer) _zolkMoviePlayer->playActionChunkWithName("runAgain");
    } else {
        backToIdle();
    }
}

void MovesPopLayer::moviePlayerFinishedReverseChunk(ZolkMoviePlayer*, const std::string&) {
    if (Sound* leak = sound("balloonLeak"); leak && leak->isPlaying()) leak->stop();
    backToIdle();
}

void MovesPopLayer::updateMoviePlayerWhenAlarmShow(bool shown) {
    if (!_zolkMoviePlayer) return;
    if (shown)
        _zolkMoviePlayer->wait();
    else
        _zolkMoviePlayer->resume();
}

// --------------------------------------------------------------- the pop

void MovesPopLayer::emitterTrigger() {
    const auto path = platform::Bundle::mainBundle()->pathForResource("ParticleSystem", "plist");
    const auto lists = path ? platform::propertyListFromFile(*path) : std::nullopt;
    Animal* animal = _animalsData->currentAnimal();
    const std::string name = animal ? animal->name() : std::string();
    // Used in place of the list when it can't be read, so that `files` has something to refer to.
    const platform::Value none;
    const platform::Value& files = lists ? (*lists)[name]["ParticleType"] : none;

    const platform::Size screen = platform::Screen::mainScreen()->bounds().size;
    // Taking the shorter and longer side gives portrait places whichever way the bounds are
    // reported. For 320 by 480 the burst is at (160, 240), and for "snails" at (160, 360) and
    // (160, 120).
    const double s = std::min(screen.width, screen.height);
    const double l = std::max(screen.width, screen.height);
    std::vector<platform::Point> places{{s / 2, l / 2}};
    if (name == "snails") places = {{s / 2, 0.75 * l}, {s / 2, 0.25 * l}};

    bool first = true;
    for (std::size_t i = 0; i < files.count(); ++i) {
        for (const platform::Point& place : places) {
            auto* system = KNParticleSystemQuad_Knotterbeast::particleWithFile(files[i].stringValue());
            if (!system) continue;
            system->setPosition(place);
            system->setAutoRemoveOnFinish(true);
            addChild(system, 3);
            // The clip is given up once a first particle system exists; if none can be loaded it
            // stays on screen. The delegate goes before stop(), so that the end of the clip can't
            // start another step here.
            if (first && _zolkMoviePlayer) {
                // The burst takes the clip's place.
                _zolkMoviePlayer->setDelegate(nullptr);
                _zolkMoviePlayer->stop();
                _zolkMoviePlayer = nullptr;
            }
            first = false;
        }
    }
    // One hand-over at most is pending, so an earlier timer is cancelled before this one replaces
    // it.
    if (_timer) _timer->invalidate();
    _timer = platform::Timer::scheduledTimer(0.9, false, this, KN_SEL(MovesPopLayer::willGoToInflationScene));
}

void MovesPopLayer::willGoToInflationScene() {
    if (_timer) _timer->invalidate();
    _timer = nullptr;
    // Seconds since the layer entered, counted forwards.
    track("Pop Time", std::nullopt, std::max(0.0, platform::RunLoop::now() - _readyDate));
    _changingScene = true;
    setTouchEnabled(false);
    setupAudioRoute();
    goToInflationScene();
}

void MovesPopLayer::goToInflationScene() {
    if (DeviceHardware::isPad()) KNTextureCache::sharedTextureCache()->dumpCachedTextureInfo();
    // Comes before the scene is made, so that the new scene finds the next animal as the current
    // one.
    _animalsData->selectNextAnimal();
    if (auto scene = platform::make<InflationScene>(
            [](InflationScene& s) { return s.initWithFirstBalloonSlidingOnEnter(true, false); }))
        KNDirector::sharedDirector()->replaceScene(scene);
}

// ----------------------------------------------------------------- leaving

void MovesPopLayer::onExit() {
    track("Take picture times", std::nullopt, static_cast<double>(_takePictureTimes));
    // A pending hand-over must not fire into a scene that is gone.
    if (_timer) _timer->invalidate();
    _timer = nullptr;
    // Undoes what onEnter built, as onEnter makes the sprites and sounds afresh. The camera's
    // actions are stopped because its fade ends in a call to sceneReady, which would turn touches
    // on for a layer that has left.
    removeAllChildrenWithCleanup(true);
    if (_picCamera) _picCamera->stopAllActions();
    if (_pump) _pump->stopAllActions();
    _picCamera = nullptr;
    _pump = nullptr;
    _allSounds.clear();
    KNLayer::onExit();
}

// ------------------------------------------------ present, called by nothing

void MovesPopLayer::drawMoves() {
    Animal* animal = _animalsData->currentAnimal();
    if (!animal) return;
    auto* director = KNDirector::sharedDirector();
    for (const auto& move : animal->moves()) {
        KNLabelTTF* label = KNLabelTTF::labelWithString(move->name(), "Arial", 17);
        if (!label) continue;
        label->setColor({0, 0, 0});
        label->setPosition(director->convertToGL(move->touchPoint()));
        addChild(label);
    }
}

void MovesPopLayer::allowMixingOfAudoSessions() {
    auto* session = platform::AudioSession::sharedInstance();
    // Each step only when the one before succeeded.
    if (!session->setActive(true)) return;
    session->setCategory(platform::AudioSessionCategory::Ambient);
    session->setMixWithOthers(true);
}

void MovesPopLayer::hideParentChildren() {
    if (KNNode* parent = this->parent()) parent->removeChildByTag(kFlashTag, true);
    setTouchEnabled(true);
}

void MovesPopLayer::showAds() {
    if (auto scene = platform::make<AdsScene>([](AdsScene& s) { return s.init(); }))
        KNDirector::sharedDirector()->replaceScene(scene);
}
