// KNDirector: the one object that runs the engine. It owns the GL view, the
// scene stack and the running scene, the scheduler and the action manager,
// and once per display frame it computes the time step, ticks the scheduler,
// switches scenes, draws the running scene and presents the frame. It is also
// the view controller of the GL view, and owns the touch dispatcher that the
// view feeds.
//
//   KNDirector* director = KNDirector::sharedDirector();   // a KNDirectorDisplayLink
//   director->setView(KNGLView::viewWithFrame(frame, platform::kGLColorFormatRGBA8, 0));
//   director->setProjection(kKNDirectorProjection2D);
//   director->runWithScene(KNScene::node());                // draws the first frame now
//   director->startAnimation();                             // then one frame per display frame
//
// One frame (drawScene):
//
//   1 time step         from the display link's timestamps; 0 on the first frame,
//                       after (re)starts, resume and setNextDeltaTimeZero(true)
//   2 context current   the view's GL context
//   3 scheduler tick    unless paused; the action manager steps first
//   4 clear             colour and depth
//   5 scene switch      a scene asked for by run/replace/push/pop becomes the
//                       running one here, never inside the call that asked
//
// Scene changes are carried out one at a time, in the order they are asked
// for. A change asked for from a message that another change sends (enter,
// exit or cleanup of a scene, or of a transition and the scenes it runs)
// waits until that change is over, and is then applied as if asked for
// then; its switch comes at the next frame. An end drops the changes still
// waiting. Every scene that entered is cleaned up once, when the director
// lets go of it for good (it left the stack and runs no more).
//   6 visit             the running scene, then the notification node
//   7 present           the view's swapBuffers
//
// Without a view the director still ticks the scheduler and switches scenes,
// but draws nothing (steps 2, 4, 6 and 7 need GL).
//
// Three classes build it up, as the work divides: KNDirector (scenes, pause,
// sizes), KNDirectorIOS (the frame, projections, point conversion, content
// scale, touches, view-controller callbacks) and KNDirectorDisplayLink (the
// display link that calls the frame, and the time step from its timestamps).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Thread.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/ViewController.h"

class KNActionManager;
class KNGLView;
class KNLabelAtlas;
class KNNode;
class KNScene;
class KNScheduler;
class KNTouchDispatcher;
class KNTransitionScene;

namespace platform {
class Touch;
}

// Pixels per point: 1.0 when the director is created, 2 with retina on.
// Changed only by KNDirectorIOS::setContentScaleFactor.
extern float knContentScaleFactor;
// GL draw calls since the statistics last showed them; every node draw adds 1.
extern std::uint64_t knDrawCallCount;
// The texture cache's key of the statistics digit sheet.
inline constexpr const char* kKNFPSImagesKey = "kn_fps_images";

// The projections of setProjection.
enum KNDirectorProjection : std::int32_t {
    kKNDirectorProjection2D = 0,
    kKNDirectorProjection3D = 1,
    kKNDirectorProjectionCustom = 2,
    kKNDirectorProjectionDefault = kKNDirectorProjection3D,
};

class KNDirector;

// Optional hooks of the director's owner. Every operation has a default that
// behaves as if the delegate did not implement it.
class KNDirectorDelegate {
public:
    // Builds the custom projection (kKNDirectorProjectionCustom).
    virtual void updateProjection() {}
    // The window changed size and the projection was rebuilt.
    virtual void directorDidReshapeProjection(KNDirector* director) { (void)director; }
    virtual bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) {
        (void)orientation;
        return true;
    }

protected:
    ~KNDirectorDelegate() = default;
};

// A director class as a value: how defaultDirector names the class that
// sharedDirector makes.
struct KNDirectorClass {
    const std::type_info* type = nullptr;
    // A new, initialised director of the class, owned by the caller (or null).
    platform::Ref<KNDirector> (*make)() = nullptr;

    bool operator==(const KNDirectorClass& other) const { return type == other.type; }
};

class KNDirector : public platform::ViewController {
public:
    // The shared director, made on first use as defaultDirector says: a
    // KNDirectorDisplayLink.
    static KNDirector* sharedDirector();
    // The shared director, made on first use as a D: how a director subclass
    // asks for itself (typically from its own `static D* sharedDirector()`).
    // Asserts "The shared director is of another class" when another class's
    // director is shared already.
    template <class D>
    static D* sharedDirector();
    // The class sharedDirector() makes.
    static KNDirectorClass defaultDirector();
    template <class D>
    static KNDirectorClass directorClass();
    // Ends the shared director (end()) and releases it, so that the next
    // sharedDirector() makes a fresh one (tests, process shutdown).
    static void purgeSharedDirector();

    // Asserts "Attempted to allocate a second instance of a singleton." while
    // a shared director exists.
    KNDirector();
    bool init() override;
    std::string description() const override;

    // --- Frame -----------------------------------------------------------
    // One frame; empty here, see KNDirectorIOS.
    virtual void drawScene() {}
    virtual void calculateDeltaTime();
    // Memory warning: drops what the process-wide caches can rebuild.
    virtual void purgeCachedData();

    // --- Scenes ------------------------------------------------------------
    // Asserts "Argument must be non-nil" and "This command can only be used to
    // start the KNDirector. There is already a scene present.".
    virtual void runWithScene(KNScene* scene);
    // Asserts "Use runWithScene: instead to start the director" and a scene.
    void replaceScene(KNScene* scene);
    void pushScene(KNScene* scene);
    // Asserts "A running Scene is needed". Popping the last scene ends.
    void popScene();
    void popToRootScene();
    // Level 0 ends; a level at or above the stack's count does nothing.
    // Otherwise the running scene, when the stack no longer holds it, exits
    // at once, and the scenes let go of are cleaned up at once; the scene
    // left on top enters at the next frame.
    void popToSceneStackLevel(std::uint64_t level);
    // The scene switch, run by the frame.
    void setNextScene();
    // Whether the scene stack holds the scene (at any level).
    bool isInSceneStack(const KNScene* scene) const;
    // Exits the running scene, empties the stack, stops the loop, drops the
    // view and purges the shared caches. The director stays usable.
    virtual void end();

    // --- Pause and animation ------------------------------------------------
    // Lowers the frame rate to 4 a second and stops ticking the scheduler;
    // drawing goes on.
    void pause();
    void resume();
    virtual void startAnimation();
    virtual void stopAnimation() {}
    virtual void setAnimationInterval(double interval) { (void)interval; }
    double animationInterval() const { return _animationInterval; }

    // Observers of "isPaused": called just before the change with the old
    // value (prior = true) and just after it with the new one (prior = false).
    using PausedObserver = std::function<void(bool prior, bool paused)>;
    std::uint64_t addPausedObserver(PausedObserver observer);
    void removePausedObserver(std::uint64_t token);

    // --- View and projection --------------------------------------------------
    // The view must be a KNGLView (or null).
    void setView(platform::View* view) override;
    KNGLView* view() const { return _view.get(); }
    // Empty for a director without a view.
    void loadView() override {}
    // Asserts "__view must be initialized".
    void setGLDefaultValues();
    void setAlphaBlending(bool on);
    void setDepthTest(bool on);
    std::int32_t projection() const { return _projection; }
    virtual void setProjection(std::int32_t projection) { (void)projection; }
    virtual void setViewport() {}
    // The eye distance of the 3D projection.
    float getZEye() const;
    virtual void reshapeProjection(const platform::Size& newWindowSize);
    virtual platform::Point convertToGL(const platform::Point& viewPoint);
    virtual platform::Point convertToUI(const platform::Point& glPoint);
    platform::Size winSize() const { return _winSizeInPoints; }
    platform::Size winSizeInPixels() const { return _winSizeInPixels; }

    // --- Statistics --------------------------------------------------------
    // Three character-map labels in the bottom left corner, from the bottom
    // up: frames per second, seconds per frame, draw calls of the last frame.
    bool displayStats() const { return _displayStats; }
    void setDisplayStats(bool display) { _displayStats = display; }
    // Counts the frame, refreshes the texts at most every 0.1 s, draws the
    // labels and resets knDrawCallCount.
    void showStats();
    void calculateMPF();
    // (Re)makes the labels over the digit sheet, stored in the texture cache
    // under kKNFPSImagesKey.
    void createStatsLabel();
    // The PNG of the digit sheet for this director: the standard one here.
    virtual void getFPSImageData(const std::uint8_t** data, std::uint64_t* length) const;
    double frameRate() const { return _frameRate; }
    KNLabelAtlas* FPSLabel() const { return _FPSLabel.get(); }
    KNLabelAtlas* SPFLabel() const { return _SPFLabel.get(); }
    KNLabelAtlas* drawsLabel() const { return _drawsLabel.get(); }

    // --- Properties ------------------------------------------------------------
    platform::Thread* runningThread() const { return _runningThread; }
    KNScene* runningScene() const { return _runningScene.get(); }
    bool nextDeltaTimeZero() const { return _nextDeltaTimeZero; }
    void setNextDeltaTimeZero(bool zero) { _nextDeltaTimeZero = zero; }
    bool isPaused() const { return _isPaused; }

    // --- Older names (forward to the current operations) ---
    bool getIsPaused() const { return isPaused(); }
    void setDisplayFPS(bool display) { setDisplayStats(display); }
    void setOpenGLView(platform::View* view) { setView(view); }
    KNGLView* openGLView() const { return view(); }
    bool isAnimating() const { return _isAnimating; }
    std::uint64_t totalFrames() const { return _totalFrames; }
    double secondsPerFrame() const { return _secondsPerFrame; }
    bool sendCleanupToScene() const { return _sendCleanupToScene; }
    KNNode* notificationNode() const { return _notificationNode.get(); }
    void setNotificationNode(KNNode* node);
    KNDirectorDelegate* delegate() const { return _delegate; }
    void setDelegate(KNDirectorDelegate* delegate) { _delegate = delegate; }
    KNScheduler* scheduler() const { return _scheduler.get(); }
    void setScheduler(KNScheduler* scheduler);
    KNActionManager* actionManager() const { return _actionManager.get(); }
    void setActionManager(KNActionManager* actionManager);

    // The touch dispatcher; none for the base director.
    virtual KNTouchDispatcher* touchDispatcher() const { return nullptr; }
    virtual void setTouchDispatcher(KNTouchDispatcher* dispatcher) { (void)dispatcher; }
    // Does nothing: the delegate's shouldAutorotateToInterfaceOrientation
    // decides about orientation.
    virtual void setInterfaceOrientationDelegate(platform::Object* delegate) { (void)delegate; }

protected:
    ~KNDirector() override;

    double _animationInterval = 1.0 / 60;
    double _oldAnimationInterval = 1.0 / 60;
    bool _displayStats = false;
    std::uint64_t _frames = 0;
    std::uint64_t _totalFrames = 0;
    double _secondsPerFrame = 0;
    double _accumDt = 0;
    double _frameRate = 0;
    platform::Ref<KNLabelAtlas> _FPSLabel;
    platform::Ref<KNLabelAtlas> _SPFLabel;
    platform::Ref<KNLabelAtlas> _drawsLabel;
    bool _isPaused = false;
    bool _isAnimating = false;
    platform::Ref<KNScene> _runningScene;
    platform::Ref<KNNode> _notificationNode;
    KNScene* _nextScene = nullptr;  // not retained: the stack holds it
    bool _sendCleanupToScene = false;
    std::vector<platform::Ref<KNScene>> _scenesStack;
    struct timeval _lastUpdate {};
    double _dt = 0;
    bool _nextDeltaTimeZero = false;
    std::int32_t _projection = kKNDirectorProjectionDefault;
    KNDirectorDelegate* _delegate = nullptr;  // not retained
    platform::Size _winSizeInPoints{};
    platform::Size _winSizeInPixels{};
    platform::Thread* _runningThread = nullptr;  // not retained
    platform::Ref<KNScheduler> _scheduler;
    platform::Ref<KNActionManager> _actionManager;
    platform::Ref<KNGLView> _view;

    // A scene change asked for while another is carried out.
    struct SceneRequest {
        enum Kind { kReplace, kPush, kPop, kPopToLevel, kEnd } kind;
        platform::Ref<KNScene> scene;
        std::uint64_t level = 0;
    };
    // Queues the request while a change is carried out (and says so).
    bool deferSceneRequest(SceneRequest request);

private:
    // While one lives, the director carries out a scene change: changes
    // asked for meanwhile wait.
    class SceneChange;
    // The shared director, made with `directorClass` when there is none.
    static KNDirector* sharedDirectorOfClass(const KNDirectorClass& directorClass);
    void notifyPaused(bool prior);
    // Applies the waiting requests in order, once no change is carried out.
    void applySceneRequests();
    // The scene's exit, for a switch to `next` (null when nothing follows).
    static void exitScene(KNScene* scene, KNScene* next);
    void noteEntered(KNScene* scene);
    // Cleans up, newest first, every scene that entered and that the
    // director no longer holds: not in the stack, nor `running` (or a scene
    // that `running`, a transition, runs). Null holds nothing beyond the
    // stack.
    void cleanUpLeftScenes(KNScene* running);
    // Transitions that the stack keeps below the running scene give way to
    // the scenes they lead to.
    void replaceWaitingTransitions();
    // Single-precision seconds from `from` to `to`, as the statistics count.
    static double secondsBetween(const struct timeval& from, const struct timeval& to);

    struct PausedObserverEntry {
        std::uint64_t token;
        PausedObserver observer;
    };
    std::vector<PausedObserverEntry> _pausedObservers;
    std::uint64_t _nextObserverToken = 1;

    std::deque<SceneRequest> _sceneRequests;
    int _sceneChangeDepth = 0;
    bool _applyingSceneRequests = false;
    // The scenes that entered and were not cleaned up since, oldest first.
    std::vector<platform::Ref<KNScene>> _enteredScenes;
};

// The frame, projections, point conversion, content scale and touches.
class KNDirectorIOS : public KNDirector {
public:
    bool init() override;

    void drawScene() override;
    void setViewport() override;
    void setProjection(std::int32_t projection) override;
    // Draws the first frame on the running thread before returning.
    void runWithScene(KNScene* scene) override;
    // Reads the size from the view's bounds (the argument counts only
    // without a view).
    void reshapeProjection(const platform::Size& newWindowSize) override;
    // View points (origin top left) to GL points (origin bottom left) through
    // the inverse of projection x modelview, and back.
    platform::Point convertToGL(const platform::Point& viewPoint) override;
    platform::Point convertToUI(const platform::Point& glPoint) override;
    // The touch's location in the view, in GL points.
    platform::Point convertTouchToGL(platform::Touch* touch);
    void end() override;
    void setView(platform::View* view) override;
    // The tablet-HD sheet on retina tablets, the HD sheet on retina phones,
    // else the standard one.
    void getFPSImageData(const std::uint8_t** data, std::uint64_t* length) const override;

    KNTouchDispatcher* touchDispatcher() const override { return _touchDispatcher.get(); }
    void setTouchDispatcher(KNTouchDispatcher* dispatcher) override;

    float contentScaleFactor() const;
    // Equal values change nothing; otherwise the pixel size and the
    // projection follow.
    void setContentScaleFactor(double scaleFactor);
    void updateContentScaleFactor();
    // Scale 2 (or back to 1) when the view and the screen can show it.
    bool enableRetinaDisplay(bool enabled);

    bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void didReceiveMemoryWarning() override;

protected:
    ~KNDirectorIOS() override;

    bool _isContentScaleSupported = false;
    platform::Ref<KNTouchDispatcher> _touchDispatcher;
};

// The display link that calls drawScene once per display frame (every
// frameInterval frames), and the time step measured from its timestamps.
class KNDirectorDisplayLink : public KNDirectorIOS {
public:
    // Restarts a running link, so the new rate applies and the next step is 0.
    void setAnimationInterval(double interval) override;
    void startAnimation() override;
    void stopAnimation() override;
    void calculateDeltaTime() override;
    // The display link's callback.
    void mainLoop(platform::DisplayLink* link);
    // For a director driven from a thread of its own: adds the display link
    // (when animating) and turns the calling thread's run loop, inside an
    // autorelease pool, until that run loop is stopped.
    void threadMainLoop();

    // The link while animating, else null.
    platform::DisplayLink* displayLink() const { return _displayLink.get(); }

protected:
    ~KNDirectorDisplayLink() override;

    platform::Ref<platform::DisplayLink> _displayLink;
    double _lastDisplayTime = 0;
};

template <class D>
KNDirectorClass KNDirector::directorClass() {
    static_assert(std::is_base_of_v<KNDirector, D>, "a director class");
    return KNDirectorClass{
        &typeid(D), []() -> platform::Ref<KNDirector> { return platform::make<D>([](D& d) { return d.init(); }); }};
}

template <class D>
D* KNDirector::sharedDirector() {
    KNDirector* shared = sharedDirectorOfClass(directorClass<D>());
    auto* typed = dynamic_cast<D*>(shared);
    if (!typed) platform::assertionFailure("The shared director is of another class", __PRETTY_FUNCTION__);
    return typed;
}
