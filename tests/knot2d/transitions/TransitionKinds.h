// Every transition kind, by name, made with a duration and an incoming
// scene: the tables of the transition tests run each of them.
#pragma once

#include <cstdint>
#include <functional>

#include "knot2d/KNTransitionProgress.h"
#include "knot2d/KNTransitions.h"

namespace knot2d_transitions_test {

// One row of the table: a label and a factory that builds the scene only when called. The factory
// is a std::function rather than a plain function pointer because the oriented rows carry a
// captured value. It also lets factories that return different transition classes share one type,
// as each result converts to KNTransitionScene*.
struct TransitionCase {
    const char* name;
    std::function<KNTransitionScene*(double, KNScene*)> make;
};

template <class T>
TransitionCase plain(const char* name) {
    // The type T is fixed at compile time, so nothing needs capturing. The row keeps the name
    // pointer itself, so pass a string literal or other text that outlives the table.
    return {name, [](double d, KNScene* s) { return T::transitionWithDuration(d, s); }};
}

template <class T>
TransitionCase oriented(const char* name, std::int32_t orientation) {
    // The capture must be by value: the closure outlives this call, and a reference to the
    // orientation parameter would dangle.
    return {name, [=](double d, KNScene* s) { return T::transitionWithDuration(d, s, orientation); }};
}

// Building the table creates no scenes. Each flip kind appears with one orientation, while page
// turn has a row for each value of its flag.
inline const TransitionCase kTransitions[] = {
    plain<KNTransitionRotoZoom>("rotozoom"),
    plain<KNTransitionJumpZoom>("jumpzoom"),
    plain<KNTransitionMoveInL>("moveinl"),
    plain<KNTransitionMoveInR>("moveinr"),
    plain<KNTransitionMoveInT>("moveint"),
    plain<KNTransitionMoveInB>("moveinb"),
    plain<KNTransitionSlideInL>("slideinl"),
    plain<KNTransitionSlideInR>("slideinr"),
    plain<KNTransitionSlideInT>("slideint"),
    plain<KNTransitionSlideInB>("slideinb"),
    plain<KNTransitionShrinkGrow>("shrinkgrow"),
    oriented<KNTransitionFlipX>("flipx", kKNTransitionOrientationRightOver),
    oriented<KNTransitionFlipY>("flipy", kKNTransitionOrientationUpOver),
    oriented<KNTransitionFlipAngular>("flipangular", kKNTransitionOrientationRightOver),
    oriented<KNTransitionZoomFlipX>("zoomflipx", kKNTransitionOrientationLeftOver),
    oriented<KNTransitionZoomFlipY>("zoomflipy", kKNTransitionOrientationDownOver),
    oriented<KNTransitionZoomFlipAngular>("zoomflipangular", kKNTransitionOrientationRightOver),
    {"fade",
     [](double d, KNScene* s) {
         // The third argument here is a braced colour, so neither template fits.
         return KNTransitionFade::transitionWithDuration(d, s, {255, 255, 255});
     }},
    plain<KNTransitionCrossFade>("crossfade"),
    plain<KNTransitionTurnOffTiles>("turnofftiles"),
    plain<KNTransitionSplitCols>("splitcols"),
    plain<KNTransitionSplitRows>("splitrows"),
    plain<KNTransitionFadeTR>("fadetr"),
    plain<KNTransitionFadeBL>("fadebl"),
    plain<KNTransitionFadeUp>("fadeup"),
    plain<KNTransitionFadeDown>("fadedown"),
    {"pageturn", [](double d, KNScene* s) { return KNTransitionPageTurn::transitionWithDuration(d, s, false); }},
    {"pageturnback", [](double d, KNScene* s) { return KNTransitionPageTurn::transitionWithDuration(d, s, true); }},
    plain<KNTransitionProgressRadialCCW>("progressradialccw"),
    plain<KNTransitionProgressRadialCW>("progressradialcw"),
    plain<KNTransitionProgressHorizontal>("progresshorizontal"),
    plain<KNTransitionProgressVertical>("progressvertical"),
    plain<KNTransitionProgressInOut>("progressinout"),
    plain<KNTransitionProgressOutIn>("progressoutin"),
};

}  // namespace knot2d_transitions_test
