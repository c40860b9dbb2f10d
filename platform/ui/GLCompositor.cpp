#include "platform/ui/GLCompositor.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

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

constexpr double kInvisible = 1.0 / 512;

const char* const kVertexShader = R"(
attribute vec2 a_position;
attribute vec2 a_uv;
varying vec2 v_uv;
void main() {
    v_uv = a_uv;
    gl_Position = vec4(a_position, 0.0, 1.0);
}
)";

// u_mode: 0 premultiplied contents, 1 opaque contents, 2 a fill of u_color.
const char* const kFragmentShader = R"(
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 v_uv;
uniform sampler2D u_texture;
uniform vec4 u_color;
uniform float u_opacity;
uniform int u_mode;
void main() {
    if (u_mode == 2) {
        gl_FragColor = u_color;
        return;
    }
    vec4 c = texture2D(u_texture, v_uv);
    if (u_mode == 1)
        c.a = 1.0;
    else
        c.rgb = min(c.rgb, vec3(c.a));
    gl_FragColor = c * u_opacity;
}
)";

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

inline unsigned div255(unsigned x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

}  // namespace

// The tree walk's elements as GL draws.
class GLCompositor::Painter : public CompositorPainter {
public:
    Painter(GLCompositor& c, const AffineTransform& toDevice, const AffineTransform& toScissor)
        : _c(c), _toDevice(toDevice), _toScissor(toScissor) {}

    void fill(const Rect& rect, const AffineTransform& toPicture, const Color& color, double alpha,
              const PixelBox& clip) override {
        const double a = std::clamp(color.alpha, 0.0, 1.0) * alpha;
        if (a < kInvisible || rect.isEmpty() || !scissor(clip)) return;
        glUniform1i(_c._locMode, 2);
        glUniform4f(_c._locColor, static_cast<float>(std::clamp(color.red, 0.0, 1.0) * a),
                    static_cast<float>(std::clamp(color.green, 0.0, 1.0) * a),
                    static_cast<float>(std::clamp(color.blue, 0.0, 1.0) * a), static_cast<float>(a));
        glBindTexture(GL_TEXTURE_2D, _c._white);
        quad(rect.standardized(), toPicture, {}, false);
    }

    std::optional<Contents> prepare(Layer& layer) override {
        _texture = 0;
        if (auto* surface = dynamic_cast<GLSurfaceLayer*>(&layer); surface && surface->glLayer()) {
            const FrameTexture& frame = surface->glLayer()->frameTexture();
            if (frame && frame.shareGroup == _c._group) {
                // The engine's frame where it was drawn: bottom row first.
                _texture = frame.texture;
                _flipped = true;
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
        if (!_texture) return std::nullopt;
        return Contents{{static_cast<double>(contents->width), static_cast<double>(contents->height)},
                        contents->opaque};
    }

    void draw(Layer&, ContentsAlpha mode, const Rect& shown, const Rect& cut, const AffineTransform& toPicture,
              double alpha, const PixelBox& clip) override {
        if (!_texture || !scissor(clip)) return;
        glUniform1i(_c._locMode, mode == ContentsAlpha::Opaque ? 1 : 0);
        glUniform1f(_c._locOpacity, static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
        glBindTexture(GL_TEXTURE_2D, _texture);
        quad(cut, toPicture, shown, _flipped);
    }

private:
    // A quad over `rect` (in the view's space); texture coordinates place
    // `shown` on the whole texture.
    void quad(const Rect& rect, const AffineTransform& toPicture, const Rect& shown, bool flipped) {
        const Point corners[4] = {{rect.minX(), rect.minY()},
                                  {rect.maxX(), rect.minY()},
                                  {rect.minX(), rect.maxY()},
                                  {rect.maxX(), rect.maxY()}};
        GLfloat position[8], uv[8];
        for (int i = 0; i < 4; ++i) {
            const Point device = _toDevice.apply(toPicture.apply(corners[i]));
            position[2 * i] = static_cast<GLfloat>(device.x);
            position[2 * i + 1] = static_cast<GLfloat>(device.y);
            double u = 0, v = 0;
            if (!shown.isEmpty()) {
                u = (corners[i].x - shown.minX()) / shown.width();
                v = (corners[i].y - shown.minY()) / shown.height();
            }
            uv[2 * i] = static_cast<GLfloat>(u);
            uv[2 * i + 1] = static_cast<GLfloat>(flipped ? 1 - v : v);
        }
        glVertexAttribPointer(static_cast<GLuint>(_c._locPosition), 2, GL_FLOAT, GL_FALSE, 0, position);
        glVertexAttribPointer(static_cast<GLuint>(_c._locUV), 2, GL_FLOAT, GL_FALSE, 0, uv);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }

    bool scissor(const PixelBox& clip) {
        if (clip.x1 <= clip.x0 || clip.y1 <= clip.y0) return false;
        const Rect box = _toScissor.apply(Rect{{static_cast<double>(clip.x0), static_cast<double>(clip.y0)},
                                               {static_cast<double>(clip.x1 - clip.x0),
                                                static_cast<double>(clip.y1 - clip.y0)}});
        const auto x0 = static_cast<GLint>(std::floor(box.minX() + 1e-6)),
                   y0 = static_cast<GLint>(std::floor(box.minY() + 1e-6));
        const auto x1 = static_cast<GLint>(std::ceil(box.maxX() - 1e-6)),
                   y1 = static_cast<GLint>(std::ceil(box.maxY() - 1e-6));
        if (x1 <= x0 || y1 <= y0) return false;
        glScissor(x0, y0, x1 - x0, y1 - y0);
        return true;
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
                scratch[i] = static_cast<std::uint8_t>(div255(in[i] * a));
                scratch[i + 1] = static_cast<std::uint8_t>(div255(in[i + 1] * a));
                scratch[i + 2] = static_cast<std::uint8_t>(div255(in[i + 2] * a));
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
    if (_program) return true;
    GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader), fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
    if (!vs || !fs) {
        if (vs) glDeleteShader(vs);
        if (fs) glDeleteShader(fs);
        return false;
    }
    _program = glCreateProgram();
    glAttachShader(_program, vs);
    glAttachShader(_program, fs);
    glLinkProgram(_program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint linked = 0;
    glGetProgramiv(_program, GL_LINK_STATUS, &linked);
    if (!linked) {
        platform::log("GLCompositor: the program does not link");
        glDeleteProgram(_program);
        _program = 0;
        return false;
    }
    _locPosition = glGetAttribLocation(_program, "a_position");
    _locUV = glGetAttribLocation(_program, "a_uv");
    _locTexture = glGetUniformLocation(_program, "u_texture");
    _locColor = glGetUniformLocation(_program, "u_color");
    _locOpacity = glGetUniformLocation(_program, "u_opacity");
    _locMode = glGetUniformLocation(_program, "u_mode");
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
            if (_program) glDeleteProgram(_program);
            if (_white) glDeleteTextures(1, &_white);
            if (_target) glDeleteTextures(1, &_target);
            if (_framebuffer) glDeleteFramebuffers(1, &_framebuffer);
        }
    }
    _cache.clear();
    _program = _white = _target = _framebuffer = 0;
    _targetWidth = _targetHeight = 0;
    _context = nullptr;
    _group = nullptr;
}

void GLCompositor::paint(const View* root, const AffineTransform& toDevice, const AffineTransform& toScissor) {
    ++_pass;
    glUseProgram(_program);
    glUniform1i(_locTexture, 0);
    glUniform1f(_locOpacity, 1);
    glActiveTexture(GL_TEXTURE0);
    glEnableVertexAttribArray(static_cast<GLuint>(_locPosition));
    glEnableVertexAttribArray(static_cast<GLuint>(_locUV));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DITHER);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_SCISSOR_TEST);
    Painter painter(*this, toDevice, toScissor);
    _geometry.walk(root, painter);
    glDisable(GL_SCISSOR_TEST);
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
    if (!_framebuffer || _targetWidth != width || _targetHeight != height) {
        if (!_framebuffer) glGenFramebuffers(1, &_framebuffer);
        if (!_target) glGenTextures(1, &_target);
        glBindTexture(GL_TEXTURE_2D, _target);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _target, 0);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            platform::log("GLCompositor: no framebuffer of %dx%d pixels", width, height);
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            _targetWidth = _targetHeight = 0;
            return nullptr;
        }
        _targetWidth = width;
        _targetHeight = height;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
    glViewport(0, 0, width, height);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(static_cast<float>(std::clamp(clear.red, 0.0, 1.0) * ca),
                 static_cast<float>(std::clamp(clear.green, 0.0, 1.0) * ca),
                 static_cast<float>(std::clamp(clear.blue, 0.0, 1.0) * ca), static_cast<float>(ca));
    glClear(GL_COLOR_BUFFER_BIT);
    // Picture row 0 at the bottom of the framebuffer, so that reading back
    // (bottom row first) gives the top row first.
    paint(root, {2.0 / width, 0, 0, 2.0 / height, -1, -1}, {});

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

}  // namespace platform
