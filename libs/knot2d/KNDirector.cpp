#include "knot2d/KNDirector.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "knot2d/KNAction.h"
#include "knot2d/KNActionManager.h"
#include "knot2d/KNAnimationCache.h"
#include "knot2d/KNConfiguration.h"
#include "knot2d/KNLabelAtlas.h"
#include "knot2d/KNLabelBMFont.h"
#include "knot2d/KNNode.h"
#include "knot2d/KNScene.h"
#include "knot2d/KNScheduler.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/KNTransition.h"
#include "knot2d/device/KNGLView.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "knot2d/knFPSImages.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNFileUtils.h"
#include "knot2d/support/KNThreadPerformBlock.h"
#include "mxmath/mxmath.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/gles/GLContext.h"
#include "platform/ui/Image.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Touch.h"

using platform::Point;
using platform::Ref;
using platform::Size;

float knContentScaleFactor = 1.0f;
std::uint64_t knDrawCallCount = 0;

namespace {

platform::SharedInstance<KNDirector> gSharedDirector;

// What nodes, scenes and follow actions read of the director. Each reads the
// shared director as it is at the call, so nothing outlives it.
KNScheduler* hookScheduler() {
    KNDirector* director = gSharedDirector.peek();
    return director ? director->scheduler() : nullptr;
}
KNActionManager* hookActionManager() {
    KNDirector* director = gSharedDirector.peek();
    return director ? director->actionManager() : nullptr;
}
Size hookWinSize() {
    KNDirector* director = gSharedDirector.peek();
    return director ? director->winSize() : Size{};
}
Point hookConvertToGL(const Point& p) {
    KNDirector* director = gSharedDirector.peek();
    return director ? director->convertToGL(p) : Point{};
}
Point hookConvertToUI(const Point& p) {
    KNDirector* director = gSharedDirector.peek();
    return director ? director->convertToUI(p) : Point{};
}
void hookSetDispatchEvents(bool dispatch) {
    KNDirector* director = gSharedDirector.peek();
    if (!director) return;
    if (KNTouchDispatcher* dispatcher = director->touchDispatcher()) dispatcher->setDispatchEvents(dispatch);
}

void installHooks() {
    KNNodeDirectorHooks hooks;
    hooks.scheduler = hookScheduler;
    hooks.actionManager = hookActionManager;
    hooks.winSize = hookWinSize;
    hooks.convertToGL = hookConvertToGL;
    hooks.convertToUI = hookConvertToUI;
    hooks.setDispatchEvents = hookSetDispatchEvents;
    KNNode::setDirectorHooks(hooks);
    KNFollow::setWindowSizeSource(hookWinSize);
}

void checkGLError(const char* where, int line) {
    if (!platform::GLContext::currentContext()) return;
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) platform::log("OpenGL error 0x%04X in %s %d\n", error, where, line);
}

}  // namespace

// ---------------------------------------------------------------------------
// KNDirector

KNDirector* KNDirector::sharedDirector() { return sharedDirectorOfClass(defaultDirector()); }

KNDirectorClass KNDirector::defaultDirector() { return directorClass<KNDirectorDisplayLink>(); }

KNDirector* KNDirector::sharedDirectorOfClass(const KNDirectorClass& directorClass) {
    // The slot holds a KNDirector, but the shared one is of the class asked
    // for, so it is made here and installed once its init succeeded.
    if (!gSharedDirector.peek()) {
        platform::Ref<KNDirector> director = directorClass.make();
        KNAssert(director, "The director could not be made");
        gSharedDirector.set(director);
    }
    return gSharedDirector.peek();
}

void KNDirector::purgeSharedDirector() {
    KNDirector* director = gSharedDirector.peek();
    if (!director) return;
    // A full end: the running scene exits and is cleaned up, which breaks the
    // cycles between nodes and the scheduler and action manager; the display
    // link, which retains the director, lets go.
    director->end();
    gSharedDirector.purge();
}

KNDirector::KNDirector() {
    KNAssert(!gSharedDirector.peek(), "Attempted to allocate a second instance of a singleton.");
}

bool KNDirector::init() {
    if (!platform::ViewController::init()) return false;
    _runningScene = nullptr;
    _nextScene = nullptr;
    _notificationNode = nullptr;
    _animationInterval = _oldAnimationInterval = 1.0 / 60;
    _scenesStack.clear();
    _scenesStack.reserve(10);
    _projection = kKNDirectorProjectionDefault;
    _delegate = nullptr;
    _displayStats = false;
    _totalFrames = _frames = 0;
    _isPaused = false;
    _runningThread = nullptr;
    _scheduler = platform::make<KNScheduler>(&KNScheduler::init);
    _actionManager = platform::make<KNActionManager>();
    // Actions step before every other update of a tick.
    _scheduler->scheduleUpdateForTarget(_actionManager, INT32_MIN, false);
    _winSizeInPoints = Size{};
    _winSizeInPixels = Size{};
    installHooks();
    return true;
}

KNDirector::~KNDirector() {
    _runningScene = nullptr;
    _notificationNode = nullptr;
    _scenesStack.clear();
    _enteredScenes.clear();
    _sceneRequests.clear();
    // Entries retain their targets, and nodes retain these two: emptying them
    // frees whatever no scene cleaned up.
    if (_scheduler) _scheduler->unscheduleAll();
    if (_actionManager) _actionManager->removeAllActions();
    _scheduler = nullptr;
    _actionManager = nullptr;
}

std::string KNDirector::description() const {
    std::string view = _view ? _view->description() : "(null)";
    return platform::format("<%s = %p | Size: %0.f x %0.f, view = %s>", className().c_str(),
                            static_cast<const void*>(this), _winSizeInPoints.width, _winSizeInPoints.height,
                            view.c_str());
}

double KNDirector::secondsBetween(const struct timeval& from, const struct timeval& to) {
    const float seconds =
        static_cast<float>(to.tv_sec - from.tv_sec) + static_cast<float>(to.tv_usec - from.tv_usec) / 1000000.0f;
    return seconds;
}

void KNDirector::calculateDeltaTime() {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        platform::log("knot2d: error in gettimeofday");
        _dt = 0;
        return;
    }
    if (_nextDeltaTimeZero) {
        _dt = 0;
        _nextDeltaTimeZero = false;
    } else {
        _dt = std::max(0.0, secondsBetween(_lastUpdate, now));
    }
    _lastUpdate = now;
}

void KNDirector::purgeCachedData() {
    KNLabelBMFont::purgeCachedData();
    // The texture cache needs the view's context, so without a view it is
    // left alone rather than created.
    if (_view) KNTextureCache::sharedTextureCache()->removeUnusedTextures();
    KNFileUtils::sharedFileUtils()->purgeCachedEntries();
}

float KNDirector::getZEye() const {
    return static_cast<float>(_winSizeInPixels.height / 1.1566 / knContentScaleFactor);
}

void KNDirector::setGLDefaultValues() {
    KNAssert(_view, "__view must be initialized");
    setAlphaBlending(true);
    setDepthTest(_view->depthFormat() != 0);
    setProjection(_projection);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
}

void KNDirector::setAlphaBlending(bool on) {
    const knBlendFunc blend = on ? kKNBlendFuncPremultiplied : kKNBlendFuncDisable;
    knGLSetBlendFunc(blend.src, blend.dst);
    checkGLError("-[KNDirector setAlphaBlending:]", __LINE__);
}

void KNDirector::setDepthTest(bool on) {
    if (on) {
        glClearDepthf(1.0f);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
    } else {
        glDisable(GL_DEPTH_TEST);
    }
    checkGLError("-[KNDirector setDepthTest:]", __LINE__);
}

void KNDirector::setView(platform::View* view) {
    auto* glView = dynamic_cast<KNGLView*>(view);
    KNAssert(view == nullptr || glView != nullptr, "The director's view must be a KNGLView");
    if (glView == _view.get()) return;
    platform::ViewController::setView(glView);
    _view = glView;
    const Size size = glView ? glView->bounds().size : Size{};
    _winSizeInPoints = size;
    _winSizeInPixels = size;
    if (glView) {
        // GL state is per context: the defaults go into the view's.
        platform::GLContext::setCurrentContext(glView->context());
        createStatsLabel();
        setGLDefaultValues();
        KNConfiguration::sharedConfiguration()->dumpInfo();
    }
}

void KNDirector::reshapeProjection(const Size& newWindowSize) {
    _winSizeInPoints = newWindowSize;
    _winSizeInPixels = newWindowSize;
    setProjection(_projection);
}

Point KNDirector::convertToGL(const Point&) { return Point{}; }
Point KNDirector::convertToUI(const Point&) { return Point{}; }

class KNDirector::SceneChange {
public:
    explicit SceneChange(KNDirector* director) : _director(director) { ++_director->_sceneChangeDepth; }
    ~SceneChange() { --_director->_sceneChangeDepth; }
    SceneChange(const SceneChange&) = delete;
    SceneChange& operator=(const SceneChange&) = delete;

private:
    KNDirector* _director;
};

bool KNDirector::deferSceneRequest(SceneRequest request) {
    if (_sceneChangeDepth == 0) return false;
    _sceneRequests.push_back(std::move(request));
    return true;
}

void KNDirector::applySceneRequests() {
    // A request applied here may carry out a change of its own, whose
    // requests join the queue behind the ones waiting already.
    if (_sceneChangeDepth > 0 || _applyingSceneRequests) return;
    _applyingSceneRequests = true;
    struct Done {
        bool& applying;
        ~Done() { applying = false; }
    } done{_applyingSceneRequests};
    while (!_sceneRequests.empty()) {
        SceneRequest request = std::move(_sceneRequests.front());
        _sceneRequests.pop_front();
        switch (request.kind) {
            case SceneRequest::kReplace: replaceScene(request.scene.get()); break;
            case SceneRequest::kPush: pushScene(request.scene.get()); break;
            case SceneRequest::kPop: popScene(); break;
            case SceneRequest::kPopToLevel: popToSceneStackLevel(request.level); break;
            case SceneRequest::kEnd: end(); break;
        }
    }
}

void KNDirector::runWithScene(KNScene* scene) {
    KNAssert(scene != nullptr, "Argument must be non-nil");
    KNAssert(!_runningScene,
             "This command can only be used to start the KNDirector. There is already a scene present.");
    pushScene(scene);
    startAnimation();
}

void KNDirector::replaceScene(KNScene* scene) {
    KNAssert(_runningScene, "Use runWithScene: instead to start the director");
    KNAssert(scene != nullptr, "Argument must be non-nil");
    if (deferSceneRequest({SceneRequest::kReplace, scene})) return;
    _sendCleanupToScene = true;
    if (_scenesStack.empty()) {
        _scenesStack.emplace_back(scene);
    } else {
        _scenesStack.back() = scene;
    }
    _nextScene = scene;
}

void KNDirector::pushScene(KNScene* scene) {
    KNAssert(scene != nullptr, "Argument must be non-nil");
    if (deferSceneRequest({SceneRequest::kPush, scene})) return;
    _sendCleanupToScene = false;
    _scenesStack.emplace_back(scene);
    _nextScene = scene;
}

void KNDirector::popScene() {
    KNAssert(_runningScene, "A running Scene is needed");
    if (deferSceneRequest({SceneRequest::kPop, nullptr})) return;
    if (!_scenesStack.empty()) _scenesStack.pop_back();
    if (_scenesStack.empty()) {
        end();
    } else {
        _sendCleanupToScene = true;
        _nextScene = _scenesStack.back().get();
    }
}

void KNDirector::popToRootScene() { popToSceneStackLevel(1); }

void KNDirector::popToSceneStackLevel(std::uint64_t level) {
    KNAssert(_runningScene, "A running Scene is needed");
    if (deferSceneRequest({SceneRequest::kPopToLevel, nullptr, level})) return;
    if (level == 0) {
        end();
        return;
    }
    if (level >= _scenesStack.size()) return;
    {
        SceneChange change(this);
        // The stack is cut first: the messages below see it as it stays.
        _scenesStack.resize(static_cast<std::size_t>(level));
        _nextScene = _scenesStack.back().get();
        _sendCleanupToScene = false;
        Ref<KNScene> running = _runningScene;
        const bool leaves = !isInSceneStack(running.get());
        if (leaves && running->isRunning()) exitScene(running.get(), _nextScene);
        cleanUpLeftScenes(leaves ? nullptr : running.get());
    }
    applySceneRequests();
}

void KNDirector::exitScene(KNScene* scene, KNScene* next) {
    // A transition learns whether its incoming scene stays (it is the next
    // scene, or the next transition starts from it) or leaves with it.
    if (auto* transition = dynamic_cast<KNTransitionScene*>(scene)) transition->leaveFor(next);
    scene->onExitTransitionDidStart();
    scene->onExit();
}

void KNDirector::noteEntered(KNScene* scene) {
    if (!scene) return;
    const bool known = std::any_of(_enteredScenes.begin(), _enteredScenes.end(),
                                   [scene](const Ref<KNScene>& s) { return s.get() == scene; });
    if (!known) _enteredScenes.emplace_back(scene);
}

void KNDirector::cleanUpLeftScenes(KNScene* running) {
    auto* transition = dynamic_cast<KNTransitionScene*>(running);
    auto held = [&](KNScene* scene) {
        if (scene == running) return true;
        if (transition && (scene == transition->inScene() || scene == transition->outScene())) return true;
        return isInSceneStack(scene);
    };
    // Taken off the list before any message: a scene is cleaned up once.
    std::vector<Ref<KNScene>> left;
    for (std::size_t i = _enteredScenes.size(); i-- > 0;) {
        if (held(_enteredScenes[i].get())) continue;
        left.push_back(std::move(_enteredScenes[i]));
        _enteredScenes.erase(_enteredScenes.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (const Ref<KNScene>& scene : left) scene->cleanup();
}

// A transition scene takes over the exit of the outgoing scene and the entry
// of the incoming one: the running scene goes on running only as the next
// transition's outgoing scene. A transition left for another scene takes its
// incoming scene out with it, unless that scene is the next one or the next
// transition starts from it (its animation is then ended at once).
//
// The incoming scene is the running one before the outgoing scene hears of
// the switch. The scenes the director let go of are cleaned up before the
// incoming scene enters. A change asked for from any message here waits
// until the switch is over, and switches at the next frame.
void KNDirector::setNextScene() {
    {
        SceneChange change(this);
        _nextScene = nullptr;
        if (_scenesStack.empty()) return;
        Ref<KNScene> previous = _runningScene;
        Ref<KNScene> next = _scenesStack.back();
        if (next != previous) {
            auto* nextTransition = dynamic_cast<KNTransitionScene*>(next.get());
            const bool takenOver = nextTransition && previous && nextTransition->outScene() == previous.get();
            _runningScene = next;
            if (previous && !takenOver && previous->isRunning()) exitScene(previous.get(), next.get());
        }
        replaceWaitingTransitions();
        cleanUpLeftScenes(next.get());
        // Also a scene that came back to the top after it exited.
        if (!next->isRunning()) {
            noteEntered(next.get());
            next->onEnter();
            if (auto* transition = dynamic_cast<KNTransitionScene*>(next.get())) noteEntered(transition->inScene());
            next->onEnterTransitionDidFinish();
        }
    }
    applySceneRequests();
}

bool KNDirector::isInSceneStack(const KNScene* scene) const {
    return std::any_of(_scenesStack.begin(), _scenesStack.end(),
                       [scene](const Ref<KNScene>& s) { return s.get() == scene; });
}

// A transition starts from the scene running when it was made, so one that
// the stack keeps under another scene (two pushed in one frame, one replaced
// and another pushed, or one left before its handover for a pushed scene)
// could never start from there when a pop comes back to it: the scene it
// leads to takes its place, and the pop enters that scene plainly. The
// running transition stays.
void KNDirector::replaceWaitingTransitions() {
    for (Ref<KNScene>& scene : _scenesStack) {
        if (scene == _runningScene) continue;
        while (auto* transition = dynamic_cast<KNTransitionScene*>(scene.get())) {
            if (!transition->inScene()) break;
            scene = transition->inScene();
        }
    }
}

void KNDirector::end() {
    if (deferSceneRequest({SceneRequest::kEnd, nullptr})) return;
    {
        SceneChange change(this);
        Ref<KNScene> outgoing = _runningScene;
        if (outgoing && outgoing->isRunning()) exitScene(outgoing.get(), nullptr);
        // The running scene first, then every other scene that entered and
        // was not cleaned up (those the stack kept below it).
        const std::vector<Ref<KNScene>> stack = std::move(_scenesStack);
        _scenesStack.clear();
        std::vector<Ref<KNScene>> entered = std::move(_enteredScenes);
        _enteredScenes.clear();
        auto known = std::find(entered.begin(), entered.end(), outgoing);
        if (known != entered.end()) {
            entered.erase(known);
            outgoing->cleanup();
        }
        for (std::size_t i = entered.size(); i-- > 0;) entered[i]->cleanup();
        _runningScene = nullptr;
        _nextScene = nullptr;
    }
    // Nothing runs any more: what was asked for meanwhile has no scene to
    // start from.
    if (!_sceneRequests.empty()) {
        platform::log("knot2d: Director: %zu scene changes asked for while the director ended are dropped",
                      _sceneRequests.size());
        _sceneRequests.clear();
    }
    stopAnimation();
    _FPSLabel = nullptr;
    _SPFLabel = nullptr;
    _drawsLabel = nullptr;
    _delegate = nullptr;
    setView(nullptr);
    KNLabelBMFont::purgeCachedData();
    KNAnimationCache::purgeSharedAnimationCache();
    KNSpriteFrameCache::purgeSharedSpriteFrameCache();
    KNTextureCache::purgeSharedTextureCache();
    KNShaderCache::purgeSharedShaderCache();
    KNFileUtils::sharedFileUtils()->purgeCachedEntries();
    knGLResetStateCache();
    checkGLError("-[KNDirector end]", 503);
}

void KNDirector::pause() {
    if (_isPaused) return;
    _oldAnimationInterval = _animationInterval;
    // Four frames a second keep the screen live.
    setAnimationInterval(1 / 4.0);
    notifyPaused(true);
    _isPaused = true;
    notifyPaused(false);
}

void KNDirector::resume() {
    if (!_isPaused) return;
    setAnimationInterval(_oldAnimationInterval);
    if (gettimeofday(&_lastUpdate, nullptr) != 0) platform::log("knot2d: Director: Error in gettimeofday");
    notifyPaused(true);
    _isPaused = false;
    notifyPaused(false);
    _dt = 0;
}

std::uint64_t KNDirector::addPausedObserver(PausedObserver observer) {
    const std::uint64_t token = _nextObserverToken++;
    _pausedObservers.push_back({token, std::move(observer)});
    return token;
}

void KNDirector::removePausedObserver(std::uint64_t token) {
    std::erase_if(_pausedObservers, [token](const PausedObserverEntry& e) { return e.token == token; });
}

void KNDirector::notifyPaused(bool prior) {
    // A copy: observers may add or remove observers.
    const std::vector<PausedObserverEntry> observers = _pausedObservers;
    for (const auto& entry : observers) entry.observer(prior, _isPaused);
}

void KNDirector::startAnimation() { _nextDeltaTimeZero = true; }

void KNDirector::showStats() {
    ++_frames;
    _accumDt += _dt;
    if (_accumDt > 0.1f) {
        if (_SPFLabel) _SPFLabel->setString(platform::format("%.3f", _secondsPerFrame));
        _frameRate = static_cast<double>(_frames) / _accumDt;
        _frames = 0;
        _accumDt = 0;
        if (_FPSLabel) _FPSLabel->setString(platform::format("%.1f", _frameRate));
        if (_drawsLabel)
            _drawsLabel->setString(platform::format("%4llu", static_cast<unsigned long long>(knDrawCallCount)));
    }
    // In the space the frame has set up, after everything else.
    for (KNLabelAtlas* label : {_drawsLabel.get(), _FPSLabel.get(), _SPFLabel.get()})
        if (label) label->visit();
    knDrawCallCount = 0;
}

void KNDirector::calculateMPF() {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) return;
    _secondsPerFrame = secondsBetween(_lastUpdate, now);
}

void KNDirector::getFPSImageData(const std::uint8_t** data, std::uint64_t* length) const {
    *data = knFPSImages();
    *length = knFPSImagesLength();
}

void KNDirector::createStatsLabel() {
    if (_FPSLabel && _SPFLabel) {
        _FPSLabel = nullptr;
        _SPFLabel = nullptr;
        _drawsLabel = nullptr;
        KNTextureCache::sharedTextureCache()->removeTextureForKey(kKNFPSImagesKey);
        KNFileUtils::sharedFileUtils()->purgeCachedEntries();
    }

    // Sixteen bits a pixel are plenty for grey digits.
    const KNTexture2DPixelFormat previousFormat = KNTexture2D::defaultAlphaPixelFormat();
    KNTexture2D::setDefaultAlphaPixelFormat(kKNTexture2DPixelFormat_RGBA4444);
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
    getFPSImageData(&data, &length);
    KNTexture2D* texture = nullptr;
    if (platform::Image* image = platform::Image::imageWithData(data, static_cast<std::size_t>(length)))
        texture = KNTextureCache::sharedTextureCache()->addCGImage(image, kKNFPSImagesKey);
    if (texture) {
        auto label = [texture](const char* text) {
            return platform::make<KNLabelAtlas>(
                [&](KNLabelAtlas& l) { return l.initWithString(text, texture, 12, 32, '.'); });
        };
        _FPSLabel = label("00.0");
        _SPFLabel = label("0.000");
        _drawsLabel = label("000");
    }
    KNTexture2D::setDefaultAlphaPixelFormat(previousFormat);

    if (_drawsLabel) _drawsLabel->setPosition(Point{0, 34});
    if (_SPFLabel) _SPFLabel->setPosition(Point{0, 17});
    if (_FPSLabel) _FPSLabel->setPosition(Point{0, 0});
}

void KNDirector::setNotificationNode(KNNode* node) { _notificationNode = node; }

void KNDirector::setScheduler(KNScheduler* scheduler) {
    if (scheduler != _scheduler.get()) _scheduler = scheduler;
}

void KNDirector::setActionManager(KNActionManager* actionManager) {
    if (actionManager != _actionManager.get()) _actionManager = actionManager;
}

// ---------------------------------------------------------------------------
// KNDirectorIOS

bool KNDirectorIOS::init() {
    if (!KNDirector::init()) return false;
    knContentScaleFactor = 1.0f;
    _isContentScaleSupported = false;
    _touchDispatcher = platform::make<KNTouchDispatcher>(&KNTouchDispatcher::init);
    _runningThread = platform::Thread::currentThread();
    return true;
}

KNDirectorIOS::~KNDirectorIOS() {
    // The view may outlive the director; its delegate pointer must not.
    if (_view && _view->touchDelegate() == _touchDispatcher.get()) _view->setTouchDelegate(nullptr);
    _touchDispatcher = nullptr;
}

void KNDirectorIOS::setTouchDispatcher(KNTouchDispatcher* dispatcher) {
    if (dispatcher != _touchDispatcher.get()) _touchDispatcher = dispatcher;
}

void KNDirectorIOS::drawScene() {
    // Callbacks may end the director or release what it runs.
    Ref<KNDirector> keep(this);
    calculateDeltaTime();

    Ref<KNGLView> view = _view;
    if (view) platform::GLContext::setCurrentContext(view->context());

    if (!_isPaused) _scheduler->update(_dt);

    if (view) glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    if (_nextScene) setNextScene();

    // Without a view there is nothing to draw into.
    if (view) {
        mxGLPushMatrix();
        if (Ref<KNScene> scene = _runningScene) scene->visit();
        if (Ref<KNNode> node = _notificationNode) node->visit();
        if (_displayStats) showStats();
        mxGLPopMatrix();
    } else if (_displayStats) {
        showStats();
    }

    ++_totalFrames;

    if (view) view->swapBuffers();
    if (_displayStats) calculateMPF();
}

void KNDirectorIOS::setViewport() {
    if (!_view) return;
    // The view's storage, which holds fewer pixels than the window's points
    // at the content scale where its frames are shown smaller
    // (GLLayer::storageScale): the same points on fewer pixels.
    Size pixels = _view->surfaceSize();
    if (pixels.width <= 0 || pixels.height <= 0) pixels = _winSizeInPixels;
    glViewport(0, 0, static_cast<GLsizei>(pixels.width), static_cast<GLsizei>(pixels.height));
}

void KNDirectorIOS::setProjection(std::int32_t projection) {
    const Size size = _winSizeInPixels;
    const Size sizePoint = _winSizeInPoints;
    setViewport();

    switch (projection) {
        case kKNDirectorProjection2D: {
            mxGLMatrixMode(MX_GL_PROJECTION);
            mxGLLoadIdentity();
            mxMat4 ortho;
            mxMat4OrthographicProjection(&ortho, 0, static_cast<float>(size.width / knContentScaleFactor), 0,
                                         static_cast<float>(size.height / knContentScaleFactor), -1024, 1024);
            mxGLMultMatrix(&ortho);
            mxGLMatrixMode(MX_GL_MODELVIEW);
            mxGLLoadIdentity();
            break;
        }
        case kKNDirectorProjection3D: {
            const float zeye = getZEye();
            mxGLMatrixMode(MX_GL_PROJECTION);
            mxGLLoadIdentity();
            // A window without size has no perspective yet; the identity stays.
            mxMat4 perspective;
            if (mxMat4PerspectiveProjection(
                    &perspective, 60, static_cast<float>(size.width) / static_cast<float>(size.height), 0.1f, zeye * 2))
                mxGLMultMatrix(&perspective);
            mxGLMatrixMode(MX_GL_MODELVIEW);
            mxGLLoadIdentity();
            mxVec3 eye{static_cast<float>(sizePoint.width / 2), static_cast<float>(sizePoint.height / 2), zeye};
            mxVec3 center{static_cast<float>(sizePoint.width / 2), static_cast<float>(sizePoint.height / 2), 0};
            mxVec3 up{0, 1, 0};
            mxMat4 lookAt;
            mxMat4LookAt(&lookAt, &eye, &center, &up);
            mxGLMultMatrix(&lookAt);
            break;
        }
        case kKNDirectorProjectionCustom:
            if (_delegate) _delegate->updateProjection();
            break;
        default: platform::log("knot2d: Director: unrecognized projection"); break;
    }
    _projection = projection;
    knGLProjectionChanged();
}

void KNDirectorIOS::runWithScene(KNScene* scene) {
    KNAssert(scene != nullptr, "Argument must be non-nil");
    KNAssert(!_runningScene,
             "This command can only be used to start the KNDirector. There is already a scene present.");
    pushScene(scene);
    // The first frame makes the scene current before the call returns.
    Ref<KNDirectorIOS> keep(this);
    performBlock(
        _runningThread, [keep] { keep->drawScene(); }, true);
}

void KNDirectorIOS::reshapeProjection(const Size& newWindowSize) {
    if (!_view) {
        KNDirector::reshapeProjection(newWindowSize);
        return;
    }
    _winSizeInPoints = _view->bounds().size;
    _winSizeInPixels =
        Size{_winSizeInPoints.width * knContentScaleFactor, _winSizeInPoints.height * knContentScaleFactor};
    setProjection(_projection);
    if (_delegate) _delegate->directorDidReshapeProjection(this);
}

namespace {

void projectionTimesModelview(mxMat4* out) {
    mxMat4 projection, modelview;
    mxGLReadMatrix(MX_GL_PROJECTION, &projection);
    mxGLReadMatrix(MX_GL_MODELVIEW, &modelview);
    mxMat4Multiply(out, &projection, &modelview);
}

}  // namespace

Point KNDirectorIOS::convertToGL(const Point& uiPoint) {
    if (!_view) return Point{};
    mxMat4 transform, inverse;
    projectionTimesModelview(&transform);
    // Projection x modelview of the engine's own projections is always
    // invertible; a custom one that is not maps every point to the origin.
    if (!mxMat4Inverse(&inverse, &transform)) return Point{};
    const float zClip = transform.mat[14] / transform.mat[15];
    const Size glSize = _view->bounds().size;
    mxVec3 clipCoord{static_cast<float>(2.0 * uiPoint.x / glSize.width - 1.0),
                     static_cast<float>(1.0 - 2.0 * uiPoint.y / glSize.height), zClip};
    mxVec3 glCoord;
    mxVec3TransformCoord(&glCoord, &clipCoord, &inverse);
    return Point{glCoord.x, glCoord.y};
}

Point KNDirectorIOS::convertToUI(const Point& glPoint) {
    if (!_view) return Point{};
    mxMat4 transform;
    projectionTimesModelview(&transform);
    mxVec3 glCoord{static_cast<float>(glPoint.x), static_cast<float>(glPoint.y), 0};
    mxVec3 clipCoord;
    mxVec3TransformCoord(&clipCoord, &glCoord, &transform);
    const Size glSize = _view->bounds().size;
    return Point{glSize.width * (clipCoord.x * 0.5 + 0.5), glSize.height * (-clipCoord.y * 0.5 + 0.5)};
}

Point KNDirectorIOS::convertTouchToGL(platform::Touch* touch) {
    return convertToGL(touch->locationInView(_view.get()));
}

void KNDirectorIOS::end() {
    if (deferSceneRequest({SceneRequest::kEnd, nullptr})) return;
    _touchDispatcher->removeAllDelegates();
    KNDirector::end();
}

void KNDirectorIOS::setView(platform::View* view) {
    if (view == _view.get()) return;
    KNDirector::setView(view);
    if (!_view) return;
    _winSizeInPixels =
        Size{_winSizeInPoints.width * knContentScaleFactor, _winSizeInPoints.height * knContentScaleFactor};
    if (knContentScaleFactor != 1) updateContentScaleFactor();
    _view->setTouchDelegate(_touchDispatcher.get());
    _touchDispatcher->setDispatchEvents(true);
}

void KNDirectorIOS::getFPSImageData(const std::uint8_t** data, std::uint64_t* length) const {
    switch (KNConfiguration::sharedConfiguration()->runningDevice()) {
        case kKNDeviceiPadRetinaDisplay:
            *data = knFPSImagesIPadHD();
            *length = knFPSImagesIPadHDLength();
            break;
        case kKNDeviceiPhoneRetinaDisplay:
        case kKNDeviceiPhone5RetinaDisplay:
            *data = knFPSImagesHD();
            *length = knFPSImagesHDLength();
            break;
        default: KNDirector::getFPSImageData(data, length); break;
    }
}

float KNDirectorIOS::contentScaleFactor() const { return knContentScaleFactor; }

void KNDirectorIOS::setContentScaleFactor(double scaleFactor) {
    if (scaleFactor == knContentScaleFactor) return;
    knContentScaleFactor = static_cast<float>(scaleFactor);
    _winSizeInPixels = Size{_winSizeInPoints.width * scaleFactor, _winSizeInPoints.height * scaleFactor};
    if (_view) updateContentScaleFactor();
    setProjection(_projection);
}

void KNDirectorIOS::updateContentScaleFactor() {
    KNAssert(_view, "knot2d v2.0+ runs on iOS 4 or later");
    _view->setContentScaleFactor(knContentScaleFactor);
    _isContentScaleSupported = true;
}

bool KNDirectorIOS::enableRetinaDisplay(bool enabled) {
    if (enabled && knContentScaleFactor == 2) return true;
    if (!enabled && knContentScaleFactor == 1) return true;
    if (!_view) return false;
    if (platform::Screen::mainScreen()->scale() == 1.0) return false;
    setContentScaleFactor(enabled ? 2.0 : 1.0);
    KNFileUtils::sharedFileUtils()->buildSearchResolutionsOrder();
    createStatsLabel();
    return true;
}

bool KNDirectorIOS::shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) {
    if (_delegate) return _delegate->shouldAutorotateToInterfaceOrientation(orientation);
    return true;
}

void KNDirectorIOS::viewWillAppear(bool animated) {
    KNDirector::viewWillAppear(animated);
    startAnimation();
}

void KNDirectorIOS::viewDidDisappear(bool animated) {
    stopAnimation();
    KNDirector::viewDidDisappear(animated);
}

void KNDirectorIOS::didReceiveMemoryWarning() {
    purgeCachedData();
    KNDirector::didReceiveMemoryWarning();
}

// ---------------------------------------------------------------------------
// KNDirectorDisplayLink

KNDirectorDisplayLink::~KNDirectorDisplayLink() {
    if (_displayLink) _displayLink->invalidate();
}

void KNDirectorDisplayLink::mainLoop(platform::DisplayLink*) { drawScene(); }

void KNDirectorDisplayLink::threadMainLoop() {
    platform::AutoreleasePool pool;
    if (_displayLink) _displayLink->addToRunLoop();
    platform::RunLoop::current()->run();
}

void KNDirectorDisplayLink::setAnimationInterval(double interval) {
    _animationInterval = interval;
    if (_displayLink) {
        stopAnimation();
        startAnimation();
    }
}

void KNDirectorDisplayLink::startAnimation() {
    KNDirector::startAnimation();
    if (_isAnimating) return;
    gettimeofday(&_lastUpdate, nullptr);
    _displayLink = platform::DisplayLink::displayLinkWithTarget(this, KN_SEL(KNDirectorDisplayLink::mainLoop));
    _displayLink->setFrameInterval(static_cast<int>(std::floor(_animationInterval * 60.0)));
    _displayLink->addToRunLoop();
    _isAnimating = true;
}

void KNDirectorDisplayLink::stopAnimation() {
    if (!_isAnimating) return;
    // The link retains the director until it is invalidated.
    if (_displayLink) _displayLink->invalidate();
    _displayLink = nullptr;
    _isAnimating = false;
}

void KNDirectorDisplayLink::calculateDeltaTime() {
    // Without a link (the first frame of runWithScene) the timestamp reads 0.
    const double timestamp = _displayLink ? _displayLink->timestamp() : 0.0;
    if (_nextDeltaTimeZero || _lastDisplayTime == 0) {
        _dt = 0;
        _nextDeltaTimeZero = false;
    } else {
        _dt = timestamp - _lastDisplayTime;
        _dt = std::max(0.0, _dt);
    }
    _lastDisplayTime = _displayLink ? _displayLink->timestamp() : 0.0;
    if (_displayStats) gettimeofday(&_lastUpdate, nullptr);
}
