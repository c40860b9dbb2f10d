/*
 * Runs the title screen: a balloon flies in, drifts about the middle and, when tapped, bursts into
 * particles while the pictures fade and the inflation scene takes over. The layer builds its still
 * pictures in the initializer and starts the moving parts on entering, or after the transition
 * when _fromXpromo is set. The flight ends in upFinish, which adds the tap target and lets update
 * move the balloon; the tap runs emitterTrigger, whose timers lead to goToInflationScene.
 * Separately, unreadableFiles checks the picture and particle files without building the screen.
 */
#include "game/SplashScene.h"

#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "game/InflationScene.h"
#include "game/KnotterbeastAppDelegate.h"
#include "game/MicrophoneMeters.h"
#include "game/Sound.h"
#include "game/utilities/DeviceHardware.h"
#include "game/utilities/KNParticleSystemQuad_Knotterbeast.h"
#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNMenu.h"
#include "knot2d/KNMenuItem.h"
#include "knot2d/KNParticleSystem.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/device/KNGLView.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/media/SystemSound.h"
#include "platform/ui/Device.h"
#include "platform/ui/Image.h"
#include "platform/ui/Screen.h"
#include "platform/widgets/ImageView.h"

using platform::Point;

namespace {

constexpr const char* kSplashFrames = "splashFrames.plist";
// The pictures of the screen: from the sheet on phones, each from its own
// file on tablets.
constexpr const char* kBackground = "splashBG.png";
constexpr const char* kLogo = "zolk.png";
constexpr const char* kTitle = "balloon_title.png";
constexpr const char* kBalloon = "splashBalloon.png";
constexpr const char* kArrow = "splashArrow.png";
constexpr const char* kPictures[] = {kBackground, kLogo, kTitle, kBalloon, kArrow};
// Phones only, by imageNamed.
constexpr const char* kStripes[] = {"splashStripe1.png", "splashStripe2.png"};

enum class Screen { Pad, Phone568, Phone480 };

// The longer side is compared, so 320 x 568 and 568 x 320 both give Phone568. A phone of any other
// size gets the Phone480 layout.
Screen screenClass() {
    if (DeviceHardware::isPad()) return Screen::Pad;
    const platform::Rect bounds = platform::Screen::mainScreen()->bounds();
    return std::max(bounds.width(), bounds.height()) == 568 ? Screen::Phone568 : Screen::Phone480;
}

// Three values by screen class.
template <class T>
T byScreen(T pad, T phone568, T phone480) {
    switch (screenClass()) {
        case Screen::Pad: return pad;
        case Screen::Phone568: return phone568;
        default: return phone480;
    }
}

float contentScale() { return knContentScaleFactor; }

// The tablet shows each picture from its own file, phones from the sheet at
// half the screen's scale (the sheet's art has two pixels a point).
KNSprite* splashSprite(const std::string& name) {
    if (DeviceHardware::isPad()) return KNSprite::spriteWithFile(name);
    KNSprite* sprite = KNSprite::spriteWithSpriteFrameName(name);
    // A content scale of 2 gives a sprite scale of 1, and a content scale of 1 gives 0.5.
    if (sprite) sprite->setScale(contentScale() * 0.5f);
    return sprite;
}

// A bundle without one of the pictures still shows the screen: an empty
// sprite stands in, and the log says which is missing.
KNSprite* orStandIn(KNSprite* sprite, const std::string& name) {
    if (sprite) return sprite;
    platform::log("SplashLayer: the bundle has no picture %s", name.c_str());
    return KNSprite::node();
}

// arc4random's stand-in: a fresh 32-bit random number.
std::uint32_t random32() {
    // Seeded once, on the first call; later calls go on with the same sequence.
    static std::mt19937 engine{std::random_device{}()};
    return static_cast<std::uint32_t>(engine());
}

}  // namespace

// --- SplashScene -------------------------------------------------------------

bool SplashScene::initWithFromXpromo(bool fromXpromo) {
    if (!KNScene::init()) return false;
    // The frames must be in the cache before the layer is made, because the layer's initializer
    // looks its sprites up by frame name. Tablets use separate files and need no sheet.
    if (!DeviceHardware::isPad()) KNSpriteFrameCache::sharedSpriteFrameCache()->addSpriteFramesWithFile(kSplashFrames);
    auto layer = platform::make<SplashLayer>([&](SplashLayer& l) { return l.initWithFromXpromo(fromXpromo); });
    if (!layer) return false;
    addChild(layer.get());
    return true;
}

SplashScene::~SplashScene() { removeAllChildrenWithCleanup(true); }

namespace {

// The file's name as the bundle has it: the variant the lookup picked.
std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Whether the file decodes as a picture; decoded whole and let go.
bool decodes(const std::string& path) {
    return platform::make<platform::Image>([&](platform::Image& i) { return i.initWithContentsOfFile(path); }) !=
           nullptr;
}

// What a screen that reads the sprite sheet `plist` and shows `frames`
// from it finds wrong with it: the sheet unreadable, a frame it lacks (a
// sprite of a frame the sheet lacks is an assertion), a format the cache
// does not read, or a texture that is not there or not a picture.
void checkSheet(KNFileUtils& files, const std::string& plist, const std::vector<std::string>& frames,
                std::vector<std::string>& problems) {
    const std::optional<std::string> path = files.fullPathForFilename(plist);
    if (!path) {
        problems.push_back(plist + ": not there");
        return;
    }
    const std::optional<platform::Value> sheet = platform::propertyListFromFile(*path);
    // Without a frames dictionary nothing further can be looked up, so the check ends here. The
    // findings below are collected instead, and one sheet can add several lines.
    if (!sheet || !sheet->isDictionary() || !(*sheet)["frames"].isDictionary()) {
        problems.push_back(fileName(*path) + ": not a sprite sheet's property list");
        return;
    }
    const platform::Value& metadata = (*sheet)["metadata"];
    // A sheet without a metadata dictionary counts as format 0 and passes; 0 to 3 are accepted, so
    // 4 or -1 is reported.
    const std::int64_t format = metadata.isDictionary() ? metadata["format"].integerValue() : 0;
    if (format < 0 || format > 3) problems.push_back(fileName(*path) + ": a sheet of an unknown format");
    for (const std::string& frame : frames)
        if (!(*sheet)["frames"].contains(frame)) problems.push_back(fileName(*path) + ": no frame " + frame);
    const std::string texture = KNSpriteFrameCache::textureFileOfSheet(plist, *sheet);
    if (const std::optional<std::string> picture = files.fullPathForFilename(texture)) {
        if (!decodes(*picture)) problems.push_back(fileName(*picture) + ": not a picture that can be read");
    } else {
        problems.push_back(texture + ": not there");
    }
}

// A picture the screen shows from its own file, found by `files`; one that
// is not there is stood in for.
void checkPicture(KNFileUtils& files, const std::string& name, std::vector<std::string>& problems) {
    if (const std::optional<std::string> path = files.fullPathForFilename(name))
        if (!decodes(*path)) problems.push_back(fileName(*path) + ": not a picture that can be read");
}

// The particle lists of the pop, as the burst reads each: a list that is
// there must be one (its emitter type one the burst knows), and have a
// texture, from its file or its embedded picture (a burst without one is
// an assertion).
void checkParticles(KNFileUtils& files, std::vector<std::string>& problems) {
    const std::optional<std::string> path = platform::Bundle::mainBundle()->pathForResource("ParticleSystem", "plist");
    // No list is no problem: emitterTrigger then pops the balloon without particles.
    if (!path) return;
    const std::optional<platform::Value> systems = platform::propertyListFromFile(*path);
    if (!systems || !systems->isDictionary()) {
        problems.push_back(fileName(*path) + ": not a property list");
        return;
    }
    // These are the same keys that emitterTrigger walks, and both loops skip entries that are not
    // strings. A change to one loop belongs in the other too.
    for (const platform::Value& name : (*systems)["splash"]["ParticleType"].arrayValue()) {
        if (!name.isString()) continue;
        const std::optional<std::string> listPath = files.fullPathForFilename(name.string());
        if (!listPath) continue;
        const std::optional<platform::Value> dictionary = platform::propertyListFromFile(*listPath);
        const std::optional<KNParticleList> list =
            dictionary ? KNParticleList::read(*dictionary) : std::optional<KNParticleList>();
        if (!list) {
            problems.push_back(fileName(*listPath) + ": not a particle list");
            continue;
        }
        // The texture file is tried first and the embedded picture only when that fails, so a list
        // whose texture file does not decode still passes if its embedded picture does.
        bool textured = false;
        if (list->textureFileName && !list->textureFileName->empty())
            if (const std::optional<std::string> texture = files.fullPathForFilename(*list->textureFileName))
                textured = decodes(*texture);
        if (!textured && list->textureImageData) {
            // The pool ends with this block, so whatever decoding autoreleases is let go before
            // the next list is read.
            platform::AutoreleasePool pool;
            textured = KNParticleList::decodeTextureImage(*list->textureImageData) != nullptr;
        }
        if (!textured) problems.push_back(fileName(*listPath) + ": no texture that can be read");
    }
}

}  // namespace

// Looks only at the files that this class of device shows: separate pictures on tablets, the sheet
// and the two stripes on phones, and the particle lists on both. The result has one line for each
// problem, and an empty result means that none was found.
std::vector<std::string> SplashScene::unreadableFiles(KNFileUtils& files) {
    std::vector<std::string> problems;
    if (DeviceHardware::isPad()) {
        for (const char* picture : kPictures) checkPicture(files, picture, problems);
    } else {
        checkSheet(files, kSplashFrames, {std::begin(kPictures), std::end(kPictures)}, problems);
        // A stripe is reported only when a path is found for it but no image comes back. One with
        // no path at all is left to orStandIn in setupBGAnimation.
        for (const char* stripe : kStripes)
            if (platform::pathOfImageNamed(stripe) && !platform::imageNamed(stripe))
                problems.push_back(fileName(*platform::pathOfImageNamed(stripe)) + ": not a picture that can be read");
    }
    checkParticles(files, problems);
    return problems;
}

// --- SplashLayer -------------------------------------------------------------

bool SplashLayer::initWithFromXpromo(bool fromXpromo) {
    if (!KNLayer::init()) return false;
    _fromXpromo = fromXpromo;
    // Touches stay off until onEnter turns them on.
    setTouchEnabled(false);

    // Positions are in portrait coordinates: 384, 512 is the middle of a 768 x 1024 tablet. The
    // pictures are turned by -90 degrees to fit them.
    const Point centre = byScreen(Point{384, 512}, Point{160, 284}, Point{160, 240});
    _bgSprite = orStandIn(splashSprite(kBackground), kBackground);
    _bgSprite->setPosition(centre);
    _bgSprite->setRotation(-90);
    // The backdrop covers the screen and has no transparent pixel: drawn
    // without blending until it fades, which a software GL does several
    // times faster over a retina screen.
    _bgSprite->setBlendFunc({GL_ONE, GL_ZERO});
    // The z orders stack the screen: backdrop 0, stripes 1 and 2, balloon and particle bursts 3,
    // logo and title 4. The balloon therefore passes behind the title.
    addChild(_bgSprite, 0);

    _logoSprite = orStandIn(splashSprite(kLogo), kLogo);
    // After the quarter turn the picture's top left corner is the lower left one on the screen, so
    // anchoring there makes the position a margin from that corner of the screen.
    _logoSprite->setAnchorPoint({0, 1});
    _logoSprite->setPosition(byScreen(Point{43, 45}, Point{20, 20}, Point{15, 15}));
    _logoSprite->setRotation(-90);
    addChild(_logoSprite, 4);

    _titleSprite = orStandIn(splashSprite(kTitle), kTitle);
    _titleSprite->setPosition(centre);
    _titleSprite->setRotation(-90);
    addChild(_titleSprite, 4);
    // On the tablets both screen-sized pictures come at the screen's own
    // pixel size and stand pixel for pixel: the nearest texel is what
    // filtering would give, for much less work on a software GL.
    if (DeviceHardware::isPad())
        for (KNSprite* sprite : {_bgSprite, _titleSprite})
            if (sprite->texture()) sprite->texture()->setAliasTexParameters();
    // The title is a screen-sized overlay with the title in a band of it:
    // only that band is blended.
    _titleSprite->trimToVisiblePixels();

    // While this is false update leaves the balloon alone. upFinish sets it when the flight is
    // over, so the drift and the flight action do not both move the sprite.
    _shouldMoveBalloon = false;
    loadSound();
    return true;
}

// Each delegate is cleared only if it still points here: the library is shared, and another layer
// may have put itself there in the meantime.
SplashLayer::~SplashLayer() {
    // The library and the bar keep plain pointers to this layer.
    if (ZOLKParentsSectionLib::sharedInstance()->delegate() == this)
        ZOLKParentsSectionLib::sharedInstance()->setDelegate(nullptr);
    if (_lockBar && _lockBar->delegate() == this) _lockBar->setDelegate(nullptr);
}

void SplashLayer::loadSound() {
    _popSound = platform::make<Sound>();
    _popSound->loadFile("balloonPop.aif");
    // Loaded and quietened as the screen always did, though nothing plays it.
    _slideDownSound = platform::make<Sound>();
    _slideDownSound->loadFile("swiped.aif");
    _slideDownSound->setVolume(0.15f);
}

void SplashLayer::onEnter() {
    KNLayer::onEnter();
    setTouchEnabled(true);
    setupAnimations();
    if (KnotterbeastAppDelegate* app = KnotterbeastAppDelegate::shared())
        if (app->viewController()) app->viewController()->view()->setBackgroundColor(platform::Color{1, 1, 1, 1});
    setupParentSection();
}

// The second half of the start for _fromXpromo: the stripes were made transparent on entering, and
// they fade in and the balloon sets off only once the transition is over.
void SplashLayer::onEnterTransitionDidFinish() {
    KNLayer::onEnterTransitionDidFinish();
    if (!_fromXpromo) return;
    if (!DeviceHardware::isPad()) showBGAnimation();
    setupBalloonAnimation();
}

// Without _fromXpromo everything starts here; with it only the hidden stripes are prepared, and
// onEnterTransitionDidFinish does the rest. The two methods test the flag in opposite ways, so
// just one of them launches the balloon.
void SplashLayer::setupAnimations() {
    if (!DeviceHardware::isPad()) setupBGAnimation();
    if (_fromXpromo) return;
    if (!DeviceHardware::isPad()) showBGAnimation();
    setupBalloonAnimation();
}

void SplashLayer::setupBGAnimation() {
    const float scale = contentScale() * 0.5f;
    KNSprite* stripes[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        const std::string name = kStripes[i];
        platform::Image* image = platform::imageNamed(name);
        platform::Ref<KNTexture2D> texture;
        if (image)
            texture = platform::make<KNTexture2D>(
                [&](KNTexture2D& t) { return t.initWithCGImage(image, kKNResolutioniPhone); });
        KNSprite* stripe = orStandIn(texture ? KNSprite::spriteWithTexture(texture.get()) : nullptr, name);
        if (texture) texture->setAliasTexParameters();
        stripe->setScale(scale);
        stripe->setRotation(-90);
        // The anchor is the middle of the picture's left edge, which the turn puts at the bottom.
        // A stripe's y is thus its lower end, and the stripe reaches up from there by
        // stripeLength().
        stripe->setAnchorPoint({0, 0.5});
        stripe->setOpacity(0);
        stripes[i] = stripe;
    }
    _stripeSprite1 = stripes[0];
    _stripeSprite2 = stripes[1];
    _stripeSprite1->setPosition({160, 0});
    addChild(_stripeSprite1, 1);
    // The second stripe starts where the first one ends. stripeLength() reads _stripeSprite1, so
    // that member has to be set before this line.
    _stripeSprite2->setPosition({160, stripeLength()});
    addChild(_stripeSprite2, 2);
    // On phones updates run from here on, so the stripes already scroll while they are transparent
    // and while the balloon is still in flight.
    scheduleUpdate();
}

// The stripe's width times the scale it was given in setupBGAnimation; after the quarter turn this
// is its height on the screen. A width of 960 at a content scale of 1 gives 480. If the scale
// there changes, this must change with it, or the stripes overlap or leave a gap.
double SplashLayer::stripeLength() const { return contentScale() * _stripeSprite1->textureRect().size.width * 0.5; }

void SplashLayer::showBGAnimation() {
    for (KNSprite* stripe : {_stripeSprite1, _stripeSprite2})
        if (stripe) stripe->runAction(KNFadeIn::actionWithDuration(0.5));
}

void SplashLayer::setupBalloonAnimation() {
    _balloonSprite = orStandIn(splashSprite(kBalloon), kBalloon);
    _balloonSprite->setRotation(-90);
    addChild(_balloonSprite, 3);
    // The flight starts at or beyond the right edge and ends in the middle of the screen, the same
    // point as the title's centre.
    _balloonSprite->setPosition(DeviceHardware::isPad() ? Point{768, 512} : Point{480, 240});
    knBezierConfig path;
    path.endPosition = byScreen(Point{384, 512}, Point{160, 284}, Point{160, 240});
    path.controlPoint_1 = byScreen(Point{384, 487}, Point{160, 259}, Point{160, 215});
    path.controlPoint_2 = byScreen(Point{389, 517}, Point{165, 289}, Point{165, 245});
    // The sequence calls upFinish only after the curve is done, so there is nothing to tap during
    // the flight.
    _balloonSprite->runAction(KNSequence::actions(KNBezierTo::actionWithDuration(kFlightDuration, path),
                                                  KNCallFunc::actionWithTarget(this, KN_SEL(SplashLayer::upFinish))));
}

// Turns the balloon that has arrived into a button. The arrow and the menu are its children,
// placed in the balloon's own coordinates, so they follow the drift without further code.
void SplashLayer::upFinish() {
    const platform::Size size = _balloonSprite->textureRect().size;
    const Point middle{size.width / 2, size.height / 2};
    // The arrow does not go through splashSprite: as a child it already takes on the balloon's
    // scale, and scaling it again would shrink it twice at a content scale of 1.
    KNSprite* arrow = orStandIn(
        DeviceHardware::isPad() ? KNSprite::spriteWithFile(kArrow) : KNSprite::spriteWithSpriteFrameName(kArrow),
        kArrow);
    if (!DeviceHardware::isPad()) arrow->setScale(1.0f);
    arrow->setPosition(middle);
    _balloonSprite->addChild(arrow, 0);

    KNMenuItem* item = KNMenuItem::itemWithTarget(this, KN_SEL(SplashLayer::emitterTrigger));
    // The tap area is in the balloon's units too: on a phone with a content scale of 1 the
    // balloon's scale of 0.5 makes it 75 x 75 points.
    item->setContentSize({150, 150});
    KNMenu* menu = KNMenu::menuWithItems({item});
    menu->setPosition(middle);
    _balloonSprite->addChild(menu, 3);

    setBalloonSpeed();
    _shouldMoveBalloon = true;
    // Phones have had updates since setupBGAnimation; tablets have no stripes and need them only
    // from now on.
    if (DeviceHardware::isPad()) scheduleUpdate();
}

void SplashLayer::setBalloonSpeed() {
    // Speeds are steps of 0.1 point an update: -0.3 to 0.2 for x and -0.4 to 0.3 for y. A draw of
    // 3 for x or 4 for y gives 0, and then both are drawn again, because driftAxis turns only an
    // axis that is moving and one at rest would stay there.
    do {
        _xSpeed = static_cast<double>(random32() % 6) / 10 - 0.3;
        _ySpeed = static_cast<double>(random32() % 8) / 10 - 0.4;
    } while (_xSpeed == 0 || _ySpeed == 0);
}

// The time argument is not used: each call is one step, so the pace of the stripes and of the
// drift follows the rate of the updates.
void SplashLayer::update(double) {
    if (!DeviceHardware::isPad()) moveBackground();
    if (_shouldMoveBalloon) moveBalloon();
}

void SplashLayer::moveBackground() {
    if (!_stripeSprite1 || !_stripeSprite2) return;
    const double length = stripeLength();
    _stripeSprite1->setPosition({160, _stripeSprite1->position().y - 1});
    _stripeSprite2->setPosition({160, _stripeSprite2->position().y - 1});
    // A stripe that has gone below the screen by its whole length is put on top of the other one.
    // With a length of 500, after 501 updates the first is at -501 and the second at -1, so the
    // first moves to 499. Measuring from the other stripe rather than from a fixed point keeps the
    // joint closed.
    if (_stripeSprite1->position().y < -length)
        _stripeSprite1->setPosition({160, _stripeSprite2->position().y + length});
    if (_stripeSprite2->position().y < -length)
        _stripeSprite2->setPosition({160, _stripeSprite1->position().y + length});
}

namespace {

// One axis of the drift: turn back softly once out of [low, high].
void driftAxis(double position, double low, double high, double push, double limit, double& speed,
               double& acceleration) {
    // A turn starts only when the balloon is outside, still heading outwards and not turning
    // already; the test for zero acceleration keeps a turn under way from being started again.
    if (position > high && speed > 0 && acceleration == 0)
        acceleration = -push;
    else if (position < low && speed < 0 && acceleration == 0)
        acceleration = push;
    speed += acceleration;
    // The acceleration ends one step before the speed would pass the limit. On a tablet, x beyond
    // 420 at a speed of 0.2 gains -0.005 an update: it comes to rest after about 40 updates, then
    // heads back, and settles near -0.3 after about 100. That speed then holds until the other
    // side is passed.
    if ((acceleration < 0 && speed + acceleration < -limit) || (acceleration > 0 && speed + acceleration > limit))
        acceleration = 0;
}

}  // namespace

void SplashLayer::moveBalloon() {
    if (!_balloonSprite) return;
    struct Box {
        double xMin, xMax, yMin, yMax;
    };
    // The box is where turning begins, not a wall: the balloon drifts a few points past it while
    // it slows down.
    const Box box = byScreen(Box{340, 420, 362, 574}, Box{140, 180, 244, 378}, Box{140, 180, 200, 290});
    const Point p{_balloonSprite->position().x + _xSpeed, _balloonSprite->position().y + _ySpeed};
    _balloonSprite->setPosition(p);
    // The position has already moved by the old speed; the new speed and acceleration count from
    // the next update.
    driftAxis(p.x, box.xMin, box.xMax, 0.005, 0.3, _xSpeed, _xAcceleration);
    driftAxis(p.y, box.yMin, box.yMax, 0.003, 0.4, _ySpeed, _yAcceleration);
}

void SplashLayer::setupParentSection() {
    KnotterbeastAppDelegate* app = KnotterbeastAppDelegate::shared();
    // The bar is made once and kept, so a later entry puts the same bar back into the view.
    if (!_lockBar) {
        const double x = byScreen(550.0, 200.0, 150.0);
        _lockBar = platform::make<ZOLKLockBar>([&](ZOLKLockBar& b) { return b.initWithFrame({{x, 0}, {240, 140}}); });
        _lockBar->setDelegate(this);
    }
    if (app && app->viewController()) {
        platform::View* root = app->viewController()->view();
        KNGLView* glView = KNDirector::sharedDirector()->view();
        const auto& subviews = root->subviews();
        // The starting index means "append". With subviews [glView, other] the loop gives 1 and
        // the bar goes between the two, just above the game's view; if that view is last or
        // absent, the bar is added on top.
        std::size_t index = subviews.size();
        for (std::size_t i = 0; i < subviews.size(); ++i)
            if (subviews[i].get() == glView) index = i + 1;
        if (index >= subviews.size())
            root->addSubview(_lockBar.get());
        else
            root->insertSubview(_lockBar.get(), index);
    }
    ZOLKParentsSectionLib::sharedInstance()->setDelegate(this);
}

// A touch that reaches the layer while the bar shows its progress closes the bar and is counted;
// at other times it is ignored.
void SplashLayer::knTouchesBegan(const platform::TouchSet&, platform::Event*) {
    if (!_lockBar || !_lockBar->progressVisible()) return;
    _lockBar->hideProgress();
    ZOLKParentsSectionLib::sharedInstance()->trackCategory("Opens parents section lock but does not touch and hold",
                                                           std::nullopt, std::nullopt, 1);
}

void SplashLayer::lockBarDidPressEnough(ZOLKLockBar*) {
    ZOLKParentsSectionLib* lib = ZOLKParentsSectionLib::sharedInstance();
    lib->trackCategory("Touches and holds to open Parents Section", std::nullopt, std::nullopt, 1);
    KnotterbeastAppDelegate* app = KnotterbeastAppDelegate::shared();
    lib->showParentsSecionWithController(app ? app->viewController() : nullptr);
}

void SplashLayer::emitterTrigger() {
    // Holds the layer until this method returns, so that nothing called below can destroy it
    // midway.
    platform::Ref<SplashLayer> keep(this);
    // Stops the drift and the stripes, so the balloon stays at the point where the bursts will be
    // placed.
    unscheduleUpdate();

    ZOLKParentsSectionLib::sharedInstance()->destroy();
    // The bar is a platform view beside the game's view, not a child of this layer, so neither the
    // fade nor onExit takes it off the screen.
    if (_lockBar) {
        _lockBar->setDelegate(nullptr);
        _lockBar->removeFromSuperview();
    }
    NoiseWidget::defaultNoiseWidget()->pause();

    if (!_popSound->isPlaying()) scheduleOnce(KN_SEL(SplashLayer::playPopSound), kPopSoundDelay);
    // schedule() repeats, unlike the scheduleOnce() above, so fVibrate and goToInflationScene each
    // unschedule themselves before doing their work.
    schedule(KN_SEL(SplashLayer::fVibrate), kVibrateDelay);

    // The backdrop has been overwriting whatever lies behind it. It needs real blending again
    // before the fade, or its falling opacity would not let anything show through.
    if (_bgSprite) _bgSprite->setBlendFunc(kKNBlendFuncPremultiplied);
    for (KNSprite* sprite : {_logoSprite, _bgSprite, _stripeSprite1, _stripeSprite2, _titleSprite})
        if (sprite) sprite->runAction(KNFadeTo::actionWithDuration(kFadeDuration, 0));
    // Hidden rather than removed, because its position is read next; onExit removes it with the
    // other children.
    _balloonSprite->setVisible(false);

    const Point at = _balloonSprite->position();
    if (std::optional<std::string> path = platform::Bundle::mainBundle()->pathForResource("ParticleSystem", "plist")) {
        const std::optional<platform::Value> systems = platform::propertyListFromFile(*path);
        // names refers to data inside systems, so systems has to outlive the loop. An unreadable
        // list falls back to the null value, and the hand-over below is scheduled all the same.
        const platform::Value& names = systems ? (*systems)["splash"]["ParticleType"] : platform::Value::null();
        for (const platform::Value& name : names.arrayValue()) {
            if (!name.isString()) continue;
            KNParticleSystemQuad_Knotterbeast* burst =
                KNParticleSystemQuad_Knotterbeast::particleWithFile(name.string());
            if (!burst) continue;
            burst->setPosition(at);
            burst->setAutoRemoveOnFinish(true);
            addChild(burst, 3);
        }
    }

    schedule(KN_SEL(SplashLayer::goToInflationScene),
             DeviceHardware::isPad() ? kPadHandOverDelay : checkBalloonPosition(at));
}

// Gives the phone's delay before the next scene: 0.5 when the balloon popped less than 80 points
// above or below the middle, otherwise 0.65. On the 568 layout y = 300 lies between 204 and 364
// and gives 0.5; y = 364 itself already gives 0.65.
double SplashLayer::checkBalloonPosition(const Point& point) {
    const double centre = byScreen(512.0, 284.0, 240.0);
    return point.y > centre - 80 && point.y < centre + 80 ? 0.5 : 0.65;
}

void SplashLayer::playPopSound(double) { _popSound->play(); }

void SplashLayer::fVibrate(double) {
    unschedule(KN_SEL(SplashLayer::fVibrate));
    platform::SystemSound::play(platform::kSystemSoundVibrate);
}

void SplashLayer::goToInflationScene(double) {
    unschedule(KN_SEL(SplashLayer::goToInflationScene));
    // Undoes the pause made in emitterTrigger before the next scene is built.
    NoiseWidget::defaultNoiseWidget()->start();
    auto scene = platform::make<InflationScene>(
        [](InflationScene& s) { return s.initWithFirstBalloonSlidingOnEnter(true, false); });
    if (scene)
        KNDirector::sharedDirector()->replaceScene(scene);
    else
        platform::log("SplashLayer: the inflation scene could not be made");
}

// Releases what the screen loaded, including the sheet's frames that SplashScene put into the
// shared cache. The sprite members are cleared together with the children, so that the null tests
// in methods such as moveBackground and moveBalloon do not let a removed sprite through.
void SplashLayer::onExit() {
    KNLayer::onExit();
    KNTextureCache::sharedTextureCache()->removeAllTextures();
    KNSpriteFrameCache::sharedSpriteFrameCache()->removeSpriteFramesFromFile(kSplashFrames);
    removeAllChildrenWithCleanup(true);
    _bgSprite = _titleSprite = _logoSprite = _stripeSprite1 = _stripeSprite2 = _balloonSprite = nullptr;
}
