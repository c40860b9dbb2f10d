// Layers: window-sized nodes that take input, plus the colour, gradient and
// multiplexing layers built on them. The game's screens are layers.
//
//   class Board : public KNLayer {
//       bool init() override { if (!KNLayer::init()) return false; setTouchEnabled(true); return true; }
//       void knTouchesBegan(const platform::TouchSet& t, platform::Event* e) override { ... }
//   };
//   scene->addChild(KNLayerColor::layerWithColor({0, 0, 64, 255}), -1);   // a backdrop
//
// Input registrations live only while the layer runs: touches from onEnter
// to onExit (a standard handler in all-at-once mode, a targeted one with the
// layer's priority and swallow flag in one-by-one mode), the accelerometer
// from onEnterTransitionDidFinish to onExit. Changing a flag or a touch
// setting while the layer is not running only records it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "knot2d/KNNode.h"
#include "knot2d/device/KNTouchHandler.h"
#include "knot2d/knTypes.h"
#include "knot2d/support/KNPointExtension.h"
#include "platform/ui/Accelerometer.h"

class KNTouchDispatcher;

// The values of KNLayer::touchMode.
enum : std::int32_t {
    kKNTouchesAllAtOnce = 0,
    kKNTouchesOneByOne = 1,
};

class KNLayer : public KNNode,
                public KNTouchAllAtOnceDelegate,
                public KNTouchOneByOneDelegate,
                public platform::AccelerometerDelegate {
public:
    static KNLayer* node();

    // Anchor (0.5, 0.5), the window's size, positioned by its lower-left
    // corner; touch and accelerometer off, priority 0, all at once, swallowing.
    bool init() override;

    // Registers this layer with the director's touch dispatcher as its touch
    // mode says. Subclasses override it to register differently.
    virtual void registerWithTouchDispatcher();

    bool isTouchEnabled() const { return _touchEnabled; }
    void setTouchEnabled(bool enabled);
    // Older name.
    void setIsTouchEnabled(bool enabled) { setTouchEnabled(enabled); }
    std::int64_t touchPriority() const { return _touchPriority; }
    void setTouchPriority(std::int64_t priority);
    // Any non-zero mode is stored as kKNTouchesOneByOne.
    std::int32_t touchMode() const { return _touchMode ? kKNTouchesOneByOne : kKNTouchesAllAtOnce; }
    void setTouchMode(std::int32_t mode);
    bool touchSwallow() const { return _touchSwallow; }
    void setTouchSwallow(bool swallow);

    bool isAccelerometerEnabled() const { return _accelerometerEnabled; }
    void setAccelerometerEnabled(bool enabled);
    // Older name.
    void setIsAccelerometerEnabled(bool enabled) { setAccelerometerEnabled(enabled); }
    // Sets the shared accelerometer's update interval; the layer keeps none.
    void setAccelerometerInterval(float interval);

    void onEnter() override;
    void onEnterTransitionDidFinish() override;
    void onExit() override;

    // One-by-one layers must override this: the default asserts
    // "Layer#knTouchBegan override me".
    bool knTouchBegan(platform::Touch* touch, platform::Event* event) override;
    // Readings arrive here while the accelerometer is enabled and the layer
    // runs; empty by default.
    void accelerometerDidAccelerate(platform::Accelerometer* accelerometer,
                                    const platform::Acceleration& acceleration) override;

protected:
    ~KNLayer() override = default;

    KNTouchDispatcher* touchDispatcher() const;

    bool _touchEnabled = false;
    std::int64_t _touchPriority = 0;
    bool _touchMode = false;
    bool _touchSwallow = true;
    bool _accelerometerEnabled = false;
};

// A layer with the cascading colour and opacity of KNNodeRGBA.
class KNLayerRGBA : public KNRGBANode<KNLayer> {
public:
    static KNLayerRGBA* node();

protected:
    ~KNLayerRGBA() override = default;
};

// A rectangle of one colour over the layer's content size, drawn as one
// triangle strip with the "ShaderPositionColor" program. Its corner colours
// follow the displayed colour and opacity, including those a cascading
// parent hands down.
class KNLayerColor : public KNLayerRGBA, public KNBlendProtocol {
public:
    static KNLayerColor* node();
    static KNLayerColor* layerWithColor(const knColor4B& color, float width, float height);
    // The window's size.
    static KNLayerColor* layerWithColor(const knColor4B& color);

    // Transparent black, the window's size.
    bool init() override;
    bool initWithColor(const knColor4B& color);
    virtual bool initWithColor(const knColor4B& color, float width, float height);

    void setContentSize(const platform::Size& size) override;
    void changeWidth(float width, float height);
    void changeWidth(float width);
    void changeHeight(float height);

    void draw() override;

    void setColor(const knColor3B& color) override;
    void setOpacity(std::uint8_t opacity) override;
    void updateDisplayedColor(const knColor3B& parentColor) override;
    void updateDisplayedOpacity(std::uint8_t parentOpacity) override;

    knBlendFunc blendFunc() const override { return _blendFunc; }
    void setBlendFunc(const knBlendFunc& blendFunc) override { _blendFunc = blendFunc; }

    // Corners (0, 0), (w, 0), (0, h), (w, h) and their colours.
    const knVertex2F* squareVertices() const { return _squareVertices; }
    const knColor4F* squareColors() const { return _squareColors; }

protected:
    ~KNLayerColor() override = default;

    // Every corner the displayed colour and opacity.
    virtual void updateColor();

    knVertex2F _squareVertices[4] = {};
    knColor4F _squareColors[4] = {};
    knBlendFunc _blendFunc = kKNBlendFuncStraightAlpha;
};

// A colour layer whose corners blend from the start colour (the layer's
// colour) to the end colour along `vector`, which points from start to end.
//
// With compressed interpolation the direction is stretched so that both
// colours are reached exactly at the layer's edges: with the default vector
// (0, -1) the top edge is the start colour and the bottom edge the end colour.
class KNLayerGradient : public KNLayerColor {
public:
    static KNLayerGradient* node();
    static KNLayerGradient* layerWithColor(const knColor4B& start, const knColor4B& end);
    static KNLayerGradient* layerWithColor(const knColor4B& start, const knColor4B& end, const platform::Point& vector);

    // Opaque black to opaque black.
    bool init() override;
    bool initWithColor(const knColor4B& start, const knColor4B& end);
    bool initWithColor(const knColor4B& start, const knColor4B& end, const platform::Point& vector);

    knColor3B startColor() const { return _realColor; }
    void setStartColor(const knColor3B& color) { setColor(color); }
    knColor3B endColor() const { return _endColor; }
    void setEndColor(const knColor3B& color);
    std::uint8_t startOpacity() const { return _startOpacity; }
    void setStartOpacity(std::uint8_t opacity);
    std::uint8_t endOpacity() const { return _endOpacity; }
    void setEndOpacity(std::uint8_t opacity);
    const platform::Point& vector() const { return _vector; }
    void setVector(const platform::Point& vector);
    bool compressedInterpolation() const { return _compressedInterpolation; }
    void setCompressedInterpolation(bool compress);

protected:
    ~KNLayerGradient() override = default;
    void updateColor() override;

    using KNLayerColor::initWithColor;

    knColor3B _endColor{0, 0, 0};
    std::uint8_t _startOpacity = 255;
    std::uint8_t _endOpacity = 255;
    platform::Point _vector{0, -1};
    bool _compressedInterpolation = true;
};

// Shows one layer of a list at a time.
class KNLayerMultiplex : public KNLayer {
public:
    static KNLayerMultiplex* layerWithArray(const std::vector<KNLayer*>& layers);
    // The layers up to the first null, as a terminated list reads.
    static KNLayerMultiplex* layerWithLayers(std::initializer_list<KNLayer*> layers);

    // Shows the first layer (an empty list shows nothing).
    bool initWithArray(const std::vector<KNLayer*>& layers);
    bool initWithLayers(std::initializer_list<KNLayer*> layers);

    // Removes the shown layer with clean-up and shows layer n. Asserts
    // "Invalid index in MultiplexLayer switchTo message" unless n names a
    // layer still in the list.
    void switchTo(std::uint32_t n);
    // The same, and drops the shown layer from the list for good: its slot
    // stays empty and cannot be switched to again.
    void switchToAndReleaseMe(std::uint32_t n);

    std::uint32_t enabledLayer() const { return _enabledLayer; }
    // The list; a released slot holds null.
    const std::vector<platform::Ref<KNLayer>>& layers() const { return _layers; }

protected:
    ~KNLayerMultiplex() override = default;

private:
    void checkIndex(std::uint32_t n) const;

    std::uint32_t _enabledLayer = 0;
    std::vector<platform::Ref<KNLayer>> _layers;
};
