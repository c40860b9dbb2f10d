// Small value types shared across the engine.
#pragma once

#include <cstdint>

#include "knot2d/support/KNPointExtension.h"

// A colour of three bytes, as nodes, labels and tints keep it.
struct knColor3B {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;

    bool operator==(const knColor3B&) const = default;
};
static_assert(sizeof(knColor3B) == 3, "three packed bytes");

// A colour of four bytes, alpha last.
struct knColor4B {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
    std::uint8_t a;

    bool operator==(const knColor4B&) const = default;
};
static_assert(sizeof(knColor4B) == 4, "four packed bytes");

// A colour of four floats, nominally in [0, 1].
struct knColor4F {
    float r;
    float g;
    float b;
    float a;

    bool operator==(const knColor4F&) const = default;
};

inline knColor4F knc4FFromc4B(knColor4B c) { return {c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f}; }
inline knColor4F knc4FFromc3B(knColor3B c) { return {c.r / 255.f, c.g / 255.f, c.b / 255.f, 1.f}; }

// Each component x 255, cut towards zero; values outside [0, 1] stop at the
// ends (a float outside a byte's range has no defined conversion).
inline std::uint8_t knColorByte(float component) {
    const float v = component * 255.0f;
    if (!(v > 0)) return 0;
    return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}
inline knColor4B knc4BFromc4F(knColor4F c) {
    return {knColorByte(c.r), knColorByte(c.g), knColorByte(c.b), knColorByte(c.a)};
}

// A point in space as the vertex buffers hold it.
struct knVertex3F {
    float x;
    float y;
    float z;

    bool operator==(const knVertex3F&) const = default;
};

// A texture coordinate.
struct knTex2F {
    float u;
    float v;

    bool operator==(const knTex2F&) const = default;
};

// One corner of a textured quad: position, colour, texture coordinate;
// 24 bytes, the layout the vertex buffers and attribute pointers assume.
struct knV3F_C4B_T2F {
    knVertex3F vertices;
    knColor4B colors;
    knTex2F texCoords;
};
static_assert(sizeof(knV3F_C4B_T2F) == 24, "vertex layout");

// A textured quad, corners in the order top left, bottom left, top right,
// bottom right; 96 bytes.
struct knV3F_C4B_T2F_Quad {
    knV3F_C4B_T2F tl;
    knV3F_C4B_T2F bl;
    knV3F_C4B_T2F tr;
    knV3F_C4B_T2F br;
};
static_assert(sizeof(knV3F_C4B_T2F_Quad) == 96, "quad layout");

// One 2D vertex: position, colour, texture coordinate; 20 bytes, packed,
// the stride that 2D vertex arrays (progress timers, draw nodes) are drawn with.
struct knV2F_C4B_T2F {
    knVertex2F vertices;
    knColor4B colors;
    knTex2F texCoords;
};
static_assert(sizeof(knV2F_C4B_T2F) == 20, "2D vertex layout");

// Source and destination blend factors (GL enums).
struct knBlendFunc {
    std::uint32_t src;
    std::uint32_t dst;

    bool operator==(const knBlendFunc&) const = default;
};

// The blend functions nodes start from: premultiplied alpha
// (GL_ONE, GL_ONE_MINUS_SRC_ALPHA), straight alpha (GL_SRC_ALPHA,
// GL_ONE_MINUS_SRC_ALPHA), and (GL_ONE, GL_ZERO), which turns blending off.
inline constexpr knBlendFunc kKNBlendFuncPremultiplied{1, 771};
inline constexpr knBlendFunc kKNBlendFuncStraightAlpha{770, 771};
inline constexpr knBlendFunc kKNBlendFuncDisable{1, 0};

class KNTexture2D;

// What nodes that draw with a blend function offer: the source and
// destination factors they hand to knGLSetBlendFunc.
class KNBlendProtocol {
public:
    virtual void setBlendFunc(const knBlendFunc& blendFunc) = 0;
    virtual knBlendFunc blendFunc() const = 0;

protected:
    ~KNBlendProtocol() = default;
};

// What textured nodes offer: their texture, and their blend function, which
// follows the texture's kind of alpha.
class KNTextureProtocol : public KNBlendProtocol {
public:
    virtual KNTexture2D* texture() const = 0;
    virtual void setTexture(KNTexture2D* texture) = 0;

protected:
    ~KNTextureProtocol() = default;
};
