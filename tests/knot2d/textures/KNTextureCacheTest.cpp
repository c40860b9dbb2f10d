// The shared texture cache with a director and its GL view, including
// background loads on the loader's own context.
#include "knot2d/KNTextureCache.h"

#include <gtest/gtest.h>

#include <atomic>

#include "knot2d/KNDirector.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/device/KNGLView.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/gles/PNG.h"
#include "support/TestSupport.h"
#include "support/knot2d/TextureTestSupport.h"

namespace kn_texture_cache_test_cpp {

using platform::Ref;

namespace {

// Receives a background load through a target and selector.
class Receiver : public platform::Object {
public:
    // Notes the thread at the moment of the call, since the test can look at the result only
    // later.
    void loaded(KNTexture2D* texture) {
        onMain = platform::Thread::isMainThread();
        result = texture;
        // Counted rather than flagged, so that a test can wait for exactly one delivery.
        calls++;
    }
    // Holds its own reference, so the texture outlives the callback that handed it over.
    Ref<KNTexture2D> result;
    bool onMain = false;
    int calls = 0;
};

// Gives each test fresh singletons and a director with a 32 x 32 view. The order matters: the view
// comes before the cache, because creating the cache asserts while the director has none.
class KNTextureCacheTest : public testing::Test {
protected:
    void SetUp() override {
        // The singletons outlive a test, so whatever an earlier one left behind is dropped before
        // new ones are made.
        KNTextureCache::purgeSharedTextureCache();
        KNDirector::purgeSharedDirector();
        KNShaderCache::purgeSharedShaderCache();
        // This setting belongs to the class and not to a texture, so a value set by another test
        // would still apply here.
        KNTexture2D::setDefaultAlphaPixelFormat(kKNTexture2DPixelFormat_RGBA8888);
        KNDirector* director = KNDirector::sharedDirector();
        view = KNGLView::viewWithFrame({{0, 0}, {32, 32}});
        ASSERT_NE(view, nullptr);
        director->setView(view);
        ASSERT_EQ(platform::GLContext::currentContext(), view->context());
        // The context is new, so GL state remembered from an earlier one would no longer match it.
        knGLResetStateCache();
        cache = KNTextureCache::sharedTextureCache();
        ASSERT_NE(cache, nullptr);
        // A director with a view keeps its statistics digits in the cache;
        // these tests count from an empty cache.
        EXPECT_NE(cache->textureForKey(kKNFPSImagesKey), nullptr);
        // Without this, each check for an empty key list or a number of textures would be off by
        // the digits texture.
        cache->removeTextureForKey(kKNFPSImagesKey);
    }
    void TearDown() override {
        // Autoreleased textures go first, while the context they belong to is still there.
        pool.drain();
        KNTextureCache::purgeSharedTextureCache();
        KNShaderCache::purgeSharedShaderCache();
        KNDirector::purgeSharedDirector();
        // The next test must not start with this test's context still current.
        platform::GLContext::setCurrentContext(nullptr);
    }

    // A PNG of w x h pixels in one colour.
    std::string png(const std::string& name, int w, int h, std::array<std::uint8_t, 4> rgba) {
        std::vector<std::uint8_t> pixels;
        // Adds one pixel of four bytes per round, which gives the w * h * 4 bytes that the writer
        // reads.
        for (int i = 0; i < w * h; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
        const std::string path = dir.file(name);
        EXPECT_TRUE(platform::png::writeRGBA(path, w, h, pixels.data()));
        return path;
    }

    // Collects the autoreleased objects of a test. A test drains it itself before it looks at
    // retain counts.
    platform::AutoreleasePool pool;
    knot_test::TempDir dir;
    KNGLView* view = nullptr;
    // A plain pointer that holds no reference: once the shared cache is purged it must not be used
    // again.
    KNTextureCache* cache = nullptr;
};

TEST_F(KNTextureCacheTest, OneTexturePerFileUntilUnused) {
    const std::string path = png("ball.png", 4, 4, {255, 0, 0, 255});
    KNTexture2D* first = cache->addImage(path);
    ASSERT_NE(first, nullptr);
    // Both spellings reduce to the same path, because x/.. cancels out; the folder x is never
    // created. If the raw string were the key, the file would be loaded twice.
    EXPECT_EQ(cache->addImage(dir.str() + "/./x/../ball.png"), first) << "the same key after standardising";
    EXPECT_EQ(cache->textureForKey(path), first);
    EXPECT_EQ(first->shaderProgram(), KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTexture));
    // References still waiting in the pool would be counted too, so it is emptied before the
    // retain count is read.
    pool.drain();
    EXPECT_EQ(first->retainCount(), 1u) << "only the cache holds it";

    const std::string other = png("sky.png", 2, 2, {0, 0, 255, 255});
    // The reference in held is a second owner besides the cache, and that is what spares this
    // texture in the clean-up below.
    Ref<KNTexture2D> held = cache->addImage(other);
    pool.drain();
    // Drops the textures that nobody but the cache owns. The pointer first is dead from here on,
    // so the checks go by path.
    cache->removeUnusedTextures();
    EXPECT_EQ(cache->textureForKey(path), nullptr);
    EXPECT_EQ(cache->textureForKey(other), held.get()) << "a sprite still uses it";

    // Removal by object works even while someone holds the texture: the cache gives up its entry
    // and held keeps the object alive.
    cache->removeTexture(held);
    EXPECT_EQ(cache->textureForKey(other), nullptr);
    KNTexture2D* again = cache->addImage(path);
    ASSERT_NE(again, nullptr);
    cache->removeTextureForKey(path);
    EXPECT_TRUE(cache->allKeys().empty());

    platform::LogCapture log;
    // A file that is not there is an ordinary failure and gives null, while an empty name is a
    // caller's mistake and asserts.
    EXPECT_EQ(cache->addImage(dir.file("missing.png")), nullptr);
    EXPECT_EQ(knot_test::assertionReason([&] { cache->addImage(""); }), "TextureCache: fileimage MUST not be nil");
}

TEST_F(KNTextureCacheTest, ImagesByKeyAndPVRFilesByName) {
    auto image = platform::make<platform::Image>([&](platform::Image& o) {
        return o.initWithRGBA(1, 1, {1, 2, 3, 255}, platform::ImageAlphaInfo::None);
    });
    ASSERT_TRUE(image);
    KNTexture2D* a = cache->addCGImage(image, nullptr);
    KNTexture2D* b = cache->addCGImage(image, nullptr);
    // Without a key there is nothing to look up or to store under, so each call makes a new
    // texture and the cache stays empty.
    EXPECT_NE(a, b);
    EXPECT_TRUE(cache->allKeys().empty());
    KNTexture2D* keyed = cache->addCGImage(image, std::string("kn_fps_images"));
    // With a key the second call returns the stored texture.
    EXPECT_EQ(cache->addCGImage(image, std::string("kn_fps_images")), keyed);

    // A version 3 RGBA 8888 file of 1 x 1, in capitals.
    ASSERT_TRUE(platform::writeFile(dir.file("tiny.PVR"), texture_test::tinyPVR()));
    KNTexture2D* fromPVR = cache->addImage(dir.file("tiny.PVR"));
    ASSERT_NE(fromPVR, nullptr);
    EXPECT_EQ(fromPVR->pixelFormat(), kKNTexture2DPixelFormat_RGBA8888);
    // Both entry points store under the same key, so the second finds what the first loaded. The
    // upper-case extension did not stop addImage from recognising the format.
    EXPECT_EQ(cache->addPVRImage(dir.file("tiny.PVR")), fromPVR);

    // The listing is for the engine's debug switch only: an ordinary run
    // prints none of it.
    platform::LogCapture log;
    // The switch is global, so its old value is kept and put back as soon as the listing is done.
    const bool wasOn = knDebug();
    knSetDebug(false);
    cache->dumpCachedTextureInfo();
    EXPECT_FALSE(log.contains("dumpDebugInfo") || log.contains("\"kn_fps_images\""));
    knSetDebug(true);
    cache->dumpCachedTextureInfo();
    knSetDebug(wasOn);
    // The two entries are the keyed image and the PVR file. Each is a single pixel, a few bytes in
    // all, which comes to 0 whole KB.
    EXPECT_TRUE(log.contains("knot2d: KNTextureCache dumpDebugInfo:\t2 textures,\tfor 0 KB (0.00 MB)"));
    EXPECT_TRUE(log.contains("knot2d: \"kn_fps_images\"\trc="));
    EXPECT_NE(cache->description().find("num of textures =  2"), std::string::npos);
}

TEST_F(KNTextureCacheTest, BackgroundLoadsArriveOnTheMainThreadAndDraw) {
    const std::string path = png("async.png", 4, 2, {0, 255, 0, 255});
    Ref<KNTexture2D> delivered;
    bool onMain = false;
    bool called = false;
    // The callback writes to locals through references, so the test has to wait for it before they
    // go out of scope.
    cache->addImageAsync(path, [&](KNTexture2D* texture) {
        called = true;
        onMain = platform::Thread::isMainThread();
        delivered = texture;
    });
    EXPECT_FALSE(called) << "a miss loads in the background";
    // The callback is delivered by the main run loop, which has to be run here for it to arrive.
    // The wait has a limit, so a lost callback fails the test and does not hang it.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return called; }, knot_test::kEventWait));
    EXPECT_TRUE(onMain);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(cache->textureForKey(path), delivered.get());
    EXPECT_EQ(delivered->shaderProgram(), KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTexture));
    EXPECT_EQ(delivered->pixelsWide(), 4u);
    EXPECT_EQ(platform::GLContext::currentContext(), view->context()) << "the engine's context stays current";

    // The texture made on the loader's context is complete on the engine's.
    const auto content = texture_test::readRGBATexture(delivered->name(), 4, 2);
    // The file has one colour throughout, so the first of its eight pixels is enough.
    EXPECT_EQ((std::vector<std::uint8_t>(content.begin(), content.begin() + 4)),
              (std::vector<std::uint8_t>{0, 255, 0, 255}));

    // A cached file calls back before addImageAsync returns.
    bool hit = false;
    // No run loop turns between this call and the check, so only a direct call can set hit.
    cache->addImageAsync(path, [&](KNTexture2D* texture) { hit = texture == delivered.get(); });
    EXPECT_TRUE(hit);

    // The target-and-selector form, and a file that fails to load.
    auto receiver = platform::make<Receiver>();
    // The local reference keeps the receiver alive until the selector has been called.
    cache->addImageAsync(png("other.png", 2, 2, {1, 1, 1, 255}), receiver, KN_SEL(Receiver::loaded));
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return receiver->calls == 1; }, knot_test::kEventWait));
    EXPECT_TRUE(receiver->onMain);
    EXPECT_TRUE(receiver->result);

    bool failed = false;
    // A failed load still calls back, with null, so a caller waiting for the result is not left
    // hanging.
    cache->addImageAsync(dir.file("nothing.png"), [&](KNTexture2D* texture) { failed = texture == nullptr; });
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return failed; }, knot_test::kEventWait));
}

TEST_F(KNTextureCacheTest, OneCacheAtATime) {
    // SetUp has already made the shared cache, so making another directly must assert.
    EXPECT_EQ(knot_test::assertionReason([] { (void)platform::make<KNTextureCache>(); }),
              "Attempted to allocate a second instance of a singleton.");
    // The member cache dangles after this purge, which is why the rest of the test uses fresh.
    KNTextureCache::purgeSharedTextureCache();
    KNTextureCache* fresh = KNTextureCache::sharedTextureCache();
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->allKeys().empty());
}

// Without a view there is no context to share, so the cache's init asserts.
// The half-made cache (and its queues) must go with the assertion: the slot
// stays empty, the next request tries again instead of meeting the
// second-instance assertion, and the sanitizer build finds nothing leaked.
TEST(KNTextureCacheStartTest, AFailedInitLeavesNoCacheBehind) {
    // No fixture stands behind this test, so it has its own pool and does its own purging at both
    // ends.
    platform::AutoreleasePool pool;
    KNTextureCache::purgeSharedTextureCache();
    KNDirector::purgeSharedDirector();
    KNDirector* director = KNDirector::sharedDirector();
    ASSERT_EQ(director->view(), nullptr);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(knot_test::assertionReason([] { KNTextureCache::sharedTextureCache(); }),
                  "Do not initialize the TextureCache before the Director")
            << attempt;
    }

    KNGLView* view = KNGLView::viewWithFrame({{0, 0}, {8, 8}});
    ASSERT_NE(view, nullptr);
    director->setView(view);
    // The same call that asserted twice now succeeds, with the view as the only difference.
    KNTextureCache* cache = KNTextureCache::sharedTextureCache();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(KNTextureCache::sharedTextureCache(), cache);

    KNTextureCache::purgeSharedTextureCache();
    KNShaderCache::purgeSharedShaderCache();
    KNDirector::purgeSharedDirector();
    platform::GLContext::setCurrentContext(nullptr);
}

}  // namespace

}  // namespace kn_texture_cache_test_cpp
