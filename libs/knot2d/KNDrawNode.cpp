/*
 * Collects dots, segments and polygons as triangles in a CPU array and draws them with one GL
 * call. The shape methods reserve room, write after the first _bufferCount vertices, advance that
 * count and mark the node dirty, without touching GL. render() then uploads the array if it is
 * dirty and draws the vertices in use. init() has to create the GL objects first, with a context
 * current. Shapes persist until clear(), and later ones are drawn over earlier ones.
 */
#include "knot2d/KNDrawNode.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "knot2d/KNDirector.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/Log.h"
#include "platform/gles/GLContext.h"

using platform::Point;

namespace {

// The geometry is worked out in single precision.
struct Vec {
    float x = 0, y = 0;
    Vec operator+(Vec o) const { return {x + o.x, y + o.y}; }
    Vec operator-(Vec o) const { return {x - o.x, y - o.y}; }
    Vec operator*(float f) const { return {x * f, y * f}; }
    Vec operator-() const { return {-x, -y}; }
};

Vec vec(const Point& p) { return {static_cast<float>(p.x), static_cast<float>(p.y)}; }
Vec perpendicular(Vec v) { return {-v.y, v.x}; }
float dotProduct(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }

// The unit vector, or nothing for the zero vector, which has no direction.
std::optional<Vec> unit(Vec v) {
    const float length = std::sqrt(v.x * v.x + v.y * v.y);
    // The negated test also catches NaN, which a comparison with 0 would let through.
    if (!(length > 0)) return std::nullopt;
    return v * (1.0f / length);
}

knV2F_C4B_T2F vertex(Vec position, knColor4B color, Vec texCoord) {
    return {{position.x, position.y}, color, {texCoord.x, texCoord.y}};
}

constexpr std::uint64_t kInitialCapacity = 512;
constexpr GLsizei kStride = sizeof(knV2F_C4B_T2F);

void setAttributeLayout() {
    // With a buffer bound to GL_ARRAY_BUFFER the last argument is a byte offset into it, so _vbo
    // must be bound first.
    glVertexAttribPointer(kKNVertexAttrib_Position, 2, GL_FLOAT, GL_FALSE, kStride,
                          reinterpret_cast<const void*>(offsetof(knV2F_C4B_T2F, vertices)));
    glVertexAttribPointer(kKNVertexAttrib_Color, 4, GL_UNSIGNED_BYTE, GL_TRUE, kStride,
                          reinterpret_cast<const void*>(offsetof(knV2F_C4B_T2F, colors)));
    glVertexAttribPointer(kKNVertexAttrib_TexCoords, 2, GL_FLOAT, GL_FALSE, kStride,
                          reinterpret_cast<const void*>(offsetof(knV2F_C4B_T2F, texCoords)));
}

// glGetError can return an error recorded before the function named here ran. It is only logged,
// and drawing goes on.
void checkDrawGLError(const char* where, int line) {
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) platform::log("OpenGL error 0x%04X in %s %d\n", error, where, line);
}

}  // namespace

KNDrawNode* KNDrawNode::node() {
    return platform::makeAutoreleased<KNDrawNode>([](KNDrawNode& n) { return n.init(); });
}

bool KNDrawNode::init() {
    if (!KNNode::init()) return false;
    _blendFunc = kKNBlendFuncPremultiplied;
    setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionLengthTextureColor));
    ensureCapacity(kInitialCapacity);

    if (knGLExtensions().genVertexArrays) {
        knGLExtensions().genVertexArrays(1, &_vao);
        knGLBindVertexArray(_vao);
    }
    glGenBuffers(1, &_vbo);
    glBindBuffer(GL_ARRAY_BUFFER, _vbo);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(_buffer.size() * sizeof(knV2F_C4B_T2F)), _buffer.data(),
                 GL_STREAM_DRAW);
    // The vertex array records the enabled attributes and, at each pointer call, the buffer then
    // bound. Unbinding _vbo afterwards leaves that record intact.
    if (_vao) {
        glEnableVertexAttribArray(kKNVertexAttrib_Position);
        glEnableVertexAttribArray(kKNVertexAttrib_Color);
        glEnableVertexAttribArray(kKNVertexAttrib_TexCoords);
        setAttributeLayout();
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    knGLBindVertexArray(0);
    checkDrawGLError("-[KNDrawNode init]", __LINE__);
    _dirty = true;
    return true;
}

KNDrawNode::~KNDrawNode() {
    if (!_vbo && !_vao) return;
    // A destructor cannot raise: without the context the names mean nothing
    // and are left to it.
    if (!platform::GLContext::currentContext()) {
        platform::log("KNDrawNode: No GL context set! Its vertex buffer is left behind");
        return;
    }
    glDeleteBuffers(1, &_vbo);
    if (_vao && knGLExtensions().deleteVertexArrays) {
        knGLExtensions().deleteVertexArrays(1, &_vao);
        knGLBindVertexArray(0);
    }
}

// With 512 slots and 510 in use, a dot needs 516, so the array grows to 1024; a request above the
// capacity adds its own size instead. Resizing can move the array, so callers take their write
// pointer only after this call.
void KNDrawNode::ensureCapacity(std::uint64_t count) {
    const std::uint64_t capacity = _buffer.size();
    if (_bufferCount + count > capacity) _buffer.resize(capacity + std::max(capacity, count));
}

// Two triangles form a square of side 2r. The texture vector has length 1 on the circle and about
// 1.41 at the corners, which lie outside the disc.
void KNDrawNode::drawDot(const Point& position, double radius, const knColor4F& color) {
    const std::uint64_t count = 6;
    ensureCapacity(count);
    const Vec p = vec(position);
    const auto r = static_cast<float>(radius);
    const knColor4B c = knc4BFromc4F(color);
    const knV2F_C4B_T2F a = vertex({p.x - r, p.y - r}, c, {-1, -1});
    const knV2F_C4B_T2F b = vertex({p.x - r, p.y + r}, c, {-1, 1});
    const knV2F_C4B_T2F t = vertex({p.x + r, p.y + r}, c, {1, 1});
    const knV2F_C4B_T2F d = vertex({p.x + r, p.y - r}, c, {1, -1});
    knV2F_C4B_T2F* out = &_buffer[_bufferCount];
    out[0] = a, out[1] = b, out[2] = t;
    out[3] = a, out[4] = t, out[5] = d;
    _bufferCount += count;
    _dirty = true;
}

void KNDrawNode::drawSegment(const Point& from, const Point& to, double radius, const knColor4F& color) {
    const std::uint64_t count = 18;
    ensureCapacity(count);
    const Vec a = vec(from), b = vec(to);
    // A segment of no length has no direction: any one draws it as a dotProduct.
    const Vec n = unit(perpendicular(b - a)).value_or(Vec{0, 1});
    // t points from b back towards a, so subtracting tw goes past b and adding it goes past a.
    const Vec t = perpendicular(n);
    const auto r = static_cast<float>(radius);
    const Vec nw = n * r, tw = t * r;
    // v2 to v5 bound the body, the others the caps. From (0,0) to (10,0) with r = 2, n is (0,1)
    // and t is (-1,0), giving v0 = (12,-2), v3 = (10,2), v4 = (0,-2) and v7 = (-2,2).
    const Vec v0 = b - (nw + tw), v1 = b + (nw - tw), v2 = b - nw, v3 = b + nw;
    const Vec v4 = a - nw, v5 = a + nw, v6 = a - (nw - tw), v7 = a + (nw + tw);
    const knColor4B c = knc4BFromc4F(color);
    knV2F_C4B_T2F* out = &_buffer[_bufferCount];
    const knV2F_C4B_T2F triangles[18] = {
        vertex(v0, c, -(n + t)), vertex(v1, c, n - t), vertex(v2, c, -n),  //
        vertex(v3, c, n),        vertex(v1, c, n - t), vertex(v2, c, -n),  //
        vertex(v3, c, n),        vertex(v4, c, -n),    vertex(v2, c, -n),  //
        vertex(v3, c, n),        vertex(v4, c, -n),    vertex(v5, c, n),   //
        vertex(v6, c, t - n),    vertex(v4, c, -n),    vertex(v5, c, n),   //
        vertex(v6, c, t - n),    vertex(v7, c, n + t), vertex(v5, c, n),
    };
    std::copy(std::begin(triangles), std::end(triangles), out);
    _bufferCount += count;
    _dirty = true;
}

void KNDrawNode::drawPoly(const Point* verts, std::uint64_t count, const knColor4F& fill, double borderWidth,
                          const knColor4F& borderColor) {
    KNAssert(verts != nullptr && count >= 3, "KNDrawNode: a polygon needs at least 3 vertices");
    struct Extrude {
        Vec offset;
        Vec n;
    };
    std::vector<Extrude> extrude(count);
    // Finds each corner's offset and the normal of the edge leaving it. Normals point left of the
    // direction of travel, which is outward for points listed clockwise with y up.
    for (std::uint64_t i = 0; i < count; ++i) {
        const Vec v0 = vec(verts[(i + count - 1) % count]);
        const Vec v1 = vec(verts[i]);
        const Vec v2 = vec(verts[(i + 1) % count]);
        // A repeated point gives a zero normal, and the offset becomes the other edge's normal.
        const Vec n1 = unit(perpendicular(v1 - v0)).value_or(Vec{});
        const Vec n2 = unit(perpendicular(v2 - v1)).value_or(Vec{});
        // Dividing by this makes the offset project to 1 on both normals, so the sides keep an
        // even distance from their edges. Normals (0,-1) and (-1,0) give 1 and the offset (-1,-1);
        // sharper corners reach further.
        const float denominator = dotProduct(n1, n2) + 1.0f;
        // An edge that turns straight back has no miter (the division would
        // be by zero): its corner reaches out along the incoming edge instead.
        const Vec offset =
            std::fabs(denominator) > 1e-6f ? (n1 + n2) * (1.0f / denominator) : unit(v1 - v0).value_or(n2);
        extrude[i] = {offset, n2};
    }
    const bool outline = borderColor.a > 0 && borderWidth > 0;
    // The fill takes count - 2 triangles and each edge 2 more: a square needs 2 + 8 = 10, or 30
    // vertices. The loops below must write exactly this many.
    const std::uint64_t vertexCount = 3 * (3 * count - 2);
    ensureCapacity(vertexCount);
    knV2F_C4B_T2F* out = &_buffer[_bufferCount];

    // Without a border the fill's corners move onto the inner line of the 0.5 fringe, so the two
    // meet without overlap. With one, the border is drawn later and covers the fill's rim.
    const float inset = outline ? 0.0f : 0.5f;
    const knColor4B fillColor = knc4BFromc4F(fill);
    // The triangles fan out from verts[0], which fits convex shapes only.
    for (std::uint64_t i = 0; i + 2 < count; ++i) {
        const Vec a = vec(verts[0]) - extrude[0].offset * inset;
        const Vec b = vec(verts[i + 1]) - extrude[i + 1].offset * inset;
        const Vec c = vec(verts[i + 2]) - extrude[i + 2].offset * inset;
        *out++ = vertex(a, fillColor, {});
        *out++ = vertex(b, fillColor, {});
        *out++ = vertex(c, fillColor, {});
    }

    // This width is applied on both sides of the edge, so a borderWidth of 1 gives a band 2
    // across.
    const float width = outline ? static_cast<float>(borderWidth) : 0.5f;
    const knColor4B edgeColor = outline ? knc4BFromc4F(borderColor) : fillColor;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t j = (i + 1) % count;
        const Vec v0 = vec(verts[i]), v1 = vec(verts[j]);
        // Both ends use the edge's own normal, not the longer miter, so the texture vector keeps
        // length 1 along the outer line. With a border it passes through 0 mid-band.
        const Vec n0 = extrude[i].n;
        const Vec inner0 = v0 - extrude[i].offset * width, inner1 = v1 - extrude[j].offset * width;
        const Vec outer0 = v0 + extrude[i].offset * width, outer1 = v1 + extrude[j].offset * width;
        // Without a border the inside of the fringe is not faded.
        const Vec innerTex = outline ? -n0 : Vec{};
        *out++ = vertex(inner0, edgeColor, innerTex);
        *out++ = vertex(inner1, edgeColor, innerTex);
        *out++ = vertex(outer1, edgeColor, n0);
        *out++ = vertex(inner0, edgeColor, innerTex);
        *out++ = vertex(outer0, edgeColor, n0);
        *out++ = vertex(outer1, edgeColor, n0);
    }
    _bufferCount += vertexCount;
    _dirty = true;
}

void KNDrawNode::clear() {
    _bufferCount = 0;
    _dirty = true;
}

void KNDrawNode::draw() {
    knGLSetBlendFunc(_blendFunc.src, _blendFunc.dst);
    KNAssert(_shaderProgram != nullptr, "No shader program set for node: " + description());
    _shaderProgram->use();
    _shaderProgram->setUniformsForBuiltins();
    render();
}

void KNDrawNode::render() {
    // The whole capacity is uploaded, not just the vertices in use. glBufferData recreates the
    // store, so growth needs no extra step.
    if (_dirty) {
        glBindBuffer(GL_ARRAY_BUFFER, _vbo);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(_buffer.size() * sizeof(knV2F_C4B_T2F)), _buffer.data(),
                     GL_STREAM_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        _dirty = false;
    }
    if (_vao) {
        knGLBindVertexArray(_vao);
    } else {
        // With no vertex array to hold the layout, it is set again for each draw while _vbo is
        // bound.
        knGLEnableVertexAttributes(kKNVertexAttribFlag_PosColorTex);
        glBindBuffer(GL_ARRAY_BUFFER, _vbo);
        setAttributeLayout();
    }
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(_bufferCount));
    if (!_vao) glBindBuffer(GL_ARRAY_BUFFER, 0);
    ++knDrawCallCount;
    checkDrawGLError("-[KNDrawNode render]", __LINE__);
}
