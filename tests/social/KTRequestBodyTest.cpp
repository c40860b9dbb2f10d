/*
 * Checks the multipart body byte for byte and then reads it back with a separate parser. Parts are
 * appended one at a time, each optionally noted in a logger, and data() gives the body with its
 * closing boundary. Strings become plain fields, while raw data and images become file parts.
 */
#include "social/network/KTRequestBody.h"

#include <gtest/gtest.h>

#include "GraphServer.h"
#include "SocialTestSupport.h"
#include "platform/foundation/Log.h"

namespace kt_request_body_test_cpp {

namespace {

class KTRequestBodyTest : public social_test::SocialTest {};

TEST_F(KTRequestBodyTest, WritesFieldsAndFilesBetweenBoundariesAndClosesTheBody) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorKTRequests});
    // Made after its behaviour is enabled; an inactive logger would have no contents to compare
    // below.
    auto logger =
        platform::make<KTLogger>([](KTLogger& l) { return l.initWithLoggingBehavior(KTLoggingBehaviorKTRequests); });
    auto body = platform::make<KTRequestBody>();
    EXPECT_TRUE(body->data().empty()) << "a body with no parts is empty";
    body->appendWithKey("message", std::string("hi there"), logger);
    // The log gets only the size of binary data: 2048 bytes appear as "2 kB".
    body->appendWithKey("clip", platform::Data(2048, 0x41), logger);

    const std::string b = "4u7gkPss6bVFzEghPdsaEyMwPvXBrdDXCwpq2x6l";
    // The opening boundary is written once, and after that each part is followed by the boundary
    // that ends it. The last one carries the extra "--" that closes the body. A file part uses its
    // key as the file name too.
    const std::string expected =
        "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"message\"\r\n\r\nhi there\r\n--" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"clip\"; filename=\"clip\"\r\n" +
        "Content-Type: content/unknown\r\n\r\n" + std::string(2048, 'A') + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(platform::stringFromData(body->data()), expected);
    EXPECT_EQ(KTRequestBody::mimeContentType(), "multipart/form-data; boundary=" + b);
    EXPECT_EQ(logger->contents(), "\n    message:\thi there\n    clip:\t<Data - 2 kB>");

    const auto parsed = knot_test::MultipartBody::parse(expected, b);
    EXPECT_TRUE(parsed.wellFormed);
    EXPECT_TRUE(parsed.complete);
    ASSERT_EQ(parsed.parts.size(), 2u);
    EXPECT_EQ(parsed.parts[1].content, std::string(2048, 'A'));
}

TEST_F(KTRequestBodyTest, ImagesGoAsJPEGParts) {
    auto image = platform::make<platform::Image>([](platform::Image& i) {
        // 4 by 4 pixels at 4 bytes each make the 64 bytes.
        return i.initWithRGBA(4, 4, std::vector<std::uint8_t>(64, 0xc0), platform::ImageAlphaInfo::None);
    });
    auto body = platform::make<KTRequestBody>();
    // The logger may be null; the part is then written without a log entry.
    body->appendWithKey("picture", image.get(), nullptr);
    const std::string b = KTRequestBody::kBoundary;
    const auto parsed = knot_test::MultipartBody::parse(platform::stringFromData(body->data()), b);
    ASSERT_EQ(parsed.parts.size(), 1u);
    EXPECT_EQ(parsed.parts[0].filename, "picture");
    EXPECT_EQ(parsed.parts[0].contentType, "image/jpeg");
    auto decoded = platform::Image::imageWithData(reinterpret_cast<const std::uint8_t*>(parsed.parts[0].content.data()),
                                                  parsed.parts[0].content.size());
    ASSERT_NE(decoded, nullptr);
    // JPEG is lossy, so the size is compared and not the pixels.
    EXPECT_EQ(decoded->width(), 4);
}

}  // namespace

}  // namespace kt_request_body_test_cpp
