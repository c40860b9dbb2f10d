// The second half of every turn: the animal stands in its clip, touching it
// plays its moves, the camera takes a picture and the pump blows it up until
// it pops; then the next animal's inflation scene follows. The scene holds
// one MovesPopLayer (tag 40961), which does all of that.
//
//   if (auto scene = platform::make<MovesPopScene>([](MovesPopScene& s) { return s.init(); }))
//       director->replaceScene(scene);
#pragma once

#include "knot2d/KNScene.h"

class MovesPopLayer;

class MovesPopScene : public KNScene {
public:
    static constexpr std::int64_t kLayerTag = 40961;

    bool init() override;
    // Pauses (shown) or resumes (not shown) the animal's clip.
    void updateMoviePlayerWhenAlarmShow(bool shown);
    MovesPopLayer* layer() const;

protected:
    ~MovesPopScene() override;
};
