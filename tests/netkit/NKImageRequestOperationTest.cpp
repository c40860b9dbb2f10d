#include <unistd.h>

#include <atomic>

#include "NKTestSupport.h"
#include "netkit/NKImageRequestOperation.h"
#include "platform/ui/OutsidePicture.h"
#include "tests/platform/ui/PictureFamilies.h"

namespace nk_image_request_operation_test_cpp {

using namespace platform;
using knot_test::Gate;
using knot_test::LoopbackServer;
using nk_test::request;
using nk_test::runUntil;

namespace {

Ref<Image> imageOfSize(int w, int h) {
    return make<Image>([&](Image& i) {
        return i.initWithRGBA(w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4), 200),
                              ImageAlphaInfo::Last);
    });
}

std::string pngOfSize(int w, int h) { return stringFromData(*imageOfSize(w, h)->pngData()); }

struct ImageServer {
    LoopbackServer server;
    std::atomic<int> hits{0};
    Gate slowGate;
    ImageServer() {
        server.http().Get(R"(/img/(\d+)\.png)", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            int side = std::stoi(req.matches[1]);
            res.set_content(pngOfSize(side, side), "image/png");
        });
        server.http().Get("/slow.png", [this](const httplib::Request&, httplib::Response& res) {
            slowGate.wait();
            res.set_content(pngOfSize(3, 3), "image/png");
        });
        // A JPEG that says it is a PNG.
        server.http().Get("/not-png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(stringFromData(*imageOfSize(5, 5)->jpegData(0.9)), "image/png");
        });
        server.http().Get("/garbage.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("not an image", "image/png");
        });
        server.http().Get(
            "/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html/>", "text/html"); });
        server.start();
    }
    // The server stops before the members its handlers read go.
    ~ImageServer() {
        slowGate.open();
        server.stop();
    }
};

}  // namespace

TEST(NKImageRequestOperation, DecodesOffTheMainThreadAndDeliversOnIt) {
    ImageServer s;
    bool processedOffMain = false, successOnMain = false;
    Ref<Image> got;
    Ref<NKImageRequestOperation> op(NKImageRequestOperation::imageRequestOperationWithRequest(
        request(s.server.url("/img/8.png")),
        [&](Image* image) {
            processedOffMain = !Thread::isMainThread();
            return Ref<Image>(image);
        },
        [&](URLRequest*, URLResponse* response, Image* image) {
            successOnMain = Thread::isMainThread();
            EXPECT_EQ(response->statusCode(), 200);
            got = image;
        },
        nullptr));
    op->setImageScale(2);
    Ref<OperationQueue> queue = make<OperationQueue>();
    queue->addOperation(op);
    ASSERT_TRUE(runUntil([&] { return got.get() != nullptr; }));
    EXPECT_TRUE(processedOffMain);
    EXPECT_TRUE(successOnMain);
    EXPECT_EQ(got->width(), 8);
    EXPECT_EQ(got->scale(), 2);
    EXPECT_EQ(got->size().width, 4);
    // A new scale decodes again.
    op->setImageScale(1);
    EXPECT_EQ(op->responseImage()->scale(), 1);

    struct Case {
        const char* path;
        bool image;
        bool fails;
    } cases[] = {{"/garbage.png", false, false}, {"/page", false, true}, {"/not-png", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        bool done = false;
        Ref<Image> image;
        std::optional<Error> error;
        Ref<NKImageRequestOperation> each(NKImageRequestOperation::imageRequestOperationWithRequest(
            request(s.server.url(c.path)), nullptr,
            [&](URLRequest*, URLResponse*, Image* i) {
                image = i;
                done = true;
            },
            [&](URLRequest*, URLResponse*, const Error& e) {
                error = e;
                done = true;
            }));
        queue->addOperation(each);
        ASSERT_TRUE(runUntil([&] { return done; }));
        EXPECT_EQ(image.get() != nullptr, c.image);
        EXPECT_EQ(error.has_value(), c.fails);
        if (c.fails) {
            EXPECT_EQ(error->code(), kURLErrorCannotDecodeContentData);
        }
    }
}

// GIF, BMP, ICO and X bitmaps decode, whatever type the server names; each
// fixture is 4 x 2, its left half red and its right half blue, and the X
// bitmap's first row is set, then clear. An icon's picture may be a PNG, and
// of several pictures the largest is taken (beside the PNG is a 1 x 1 green
// bitmap).
TEST(NKImageRequestOperation, DecodesGIFBMPICOAndXBitmaps) {
    LoopbackServer server;
    server.http().Get(R"(/fixture/(.+))", [](const httplib::Request& req, httplib::Response& res) {
        auto bytes = readFile((knot_test::fixturesDir() / "netkit" / req.matches[1].str()).string());
        res.set_content(bytes ? stringFromData(*bytes) : std::string(), "image/png");
    });
    server.http().Get("/bits.xbm", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "#define bits_width 4\n#define bits_height 2\n"
            "static unsigned char bits_bits[] = {\n   0x0f, 0x00 };\n",
            "image/x-xbitmap");
    });
    server.http().Get("/cut.gif", [](const httplib::Request&, httplib::Response& res) {
        auto bytes = readFile((knot_test::fixturesDir() / "netkit" / "red-blue.gif").string());
        res.set_content(stringFromData(*bytes).substr(0, 40), "image/gif");
    });
    server.start();
    struct Case {
        const char* path;
        bool decodes;
    } cases[] = {{"/fixture/red-blue.gif", true},
                 {"/fixture/red-blue.bmp", true},
                 {"/fixture/red-blue.ico", true},
                 {"/fixture/red-blue-png.ico", true},
                 {"/fixture/red-blue-png-beside-bmp.ico", true},
                 {"/bits.xbm", true},
                 {"/cut.gif", false}};
    Ref<OperationQueue> queue = make<OperationQueue>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        bool done = false;
        Ref<Image> image;
        Ref<NKImageRequestOperation> op(NKImageRequestOperation::imageRequestOperationWithRequest(
            request(server.url(c.path)), nullptr,
            [&](URLRequest*, URLResponse*, Image* i) {
                image = i;
                done = true;
            },
            [&](URLRequest*, URLResponse*, const Error&) { done = true; }));
        queue->addOperation(op);
        ASSERT_TRUE(runUntil([&] { return done; }));
        ASSERT_EQ(image.get() != nullptr, c.decodes);
        if (!c.decodes) continue;
        ASSERT_EQ(image->width(), 4);
        ASSERT_EQ(image->height(), 2);
        const auto& px = image->pixels();
        auto at = [&](int x, int y) { return &px[static_cast<std::size_t>((y * 4 + x) * 4)]; };
        if (std::string(c.path) == "/bits.xbm") {
            // Set bits are the foreground (black), clear ones the background.
            EXPECT_EQ(at(0, 0)[0], 0);
            EXPECT_EQ(at(3, 0)[0], 0);
            EXPECT_EQ(at(0, 1)[0], 255);
            continue;
        }
        for (int y = 0; y < 2; ++y) {
            EXPECT_GT(at(0, y)[0], 200) << "red on the left";
            EXPECT_LT(at(0, y)[2], 60);
            EXPECT_LT(at(3, y)[0], 60) << "blue on the right";
            EXPECT_GT(at(3, y)[2], 200);
            EXPECT_EQ(at(0, y)[3], 255);
        }
    }
    server.stop();
}

// Pictures whose bytes cannot hold what they declare (8192 x 8192 pixels
// each, over a few hundred bytes at most, and a JPEG of 1,000 scans), twelve
// of each asked for at once: each request ends as a reply that does not
// decode (no image), and none takes the pixels its header
// names.
TEST(NKImageRequestOperation, PicturesWhoseBytesCannotHoldTheirPixelsGiveNoImage) {
    namespace pf = picture_families;
    const std::pair<const char*, pf::Bytes> pictures[] = {
        {"/scans.jpg", pf::jpegRepeatedScans(8192, 8192, 1000)}, {"/cut.jpg", pf::jpegDeclaring(8192, 8192, false, 30)},
        {"/strip.tif", pf::tiffDeclaring(8192, 8192, 1u << 30)}, {"/screen.gif", pf::gifScreen(8192, 8192)},
        {"/runs.bmp", pf::bmpRunLengthDeclaring(8192, 8192)},
    };
    LoopbackServer server;
    for (const auto& [path, bytes] : pictures) {
        const std::string body(bytes.begin(), bytes.end());
        server.http().Get(
            path, [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "image/png"); });
    }
    server.start();
    LogCapture quiet;
    Ref<OperationQueue> queue = make<OperationQueue>();
    for (const auto& [path, bytes] : pictures) {
        SCOPED_TRACE(path);
        std::atomic<int> done{0}, images{0};
        for (int i = 0; i < 12; ++i) {
            Ref<NKImageRequestOperation> op(NKImageRequestOperation::imageRequestOperationWithRequest(
                request(server.url(path)), nullptr,
                [&](URLRequest*, URLResponse*, Image* image) {
                    images += image != nullptr;
                    ++done;
                },
                [&](URLRequest*, URLResponse*, const Error&) { ++done; }));
            queue->addOperation(op);
        }
        ASSERT_TRUE(runUntil([&] { return done == 12; }));
        EXPECT_EQ(images.load(), 0);
    }
    server.stop();
}

namespace {

// A decoding child that stands still, as one made while another thread
// held a lock it needs would: it could not run.
void standStill() {
    for (;;) pause();
}

}  // namespace

// A request whose picture's decoder could not run fails with the image
// loader's own code, which no caller can take for a bad picture (that one
// succeeds without an image), and nothing is cached; the same reply decodes
// once the decoder runs again. The view loader tells its caller the same.
TEST(NKImageRequestOperation, ADecoderThatCouldNotRunFailsWithItsOwnCode) {
    ImageServer s;
    struct Restore {
        ~Restore() { OutsidePicture::setChildHook(nullptr); }
    } restore;
    LogCapture quiet;
    Ref<OperationQueue> queue = make<OperationQueue>();
    struct Case {
        const char* path;
        OutsidePicture::ChildHook hook;
        bool image;
        std::int64_t failure;  // 0: none
    };
    const Case cases[] = {
        {"/img/8.png", standStill, false, kNKImageDecoderCouldNotRunError},
        {"/garbage.png", standStill, false, 0},  // refused by its header, before any decoder
        {"/img/8.png", nullptr, true, 0},
        {"/garbage.png", nullptr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.hook ? ", the decoder standing still" : ""));
        OutsidePicture::setChildHook(c.hook);
        bool done = false;
        Ref<Image> image;
        std::optional<Error> error;
        Ref<NKImageRequestOperation> op(NKImageRequestOperation::imageRequestOperationWithRequest(
            request(s.server.url(c.path)), nullptr,
            [&](URLRequest*, URLResponse*, Image* i) {
                image = i;
                done = true;
            },
            [&](URLRequest*, URLResponse*, const Error& e) {
                error = e;
                done = true;
            }));
        queue->addOperation(op);
        ASSERT_TRUE(runUntil([&] { return done; }));
        EXPECT_EQ(image != nullptr, c.image);
        ASSERT_EQ(error.has_value(), c.failure != 0);
        if (error) {
            EXPECT_EQ(error->domain(), kNKNetworkingErrorDomain);
            EXPECT_EQ(error->code(), c.failure);
            // Once the decoder runs, the same operation's reply decodes.
            OutsidePicture::setChildHook(nullptr);
            ASSERT_TRUE(op->responseImage());
            EXPECT_EQ(op->responseImage()->width(), 8);
            EXPECT_FALSE(op->error());
        }
    }

    // The view loader: the failure reaches its caller, the view keeps its
    // placeholder, and nothing is cached.
    OutsidePicture::setChildHook(standStill);
    Ref<ImageView> view = make<ImageView>();
    Ref<Image> placeholder = imageOfSize(1, 1);
    std::optional<Error> failure;
    Ref<URLRequest> asked = request(s.server.url("/img/9.png"));
    NKImageViewLoader::setImageWithURLRequest(
        view, asked, placeholder, [&](URLRequest*, URLResponse*, Image*) { ADD_FAILURE() << "a success"; },
        [&](URLRequest*, URLResponse*, const Error& e) { failure = e; });
    ASSERT_TRUE(runUntil([&] { return failure.has_value(); }));
    EXPECT_EQ(failure->code(), kNKImageDecoderCouldNotRunError);
    EXPECT_EQ(view->image(), placeholder.get());
    EXPECT_FALSE(NKImageViewLoader::sharedImageCache()->cachedImageForRequest(asked));
}

TEST(NKImageViewLoader, ServesARepeatedURLFromTheCache) {
    ImageServer s;
    Ref<ImageView> view = make<ImageView>();
    Ref<Image> placeholder = make<Image>([](Image& i) {
        return i.initWithRGBA(1, 1, {0, 0, 0, 255}, ImageAlphaInfo::None);
    });
    NKImageViewLoader::setImageWithURL(view, s.server.url("/img/6.png"), placeholder);
    EXPECT_EQ(view->image(), placeholder.get());
    ASSERT_TRUE(runUntil([&] { return view->image() != placeholder.get(); }));
    EXPECT_EQ(view->image()->width(), 6);
    EXPECT_FALSE(NKImageViewLoader::imageRequestOperation(view));

    Ref<ImageView> other = make<ImageView>();
    NKImageViewLoader::setImageWithURL(other, s.server.url("/img/6.png"));
    EXPECT_EQ(other->image(), view->image());  // at once, from the cache
    EXPECT_EQ(s.hits.load(), 1);

    // A request that ignores local data goes to the server, and is cached again.
    Ref<URLRequest> reload = request(s.server.url("/img/6.png"));
    reload->setCachePolicy(URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    bool done = false;
    NKImageViewLoader::setImageWithURLRequest(
        other, reload, nullptr,
        [&](URLRequest* r, URLResponse*, Image* image) {
            EXPECT_TRUE(r);
            EXPECT_TRUE(image);
            done = true;
        },
        nullptr);
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(s.hits.load(), 2);
}

TEST(NKImageViewLoader, AStaleReplyNeverReachesAReusedView) {
    ImageServer s;
    Ref<ImageView> view = make<ImageView>();
    NKImageViewLoader::setImageWithURL(view, s.server.url("/slow.png"));
    NKImageViewLoader::setImageWithURL(view, s.server.url("/img/4.png"));
    ASSERT_TRUE(runUntil([&] { return view->image() != nullptr; }));
    EXPECT_EQ(view->image()->width(), 4);
    s.slowGate.open();
    Ref<URLRequest> slow = request(s.server.url("/slow.png"));
    // The first load was cancelled when the second began: nothing of it is shown.
    RunLoop::current()->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(view->image()->width(), 4);
    EXPECT_FALSE(NKImageViewLoader::sharedImageCache()->cachedImageForRequest(slow));
}

}  // namespace nk_image_request_operation_test_cpp

namespace nk_image_request_operation_test_cpp {

// The caller's use reaches the decode: a picture larger than the use comes
// back scaled down to it, one far larger is refused unread, and the reply's
// bytes reach the view loader's success block as they came.
TEST(NKImageViewLoader, TheCallersUseReachesTheDecode) {
    const std::string large = pngOfSize(800, 400);
    const picture_families::Bytes huge = picture_families::pngDeclaring(8192, 8192);
    LoopbackServer server;
    server.http().Get("/large.png",
                      [&](const httplib::Request&, httplib::Response& res) { res.set_content(large, "image/png"); });
    server.http().Get("/huge.png", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(huge.begin(), huge.end()), "image/png");
    });
    server.start();
    const MediaUse tile{"a test tile", 200, 200};
    struct Case {
        const char* path;
        int width, height;  // 0: no picture
    } cases[] = {{"/large.png", 200, 100}, {"/huge.png", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Ref<ImageView> view = make<ImageView>();
        bool done = false;
        Ref<Image> got;
        Data body;
        LogCapture log;
        NKImageViewLoader::setImageWithURLRequest(
            view, request(server.url(c.path)), nullptr,
            NKImageViewLoader::SuccessWithBody([&](URLRequest*, URLResponse*, Image* image, const Data& bytes) {
                got = image;
                body = bytes;
                done = true;
            }),
            [&](URLRequest*, URLResponse*, const Error&) { done = true; }, nullptr, tile);
        ASSERT_TRUE(runUntil([&] { return done; }));
        if (c.width == 0) {
            EXPECT_EQ(got, nullptr);
            const std::vector<std::string> lines = log.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("8192 x 8192") != std::string::npos && line.find("a test tile") != std::string::npos;
            })) << ::testing::PrintToString(lines);
            EXPECT_EQ(body.size(), huge.size());
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->width(), c.width);
            EXPECT_EQ(got->height(), c.height);
            EXPECT_EQ(std::string(body.begin(), body.end()), large);
        }
    }
    server.stop();
}

}  // namespace nk_image_request_operation_test_cpp
