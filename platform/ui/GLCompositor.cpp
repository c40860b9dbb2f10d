#include "platform/ui/GLCompositor.h"

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/gles/FramePlanes.h"
#include "platform/ui/GLSurfaceLayer.h"

// Every element is one quad of two triangles, blended source-over in
// premultiplied colour (GL_ONE, GL_ONE_MINUS_SRC_ALPHA), as the CPU
// compositor blends. Contents with straight alpha are premultiplied when they
// are uploaded, so that filtering mixes premultiplied colours as the CPU
// compositor's sampling does; the engine's frame already is. Picture pixels
// map to the target through two transforms: one to normalised device
// coordinates for the vertices, one to framebuffer pixels for the scissor box
// that stands for the compositor's clip.

namespace platform {

namespace {

constexpr double kGLInvisible = 1.0 / 512;
constexpr GLuint kPositionAttribute = 0, kUVAttribute = 1;

const char* const kVertexShader = R"(
attribute vec2 a_position;
attribute vec2 a_uv;
varying vec2 v_uv;
void main() {
    v_uv = a_uv;
    gl_Position = vec4(a_position, 0.0, 1.0);
}
)";

// One fragment shader per kind of element, each as plain as it can be: the
// GL driver draws a shader without branches much faster.
constexpr int kModes = 5;
enum Mode { kPremultiplied = 0, kOpaque = 1, kFill = 2, kClamped = 3, kPlanes = 4 };
const char* const kFragmentHead = R"(
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 v_uv;
uniform sampler2D u_texture;
uniform vec4 u_color;
uniform float u_opacity;
)";
const char* const kFragmentBodies[kModes] = {
    // Contents premultiplied on upload.
    "void main() { gl_FragColor = texture2D(u_texture, v_uv) * u_opacity; }",
    // Opaque contents: their alpha is ignored.
    "void main() { gl_FragColor = vec4(texture2D(u_texture, v_uv).rgb, 1.0) * u_opacity; }",
    // A fill of u_color (premultiplied).
    "void main() { gl_FragColor = u_color; }",
    // A GL surface's frame: premultiplied as drawn, where additive blending
    // may have left colour above alpha.
    "void main() { vec4 c = texture2D(u_texture, v_uv); c.rgb = min(c.rgb, vec3(c.a)); gl_FragColor = c * u_opacity; }",
    // A decoder's planes to RGB, drawn texel for texel into the layer's
    // texture: luma in u_texture, chroma in u_u and u_v.
    "uniform sampler2D u_u, u_v; uniform vec3 u_offset; uniform mat3 u_matrix;"
    "void main() { vec3 yuv = vec3(texture2D(u_texture, v_uv).r, texture2D(u_u, v_uv).r, texture2D(u_v, v_uv).r);"
    " gl_FragColor = vec4(clamp(u_matrix * (yuv - u_offset), 0.0, 1.0), 1.0); }",
};

// BT.601, as the CPU conversion (FrameConverter) uses it: Y'CbCr in 0..1 as
// sampled, less the offsets, times the matrix (column-major, as GL takes it).
struct ColourConversion {
    GLfloat offset[3];
    GLfloat matrix[9];
};
constexpr ColourConversion conversionFor(double lumaScale, double chromaScale, double lumaOffset) {
    return {{static_cast<GLfloat>(lumaOffset), 128.0f / 255, 128.0f / 255},
            {static_cast<GLfloat>(lumaScale), static_cast<GLfloat>(lumaScale), static_cast<GLfloat>(lumaScale),  //
             0, static_cast<GLfloat>(-0.344136 * chromaScale), static_cast<GLfloat>(1.772 * chromaScale),        //
             static_cast<GLfloat>(1.402 * chromaScale), static_cast<GLfloat>(-0.714136 * chromaScale), 0}};
}
// Video range: luma 16..235, chroma 16..240 of 255.
constexpr ColourConversion kVideoRange = conversionFor(255.0 / 219, 255.0 / 224, 16.0 / 255);
constexpr ColourConversion kFullRange = conversionFor(1, 1, 0);

GLuint compile(GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char text[512] = {};
        glGetShaderInfoLog(shader, sizeof text, nullptr, text);
        platform::log("GLCompositor: a shader does not compile: %s", text);
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

inline unsigned div255GL(unsigned x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

}  // namespace

// The tree walk's elements as GL draws.
class GLCompositor::Painter : public CompositorPainter {
public:
    Painter(GLCompositor& c, const AffineTransform& toDevice, const AffineTransform& toScissor)
        : _c(c), _toDevice(toDevice), _toScissor(toScissor) {}

    void fill(const Rect& rect, const AffineTransform& toPicture, const Color& color, double alpha,
              const PixelBox& clip) override {
        const double a = std::clamp(color.alpha, 0.0, 1.0) * alpha;
        if (a < kGLInvisible || rect.isEmpty()) return;
        Op op;
        if (!scissor(clip, op)) return;
        op.mode = kFill;
        op.color[0] = static_cast<GLfloat>(std::clamp(color.red, 0.0, 1.0) * a);
        op.color[1] = static_cast<GLfloat>(std::clamp(color.green, 0.0, 1.0) * a);
        op.color[2] = static_cast<GLfloat>(std::clamp(color.blue, 0.0, 1.0) * a);
        op.color[3] = static_cast<GLfloat>(a);
        op.texture = _c._white;
        quad(rect.standardized(), toPicture, {}, false, op);
        op.opaque = a >= 1;
        record(op);
    }

    std::optional<Contents> prepare(Layer& layer) override {
        _texture = 0;
        if (auto* surface = dynamic_cast<GLSurfaceLayer*>(&layer); surface && surface->glLayer()) {
            const FrameTexture& frame = surface->glLayer()->frameTexture();
            if (frame && frame.shareGroup == _c._group) {
                // The engine's frame where it was drawn: bottom row first.
                _texture = frame.texture;
                _flipped = true;
                _textureWidth = frame.width, _textureHeight = frame.height;
                return Contents{{static_cast<double>(frame.width), static_cast<double>(frame.height)}, frame.opaque};
            }
        }
        auto* source = dynamic_cast<FramePlanesSource*>(&layer);
        if (const std::shared_ptr<const FramePlanes> planes = source ? source->framePlanes() : nullptr;
            planes && planes->width > 0) {
            // A clip's frame: converted on the GPU, an opaque picture.
            _texture = convert(layer, *planes);
            _flipped = false;
            _textureWidth = planes->width, _textureHeight = planes->height;
            if (_texture)
                return Contents{{static_cast<double>(planes->width), static_cast<double>(planes->height)}, true};
        }
        const Picture* contents = layer.contents();
        if (!contents || contents->empty()) return std::nullopt;
        if (contents->pixels.size() < static_cast<std::size_t>(contents->width) * contents->height * 4)
            return std::nullopt;
        const bool straight = !contents->opaque && !dynamic_cast<GLSurfaceLayer*>(&layer);
        _texture = upload(layer, *contents, straight);
        _flipped = false;
        _textureWidth = contents->width, _textureHeight = contents->height;
        if (!_texture) return std::nullopt;
        return Contents{{static_cast<double>(contents->width), static_cast<double>(contents->height)},
                        contents->opaque};
    }

    void draw(Layer& layer, ContentsAlpha mode, const Rect& shown, const Rect& cut, const AffineTransform& toPicture,
              double alpha, const PixelBox& clip) override {
        if (auto* surface = dynamic_cast<GLSurfaceLayer*>(&layer); surface && surface->glLayer())
            surface->glLayer()->setShownScale(targetPixelsPerPoint(toPicture));
        Op op;
        if (!_texture || !scissor(clip, op)) return;
        // Straight contents were premultiplied on upload.
        op.mode = mode == ContentsAlpha::Opaque          ? kOpaque
                  : mode == ContentsAlpha::Premultiplied ? kClamped
                                                         : kPremultiplied;
        op.opacity = static_cast<GLfloat>(std::clamp(alpha, 0.0, 1.0));
        op.texture = _texture;
        quad(cut, toPicture, shown, _flipped, op);
        op.opaque = op.mode == kOpaque && alpha >= 1;
        op.oneToOne = oneToOne(op);
        record(op);
    }

    // Draws what was recorded, leaving out whatever lies under the last
    // opaque element that covers the whole target. Opaque fills are cleared
    // into their box rather than drawn: the same pixels, without shading
    // them one by one. Whether the target needs its clear colour.
    void finish() {
        std::size_t first = 0;
        for (std::size_t i = _ops.size(); i-- > 0;)
            if (_ops[i].opaque && covers(_ops[i], _c._pictureBox)) {
                first = i;
                _coveredAll = true;
                break;
            }
        if (!_coveredAll) clearTarget();
        glEnable(GL_SCISSOR_TEST);
        for (std::size_t i = first; i < _ops.size(); ++i) {
            const Op& op = _ops[i];
            PixelBox box{};
            if (op.mode == kFill && op.opaque && centreBox(op, box)) {
                glScissor(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
                glClearColor(op.color[0], op.color[1], op.color[2], op.color[3]);
                glClear(GL_COLOR_BUFFER_BIT);
                continue;
            }
            glScissor(op.scissor.x0, op.scissor.y0, op.scissor.x1 - op.scissor.x0, op.scissor.y1 - op.scissor.y0);
            const Program& program = _c._programs[op.mode];
            glUseProgram(program.id);
            glUniform1f(program.opacity, op.opacity);
            glUniform4fv(program.color, 1, op.color);
            glBindTexture(GL_TEXTURE_2D, op.texture);
            if (op.mode != kFill) {
                // A frame drawn pixel for pixel needs no filtering: the
                // nearest texel is the one linear filtering would give.
                const GLint filter = op.oneToOne ? GL_NEAREST : GL_LINEAR;
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
            }
            glVertexAttribPointer(kPositionAttribute, 2, GL_FLOAT, GL_FALSE, 0, op.position);
            glVertexAttribPointer(kUVAttribute, 2, GL_FLOAT, GL_FALSE, 0, op.uv);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            ++_c._quads;
        }
        glDisable(GL_SCISSOR_TEST);
    }

private:
    // One element to draw: a quad with its texture and colour, cut to a
    // scissor box of target pixels.
    struct Op {
        GLfloat position[8] = {}, uv[8] = {};
        PixelBox scissor;  // in target pixels, bottom row first
        int mode = 0;      // u_mode
        GLfloat color[4] = {0, 0, 0, 0};
        GLfloat opacity = 1;
        GLuint texture = 0;
        bool opaque = false;    // replaces every pixel it covers
        bool oneToOne = false;  // an upright quad of the texture's own size in target pixels
    };

    void record(const Op& op) { _ops.push_back(op); }

    // Target pixels per point of a view drawn through `toPicture`: what a GL
    // layer of the view needs no more of (GLLayer::setShownScale).
    double targetPixelsPerPoint(const AffineTransform& toPicture) const {
        const Point o = _toScissor.apply(toPicture.apply(Point{0, 0}));
        const Point x = _toScissor.apply(toPicture.apply(Point{1, 0}));
        const Point y = _toScissor.apply(toPicture.apply(Point{0, 1}));
        return std::max(std::hypot(x.x - o.x, x.y - o.y), std::hypot(y.x - o.x, y.y - o.y));
    }

    // A quad over `rect` (in the view's space); texture coordinates place
    // `shown` on the whole texture.
    void quad(const Rect& rect, const AffineTransform& toPicture, const Rect& shown, bool flipped, Op& op) {
        const Point corners[4] = {{rect.minX(), rect.minY()},
                                  {rect.maxX(), rect.minY()},
                                  {rect.minX(), rect.maxY()},
                                  {rect.maxX(), rect.maxY()}};
        for (int i = 0; i < 4; ++i) {
            const Point device = _toDevice.apply(toPicture.apply(corners[i]));
            op.position[2 * i] = static_cast<GLfloat>(device.x);
            op.position[2 * i + 1] = static_cast<GLfloat>(device.y);
            double u = 0, v = 0;
            if (!shown.isEmpty()) {
                u = (corners[i].x - shown.minX()) / shown.width();
                v = (corners[i].y - shown.minY()) / shown.height();
            }
            op.uv[2 * i] = static_cast<GLfloat>(u);
            op.uv[2 * i + 1] = static_cast<GLfloat>(flipped ? 1 - v : v);
        }
    }

    // The target pixels whose centres the quad covers, within its scissor
    // box; false when the quad is not an upright rectangle of the target or
    // covers no pixel.
    // Whether the quad is an upright rectangle of the target (turned by
    // quarter turns at most); its extent in target pixels.
    bool upright(const Op& op, double& x0, double& y0, double& x1, double& y1) const {
        const GLfloat* p = op.position;
        // Corners 0-1 and 2-3 are the rectangle's rows, 0-2 and 1-3 its columns.
        if (!((p[1] == p[3] && p[5] == p[7] && p[0] == p[4] && p[2] == p[6]) ||
              (p[0] == p[2] && p[4] == p[6] && p[1] == p[5] && p[3] == p[7])))
            return false;
        const double w = _c._drawWidth, h = _c._drawHeight;
        x0 = (std::min({p[0], p[2], p[4], p[6]}) + 1.0) / 2 * w,
        x1 = (std::max({p[0], p[2], p[4], p[6]}) + 1.0) / 2 * w;
        y0 = (std::min({p[1], p[3], p[5], p[7]}) + 1.0) / 2 * h,
        y1 = (std::max({p[1], p[3], p[5], p[7]}) + 1.0) / 2 * h;
        return true;
    }

    // The whole texture on whole target pixels, at its own size.
    bool oneToOne(const Op& op) const {
        double x0, y0, x1, y1;
        if (!upright(op, x0, y0, x1, y1)) return false;
        auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-3; };
        if (!whole(x0) || !whole(y0) || !whole(x1) || !whole(y1)) return false;
        for (GLfloat t : op.uv)
            if (t != 0 && t != 1) return false;
        const long w = std::lround(x1 - x0), h = std::lround(y1 - y0);
        return (w == _textureWidth && h == _textureHeight) || (w == _textureHeight && h == _textureWidth);
    }

    bool centreBox(const Op& op, PixelBox& box) const {
        double x0, y0, x1, y1;
        if (!upright(op, x0, y0, x1, y1)) return false;
        box.x0 = std::max(op.scissor.x0, static_cast<int>(std::ceil(x0 - 0.5)));
        box.x1 = std::min(op.scissor.x1, static_cast<int>(std::ceil(x1 - 0.5)));
        box.y0 = std::max(op.scissor.y0, static_cast<int>(std::ceil(y0 - 0.5)));
        box.y1 = std::min(op.scissor.y1, static_cast<int>(std::ceil(y1 - 0.5)));
        return box.x1 > box.x0 && box.y1 > box.y0;
    }

    bool covers(const Op& op, const PixelBox& all) const {
        PixelBox box{};
        return centreBox(op, box) && box.x0 <= all.x0 && box.y0 <= all.y0 && box.x1 >= all.x1 && box.y1 >= all.y1;
    }

    bool scissor(const PixelBox& clip, Op& op) {
        if (clip.x1 <= clip.x0 || clip.y1 <= clip.y0) return false;
        const Rect box =
            _toScissor.apply(Rect{{static_cast<double>(clip.x0), static_cast<double>(clip.y0)},
                                  {static_cast<double>(clip.x1 - clip.x0), static_cast<double>(clip.y1 - clip.y0)}});
        const auto x0 = static_cast<GLint>(std::floor(box.minX() + 1e-6)),
                   y0 = static_cast<GLint>(std::floor(box.minY() + 1e-6));
        const auto x1 = static_cast<GLint>(std::ceil(box.maxX() - 1e-6)),
                   y1 = static_cast<GLint>(std::ceil(box.maxY() - 1e-6));
        if (x1 <= x0 || y1 <= y0) return false;
        op.scissor = {x0, y0, x1, y1};
        return true;
    }

    // The picture's own part of the target in the clear colour.
    void clearTarget() const {
        const Color& clear = _c._geometry.options().clearColor;
        const double ca = std::clamp(clear.alpha, 0.0, 1.0);
        const PixelBox& box = _c._pictureBox;
        glEnable(GL_SCISSOR_TEST);
        glScissor(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
        glClearColor(static_cast<float>(std::clamp(clear.red, 0.0, 1.0) * ca),
                     static_cast<float>(std::clamp(clear.green, 0.0, 1.0) * ca),
                     static_cast<float>(std::clamp(clear.blue, 0.0, 1.0) * ca), static_cast<float>(ca));
        glClear(GL_COLOR_BUFFER_BIT);
    }

    Cached& entryOf(Layer& layer) {
        Cached& entry = _c._cache[&layer];
        if (entry.layer.get() != &layer) {
            // A layer gone since, whose address came back.
            releaseEntry(entry);
            entry = Cached{};
            entry.layer = &layer;
        }
        entry.usedInPass = _c._pass;
        return entry;
    }

    // The layer's texture holding the RGB picture of `planes`: converted by
    // drawing the planes into it texel for texel, unless it already holds
    // this very frame. Zero when GL cannot.
    GLuint convert(Layer& layer, const FramePlanes& planes) {
        Cached& entry = entryOf(layer);
        if (entry.texture && entry.serial == planes.serial && entry.width == planes.width &&
            entry.height == planes.height)
            return entry.texture;
        if (!entry.texture) {
            glGenTextures(1, &entry.texture);
            entry.width = entry.height = 0;
        }
        glBindTexture(GL_TEXTURE_2D, entry.texture);
        if (entry.width != planes.width || entry.height != planes.height) {
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, planes.width, planes.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            entry.width = planes.width;
            entry.height = planes.height;
        }
        entry.serial = 0;  // until the frame is in it
        // The compose goes on into what it was drawing: the offscreen
        // target or a window's own framebuffer.
        GLint drawing = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &drawing);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            uploadPlane(entry.planes[i], planes.planes[i], i == 0 ? GL_NEAREST : GL_LINEAR);
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        if (!entry.framebuffer) glGenFramebuffers(1, &entry.framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, entry.framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, entry.texture, 0);
        const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        if (complete) {
            // Framebuffer row 0 is the texture's first row, the frame's top one.
            static constexpr GLfloat kPositions[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
            static constexpr GLfloat kUVs[8] = {0, 0, 1, 0, 0, 1, 1, 1};
            const Program& program = _c._programs[kPlanes];
            const ColourConversion& conversion = planes.range == FramePlanes::Range::Full ? kFullRange : kVideoRange;
            glViewport(0, 0, planes.width, planes.height);
            glDisable(GL_BLEND);
            glUseProgram(program.id);
            glUniform3fv(program.offset, 1, conversion.offset);
            glUniformMatrix3fv(program.matrix, 1, GL_FALSE, conversion.matrix);
            glVertexAttribPointer(kPositionAttribute, 2, GL_FLOAT, GL_FALSE, 0, kPositions);
            glVertexAttribPointer(kUVAttribute, 2, GL_FLOAT, GL_FALSE, 0, kUVs);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            glEnable(GL_BLEND);
            entry.serial = planes.serial;
            ++_c._uploads;
        }
        glActiveTexture(GL_TEXTURE0);
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(drawing));
        glViewport(0, 0, _c._drawWidth, _c._drawHeight);
        return complete ? entry.texture : 0;
    }

    // One plane into its texture (made on first use): luma sampled texel for
    // texel, chroma filtered bilinearly between its samples, as the CPU
    // conversion filters it (the pictures come out the same).
    void uploadPlane(GLuint& texture, const FramePlanes::Plane& plane, GLint filter) {
        if (!texture) {
            glGenTextures(1, &texture);
            glBindTexture(GL_TEXTURE_2D, texture);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        glBindTexture(GL_TEXTURE_2D, texture);
        const auto row = static_cast<std::size_t>(plane.width);
        const std::uint8_t* data = plane.data;
        // GLES 2 reads rows padded to at most 8 bytes (its unpack
        // alignment): planes laid out so are read as they are; others lose
        // their padding in a copy.
        GLint alignment = 0;
        for (GLint a : {1, 2, 4, 8})
            if (static_cast<std::size_t>(plane.stride) == (row + a - 1) / a * a) alignment = a;
        if (!alignment) {
            auto& scratch = _c._scratch;
            scratch.resize(row * plane.height);
            for (int y = 0; y < plane.height; ++y)
                std::memcpy(scratch.data() + row * y, plane.data + static_cast<std::size_t>(plane.stride) * y, row);
            data = scratch.data();
            alignment = 1;
        }
        glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, plane.width, plane.height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                     data);
    }

    // The layer's texture with `contents` in it: uploaded unless it already
    // holds this very picture.
    GLuint upload(Layer& layer, const Picture& contents, bool straight) {
        Cached& entry = entryOf(layer);
        if (entry.texture && contents.serial != 0 && entry.serial == contents.serial && entry.width == contents.width &&
            entry.height == contents.height)
            return entry.texture;
        const std::uint8_t* pixels = contents.pixels.data();
        if (straight) {
            auto& scratch = _c._scratch;
            scratch.resize(static_cast<std::size_t>(contents.width) * contents.height * 4);
            const std::uint8_t* in = contents.pixels.data();
            for (std::size_t i = 0; i < scratch.size(); i += 4) {
                const unsigned a = in[i + 3];
                scratch[i] = static_cast<std::uint8_t>(div255GL(in[i] * a));
                scratch[i + 1] = static_cast<std::uint8_t>(div255GL(in[i + 1] * a));
                scratch[i + 2] = static_cast<std::uint8_t>(div255GL(in[i + 2] * a));
                scratch[i + 3] = static_cast<std::uint8_t>(a);
            }
            pixels = scratch.data();
        }
        if (!entry.texture) {
            glGenTextures(1, &entry.texture);
            glBindTexture(GL_TEXTURE_2D, entry.texture);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            entry.width = entry.height = 0;
        }
        glBindTexture(GL_TEXTURE_2D, entry.texture);
        if (entry.width == contents.width && entry.height == contents.height) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, contents.width, contents.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
        } else {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, contents.width, contents.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         pixels);
        }
        entry.width = contents.width;
        entry.height = contents.height;
        entry.serial = contents.serial;
        ++_c._uploads;
        return entry.texture;
    }

    GLCompositor& _c;
    AffineTransform _toDevice;
    AffineTransform _toScissor;
    GLuint _texture = 0;
    bool _flipped = false;
    int _textureWidth = 0, _textureHeight = 0;
    std::vector<Op> _ops;
    bool _coveredAll = false;
};

GLCompositor::GLCompositor(const Compositor::Options& options) : _geometry(options) {}

void GLCompositor::releaseEntry(Cached& entry) {
    if (entry.texture) glDeleteTextures(1, &entry.texture);
    for (unsigned& plane : entry.planes)
        if (plane) glDeleteTextures(1, &plane);
    if (entry.framebuffer) glDeleteFramebuffers(1, &entry.framebuffer);
    entry.texture = entry.framebuffer = 0;
    for (unsigned& plane : entry.planes) plane = 0;
}

const Picture* GLCompositor::failed() {
    if (!_failed) platform::log("GLCompositor: no GL to compose with; composing on the CPU");
    _failed = true;
    return nullptr;
}

GLCompositor::~GLCompositor() { releaseGL(); }

GLContext* GLCompositor::context(const View* root) {
    // The share group of the first GL view's frame, depth first.
    GLShareGroup* wanted = nullptr;
    auto find = [&](auto&& self, const View* view) -> void {
        for (const Ref<Layer>& layer : view->sublayers()) {
            if (auto* surface = dynamic_cast<const GLSurfaceLayer*>(layer.get()); surface && surface->glLayer()) {
                if (const FrameTexture& frame = surface->glLayer()->frameTexture()) {
                    wanted = frame.shareGroup;
                    return;
                }
            }
        }
        for (const Ref<View>& sub : view->subviews()) {
            if (wanted) return;
            self(self, sub.get());
        }
    };
    if (root) find(find, root);
    if (_context && (!wanted || wanted == _group)) return _context.get();
    releaseGL();
    AutoreleasePool pool;
    _context = GLContext::create(GLAPI::GLES2, wanted);
    _group = _context ? _context->sharegroup() : nullptr;
    return _context.get();
}

bool GLCompositor::prepareGL() {
    if (_programs[0].id) return true;
    GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
    bool ok = vs != 0;
    for (int mode = 0; ok && mode < kModes; ++mode) {
        const std::string source = std::string(kFragmentHead) + kFragmentBodies[mode];
        GLuint fs = compile(GL_FRAGMENT_SHADER, source.c_str());
        if (!fs) {
            ok = false;
            break;
        }
        const GLuint program = glCreateProgram();
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        glBindAttribLocation(program, kPositionAttribute, "a_position");
        glBindAttribLocation(program, kUVAttribute, "a_uv");
        glLinkProgram(program);
        glDeleteShader(fs);
        GLint linked = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked) {
            platform::log("GLCompositor: a program does not link");
            glDeleteProgram(program);
            ok = false;
            break;
        }
        Program& p = _programs[mode];
        p.id = program;
        p.color = glGetUniformLocation(program, "u_color");
        p.opacity = glGetUniformLocation(program, "u_opacity");
        p.offset = glGetUniformLocation(program, "u_offset");
        p.matrix = glGetUniformLocation(program, "u_matrix");
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "u_texture"), 0);
        glUniform1i(glGetUniformLocation(program, "u_u"), 1);
        glUniform1i(glGetUniformLocation(program, "u_v"), 2);
    }
    if (vs) glDeleteShader(vs);
    if (!ok) {
        for (Program& p : _programs) {
            if (p.id) glDeleteProgram(p.id);
            p = Program{};
        }
        return false;
    }
    glGenTextures(1, &_white);
    glBindTexture(GL_TEXTURE_2D, _white);
    const std::uint8_t white[4] = {255, 255, 255, 255};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
    return true;
}

void GLCompositor::releaseGL() {
    if (!_context) return;
    {
        GLContextScope current(_context.get());
        if (current) {
            for (auto& [layer, entry] : _cache) releaseEntry(entry);
            for (const Program& p : _programs)
                if (p.id) glDeleteProgram(p.id);
            if (_white) glDeleteTextures(1, &_white);
            if (_target) glDeleteTextures(1, &_target);
            if (_framebuffer) glDeleteFramebuffers(1, &_framebuffer);
        }
    }
    _cache.clear();
    for (Program& p : _programs) p = Program{};
    _white = _target = _framebuffer = 0;
    _targetWidth = _targetHeight = 0;
    _context = nullptr;
    _group = nullptr;
}

void GLCompositor::paint(const View* root, const AffineTransform& toDevice, const AffineTransform& toScissor) {
    ++_pass;
    glActiveTexture(GL_TEXTURE0);
    glEnableVertexAttribArray(kPositionAttribute);
    glEnableVertexAttribArray(kUVAttribute);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DITHER);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    _quads = 0;
    Painter painter(*this, toDevice, toScissor);
    _geometry.walk(root, painter);
    painter.finish();
    // Pictures of layers no longer shown let go of their textures.
    for (auto it = _cache.begin(); it != _cache.end();) {
        if (it->second.usedInPass != _pass) {
            releaseEntry(it->second);
            it = _cache.erase(it);
        } else {
            ++it;
        }
    }
}

bool GLCompositor::drawTarget(const View* root, int width, int height, const AffineTransform& toTarget) {
    if (!_framebuffer || _targetWidth != width || _targetHeight != height) {
        if (_target) glDeleteTextures(1, &_target);
        if (!_framebuffer) glGenFramebuffers(1, &_framebuffer);
        glGenTextures(1, &_target);
        glBindTexture(GL_TEXTURE_2D, _target);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _target, 0);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            platform::log("GLCompositor: no framebuffer of %dx%d pixels", width, height);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            _targetWidth = _targetHeight = 0;
            return false;
        }
        _targetWidth = width;
        _targetHeight = height;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
    paintPlaced(root, width, height, toTarget);
    return true;
}

void GLCompositor::paintPlaced(const View* root, int width, int height, const AffineTransform& toFramebuffer) {
    glViewport(0, 0, width, height);
    glDisable(GL_SCISSOR_TEST);
    _drawWidth = width;
    _drawHeight = height;
    const Rect box = toFramebuffer.apply(Rect{{0, 0}, _geometry.pictureSize(root)});
    _pictureBox = {std::max(0, static_cast<int>(std::lround(box.minX()))),
                   std::max(0, static_cast<int>(std::lround(box.minY()))),
                   std::min(width, static_cast<int>(std::lround(box.maxX()))),
                   std::min(height, static_cast<int>(std::lround(box.maxY())))};
    if (_pictureBox.x0 > 0 || _pictureBox.y0 > 0 || _pictureBox.x1 < width || _pictureBox.y1 < height) {
        // Black around a picture whose shape is not the framebuffer's.
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    const AffineTransform toDevice{
        2.0 / width * toFramebuffer.a,      0, 0, 2.0 / height * toFramebuffer.d, 2.0 / width * toFramebuffer.tx - 1,
        2.0 / height * toFramebuffer.ty - 1};
    paint(root, toDevice, toFramebuffer);
}

const Picture* GLCompositor::compose(const View* root) {
    const Size size = _geometry.pictureSize(root);
    const int width = static_cast<int>(size.width), height = static_cast<int>(size.height);
    const Color& clear = _geometry.options().clearColor;
    const double ca = std::clamp(clear.alpha, 0.0, 1.0);
    _picture.width = width;
    _picture.height = height;
    _picture.opaque = ca >= 1;
    _picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    if (width <= 0 || height <= 0) return &_picture;

    GLContext* context = this->context(root);
    if (!context) return failed();
    GLContextScope current(context);
    if (!current || !prepareGL()) return failed();
    // Picture row 0 at the bottom of the framebuffer, so that reading back
    // (bottom row first) gives the top row first.
    if (!drawTarget(root, width, height, {})) return nullptr;

    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, _picture.pixels.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!_picture.opaque) {
        // Out as straight alpha.
        for (std::size_t i = 0; i < _picture.pixels.size(); i += 4) {
            std::uint8_t* p = &_picture.pixels[i];
            const unsigned a = p[3];
            if (a == 255) continue;
            if (a == 0) {
                p[0] = p[1] = p[2] = 0;
                continue;
            }
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a));
        }
    }
    return &_picture;
}

bool GLCompositor::composeToWindow(const View* root, void* surface, int width, int height, const Rect& shown) {
    const Size size = _geometry.pictureSize(root);
    if (size.width <= 0 || size.height <= 0 || width <= 0 || height <= 0 || shown.isEmpty()) return false;
    GLContext* context = this->context(root);
    if (!context) {
        failed();
        return false;
    }
    GLContextScope current(context, surface);
    if (!current || !prepareGL()) {
        failed();
        return false;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The window's rows go bottom first: picture pixel (x, y) lands at
    // (shown.x + x * sx, height - shown.y - y * sy) of the framebuffer.
    const double sx = shown.width() / size.width, sy = shown.height() / size.height;
    paintPlaced(root, width, height, {sx, 0, 0, -sy, shown.minX(), height - shown.minY()});
    if (!context->swapBuffers(surface)) {
        platform::log("GLCompositor: the window's picture cannot be shown");
        return false;
    }
    return true;
}

bool GLCompositor::composeForWindow(const View* root, int width, int height, const Rect& shown, std::uint8_t* pixels,
                                    int pitch) {
    const Size size = _geometry.pictureSize(root);
    if (size.width <= 0 || size.height <= 0 || width <= 0 || height <= 0 || shown.isEmpty() || pitch < width * 4)
        return false;
    GLContext* context = this->context(root);
    if (!context) {
        failed();
        return false;
    }
    GLContextScope current(context);
    if (!current || !prepareGL()) {
        failed();
        return false;
    }
    // Row 0 of the framebuffer is the window's top one, so that reading back
    // gives the rows in the window's order.
    const double sx = shown.width() / size.width, sy = shown.height() / size.height;
    if (!drawTarget(root, width, height, {sx, 0, 0, sy, shown.minX(), shown.minY()})) return false;
    // Blue, green, red, alpha: the byte order of a 32-bit X window.
    const bool bgra = context->hasExtension("GL_EXT_read_format_bgra");
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    if (pitch == width * 4) {
        glReadPixels(0, 0, width, height, bgra ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    } else {
        _scratch.resize(static_cast<std::size_t>(width) * height * 4);
        glReadPixels(0, 0, width, height, bgra ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, _scratch.data());
        for (int y = 0; y < height; ++y)
            std::memcpy(pixels + static_cast<std::size_t>(y) * pitch,
                        &_scratch[static_cast<std::size_t>(y) * width * 4], static_cast<std::size_t>(width) * 4);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!bgra) {
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = pixels + static_cast<std::size_t>(y) * pitch;
            for (int x = 0; x < width; ++x) std::swap(row[4 * x], row[4 * x + 2]);
        }
    }
    return true;
}

}  // namespace platform
