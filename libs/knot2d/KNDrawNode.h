// KNDrawNode: dots, thick segments and filled (optionally outlined) convex
// polygons, collected as triangles in one vertex buffer and drawn with one
// call. The edges are anti-aliased by the "ShaderPositionLengthTextureColor"
// program: every vertex carries a vector whose length is 1 at a shape's
// outer edge and 0 inside, and the shader fades the colour out along it.
//
//   KNDrawNode* shapes = KNDrawNode::node();
//   shapes->drawDot({20, 20}, 6, {1, 0, 0, 1});
//   shapes->drawSegment({10, 40}, {60, 50}, 3, {0, 0, 1, 1});
//   const platform::Point square[] = {{70, 10}, {90, 10}, {90, 30}, {70, 30}};
//   shapes->drawPoly(square, 4, {0, 1, 0, 1}, 1, {0, 0, 0, 1});
//   layer->addChild(shapes);
//
// Vertices (20 bytes: x, y floats; r, g, b, a bytes; u, v floats) are added
// after those in use; the buffer at least doubles when it grows and is sent
// to GL only when something changed since the last draw. Colours are
// premultiplied: the default blend is (GL_ONE, GL_ONE_MINUS_SRC_ALPHA).
#pragma once

#include <GLES2/gl2.h>

#include <cstdint>
#include <vector>

#include "knot2d/KNNode.h"
#include "knot2d/knTypes.h"
#include "knot2d/support/KNPointExtension.h"
#include "platform/foundation/Geometry.h"

class KNDrawNode : public KNNode, public KNBlendProtocol {
public:
    static KNDrawNode* node();

    KNDrawNode() = default;
    // Room for 512 vertices, a vertex buffer and a vertex array object.
    bool init() override;

    // A disc of radius r (6 vertices).
    void drawDot(const platform::Point& position, double radius, const knColor4F& color);
    // A segment with round ends, r either side of the line a-b (18 vertices).
    // a = b draws a dot.
    void drawSegment(const platform::Point& from, const platform::Point& to, double radius, const knColor4F& color);
    // A convex polygon of `count` (at least 3) points in order, filled, with
    // a border of `borderWidth` in `borderColor` when that is visible, else
    // a half-point anti-aliased fringe (3 x (3 count - 2) vertices).
    void drawPoly(const platform::Point* vertices, std::uint64_t count, const knColor4F& fill, double borderWidth,
                  const knColor4F& borderColor);
    // Drops every shape; the capacity stays.
    void clear();

    void draw() override;
    // Uploads when changed, then one draw of every vertex in use.
    void render();

    knBlendFunc blendFunc() const override { return _blendFunc; }
    void setBlendFunc(const knBlendFunc& blendFunc) override { _blendFunc = blendFunc; }

    std::uint64_t bufferCapacity() const { return _buffer.size(); }
    std::uint64_t bufferCount() const { return _bufferCount; }
    const knV2F_C4B_T2F* buffer() const { return _buffer.data(); }
    bool isDirty() const { return _dirty; }

protected:
    // Needs the GL context the node was drawn with; without a current one
    // the GL objects are left behind (logged).
    ~KNDrawNode() override;

    // Grows the buffer to hold `count` more vertices.
    void ensureCapacity(std::uint64_t count);

private:
    GLuint _vao = 0;
    GLuint _vbo = 0;
    std::uint64_t _bufferCount = 0;
    std::vector<knV2F_C4B_T2F> _buffer;  // its size is the capacity
    knBlendFunc _blendFunc = kKNBlendFuncPremultiplied;
    bool _dirty = false;
};
