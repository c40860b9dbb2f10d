// The scene where each animal begins: a flat balloon slides in, the child
// blows it up (or swipes it up), then shakes or scribbles it through the
// four blur stages; at the end the moves-and-pop scene takes over. Its one
// layer is an InflationLayer (tag kInflationLayerTag).
//
//   if (auto scene = platform::make<InflationScene>(
//           [](InflationScene& s) { return s.initWithFirstBalloonSlidingOnEnter(true, false); }))
//       director->replaceScene(scene);
//
// With playIntroMovie the scene first plays the intro movie over the first
// balloon, under a cover picture for its first second; when the movie ends
// the next animal's balloon comes in and listening starts. The game itself
// never asks for the intro.
#pragma once

#include "game/AVMoviePlayer.h"
#include "knot2d/KNScene.h"
#include "platform/foundation/Thread.h"
#include "platform/widgets/ImageView.h"

class AnimalsData;

class InflationScene : public KNScene {
public:
    bool initWithFirstBalloonSlidingOnEnter(bool slide, bool playIntroMovie);
    // Pauses (shown) or resumes (not shown) the clip player that is active.
    void updateMoviePlayerWhenAlarmShow(bool shown);

    // The intro path.
    void playIntroMovie();
    void fRemoveDefaultScreen(double elapsed);
    void introComplete();
    void loadInflationFrames(int index);
    void loadingFinished(double elapsed);
    void disallowMixingOfAudoSessions();

    AVMoviePlayer* introMoviePlayer() const { return _introMoviePlayer.get(); }
    platform::ImageView* defaultImageView() const { return _defaultImageView.get(); }

protected:
    ~InflationScene() override;

private:
    AnimalsData* _animalsData = nullptr;  // not retained
    platform::Ref<AVMoviePlayer> _introMoviePlayer;
    platform::Ref<platform::ImageView> _defaultImageView;
    platform::Ref<platform::Thread> _loadingThread;
};
