/*
 * Puts a deformation grid on a node when an effect starts and gives effects access to its vertices
 * or tiles while they run. Starting calls the virtual grid() for a new grid, then either installs
 * it or keeps the node's present one if that is marked for reuse. The amplitude wrappers drive
 * another action, setting its strength before each update. KNStopGrid and KNReuseGrid act on the
 * grid an earlier effect left on the node, so their place in a sequence matters: a reuse has to be
 * granted before the next grid effect starts.
 */
#include "knot2d/KNActionGrid.h"

#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "knot2d/KNNode.h"
#include "platform/foundation/Exception.h"

using platform::Point;
using platform::Ref;
using platform::Size;

// The result runs from -range to range - 1: a range of 3 gives -3 to 2. Ranges below 1 return
// early, as the modulus would otherwise be zero or negative. Draws from the global std::rand()
// sequence.
std::int32_t knGridRandomOffset(std::int32_t range) {
    if (range < 1) return 0;
    return (std::rand() % (2 * range)) - range;
}

// --- KNGridAction ----------------------------------------------------------------------

KNGridAction* KNGridAction::actionWithDuration(double d, const Size& gridSize) {
    return platform::makeAutoreleased<KNGridAction>([&](KNGridAction& a) { return a.initWithDuration(d, gridSize); });
}

bool KNGridAction::initWithDuration(double d, const Size& gridSize) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _gridSize = gridSize;
    return true;
}

KNNode* KNGridAction::targetNode() const { return static_cast<KNNode*>(_target); }

// Decides between the node's present grid and a new one. The new grid is made first even when the
// old one stays, because its class is part of the comparison.
void KNGridAction::startWithTarget(platform::Object* target) {
    KNNode* node = targetAs<KNNode>(target);
    KNActionInterval::startWithTarget(target);
    KNGridBase* newGrid = grid();
    KNGridBase* targetGrid = node->grid();
    // A pending reuse count is binding: the old grid must be active and match in size and exact
    // class. A 10 x 10 grid marked for reuse makes a 12 x 10 effect throw instead of quietly
    // replacing it.
    if (targetGrid && targetGrid->reuseGrid() >= 1) {
        const Size size = targetGrid->gridSize();
        if (targetGrid->active() && size.width == _gridSize.width && size.height == _gridSize.height && newGrid &&
            typeid(*targetGrid) == typeid(*newGrid)) {
            targetGrid->reuse();
            return;
        }
        throw platform::Exception("GridBase", "Cannot reuse grid");
    }
    // The old grid is switched off while the node still holds it, and the new one is switched on
    // only once it is installed.
    if (targetGrid && targetGrid->active()) targetGrid->setActive(false);
    node->setGrid(newGrid);
    if (newGrid) newGrid->setActive(true);
}

// A plain KNGridAction can be created and copied, but starting it throws, because
// startWithTarget() calls this.
KNGridBase* KNGridAction::grid() const { throw platform::Exception("GridBase", "Abstract class needs implementation"); }

// Plays this same action, not a copy, with its time reversed, so subclasses need no reverse of
// their own. The const_cast is there because the wrapper takes a non-const action.
KNActionInterval* KNGridAction::reverse() const {
    return KNReverseTime::actionWithAction(const_cast<KNGridAction*>(this));
}

// Carries over only the duration and grid size. A subclass with further settings needs its own
// copy(), or it comes back as a bare KNGridAction.
KNGridAction* KNGridAction::copy() const {
    return platform::make<KNGridAction>([&](KNGridAction& a) { return a.initWithDuration(_duration, _gridSize); })
        .leak();
}

// --- KNGrid3DAction --------------------------------------------------------------------

KNGrid3DAction* KNGrid3DAction::actionWithDuration(double d, const Size& gridSize) {
    return platform::makeAutoreleased<KNGrid3DAction>(
        [&](KNGrid3DAction& a) { return a.initWithDuration(d, gridSize); });
}

KNGridBase* KNGrid3DAction::grid() const { return KNGrid3D::gridWithSize(_gridSize); }

KNGrid3DAction* KNGrid3DAction::copy() const {
    return platform::make<KNGrid3DAction>([&](KNGrid3DAction& a) { return a.initWithDuration(_duration, _gridSize); })
        .leak();
}

// Looked up on each call rather than cached, since another action may have replaced the node's
// grid. Null when there is no target, no grid, or a grid of another class; the accessors below
// then read zeros and ignore writes.
KNGrid3D* KNGrid3DAction::targetGrid() const {
    KNNode* node = targetNode();
    return node ? dynamic_cast<KNGrid3D*>(node->grid()) : nullptr;
}

knVertex3F KNGrid3DAction::vertex(const Point& pos) const {
    KNGrid3D* g = targetGrid();
    return g ? g->vertex(pos) : knVertex3F{0, 0, 0};
}

knVertex3F KNGrid3DAction::originalVertex(const Point& pos) const {
    KNGrid3D* g = targetGrid();
    return g ? g->originalVertex(pos) : knVertex3F{0, 0, 0};
}

void KNGrid3DAction::setVertex(const Point& pos, const knVertex3F& vertex) {
    if (KNGrid3D* g = targetGrid()) g->setVertex(pos, vertex);
}

// --- KNTiledGrid3DAction ---------------------------------------------------------------

KNTiledGrid3DAction* KNTiledGrid3DAction::actionWithDuration(double d, const Size& gridSize) {
    return platform::makeAutoreleased<KNTiledGrid3DAction>(
        [&](KNTiledGrid3DAction& a) { return a.initWithDuration(d, gridSize); });
}

KNGridBase* KNTiledGrid3DAction::grid() const { return KNTiledGrid3D::gridWithSize(_gridSize); }

KNTiledGrid3DAction* KNTiledGrid3DAction::copy() const {
    return platform::make<KNTiledGrid3DAction>(
               [&](KNTiledGrid3DAction& a) { return a.initWithDuration(_duration, _gridSize); })
        .leak();
}

// Like the lookup in KNGrid3DAction, but it accepts only tiled grids.
KNTiledGrid3D* KNTiledGrid3DAction::targetGrid() const {
    KNNode* node = targetNode();
    return node ? dynamic_cast<KNTiledGrid3D*>(node->grid()) : nullptr;
}

knQuad3 KNTiledGrid3DAction::tile(const Point& pos) const {
    KNTiledGrid3D* g = targetGrid();
    return g ? g->tile(pos) : knQuad3{};
}

knQuad3 KNTiledGrid3DAction::originalTile(const Point& pos) const {
    KNTiledGrid3D* g = targetGrid();
    return g ? g->originalTile(pos) : knQuad3{};
}

void KNTiledGrid3DAction::setTile(const Point& pos, const knQuad3& coords) {
    if (KNTiledGrid3D* g = targetGrid()) g->setTile(pos, coords);
}

// Showing a tile restores its original corners, which drops any displacement it had. Hiding it
// writes a zeroed quad, whose corners coincide and so cover no area.
void KNTiledGrid3DAction::turnOnTile(const Point& pos) { setTile(pos, originalTile(pos)); }
void KNTiledGrid3DAction::turnOffTile(const Point& pos) { setTile(pos, knQuad3{}); }

// --- Amplitude wrappers ----------------------------------------------------------------

bool KNAmplitudeWrapper::initWithAction(KNActionInterval* action, double d) {
    // The duration is the wrapper's own and is not read from the wrapped action, which simply
    // receives the wrapper's progress.
    if (!KNActionInterval::initWithDuration(d)) return false;
    _rate = 1.0f;
    _other = action;
    return true;
}

void KNAmplitudeWrapper::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    if (_other) _other->startWithTarget(target);
}

void KNAmplitudeWrapper::stop() {
    if (_other) _other->stop();
    KNActionInterval::stop();
}

void KNAmplitudeWrapper::update(double t) {
    if (!_other) return;
    // The level has to be set first so that the effect draws this step with the current strength
    // and not the previous one.
    _other->setAmplitudeRate(level(t));
    _other->update(t);
}

// A wrapper without an action yields an empty reference, so copying it works too.
Ref<KNActionInterval> KNAmplitudeWrapper::copiedInner() const {
    return _other ? Ref<KNActionInterval>::adopt(static_cast<KNActionInterval*>(_other->copy()))
                  : Ref<KNActionInterval>();
}

namespace {

template <class W>
W* makeWrapper(KNActionInterval* action, double d) {
    return platform::makeAutoreleased<W>([&](W& w) { return w.initWithAction(action, d); });
}

// The copy keeps the wrapped effect (as its own copy) and the rate.
template <class W>
W* copyWrapper(const W& self, Ref<KNActionInterval> inner) {
    // The rate is set after construction because initWithAction() resets it to 1. The caller owns
    // the returned copy.
    W* copy = platform::make<W>([&](W& w) { return w.initWithAction(inner.get(), self.duration()); }).leak();
    copy->setRate(self.rate());
    return copy;
}

// Gives null when there is nothing to reverse or the reverse is not an interval action; the
// wrapper built on it then runs without driving anything.
KNActionInterval* reversedInner(KNActionInterval* other) {
    return other ? dynamic_cast<KNActionInterval*>(other->reverse()) : nullptr;
}

}  // namespace

KNAccelDeccelAmplitude* KNAccelDeccelAmplitude::actionWithAction(KNActionInterval* action, double d) {
    return makeWrapper<KNAccelDeccelAmplitude>(action, d);
}
KNAccelDeccelAmplitude* KNAccelDeccelAmplitude::copy() const { return copyWrapper(*this, copiedInner()); }
KNAccelDeccelAmplitude* KNAccelDeccelAmplitude::reverse() const {
    return actionWithAction(reversedInner(_other.get()), _duration);
}
// Rises to 1 at the middle and falls back: t = 0.25 and t = 0.75 both give f = 0.5, which a rate
// of 2 turns into 0.25.
float KNAccelDeccelAmplitude::level(double t) const {
    float f = float(2 * t);
    if (f > 1) f = 1 - (f - 1);
    return std::pow(f, _rate);
}

KNAccelAmplitude* KNAccelAmplitude::actionWithAction(KNActionInterval* action, double d) {
    return makeWrapper<KNAccelAmplitude>(action, d);
}
KNAccelAmplitude* KNAccelAmplitude::copy() const { return copyWrapper(*this, copiedInner()); }
KNAccelAmplitude* KNAccelAmplitude::reverse() const { return actionWithAction(reversedInner(_other.get()), _duration); }
float KNAccelAmplitude::level(double t) const { return std::pow(float(t), _rate); }

KNDeccelAmplitude* KNDeccelAmplitude::actionWithAction(KNActionInterval* action, double d) {
    return makeWrapper<KNDeccelAmplitude>(action, d);
}
KNDeccelAmplitude* KNDeccelAmplitude::copy() const { return copyWrapper(*this, copiedInner()); }
KNDeccelAmplitude* KNDeccelAmplitude::reverse() const {
    return actionWithAction(reversedInner(_other.get()), _duration);
}
// Full strength at t = 0, none at t = 1. A rate of 2 leaves a quarter of it at the midpoint.
float KNDeccelAmplitude::level(double t) const { return std::pow(float(1 - t), _rate); }

// --- KNStopGrid, KNReuseGrid -----------------------------------------------------------

KNStopGrid* KNStopGrid::action() {
    return platform::makeAutoreleased<KNStopGrid>([](KNStopGrid& a) { return a.init(); });
}

KNStopGrid* KNStopGrid::copy() const {
    return platform::make<KNStopGrid>([](KNStopGrid& a) { return a.init(); }).leak();
}

// The grid stays attached to the node, only inactive. If it still has a reuse count, the next grid
// action to start throws.
void KNStopGrid::startWithTarget(platform::Object* target) {
    KNActionInstant::startWithTarget(target);
    KNGridBase* grid = targetAs<KNNode>(target)->grid();
    if (grid && grid->active()) grid->setActive(false);
}

KNReuseGrid* KNReuseGrid::actionWithTimes(std::int32_t times) {
    return platform::makeAutoreleased<KNReuseGrid>([&](KNReuseGrid& a) { return a.initWithTimes(times); });
}

bool KNReuseGrid::initWithTimes(std::int32_t times) {
    if (!KNActionInstant::init()) return false;
    _times = times;
    return true;
}

KNReuseGrid* KNReuseGrid::copy() const {
    return platform::make<KNReuseGrid>([&](KNReuseGrid& a) { return a.initWithTimes(_times); }).leak();
}

// Adds to the count, so grants of 1 and 2 allow three more reuses than before. Without an active
// grid nothing is recorded, so this has to run after a grid effect has started and before any
// KNStopGrid.
void KNReuseGrid::startWithTarget(platform::Object* target) {
    KNActionInstant::startWithTarget(target);
    KNGridBase* grid = targetAs<KNNode>(target)->grid();
    if (grid && grid->active()) grid->setReuseGrid(grid->reuseGrid() + _times);
}
