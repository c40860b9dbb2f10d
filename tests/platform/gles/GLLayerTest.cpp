/*
 * Checks the path of a frame from a GL renderbuffer to a presenter. A layer's bounds and scale
 * decide the storage that a context gives the bound renderbuffer, drawing fills it, and
 * presentRenderbuffer passes the result to the layer's presenter, which by default keeps the last
 * frame. The fixture sets up that chain in working order, and the tests then change one link or
 * look at the pixels that come out. Storage has to be requested again after a change of size or
 * format. The geometry tests at the end need no context.
 */
#include "platform/gles/GLLayer.h"

#include <gtest/gtest.h>

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cmath>
#include <limits>

#include "GLTestSupport.h"
#include "platform/foundation/Log.h"
#include "platform/gles/GLContext.h"
#include "support/TestSupport.h"

namespace gl_layer_test_cpp {

using platform::GLAPI;
using platform::GLContext;
using platform::GLLayer;
using platform::Picture;
using platform::Ref;

namespace {

constexpr GLfloat kRed[4] = {1, 0, 0, 1};
// The top-left corner of clip space: (-1, 1), (0, 1), (-1, 0).
constexpr GLfloat kTopLeftTriangle[6] = {-1, 1, 0, 1, -1, 0};

// A presenter that counts and remembers what it was given.
class RecordingPresenter : public platform::Presenter {
public:
    // Copies the frame, so last stays readable after the call whatever becomes of the caller's
    // picture.
    void present(const Picture& frame) override {
        ++count;
        last = frame;
    }
    int count = 0;
    Picture last;
};

// A current context, and a framebuffer whose colour renderbuffer takes its
// storage from a layer of 8 x 6 points at scale 2, as a GL view sets it up.
class GLLayerTest : public testing::Test {
protected:
    // The order matters: GL calls need the current context, and the layer needs its size before
    // storage is taken from it. 8 x 6 points at scale 2 give 16 x 12 pixels.
    void SetUp() override {
        context = GLContext::create(GLAPI::GLES2);
        ASSERT_TRUE(context);
        ASSERT_TRUE(GLContext::setCurrentContext(context));
        layer = GLLayer::layer();
        layer->setBounds(8, 6);
        layer->setContentsScale(2);
        glGenFramebuffers(1, &framebuffer);
        glGenRenderbuffers(1, &renderbuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
        // Gives storage to whichever renderbuffer is bound, so the binding above has to come
        // first.
        ASSERT_TRUE(context->renderbufferStorage(GL_RENDERBUFFER, layer));
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        // The viewport does not follow the renderbuffer's size. Without this call the clip-space
        // corners would not be sure to land on the corners of the 16 x 12 image.
        glViewport(0, 0, layer->pixelWidth(), layer->pixelHeight());
    }
    void TearDown() override { GLContext::setCurrentContext(nullptr); }

    GLint integer(GLenum name) {
        // GL leaves the value alone when a query fails, so -1 reveals a name the context does not
        // accept.
        GLint value = -1;
        glGetIntegerv(name, &value);
        return value;
    }
    GLint renderbufferParameter(GLenum name) {
        GLint value = -1;
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, name, &value);
        return value;
    }
    const Picture& presented() {
        const Picture* frame = layer->lastFrame();
        // Something to refer to when there is no frame: the failure is recorded, and the test goes
        // on with an empty picture instead of following a null pointer. It is static because the
        // function returns a reference.
        static const Picture none;
        EXPECT_NE(frame, nullptr);
        return frame ? *frame : none;
    }

    Ref<GLContext> context;
    Ref<GLLayer> layer;
    GLuint framebuffer = 0;
    GLuint renderbuffer = 0;
};

}  // namespace

TEST_F(GLLayerTest, StorageHasTheLayersPixelSizeAndFormat) {
    // 8 points times scale 2, and 6 times 2 for the height.
    EXPECT_EQ(renderbufferParameter(GL_RENDERBUFFER_WIDTH), 16);
    EXPECT_EQ(renderbufferParameter(GL_RENDERBUFFER_HEIGHT), 12);
    // Storage shared with a texture reports its image's base format.
    const GLint format = renderbufferParameter(GL_RENDERBUFFER_INTERNAL_FORMAT);
    EXPECT_TRUE(format == GL_RGBA8_OES || (context->storesFramesInTextures() && format == GL_RGBA)) << format;
    EXPECT_EQ(renderbufferParameter(GL_RENDERBUFFER_RED_SIZE), 8);
    EXPECT_EQ(renderbufferParameter(GL_RENDERBUFFER_ALPHA_SIZE), 8);
}

TEST_F(GLLayerTest, DrawnTrianglePresentsTopRowFirst) {
    const GLuint program = gles_test::flatColorProgram();
    ASSERT_NE(program, 0u);
    layer->setOpaque(true);
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // The triangle fills half of the top-left quarter, columns 0 to 7 and rows 0 to 5. GL hands
    // out rows from the bottom up, so red at (1, 1) and blue at (1, 10) show that the frame was
    // turned over.
    gles_test::drawTriangle(program, kTopLeftTriangle, kRed);
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));

    const Picture& frame = presented();
    ASSERT_EQ(frame.width, 16);
    ASSERT_EQ(frame.height, 12);
    EXPECT_TRUE(frame.opaque);
    // The rows are packed without padding, four bytes to a pixel: 768 bytes.
    EXPECT_EQ(frame.pixels.size(), 16u * 12u * 4u);
    const Picture::RGBA red{255, 0, 0, 255}, blue{0, 0, 255, 255};
    EXPECT_EQ(frame.pixel(1, 1), red);     // inside the triangle, at the top left
    EXPECT_EQ(frame.pixel(1, 10), blue);   // bottom left: outside
    EXPECT_EQ(frame.pixel(14, 1), blue);   // top right: outside
    EXPECT_EQ(frame.pixel(14, 10), blue);  // bottom right: outside
    EXPECT_EQ(frame.pixel(8, 6), blue);    // centre: outside
    // The cast holds as long as the layer still has its default presenter; it would be wrong after
    // setPresenter.
    auto* keeper = static_cast<platform::LastFramePresenter*>(layer->presenter());
    EXPECT_EQ(keeper->presentCount(), 1u);
    glDeleteProgram(program);

    // What a headless run writes as a screenshot reads back the same.
    knot_test::TempDir dir;
    ASSERT_TRUE(frame.writePNG(dir.file("frame.png")));
    std::optional<Picture> read = Picture::readPNG(dir.file("frame.png"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, 16);
    EXPECT_EQ(read->height, 12);
    EXPECT_EQ(read->pixels, frame.pixels);
}

TEST_F(GLLayerTest, TransparentClearReadsBackTransparentBlack) {
    glClearColor(0.5f, 0.5f, 0.5f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    // Half of 255 is 127.5, which is expected to come out as 128. This visible frame also makes
    // sure that the zeros checked below are not just untouched memory.
    EXPECT_EQ(presented().pixel(3, 3), (Picture::RGBA{128, 128, 128, 255}));

    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    const Picture& frame = presented();
    EXPECT_FALSE(frame.opaque);
    // ASSERT stops at the first wrong pixel, where EXPECT could report 192 of them.
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            ASSERT_EQ(frame.pixel(x, y), (Picture::RGBA{0, 0, 0, 0})) << x << "," << y;
}

TEST_F(GLLayerTest, PresentLeavesTheCallersStateAsItWas) {
    // An alignment other than the default of 4, so that a present which resets it to the default
    // is noticed.
    glPixelStorei(GL_PACK_ALIGNMENT, 8);
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // On an ES 3 context a caller may also have a separate read framebuffer,
    // pack rows and a pixel pack buffer; none of them may redirect the read.
    const bool es3 = context->version().rfind("OpenGL ES 3", 0) == 0;
    GLuint otherFramebuffer = 0, packBuffer = 0;
    if (es3) {
        glGenFramebuffers(1, &otherFramebuffer);
        // The ES 2 header has no names for these ES 3 constants, so their values are written out.
        glBindFramebuffer(0x8CA8 /* GL_READ_FRAMEBUFFER */, otherFramebuffer);
        // If the read used this row length, rows would start 160 bytes apart instead of 64, and
        // the pixels would land in the wrong places.
        glPixelStorei(0x0D02 /* GL_PACK_ROW_LENGTH */, 40);
        glGenBuffers(1, &packBuffer);
        // With a pack buffer bound, glReadPixels takes its pointer as an offset into that buffer,
        // and the frame would not reach the presenter's memory.
        glBindBuffer(0x88EB /* GL_PIXEL_PACK_BUFFER */, packBuffer);
        glBufferData(0x88EB, 4096, nullptr, 0x88E5 /* GL_STREAM_READ */);
    }

    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    // The last pixel of the last row is the one that wrong row spacing would shift the furthest.
    EXPECT_EQ(presented().pixel(15, 11), (Picture::RGBA{0, 255, 0, 255}));
    EXPECT_EQ(integer(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(framebuffer));
    EXPECT_EQ(integer(GL_RENDERBUFFER_BINDING), static_cast<GLint>(renderbuffer));
    EXPECT_EQ(integer(GL_PACK_ALIGNMENT), 8);
    if (es3) {
        EXPECT_EQ(integer(0x8CAA /* GL_READ_FRAMEBUFFER_BINDING */), static_cast<GLint>(otherFramebuffer));
        EXPECT_EQ(integer(0x0D02), 40);
        EXPECT_EQ(integer(0x88ED /* GL_PIXEL_PACK_BUFFER_BINDING */), static_cast<GLint>(packBuffer));
        glBindBuffer(0x88EB, 0);
        glDeleteBuffers(1, &packBuffer);
        glDeleteFramebuffers(1, &otherFramebuffer);
    }
    // Neither the present nor the restoring of state may leave an error behind for the caller to
    // find.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GLLayerTest, RGB565LayerGetsRGB565StorageAndReadsOpaque) {
    layer->setDrawableProperties(platform::Value::Dictionary{
        {platform::kGLDrawablePropertyRetainedBacking, true},
        {platform::kGLDrawablePropertyColorFormat, platform::kGLColorFormatRGB565},
    });
    EXPECT_EQ(layer->colorFormat(), platform::GLColorFormat::RGB565);
    EXPECT_TRUE(layer->retainedBacking());
    // The storage from SetUp is still RGBA8; the new format takes effect when storage is requested
    // again.
    ASSERT_TRUE(context->renderbufferStorage(GL_RENDERBUFFER, layer));
    EXPECT_EQ(renderbufferParameter(GL_RENDERBUFFER_INTERNAL_FORMAT), GL_RGB565);
    EXPECT_EQ(renderbufferParameter(GL_RENDERBUFFER_GREEN_SIZE), 6);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // Cleared with alpha 0 on purpose: RGB565 stores no alpha, so the pixel has to read back as
    // 255.
    glClearColor(1, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    EXPECT_EQ(presented().pixel(0, 0), (Picture::RGBA{255, 0, 0, 255}));
}

TEST_F(GLLayerTest, ResizingReallocatesAndKeepsTheFramebufferComplete) {
    // The second round asks for the same size again, which has to work as well as a real change.
    for (int round = 0; round < 2; ++round) {
        layer->setBounds(20, 10);
        // 20 x 10 points at 1.5 give 30 x 15 pixels.
        layer->setContentsScale(1.5);
        ASSERT_TRUE(context->renderbufferStorage(GL_RENDERBUFFER, layer));
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    }
    glClearColor(1, 1, 1, 1);
    // Clearing ignores the viewport, which is still 16 x 12 from SetUp, so the last pixel of the
    // larger storage is filled too.
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    EXPECT_EQ(presented().width, 30);
    EXPECT_EQ(presented().height, 15);
    EXPECT_EQ(presented().pixel(29, 14), (Picture::RGBA{255, 255, 255, 255}));
}

// A layer without area is not an error: storage and present both succeed, and the presenter gets a
// frame without pixels.
TEST_F(GLLayerTest, ZeroSizedLayerPresentsAnEmptyFrame) {
    layer->setBounds(0, 0);
    ASSERT_TRUE(context->renderbufferStorage(GL_RENDERBUFFER, layer));
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    EXPECT_TRUE(presented().empty());
}

// Where the storage is a texture, presenting copies nothing: the frame is
// read back the first time someone asks for it, once, and a compositor of
// the share group finds it in the texture. Elsewhere every present reads.
TEST_F(GLLayerTest, AFrameInATextureIsReadBackOnlyWhenAskedFor) {
    if (!context->storesFramesInTextures()) GTEST_SKIP() << "EGL cannot keep frames in textures here";
    auto* keeper = static_cast<platform::LastFramePresenter*>(layer->presenter());
    const Picture::RGBA red{255, 0, 0, 255}, green{0, 255, 0, 255};
    for (int i = 0; i < 3; ++i) {
        glClearColor(0, 1, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    }
    EXPECT_EQ(keeper->presentCount(), 3u);
    // Three presents and no read so far, because nobody has looked at a frame yet.
    EXPECT_EQ(keeper->readbackCount(), 0u);
    ASSERT_TRUE(layer->frameTexture());
    EXPECT_EQ(layer->frameTexture().shareGroup, context->sharegroup());
    EXPECT_EQ(layer->frameTexture().width, 16);
    // The first look reads the whole frame back; the second is answered from the copy that was
    // kept, so the count below is 1.
    EXPECT_EQ(presented().pixel(3, 3), green);
    EXPECT_EQ(presented().pixel(15, 11), green);
    EXPECT_EQ(keeper->readbackCount(), 1u) << "read once, then kept";

    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    EXPECT_EQ(presented().pixel(3, 3), red);
    // A new present makes the kept copy stale, so the next look reads again.
    EXPECT_EQ(keeper->readbackCount(), 2u);

    // New storage without a texture: read back at the present.
    context->setStoresFramesInTextures(false);
    // The setting applies to storage made from now on, which is why the storage is requested again
    // before the next present.
    ASSERT_TRUE(context->renderbufferStorage(GL_RENDERBUFFER, layer));
    EXPECT_FALSE(layer->frameTexture()) << "the old texture went with its storage";
    glClearColor(0, 1, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    EXPECT_FALSE(layer->frameTexture());
    // Still 2: a frame read during the present does not add to this count, which covers reads made
    // on demand.
    EXPECT_EQ(keeper->readbackCount(), 2u);
    EXPECT_EQ(presented().pixel(3, 3), green);
}

TEST_F(GLLayerTest, PresentGoesToTheInstalledPresenter) {
    Ref<RecordingPresenter> recorder = platform::make<RecordingPresenter>();
    layer->setPresenter(recorder);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    EXPECT_EQ(recorder->count, 2);
    EXPECT_EQ(recorder->last.pixel(0, 0), (Picture::RGBA{0, 0, 0, 255}));
    // The layer can show a last frame only when its presenter keeps one, and the recorder is not
    // of that kind.
    EXPECT_EQ(layer->lastFrame(), nullptr);

    // Null does not leave the layer without a presenter. It gets a new default one, which holds no
    // frame until the next present.
    layer->setPresenter(nullptr);
    ASSERT_NE(layer->presenter(), nullptr);
    EXPECT_EQ(layer->lastFrame(), nullptr);
    ASSERT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
    EXPECT_NE(layer->lastFrame(), nullptr);
    EXPECT_EQ(recorder->count, 2);
}

TEST_F(GLLayerTest, StorageFailuresReturnFalseAndLog) {
    Ref<GLLayer> huge = GLLayer::layer();
    // A million points is far beyond the renderbuffer sizes that drivers allow.
    huge->setBounds(1e6, 10);
    struct Case {
        const char* name;
        // Runs the failing call and returns its result. An attempt that changes a binding or the
        // current context puts it back itself, because later cases and the final checks rely on
        // both.
        std::function<bool()> attempt;
        const char* logged;
    };
    const Case cases[] = {
        {"wrong target", [&] { return context->renderbufferStorage(GL_FRAMEBUFFER, layer); }, "is not GL_RENDERBUFFER"},
        {"no layer", [&] { return context->renderbufferStorage(GL_RENDERBUFFER, nullptr); }, "no layer"},
        {"larger than GL allows", [&] { return context->renderbufferStorage(GL_RENDERBUFFER, huge); }, "exceed"},
        {"nothing bound",
         [&] {
             glBindRenderbuffer(GL_RENDERBUFFER, 0);
             // The result is kept until the binding is restored; returning at once would leave the
             // next case with nothing bound.
             const bool ok = context->renderbufferStorage(GL_RENDERBUFFER, layer);
             glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
             return ok;
         },
         "no renderbuffer is bound"},
        {"context not current",
         [&] {
             EXPECT_TRUE(GLContext::setCurrentContext(nullptr));
             const bool ok = context->renderbufferStorage(GL_RENDERBUFFER, layer);
             EXPECT_TRUE(GLContext::setCurrentContext(context));
             return ok;
         },
         "to be current"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that a message logged by an earlier one cannot satisfy
        // this check.
        platform::LogCapture log;
        EXPECT_FALSE(c.attempt()) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << testing::PrintToString(log.lines());
    }
    // The storage made in SetUp is still there and still presents.
    EXPECT_EQ(renderbufferParameter(GL_RENDERBUFFER_WIDTH), 16);
    EXPECT_TRUE(context->presentRenderbuffer(GL_RENDERBUFFER));
}

TEST_F(GLLayerTest, PresentFailuresReturnFalseAndLog) {
    // A second renderbuffer that starts without storage from a layer.
    GLuint plain = 0;
    glGenRenderbuffers(1, &plain);
    struct Case {
        const char* name;
        // Brings about the bad state and leaves the renderbuffer to be presented bound. The cases
        // run in order on the same objects, so each one binds what it needs and does not count on
        // the one before.
        std::function<void()> arrange;
        const char* logged;
    };
    const Case cases[] = {
        {"a renderbuffer without layer storage",
         [&] {
             glBindRenderbuffer(GL_RENDERBUFFER, plain);
             glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA4, 4, 4);
         },
         "has no storage from a layer"},
        {"nothing bound", [&] { glBindRenderbuffer(GL_RENDERBUFFER, 0); }, "renderbuffer 0 has no storage"},
        {"storage replaced behind the layer's back",
         [&] {
             glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
             ASSERT_TRUE(context->renderbufferStorage(GL_RENDERBUFFER, layer));
             // Calls GL directly, so the layer is not told. The 5 x 5 RGBA4 storage no longer
             // matches the 16 x 12 that the layer gave.
             glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA4, 5, 5);
         },
         "no longer has its layer's storage"},
        {"the layer moved to another renderbuffer",
         [&] {
             glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
             ASSERT_TRUE(context->renderbufferStorage(GL_RENDERBUFFER, layer));
             glBindRenderbuffer(GL_RENDERBUFFER, plain);
             // A layer backs one renderbuffer at a time. Giving its storage to the second one
             // takes it from the first, which is then bound again and presented.
             ASSERT_TRUE(context->renderbufferStorage(GL_RENDERBUFFER, layer));
             glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
         },
         "has no storage from a layer"},
        {"the layer is gone",
         [&] {
             // Made with make and not layer(), so that this reference is the last owner and the
             // layer is destroyed when the lambda returns.
             Ref<GLLayer> shortLived = platform::make<GLLayer>();
             shortLived->setBounds(2, 2);
             glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
             ASSERT_TRUE(context->renderbufferStorage(GL_RENDERBUFFER, shortLived));
         },
         "is gone"},
    };
    for (const Case& c : cases) {
        c.arrange();
        // Begins after arrange, so that only the messages of the failing present are searched.
        platform::LogCapture log;
        EXPECT_FALSE(context->presentRenderbuffer(GL_RENDERBUFFER)) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << testing::PrintToString(log.lines());
    }
    {
        platform::LogCapture log;
        EXPECT_FALSE(context->presentRenderbuffer(GL_TEXTURE_2D));
        EXPECT_TRUE(log.contains("is not GL_RENDERBUFFER"));
    }
    // None of the failed presents may have handed a frame to the presenter.
    EXPECT_EQ(layer->lastFrame(), nullptr);
    glDeleteRenderbuffers(1, &plain);
}

TEST(GLLayerGeometryTest, PixelSizeIsPointsTimesScaleRounded) {
    struct Case {
        double width, height, scale;
        int pixelWidth, pixelHeight;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Halves round up: 0.25 x 2 = 0.5 gives 1, while 0.2 x 2 = 0.4 gives 0. Negative and NaN sizes
    // give 0, and a NaN scale zeroes both sides. In the last row 1e300 x 1e10 overflows to
    // infinity and gives 0, whereas 1 x 1e10 is finite but too large for an int and stops at its
    // maximum.
    const Case cases[] = {
        {1024, 768, 1, 1024, 768}, {1024, 768, 2, 2048, 1536}, {320, 568, 2, 640, 1136},
        {10.3, 0.25, 2, 21, 1},    {10.2, 0.2, 2, 20, 0},      {-5, 3, 2, 0, 6},
        {nan, 4, 1, 0, 4},         {4, 4, nan, 0, 0},          {1e300, 1, 1e10, 0, std::numeric_limits<int>::max()},
    };
    for (const Case& c : cases) {
        Ref<GLLayer> layer = GLLayer::layer();
        layer->setBounds(c.width, c.height);
        layer->setContentsScale(c.scale);
        EXPECT_EQ(layer->pixelWidth(), c.pixelWidth) << c.width << " x " << c.scale;
        EXPECT_EQ(layer->pixelHeight(), c.pixelHeight) << c.height << " x " << c.scale;
    }
}

TEST(GLLayerGeometryTest, DrawablePropertiesDefaultAndFallback) {
    Ref<GLLayer> layer = GLLayer::layer();
    EXPECT_FALSE(layer->isOpaque());
    EXPECT_EQ(layer->contentsScale(), 1.0);
    EXPECT_FALSE(layer->retainedBacking());
    EXPECT_EQ(layer->colorFormat(), platform::GLColorFormat::RGBA8);
    // The defaults can be read back as properties before anything was set.
    EXPECT_EQ(layer->drawableProperties()[platform::kGLDrawablePropertyColorFormat].string(),
              platform::kGLColorFormatRGBA8);
    EXPECT_EQ(layer->lastFrame(), nullptr);

    // An unknown format name falls back to RGBA8 without an error.
    layer->setDrawableProperties(platform::Value::Dictionary{{platform::kGLDrawablePropertyColorFormat, "Something"}});
    EXPECT_EQ(layer->colorFormat(), platform::GLColorFormat::RGBA8);
    // Properties that are not a dictionary count as having no entries, so both settings take their
    // defaults.
    layer->setDrawableProperties(platform::Value(42));
    EXPECT_EQ(layer->colorFormat(), platform::GLColorFormat::RGBA8);
    EXPECT_FALSE(layer->retainedBacking());
}

}  // namespace gl_layer_test_cpp
