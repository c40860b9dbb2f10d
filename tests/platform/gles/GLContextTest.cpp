/*
 * Checks the life of GL contexts against a real EGL driver: creating them, making them current per
 * thread, sharing textures through a group, and restoring the previous context when a scope ends.
 * Most tests create contexts, make one current and then compare three views of the result: what
 * GLContext records, what EGL reports, and what GL state or pixels show. Retain counts and weak
 * references show who keeps a context alive. The current context and the default display outlast a
 * test, so the fixture resets both.
 */
#include "platform/gles/GLContext.h"

#include <gtest/gtest.h>

// Must come before the EGL header, which would otherwise pull in Xlib on Linux. Xlib defines None
// as a macro, and that would break the enumerator of that name further down.
#define EGL_NO_X11 1
#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "GLTestSupport.h"
#include "platform/foundation/Log.h"
#include "platform/gles/GLDisplay.h"
#include "support/TestSupport.h"

namespace gl_context_test_cpp {

using platform::GLAPI;
using platform::GLContext;
using platform::GLContextScope;
using platform::GLDisplay;
using platform::Ref;

namespace {

class GLContextTest : public testing::Test {
protected:
    // Runs even when an ASSERT leaves the test early, so a context or display set by a failed test
    // does not reach the next one.
    void TearDown() override {
        GLContext::setCurrentContext(nullptr);
        GLDisplay::setDefaultDisplay(nullptr);
    }
};

// Makes a 1x1 texture of the given colour in the current context.
GLuint makeTexture(const GLubyte (&rgba)[4]) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The default minifying filter needs mipmaps. With level 0 alone the texture would be
    // incomplete for sampling.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    // Another context of the share group may read the texture next, perhaps on another thread, so
    // the upload has to be complete before the name is handed out.
    glFinish();
    return texture;
}

// Reads the texel of a 1x1 texture through a framebuffer of the current
// context: what another context of the group really sees, not just a name.
platform::Picture::RGBA readTexel(GLuint texture) {
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    // The starting values match no colour the tests expect, so an incomplete framebuffer shows up
    // as a wrong texel and not as a chance match.
    GLubyte texel[4] = {1, 2, 3, 4};
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    // Leaves framebuffer 0 bound. A caller's own binding is not put back.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    return {texel[0], texel[1], texel[2], texel[3]};
}

long pageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Adds the faults served from memory to those that needed the disk. The total covers the whole
    // process since its start, so only the difference between two calls says anything about a
    // piece of code.
    return usage.ru_minflt + usage.ru_majflt;
}

// What a software driver does with the vertex storage of a large draw every
// frame: grows one block in steps to a few megabytes, writes it, frees it.
void growWriteAndFree() {
    // The step is above glibc's default threshold of 128 KiB for giving a block a mapping of its
    // own. With that default, such a block goes back to the system when freed, and its pages fault
    // again the next time.
    constexpr std::size_t kStep = 192 * 1024;
    char* block = nullptr;
    // Sixteen steps of 192 KiB end at 3 MiB. The first realloc gets a null pointer and acts as
    // malloc.
    for (std::size_t size = kStep; size <= 16 * kStep; size += kStep) {
        block = static_cast<char*>(std::realloc(block, size));
        ASSERT_NE(block, nullptr);
        // Writes just the part added in this step, which is enough to touch the new pages.
        std::memset(block + size - kStep, 1, kStep);
    }
    asm volatile("" : : "r"(block) : "memory");  // the writes happen
    std::free(block);
}

}  // namespace

TEST_F(GLContextTest, AfterTheFirstContextADrawsStorageIsReusedWithoutPageFaults) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << "the sanitizers bring an allocator of their own";
    Ref<GLContext> context = GLContext::create(GLAPI::GLES2);
    ASSERT_TRUE(context);
    growWriteAndFree();  // the heap grows once
    // Counted after the warm-up call, whose faults are expected, so that only reuse of the heap is
    // measured.
    const long before = pageFaults();
    for (int frame = 0; frame < 3; ++frame) growWriteAndFree();
    // Given back and asked for again, the 3 MB would fault 768 pages a frame.
    EXPECT_LT(pageFaults() - before, 100);
}

TEST_F(GLContextTest, CreatesAnES2ContextWithItsStrings) {
    Ref<GLContext> context = GLContext::create(GLAPI::GLES2);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->api(), GLAPI::GLES2);
    ASSERT_NE(context->sharegroup(), nullptr);
    EXPECT_EQ(context->sharegroup()->contextCount(), 1u);
    EXPECT_FALSE(context->renderer().empty());
    EXPECT_FALSE(context->vendor().empty());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(context->version().rfind("OpenGL ES ", 0), 0u) << context->version();
    EXPECT_FALSE(context->extensions().empty());
    // Creating a context leaves the thread's current context alone.
    EXPECT_EQ(GLContext::currentContext(), nullptr);

    // Printed for whoever reads the test log; which extensions are there depends on the driver, so
    // the list is not checked.
    std::printf("GL_RENDERER: %s\nGL_VERSION: %s\n", context->renderer().c_str(), context->version().c_str());
    for (const char* name :
         {"GL_OES_rgb8_rgba8", "GL_OES_packed_depth_stencil", "GL_OES_vertex_array_object",
          "GL_EXT_discard_framebuffer", "GL_OES_mapbuffer", "GL_OES_standard_derivatives",
          "GL_IMG_texture_format_BGRA8888", "GL_EXT_texture_format_BGRA8888", "GL_IMG_texture_compression_pvrtc"})
        std::printf("  %-36s %s\n", name, context->hasExtension(name) ? "yes" : "no");
}

TEST_F(GLContextTest, HasExtensionMatchesWholeNamesOnly) {
    Ref<GLContext> context = GLContext::create(GLAPI::GLES2);
    ASSERT_TRUE(context);
    const std::string& all = context->extensions();
    // The names are separated by spaces. With a single name, find gives npos and substr takes the
    // whole string.
    const std::string first = all.substr(0, all.find(' '));
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(context->hasExtension(first));
    // A plain substring search would find this shortened name inside the full one, and it would
    // find the empty name below as well.
    EXPECT_FALSE(context->hasExtension(first.substr(0, first.size() - 1)));
    EXPECT_FALSE(context->hasExtension(first + "_more"));
    EXPECT_FALSE(context->hasExtension(""));
    EXPECT_FALSE(context->hasExtension("GL_IMG_texture_compression_pvrtc"));
}

TEST_F(GLContextTest, CurrentContextIsPerThreadAndRetained) {
    platform::WeakRef<GLContext> seen;
    {
        // create hands back a pointer whose count belongs to the pool, so the raw pointer is good
        // only inside this block unless something else retains the context.
        platform::AutoreleasePool pool;
        GLContext* context = GLContext::create(GLAPI::GLES2);
        ASSERT_NE(context, nullptr);
        seen = context;
        ASSERT_TRUE(GLContext::setCurrentContext(context));
        EXPECT_EQ(GLContext::currentContext(), context);
        EXPECT_STRNE(reinterpret_cast<const char*>(glGetString(GL_RENDERER)), "");
        // Making it current again is harmless.
        EXPECT_TRUE(GLContext::setCurrentContext(context));

        // Starts out non-null, so the null seen afterwards must have come from the other thread.
        GLContext* onOtherThread = context;
        gles_test::runOnThread([&] { onOtherThread = GLContext::currentContext(); });
        EXPECT_EQ(onOtherThread, nullptr);
    }
    // The pool is gone; being current keeps the context alive.
    ASSERT_TRUE(seen);
    // The one count left is the thread's hold on its current context, which is why clearing it
    // below destroys the context.
    EXPECT_EQ(seen.get()->retainCount(), 1u);
    EXPECT_TRUE(GLContext::setCurrentContext(nullptr));
    EXPECT_EQ(GLContext::currentContext(), nullptr);
    EXPECT_FALSE(seen);
}

TEST_F(GLContextTest, SwitchingContextsReleasesThePreviousOne) {
    Ref<GLContext> first = GLContext::create(GLAPI::GLES2);
    Ref<GLContext> second = GLContext::create(GLAPI::GLES2);
    ASSERT_TRUE(first && second);
    // The counts are compared with this base because create may have left autoreleased ones that
    // are still pending.
    const auto base = first->retainCount();
    ASSERT_TRUE(GLContext::setCurrentContext(first));
    EXPECT_EQ(first->retainCount(), base + 1);
    ASSERT_TRUE(GLContext::setCurrentContext(second));
    EXPECT_EQ(first->retainCount(), base);
    EXPECT_EQ(GLContext::currentContext(), second.get());
    // Each context has its own state: a clear colour set in one is not the other's.
    glClearColor(0.25f, 0, 0, 1);
    ASSERT_TRUE(GLContext::setCurrentContext(first));
    GLfloat clear[4] = {};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(clear[0], 0.0f);
}

TEST_F(GLContextTest, ContextsOfOneShareGroupSeeEachOthersTextures) {
    Ref<GLContext> first = GLContext::create(GLAPI::GLES2);
    ASSERT_TRUE(first);
    Ref<GLContext> second = GLContext::create(GLAPI::GLES2, first->sharegroup());
    ASSERT_TRUE(second);
    // Without a group argument a context gets a share group of its own, which makes this one the
    // counterexample.
    Ref<GLContext> stranger = GLContext::create(GLAPI::GLES2);
    ASSERT_TRUE(stranger);
    EXPECT_EQ(second->sharegroup(), first->sharegroup());
    EXPECT_NE(stranger->sharegroup(), first->sharegroup());
    EXPECT_EQ(first->sharegroup()->contextCount(), 2u);

    ASSERT_TRUE(GLContext::setCurrentContext(first));
    const GLuint texture = makeTexture({10, 200, 30, 255});

    ASSERT_TRUE(GLContext::setCurrentContext(second));
    // The name counts as a texture because makeTexture bound it; a name that was merely generated
    // would not.
    EXPECT_TRUE(glIsTexture(texture));
    EXPECT_EQ(readTexel(texture), (platform::Picture::RGBA{10, 200, 30, 255}));

    ASSERT_TRUE(GLContext::setCurrentContext(stranger));
    // Texture names belong to a share group, so the same number means nothing here.
    EXPECT_FALSE(glIsTexture(texture));
}

TEST_F(GLContextTest, ShareGroupOutlivesItsFirstContext) {
    Ref<platform::GLShareGroup> group;
    Ref<GLContext> second;
    GLuint texture = 0;
    {
        platform::AutoreleasePool pool;  // takes the autoreleased counts, so `first` really goes
        // Declared after the pool and therefore destroyed before it. The pool then drops the
        // remaining autoreleased count, and the context is gone when the block ends.
        Ref<GLContext> first = GLContext::create(GLAPI::GLES2);
        ASSERT_TRUE(first);
        group = first->sharegroup();
        second = GLContext::create(GLAPI::GLES2, group);
        ASSERT_TRUE(second);
        ASSERT_TRUE(GLContext::setCurrentContext(first));
        texture = makeTexture({1, 2, 250, 128});
        // Being current would keep the first context alive beyond the block, and the group would
        // still count two members.
        ASSERT_TRUE(GLContext::setCurrentContext(nullptr));
    }
    EXPECT_EQ(group->contextCount(), 1u);
    // A third context joins through the one member that is left.
    Ref<GLContext> third = GLContext::create(GLAPI::GLES2, group);
    ASSERT_TRUE(third);
    ASSERT_TRUE(GLContext::setCurrentContext(third));
    EXPECT_EQ(readTexel(texture), (platform::Picture::RGBA{1, 2, 250, 128}));
}

TEST_F(GLContextTest, BackgroundThreadLoadsATextureTheMainContextDraws) {
    Ref<GLContext> mainContext = GLContext::create(GLAPI::GLES2);
    ASSERT_TRUE(mainContext);
    ASSERT_TRUE(GLContext::setCurrentContext(mainContext));
    platform::GLShareGroup* group = mainContext->sharegroup();

    std::atomic<GLuint> texture{0};
    std::atomic<bool> loaderWasCurrent{false};
    ASSERT_TRUE(gles_test::runOnThread([&] {
        Ref<GLContext> loader = GLContext::create(GLAPI::GLES2, group);
        // A failure here just leaves the flag false, and the main thread reports it after the
        // loader has finished.
        if (!loader || !GLContext::setCurrentContext(loader)) return;
        loaderWasCurrent = true;
        texture = makeTexture({255, 128, 0, 255});
        // The texture belongs to the group and so stays usable once the loader's context is gone.
        GLContext::setCurrentContext(nullptr);
    }));
    ASSERT_TRUE(loaderWasCurrent);
    // The main thread's context is untouched by the loader thread.
    EXPECT_EQ(GLContext::currentContext(), mainContext.get());
    EXPECT_EQ(readTexel(texture), (platform::Picture::RGBA{255, 128, 0, 255}));
    EXPECT_EQ(group->contextCount(), 1u);  // the loader's context is gone with its thread
}

TEST_F(GLContextTest, ThreadEndingWithACurrentContextReleasesIt) {
    platform::WeakRef<GLContext> seen;
    ASSERT_TRUE(gles_test::runOnThread([&] {
        GLContext* context = GLContext::create(GLAPI::GLES2);
        if (!context) return;
        seen = context;
        // The context is deliberately left current: the end of the thread has to release it.
        EXPECT_TRUE(GLContext::setCurrentContext(context));
    }));
    EXPECT_FALSE(seen);
}

TEST_F(GLContextTest, ContextCurrentOnAnotherThreadCannotBeMadeCurrent) {
    Ref<GLContext> mine = GLContext::create(GLAPI::GLES2);
    Ref<GLContext> busy = GLContext::create(GLAPI::GLES2);
    ASSERT_TRUE(mine && busy);
    ASSERT_TRUE(GLContext::setCurrentContext(mine));

    // The two flags form a handshake under the mutex. The holder reports through holding that it
    // has the context, then keeps it until the main thread sets letGo.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, letGo = false;
    std::thread holder([&] {
        platform::AutoreleasePool pool;
        const bool ok = GLContext::setCurrentContext(busy);
        {
            std::lock_guard lock(mutex);
            holding = ok;
            // If the holder could not get the context, it sets letGo itself, so neither thread
            // sits out the full wait.
            letGo = !ok;
        }
        changed.notify_all();
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return letGo; });
        lock.unlock();
        GLContext::setCurrentContext(nullptr);
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return holding || letGo; }));
    }
    {
        platform::LogCapture log;
        // EGL lets a context be current on one thread at a time and answers a second attempt with
        // EGL_BAD_ACCESS.
        EXPECT_FALSE(GLContext::setCurrentContext(busy));
        EXPECT_TRUE(log.contains("cannot make")) << testing::PrintToString(log.lines());
        EXPECT_TRUE(log.contains("EGL_BAD_ACCESS")) << testing::PrintToString(log.lines());
    }
    {
        platform::LogCapture log;
        GLContextScope scope(busy);
        EXPECT_FALSE(scope);
    }
    // The previous context stays current, for EGL and for us.
    EXPECT_EQ(GLContext::currentContext(), mine.get());
    EXPECT_EQ(eglGetCurrentContext(), mine->eglContext());
    // Filled with ones so that a query that writes nothing cannot pass for the default clear
    // colour of 0.
    GLfloat clear[4] = {1, 1, 1, 1};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(clear[0], 0.0f);
    {
        std::lock_guard lock(mutex);
        letGo = true;
    }
    changed.notify_all();
    // Joining first makes it sound to read holding below without the mutex, and it guarantees that
    // the holder has cleared its context.
    holder.join();
    EXPECT_TRUE(holding);
    // Once the other thread has let go, it can be made current here.
    EXPECT_TRUE(GLContext::setCurrentContext(busy));
}

// What a scope must put back: none, one of our contexts, or a context made
// current behind our back (as a window library does with its own).
TEST_F(GLContextTest, ScopeMakesItsContextCurrentAndPutsBackWhateverWasBefore) {
    Ref<GLContext> before = GLContext::create(GLAPI::GLES2);
    Ref<GLContext> inside = GLContext::create(GLAPI::GLES2);
    ASSERT_TRUE(before && inside);
    // The foreign case calls eglMakeCurrent with no surfaces, which EGL accepts only where
    // surfaceless contexts are supported.
    if (!before->sharegroup()->display()->supportsSurfaceless()) GTEST_SKIP() << "no surfaceless contexts";
    const auto eglDisplay = static_cast<EGLDisplay>(before->sharegroup()->display()->eglDisplay());
    enum class Before { None, Ours, Foreign };
    for (Before state : {Before::None, Before::Ours, Before::Foreign}) {
        SCOPED_TRACE(static_cast<int>(state));
        if (state == Before::Ours) {
            ASSERT_TRUE(GLContext::setCurrentContext(before));
        } else if (state == Before::Foreign) {
            // Goes straight to EGL, so EGL has a current context while GLContext still records
            // none.
            ASSERT_TRUE(eglMakeCurrent(eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE,
                                       static_cast<EGLContext>(before->eglContext())));
        }
        const EGLContext eglBefore = eglGetCurrentContext();
        GLContext* oursBefore = GLContext::currentContext();
        const auto insideCount = inside->retainCount();
        {
            GLContextScope scope(inside);
            ASSERT_TRUE(scope);
            EXPECT_EQ(GLContext::currentContext(), inside.get());
            EXPECT_EQ(eglGetCurrentContext(), inside->eglContext());
            EXPECT_EQ(scope.previousEGLContext(), eglBefore);
            // Marks the inner context. If the scope failed to switch back, the query after it
            // would read 0.5 and not 0.
            glClearColor(0.5f, 0, 0, 1);
        }
        EXPECT_EQ(eglGetCurrentContext(), eglBefore);
        EXPECT_EQ(GLContext::currentContext(), oursBefore);
        EXPECT_EQ(inside->retainCount(), insideCount) << "the thread no longer holds it";
        // With no context current before the scope there is none to query afterwards.
        if (eglBefore != EGL_NO_CONTEXT) {
            GLfloat clear[4] = {1, 1, 1, 1};
            glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
            EXPECT_EQ(clear[0], 0.0f) << "drawing goes to the previous context again";
        }
        GLContext::setCurrentContext(nullptr);
        // Clears what the line above may not know about: a context made current through EGL
        // directly. Otherwise it would leak into the next round.
        eglMakeCurrent(eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
}

TEST_F(GLContextTest, ScopeWithoutAContextRestoresWhatTheCodeInsideChanged) {
    Ref<GLContext> engine = GLContext::create(GLAPI::GLES2);
    Ref<GLContext> other = GLContext::create(GLAPI::GLES2);
    ASSERT_TRUE(engine && other);
    ASSERT_TRUE(GLContext::setCurrentContext(engine));
    {
        // A scope without a context switches nothing, so it counts as successful, but it still
        // remembers what to put back.
        GLContextScope scope;
        EXPECT_TRUE(scope);
        ASSERT_TRUE(GLContext::setCurrentContext(other));
    }
    EXPECT_EQ(GLContext::currentContext(), engine.get());
    EXPECT_EQ(eglGetCurrentContext(), engine->eglContext());
    {
        // Dismissed: what the code inside left current stays.
        GLContextScope scope;
        ASSERT_TRUE(GLContext::setCurrentContext(other));
        scope.dismiss();
    }
    EXPECT_EQ(GLContext::currentContext(), other.get());
}

TEST_F(GLContextTest, CreationFailuresGiveNullAndALogLine) {
    {
        platform::LogCapture log;
        // The cast makes an enum value that create does not support, to reach its refusal.
        EXPECT_EQ(GLContext::create(static_cast<GLAPI>(1)), nullptr);
        EXPECT_TRUE(log.contains("unsupported API 1"));
    }
    {
        // A window shell handing in a display that does not work.
        GLDisplay::setDefaultDisplay(GLDisplay::displayWithEGL(nullptr, nullptr));
        platform::LogCapture log;
        EXPECT_EQ(GLContext::create(GLAPI::GLES2), nullptr);
        EXPECT_TRUE(log.contains("eglCreateContext failed: EGL_BAD_DISPLAY")) << testing::PrintToString(log.lines());
        // Back to the normal display before the last check, which shows that creation works again
        // after the failures.
        GLDisplay::setDefaultDisplay(nullptr);
    }
    EXPECT_EQ(GLContext::currentContext(), nullptr);
    EXPECT_TRUE(GLContext::create(GLAPI::GLES2));
}

// Run in a fresh process, where nothing opened the headless display yet: with
// the GL drivers out of reach the first open fails, and once they are back
// the next call opens it rather than answering null for good.
TEST(GLDisplayTest, AFailedHeadlessOpenIsTriedAgain) {
    // This style starts the test binary anew for the child, whereas the fast style would only fork
    // and inherit a display that an earlier test had opened.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells the failures apart: 1 when the first open did not fail or was not
    // logged, 2 when the retry gave no display or a different one the next time, and 0 when both
    // steps held.
    EXPECT_EXIT(
        {
            platform::LogCapture log;
            setenv("LIBGL_DRIVERS_PATH", "/nonexistent", 1);
            const bool failedFirst = GLDisplay::headless() == nullptr;
            unsetenv("LIBGL_DRIVERS_PATH");
            GLDisplay* opened = GLDisplay::headless();
            const bool same = opened && GLDisplay::headless() == opened;
            std::exit(failedFirst && log.contains("no EGL display") ? (same ? 0 : 2) : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(GLContextTest, ShellProvidedDisplayIsUsedForNewContexts) {
    GLDisplay* headless = GLDisplay::headless();
    ASSERT_NE(headless, nullptr);
    // Wraps the headless display's own EGL handles in a second object. EGL sees the same display,
    // but the pointer comparisons below can tell the two apart.
    GLDisplay* shell = GLDisplay::displayWithEGL(headless->eglDisplay(), headless->eglConfig());
    EXPECT_EQ(shell->kind(), platform::GLDisplayKind::External);
    EXPECT_EQ(shell->supportsSurfaceless(), headless->supportsSurfaceless());
    GLDisplay::setDefaultDisplay(shell);
    EXPECT_EQ(GLDisplay::defaultDisplay().get(), shell);

    Ref<GLContext> context = GLContext::create(GLAPI::GLES2);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->sharegroup()->display(), shell);
    ASSERT_TRUE(GLContext::setCurrentContext(context));
    glClearColor(0, 1, 0, 1);
    GLfloat clear[4] = {};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(clear[1], 1.0f);

    // Null means no display from a shell, and the default falls back to the headless one.
    GLDisplay::setDefaultDisplay(nullptr);
    EXPECT_EQ(GLDisplay::defaultDisplay().get(), headless);
}

}  // namespace gl_context_test_cpp
