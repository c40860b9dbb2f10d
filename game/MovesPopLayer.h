// The one layer of the moves-and-pop scene. The animal stands in its moves
// clip (played by a ZolkMoviePlayer under the transparent GL view, whose
// delegate this layer is); the engine draws the white cover, the camera and
// pump buttons, the picture sprites and the particles above it.
//
//   touch on the animal  -> its next move (moves in table order, wrapping)
//   touch on the camera  -> the "Look" pose, a picture shown and, when the
//                           user allows it, saved to the photo album
//   touch on the pump    -> pump stages 1 to 3 ("pop1".."pop3"); 2 s without
//                           a pump after a stage deflates ("popReverse<n>");
//                           the fourth pump pops: vibration, bang, particles,
//                           and 0.9 s later the next animal's inflation scene
//
// Modes: ready (touches accepted) -> moves | picture | pop -> ready again
// through showCamera, or -> popped (touches off until the scene changes).
// Every scheduled step unschedules itself when it runs (it runs once after
// its interval), except playZolkChunk, which retries every interval until
// the clip is ready for its idle loop.
//
// The pictures part (takePicture and the steps after it) is in
// MovesPopPictures.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "game/AnimalsData.h"
#include "game/Sound.h"
#include "game/ZolkMoviePlayer.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNSprite.h"
#include "platform/foundation/Timer.h"
#include "platform/ui/Image.h"

class MovesPopLayer : public KNLayer, public ZolkMoviePlayerDelegate {
public:
    // Node tags in the layer.
    static constexpr std::int64_t kPictureFrameTag = 1;
    static constexpr std::int64_t kPictureTag = 2;
    static constexpr std::int64_t kFlashTag = 11;
    static constexpr std::int64_t kWhiteCoverTag = 999;
    static constexpr std::int64_t kTitleLabelTag = 4097;
    // How far around a button a touch still counts as on it, in points.
    static constexpr double kButtonMargin = 30;
    static constexpr int kPopStages = 4;

    bool init() override;
    void onEnter() override;
    void onExit() override;

    void knTouchesBegan(const platform::TouchSet& touches, platform::Event* event) override;
    void knTouchesEnded(const platform::TouchSet& touches, platform::Event* event) override;

    void moviePlayerFinishedChunk(ZolkMoviePlayer* player, const std::string& chunk) override;
    void moviePlayerFinishedReverseChunk(ZolkMoviePlayer* player, const std::string& chunk) override;

    // The point is in GL coordinates; nothing outside the animal's rectangle.
    void startMove(platform::Point point);
    // Holds the clip while the application is inactive (shown) and lets it
    // go on at rate 1.0 again (not shown).
    void updateMoviePlayerWhenAlarmShow(bool shown);
    void willGoToInflationScene();
    void goToInflationScene();

    // Scheduled steps (each takes the scheduler's elapsed time).
    void fDelayFadeTillMovieReady(double dt);
    void playZolkChunk(double dt);
    void showCamera(double dt);
    void showPump(double dt);
    void playMovie(double dt);
    void fDelayplayReverseChunk(double dt);
    void fVibrate(double dt);
    void fPlayPopSound(double dt);
    void fDelayplayActionChunk(double dt);
    void sceneReady();
    void readyToPlayAction();
    void hidePump();
    void hideCamera();
    void fContinuePlayActionChunk(const std::string& chunk);
    void emitterTrigger();

    // Pictures (MovesPopPictures.cpp).
    void playPictureMovie(const std::string& chunk);
    void fDelayedLookMovie(const std::string& chunk);
    // Called when the "Look" chunk has ended.
    void takePicture();
    void fRunPictureActions();
    void fFlash();
    void fRotatedPictureDrop();
    void fadePicture();
    void removePictureAndResumeApp();
    // A new image: `image` with `text` drawn on it at `point` in the title's
    // font and colour; null for a null image. Autoreleased.
    static platform::Image* drawText(const std::string& text, const platform::Image* image, platform::Point point);
    // The title drawn on saved pictures and in the photo frame.
    static std::string pictureTitle();

    // Present and called by nothing in the game's flow.
    void drawMoves();
    void allowMixingOfAudoSessions();
    void hideParentChildren();
    // Replaces the running scene with a new advertisement scene.
    void showAds();

    // State, for the scene and for tests.
    ZolkMoviePlayer* zolkMoviePlayer() const { return _zolkMoviePlayer.get(); }
    KNSprite* pump() const { return _pump.get(); }
    KNSprite* picCamera() const { return _picCamera.get(); }
    SubAnimation* currentMove() const { return _currentMove.get(); }
    Sound* sound(const std::string& key) const;
    std::int64_t popStage() const { return _popStage; }
    bool allowTouch() const { return _allowTouch; }
    bool popModeActivated() const { return _popModeActivated; }
    bool pictureModeActivated() const { return _pictureModeActivated; }
    bool movesModeActivated() const { return _movesModeActivated; }
    bool changingScene() const { return _changingScene; }
    std::size_t lastMoveIndex() const { return _lastMoveIndex; }
    platform::Point drawPoint() const { return _drawPoint; }
    const std::string& pictureName() const { return _pictureName; }
    void setPictureName(std::string name) { _pictureName = std::move(name); }
    std::uint64_t takePictureTimes() const { return _takePictureTimes; }
    void setTakePictureTimes(std::uint64_t n) { _takePictureTimes = n; }
    std::uint64_t bodyTouches() const { return _bodyTouches; }
    void setBodyTouches(std::uint64_t n) { _bodyTouches = n; }
    std::uint64_t totalTouches() const { return _totalTouches; }
    void setTotalTouches(std::uint64_t n) { _totalTouches = n; }
    std::uint64_t cameraTouches() const { return _cameraTouches; }
    void setCameraTouches(std::uint64_t n) { _cameraTouches = n; }
    // RunLoop::now() when the layer entered.
    double readyDate() const { return _readyDate; }

protected:
    ~MovesPopLayer() override;

private:
    // The director's content scale factor.
    static float contentScale();
    // The middle of the portrait scene: the white cover and the flash.
    static platform::Point sceneCentre();
    // "whiteBackground.png" over the whole scene (the cover and the flash);
    // null when the bundle lacks it.
    static KNSprite* whiteSheet();
    void loadSounds();
    void playSound(const std::string& key);
    void stopSound(const std::string& key);
    void pumpOnce();
    // After a move or a return from a pose: the idle loop, the camera and
    // (when it is hidden) the pump come back.
    void backToIdle();
    // Leaves picture mode the way the end of the picture sequence does.
    void resumeAfterPicture();
    // The steps of takePicture. The index of the animal's picture record to
    // show (advancing the entry's "previousIndex" past it when it has two or
    // more); nothing when the entry has none.
    static std::optional<std::size_t> nextPictureIndex(platform::Value& entry, const std::string& name);
    // Sends the picture, titled, to the photo album; its record counts as
    // saved once the album has it.
    void saveTitledPicture(const std::string& key, const std::string& name, std::size_t index);
    // The picture and its photo frame with the title, added to the layer;
    // false when the bundle lacks either.
    bool addPictureSprites(const std::string& frameName);
    void runAfter(double delay, std::function<void()> block);
    static void track(const std::string& category, const std::optional<std::string>& label, double value);

    AnimalsData* _animalsData = nullptr;  // the shared instance
    platform::Ref<KNSprite> _pump;
    platform::Ref<KNSprite> _picCamera;
    platform::Ref<SubAnimation> _currentMove;
    std::map<std::string, platform::Ref<Sound>> _allSounds;
    std::int64_t _popStage = 0;
    bool _allowTouch = false;
    bool _popModeActivated = false;
    bool _pictureModeActivated = false;
    bool _movesModeActivated = false;
    bool _changingScene = false;
    platform::Ref<ZolkMoviePlayer> _zolkMoviePlayer;
    std::size_t _lastMoveIndex = 0;
    platform::Ref<platform::Timer> _timer;
    platform::Point _drawPoint;
    std::string _pictureName;
    std::uint64_t _takePictureTimes = 0;
    std::uint64_t _bodyTouches = 0;
    std::uint64_t _totalTouches = 0;
    std::uint64_t _cameraTouches = 0;
    double _readyDate = 0;
};
