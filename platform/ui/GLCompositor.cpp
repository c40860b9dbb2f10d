#include "platform/ui/GLCompositor.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/foundation/Log.h"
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
constexpr int kModes = 4;
enum Mode { kPremultiplied = 0, kOpaque = 1, kFill = 2, kClamped = 3 };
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
};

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

    void draw(Layer&, ContentsAlpha mode, const Rect& shown, const Rect& cut, const AffineTransform& toPicture,
              double alpha, const PixelBox& clip) override {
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
            if (_ops[i].opaque && covers(_ops[i], {0, 0, _c._targetWidth, _c._targetHeight})) {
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
        const double w = _c._targetWidth, h = _c._targetHeight;
        x0 = (std::min({p[0], p[2], p[4], p[6]}) + 1.0) / 2 * w, x1 = (std::max({p[0], p[2], p[4], p[6]}) + 1.0) / 2 * w;
        y0 = (std::min({p[1], p[3], p[5], p[7]}) + 1.0) / 2 * h, y1 = (std::max({p[1], p[3], p[5], p[7]}) + 1.0) / 2 * h;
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
        const Rect box = _toScissor.apply(Rect{{static_cast<double>(clip.x0), static_cast<double>(clip.y0)},
                                               {static_cast<double>(clip.x1 - clip.x0),
                                                static_cast<double>(clip.y1 - clip.y0)}});
        const auto x0 = static_cast<GLint>(std::floor(box.minX() + 1e-6)),
                   y0 = static_cast<GLint>(std::floor(box.minY() + 1e-6));
        const auto x1 = static_cast<GLint>(std::ceil(box.maxX() - 1e-6)),
                   y1 = static_cast<GLint>(std::ceil(box.maxY() - 1e-6));
        if (x1 <= x0 || y1 <= y0) return false;
        op.scissor = {x0, y0, x1, y1};
        return true;
    }

    void clearTarget() const {
        const Color& clear = _c._geometry.options().clearColor;
        const double ca = std::clamp(clear.alpha, 0.0, 1.0);
        glClearColor(static_cast<float>(std::clamp(clear.red, 0.0, 1.0) * ca),
                     static_cast<float>(std::clamp(clear.green, 0.0, 1.0) * ca),
                     static_cast<float>(std::clamp(clear.blue, 0.0, 1.0) * ca), static_cast<float>(ca));
        glClear(GL_COLOR_BUFFER_BIT);
    }

    // The layer's texture with `contents` in it: uploaded unless it already
    // holds this very picture.
    GLuint upload(Layer& layer, const Picture& contents, bool straight) {
        Cached& entry = _c._cache[&layer];
        if (entry.layer.get() != &layer) {
            // A layer gone since, whose address came back.
            if (entry.texture) glDeleteTextures(1, &entry.texture);
            entry = Cached{};
            entry.layer = &layer;
        }
        entry.usedInPass = _c._pass;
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
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, contents.width, contents.height, GL_RGBA, GL_UNSIGNED_BYTE,
                            pixels);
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
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "u_texture"), 0);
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
            for (auto& [layer, entry] : _cache)
                if (entry.texture) glDeleteTextures(1, &entry.texture);
            for (const Program& p : _programs)
                if (p.id) glDeleteProgram(p.id);
            if (_white) glDeleteTextures(1, &_white);
            if (_image) _context->destroyImage(_image);
            if (_target) glDeleteTextures(1, &_target);
            if (_framebuffer) glDeleteFramebuffers(1, &_framebuffer);
        }
    }
    _cache.clear();
    for (Program& p : _programs) p = Program{};
    _white = _target = _framebuffer = 0;
    _image = nullptr;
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
            if (it->second.texture) glDeleteTextures(1, &it->second.texture);
            it = _cache.erase(it);
        } else {
            ++it;
        }
    }
}

bool GLCompositor::drawTarget(const View* root, int width, int height) {
    if (!_framebuffer || _targetWidth != width || _targetHeight != height) {
        // A new texture, not new storage for the old one: an EGL image of the
        // old one would keep showing the old storage.
        if (_image) _context->destroyImage(_image);
        _image = nullptr;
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
    glViewport(0, 0, width, height);
    glDisable(GL_SCISSOR_TEST);
    // Picture row 0 at the bottom of the framebuffer, so that reading back
    // (bottom row first) gives the top row first, and the texture's first
    // row is the picture's top one.
    paint(root, {2.0 / width, 0, 0, 2.0 / height, -1, -1}, {});
    return true;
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
    if (!drawTarget(root, width, height)) return nullptr;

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

const GLCompositor::Image* GLCompositor::composeImage(const View* root) {
    const Size size = _geometry.pictureSize(root);
    const int width = static_cast<int>(size.width), height = static_cast<int>(size.height);
    if (width <= 0 || height <= 0) return nullptr;
    GLContext* context = this->context(root);
    if (!context) {
        failed();
        return nullptr;
    }
    GLContextScope current(context);
    if (!current || !prepareGL()) {
        failed();
        return nullptr;
    }
    if (!drawTarget(root, width, height)) return nullptr;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!_image) _image = context->imageOfTexture(_target);
    if (!_image) return nullptr;
    // The window's context draws from the image next: every pixel must be
    // there by then.
    glFinish();
    _shown = Image{_image, width, height, _context->sharegroup()->display()->eglDisplay()};
    return &_shown;
}

}  // namespace platform
