/*
 * Implements layers: nodes that by default take the window's size and can receive touches and
 * accelerometer readings, with variants that draw a flat colour or a gradient and one that shows a
 * single child layer at a time. Touch settings are kept in fields and take effect by registering
 * with the dispatcher when the layer enters and removing it on exit. The colour layers keep corner
 * positions and colours, which setContentSize and updateColor refresh and draw hands to OpenGL ES.
 * The gradient overrides updateColor, so a change of colour or opacity has to end there to become
 * visible.
 */
#include "knot2d/KNLayer.h"

#include <GLES2/gl2.h>

#include <cmath>

#include "knot2d/KNDirector.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNArray.h"
#include "platform/foundation/Log.h"

namespace {

// Without a winSize hook the size is zero, and a layer initialised at that moment gets a zero size
// as well.
platform::Size windowSize() {
    const KNNodeDirectorHooks& hooks = KNNode::directorHooks();
    return hooks.winSize ? hooks.winSize() : platform::Size{};
}

}  // namespace

// ---------------------------------------------------------------- KNLayer

KNLayer* KNLayer::node() { return platform::makeAutoreleased<KNLayer>(&KNLayer::init); }

bool KNLayer::init() {
    if (!KNNode::init()) return false;
    // Written straight into the field: setContentSize then derives the
    // anchor in points from it.
    _anchorPoint = platform::Point{0.5, 0.5};
    setContentSize(windowSize());
    setIgnoreAnchorPointForPosition(true);
    // These are plain field writes, so setting the defaults makes no call to the dispatcher or the
    // accelerometer.
    _touchEnabled = false;
    _touchPriority = 0;
    _touchMode = false;
    _touchSwallow = true;
    _accelerometerEnabled = false;
    return true;
}

KNTouchDispatcher* KNLayer::touchDispatcher() const { return KNDirector::sharedDirector()->touchDispatcher(); }

// Mode off adds a standard delegate, mode on a targeted one. The swallow flag is passed only for a
// targeted delegate. Without a dispatcher nothing is registered.
void KNLayer::registerWithTouchDispatcher() {
    KNTouchDispatcher* dispatcher = touchDispatcher();
    if (!dispatcher) return;
    const int priority = static_cast<int>(_touchPriority);
    if (!_touchMode)
        dispatcher->addStandardDelegate(this, priority);
    else
        dispatcher->addTargetedDelegate(this, priority, _touchSwallow);
}

// While the layer is not running only the flag changes, and onEnter registers later. The early
// return for an equal value keeps a running layer from being registered twice.
void KNLayer::setTouchEnabled(bool enabled) {
    if (_touchEnabled == enabled) return;
    _touchEnabled = enabled;
    if (!_isRunning) return;
    if (enabled) {
        registerWithTouchDispatcher();
    } else if (KNTouchDispatcher* dispatcher = touchDispatcher()) {
        dispatcher->removeDelegate(this);
    }
}

void KNLayer::setTouchPriority(std::int64_t priority) {
    if (_touchPriority == priority) return;
    _touchPriority = priority;
    // The priority is handed over only at registration, so the layer is removed and added again.
    // Both calls are needed: setTouchEnabled(true) alone would return at once, the flag being set
    // already. On a layer that is not running this only flips the flag and back.
    if (_touchEnabled) {
        setTouchEnabled(false);
        setTouchEnabled(true);
    }
}

void KNLayer::setTouchMode(std::int32_t mode) {
    // Any nonzero mode means a targeted delegate, so going from 1 to 2 is no change.
    const bool oneByOne = mode != 0;
    if (_touchMode == oneByOne) return;
    _touchMode = oneByOne;
    if (_touchEnabled) {
        setTouchEnabled(false);
        setTouchEnabled(true);
    }
}

void KNLayer::setTouchSwallow(bool swallow) {
    if (_touchSwallow == swallow) return;
    _touchSwallow = swallow;
    // Registers again in standard mode too, where the flag is not passed on; there it only matters
    // after a later change of mode.
    if (_touchEnabled) {
        setTouchEnabled(false);
        setTouchEnabled(true);
    }
}

void KNLayer::setAccelerometerEnabled(bool enabled) {
    if (_accelerometerEnabled == enabled) return;
    _accelerometerEnabled = enabled;
    // A layer that is not running keeps just the flag; onEnterTransitionDidFinish makes it the
    // delegate later.
    if (_isRunning) platform::Accelerometer::sharedAccelerometer()->setDelegate(enabled ? this : nullptr);
}

void KNLayer::setAccelerometerInterval(float interval) {
    // Acts on the shared accelerometer whether or not this layer is enabled or running, so the
    // last interval set by one layer holds for the others too.
    platform::Accelerometer::sharedAccelerometer()->setUpdateInterval(static_cast<double>(interval));
}

void KNLayer::onEnter() {
    // Registers directly, because setTouchEnabled(true) would return early with the flag already
    // true.
    if (_touchEnabled) registerWithTouchDispatcher();
    KNNode::onEnter();
}

void KNLayer::onEnterTransitionDidFinish() {
    // The accelerometer waits until the entry transition has finished, while touches are
    // registered as early as onEnter.
    if (_accelerometerEnabled) platform::Accelerometer::sharedAccelerometer()->setDelegate(this);
    KNNode::onEnterTransitionDidFinish();
}

void KNLayer::onExit() {
    // The flag itself stays true, so the layer registers again the next time it enters.
    if (_touchEnabled) {
        if (KNTouchDispatcher* dispatcher = touchDispatcher()) dispatcher->removeDelegate(this);
    }
    if (_accelerometerEnabled) platform::Accelerometer::sharedAccelerometer()->setDelegate(nullptr);
    KNNode::onExit();
}

// Reaching this base version fails the assertion, so a layer that is sent this call has to
// override it.
bool KNLayer::knTouchBegan(platform::Touch*, platform::Event*) {
    KNAssert(false, "Layer#knTouchBegan override me");
    return true;
}

// Empty, so a layer may become the accelerometer's delegate without handling the readings.
void KNLayer::accelerometerDidAccelerate(platform::Accelerometer*, const platform::Acceleration&) {}

// ---------------------------------------------------------------- KNLayerRGBA

KNLayerRGBA* KNLayerRGBA::node() { return platform::makeAutoreleased<KNLayerRGBA>(&KNLayerRGBA::init); }

// ---------------------------------------------------------------- KNLayerColor

KNLayerColor* KNLayerColor::node() { return platform::makeAutoreleased<KNLayerColor>(&KNLayerColor::init); }

KNLayerColor* KNLayerColor::layerWithColor(const knColor4B& color, float width, float height) {
    return platform::makeAutoreleased<KNLayerColor>(
        [&](KNLayerColor& layer) { return layer.initWithColor(color, width, height); });
}

KNLayerColor* KNLayerColor::layerWithColor(const knColor4B& color) {
    return platform::makeAutoreleased<KNLayerColor>([&](KNLayerColor& layer) { return layer.initWithColor(color); });
}

bool KNLayerColor::init() {
    const platform::Size s = windowSize();
    return initWithColor(knColor4B{0, 0, 0, 0}, static_cast<float>(s.width), static_cast<float>(s.height));
}

bool KNLayerColor::initWithColor(const knColor4B& color) {
    const platform::Size s = windowSize();
    return initWithColor(color, static_cast<float>(s.width), static_cast<float>(s.height));
}

bool KNLayerColor::initWithColor(const knColor4B& color, float width, float height) {
    if (!KNLayerRGBA::init()) return false;
    _blendFunc = kKNBlendFuncStraightAlpha;
    // The displayed values have to be set along with the real ones, because updateColor reads only
    // the displayed ones.
    _displayedColor = _realColor = knColor3B{color.r, color.g, color.b};
    _displayedOpacity = _realOpacity = color.a;
    // Corner 0 keeps this zero, since setContentSize writes only corners 1 to 3. The loop has to
    // run before the setContentSize call below, or it would wipe out the size.
    for (knVertex2F& v : _squareVertices) v = knVertex2F{0, 0};
    // In a gradient this already runs the gradient's own version, which reads the end colour, both
    // opacities and the vector.
    updateColor();
    setContentSize(platform::Size{width, height});
    setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionColor));
    return true;
}

// Keeps the drawn rectangle in step with the node's size. The corners are ordered (0, 0), (w, 0),
// (0, h), (w, h), and _squareColors follows the same order.
void KNLayerColor::setContentSize(const platform::Size& size) {
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    _squareVertices[1] = knVertex2F{w, 0};
    _squareVertices[2] = knVertex2F{0, h};
    _squareVertices[3] = knVertex2F{w, h};
    KNLayerRGBA::setContentSize(size);
}

void KNLayerColor::changeWidth(float width, float height) { setContentSize(platform::Size{width, height}); }

// Takes the other side from the current size and goes through setContentSize, so that the corners
// follow.
void KNLayerColor::changeWidth(float width) { setContentSize(platform::Size{width, _contentSize.height}); }

void KNLayerColor::changeHeight(float height) { setContentSize(platform::Size{_contentSize.width, height}); }

// Maps 0 .. 255 to 0 .. 1: a red of 51 becomes 0.2. The colour is not multiplied by the opacity,
// which fits the straight-alpha blend function set in initWithColor.
void KNLayerColor::updateColor() {
    const knColor4F c{_displayedColor.r / 255.0f, _displayedColor.g / 255.0f, _displayedColor.b / 255.0f,
                      _displayedOpacity / 255.0f};
    for (knColor4F& corner : _squareColors) corner = c;
}

void KNLayerColor::draw() {
    if (!_shaderProgram) {
        platform::assertionFailure("No shader program set for node: " + description(), __PRETTY_FUNCTION__);
    }
    knGLEnableServerState(_glServerState);
    // The program must be in use before its uniforms are set, as OpenGL ES writes uniforms to the
    // current program.
    _shaderProgram->use();
    _shaderProgram->setUniformsForBuiltins();
    knGLEnableVertexAttributes(kKNVertexAttribFlag_Position | kKNVertexAttribFlag_Color);
    // The corners are client memory: no vertex buffer may be bound.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // With no buffer bound, the last argument is a plain memory address that is read during
    // glDrawArrays. The zero stride says that the corners lie directly behind one another.
    glVertexAttribPointer(kKNVertexAttrib_Position, 2, GL_FLOAT, GL_FALSE, 0, _squareVertices);
    glVertexAttribPointer(kKNVertexAttrib_Color, 4, GL_FLOAT, GL_FALSE, 0, _squareColors);
    knGLSetBlendFunc(_blendFunc.src, _blendFunc.dst);
    // The strip makes two triangles, from corners 0, 1, 2 and 1, 2, 3, which together cover the
    // rectangle.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    ++knDrawCallCount;
}

// The base class goes first, since updateColor copies the displayed colour that it leaves behind.
void KNLayerColor::setColor(const knColor3B& color) {
    KNLayerRGBA::setColor(color);
    updateColor();
}

void KNLayerColor::setOpacity(std::uint8_t opacity) {
    KNLayerRGBA::setOpacity(opacity);
    updateColor();
}

// A colour or opacity cascaded from a parent shows at once, as the layer's
// own changes do.
void KNLayerColor::updateDisplayedColor(const knColor3B& parentColor) {
    KNLayerRGBA::updateDisplayedColor(parentColor);
    updateColor();
}

void KNLayerColor::updateDisplayedOpacity(std::uint8_t parentOpacity) {
    KNLayerRGBA::updateDisplayedOpacity(parentOpacity);
    updateColor();
}

// ---------------------------------------------------------------- KNLayerGradient

KNLayerGradient* KNLayerGradient::node() { return platform::makeAutoreleased<KNLayerGradient>(&KNLayerGradient::init); }

KNLayerGradient* KNLayerGradient::layerWithColor(const knColor4B& start, const knColor4B& end) {
    return platform::makeAutoreleased<KNLayerGradient>(
        [&](KNLayerGradient& layer) { return layer.initWithColor(start, end); });
}

KNLayerGradient* KNLayerGradient::layerWithColor(const knColor4B& start, const knColor4B& end,
                                                 const platform::Point& vector) {
    return platform::makeAutoreleased<KNLayerGradient>(
        [&](KNLayerGradient& layer) { return layer.initWithColor(start, end, vector); });
}

bool KNLayerGradient::init() { return initWithColor(knColor4B{0, 0, 0, 255}, knColor4B{0, 0, 0, 255}); }

// The vector (0, -1) puts the start colour along the y = h edge and the end colour along y = 0.
bool KNLayerGradient::initWithColor(const knColor4B& start, const knColor4B& end) {
    return initWithColor(start, end, platform::Point{0, -1});
}

bool KNLayerGradient::initWithColor(const knColor4B& start, const knColor4B& end, const platform::Point& vector) {
    // Set before the colour layer's initialiser, which already runs updateColor.
    _endColor = knColor3B{end.r, end.g, end.b};
    _endOpacity = end.a;
    _startOpacity = start.a;
    _vector = vector;
    _compressedInterpolation = true;
    // The start opacity lives in _startOpacity, so the layer's own opacity begins at 255. Passing
    // start.a here would count it twice, as updateColor multiplies the two.
    return KNLayerColor::initWithColor(knColor4B{start.r, start.g, start.b, 255});
}

void KNLayerGradient::updateColor() {
    // Fills the corners with the layer's flat colour, which is what remains when the vector has no
    // length and the division below is impossible.
    KNLayerColor::updateColor();

    const float h = static_cast<float>(knPointLength(_vector));
    if (h == 0) return;

    const float c = std::sqrt(2.0f);
    float ux = static_cast<float>(_vector.x / h), uy = static_cast<float>(_vector.y / h);
    // Stretches the unit vector until |ux| + |uy| equals c, so that the corner fractions reach
    // exactly 0 and 1. For (0, -1) uncompressed they only run from about 0.15 to 0.85, and neither
    // pure colour appears at a corner.
    if (_compressedInterpolation) {
        const float k = c / (std::fabs(ux) + std::fabs(uy));
        ux *= k;
        uy *= k;
    }

    // The layer's opacity scales both ends, so fading the layer fades the whole gradient: a start
    // opacity of 128 under a layer opacity of 128 gives an alpha of about 0.25.
    const float o = _displayedOpacity / 255.0f;
    const knColor4F S{_displayedColor.r / 255.0f, _displayedColor.g / 255.0f, _displayedColor.b / 255.0f,
                      _startOpacity * o / 255.0f};
    const knColor4F E{_endColor.r / 255.0f, _endColor.g / 255.0f, _endColor.b / 255.0f, _endOpacity * o / 255.0f};
    // Each entry is the share of the start colour at one corner, 1 being pure start and 0 pure
    // end. For (0, -1) compressed, ux is 0 and uy is -c, which gives 0, 0, 1, 1. For (1, -1) it
    // gives 0.5, 0, 1, 0.5, a diagonal blend.
    const float f[4] = {
        (c + ux + uy) / (2.0f * c),  // (0, 0)
        (c - ux + uy) / (2.0f * c),  // (w, 0)
        (c + ux - uy) / (2.0f * c),  // (0, h)
        (c - ux - uy) / (2.0f * c),  // (w, h)
    };
    for (int i = 0; i < 4; ++i) {
        _squareColors[i] = knColor4F{E.r + (S.r - E.r) * f[i], E.g + (S.g - E.g) * f[i], E.b + (S.b - E.b) * f[i],
                                     E.a + (S.a - E.a) * f[i]};
    }
}

// The start colour is the layer's own colour, so setColor changes that end of the gradient and
// this method the other.
void KNLayerGradient::setEndColor(const knColor3B& color) {
    _endColor = color;
    updateColor();
}

void KNLayerGradient::setStartOpacity(std::uint8_t opacity) {
    _startOpacity = opacity;
    updateColor();
}

void KNLayerGradient::setEndOpacity(std::uint8_t opacity) {
    _endOpacity = opacity;
    updateColor();
}

// Only the direction matters, because updateColor divides by the length: (0, -5) looks the same as
// (0, -1).
void KNLayerGradient::setVector(const platform::Point& vector) {
    _vector = vector;
    updateColor();
}

void KNLayerGradient::setCompressedInterpolation(bool compress) {
    _compressedInterpolation = compress;
    updateColor();
}

// ---------------------------------------------------------------- KNLayerMultiplex

KNLayerMultiplex* KNLayerMultiplex::layerWithArray(const std::vector<KNLayer*>& layers) {
    return platform::makeAutoreleased<KNLayerMultiplex>(
        [&](KNLayerMultiplex& layer) { return layer.initWithArray(layers); });
}

KNLayerMultiplex* KNLayerMultiplex::layerWithLayers(std::initializer_list<KNLayer*> layers) {
    return platform::makeAutoreleased<KNLayerMultiplex>(
        [&](KNLayerMultiplex& layer) { return layer.initWithLayers(layers); });
}

bool KNLayerMultiplex::initWithArray(const std::vector<KNLayer*>& layers) {
    if (!KNLayer::init()) return false;
    _layers.assign(layers.begin(), layers.end());
    _enabledLayer = 0;
    // An empty list or a null first entry gives a multiplex layer that shows nothing at first.
    if (!_layers.empty() && _layers[0]) addChild(_layers[0]);
    return true;
}

bool KNLayerMultiplex::initWithLayers(std::initializer_list<KNLayer*> layers) {
    std::vector<KNLayer*> list;
    for (KNLayer* layer : layers) {
        // The first null ends the list, so {a, null, b} yields one layer, and b is left out.
        if (!layer) break;
        list.push_back(layer);
    }
    return initWithArray(list);
}

void KNLayerMultiplex::checkIndex(std::uint32_t n) const {
    // A released slot is no more a layer than an index past the end.
    KNAssert(n < _layers.size() && _layers[n], "Invalid index in MultiplexLayer switchTo message");
}

// Shows layer n in place of the current one, which keeps its slot and can be switched back to.
// Choosing the current index removes that layer and adds it again.
void KNLayerMultiplex::switchTo(std::uint32_t n) {
    checkIndex(n);
    if (_enabledLayer < _layers.size() && _layers[_enabledLayer]) removeChild(_layers[_enabledLayer], true);
    _enabledLayer = n;
    addChild(_layers[n]);
}

void KNLayerMultiplex::switchToAndReleaseMe(std::uint32_t n) {
    checkIndex(n);
    // The current slot is cleared before _layers[n] is added, so switching to the same index would
    // add a null child.
    KNAssert(n != _enabledLayer, "Invalid index in MultiplexLayer switchTo message");
    if (_enabledLayer < _layers.size() && _layers[_enabledLayer]) {
        removeChild(_layers[_enabledLayer], true);
        // The slot is emptied and not erased, so the other layers keep their indices. After a
        // switch from 0 to 1, layer 1 is still index 1, and a later switchTo(0) fails in
        // checkIndex.
        _layers[_enabledLayer] = nullptr;
    }
    _enabledLayer = n;
    addChild(_layers[n]);
}
