/*
 * Checks how version strings are packed into an integer, how the running device is classified, and
 * which limits and extensions are reported for the GL context. Packing is a static function and
 * needs no context, so it has a plain test; the others use the fixture and the shared
 * configuration instance. That one instance is asked again after each change of the current device
 * profile and the global content scale, so its device answer has to follow those globals instead
 * of being remembered. Because both are global, the fixture resets them after each test.
 */
#include "knot2d/KNConfiguration.h"

#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <string>

#include "knot2d/KNDirector.h"
#include "platform/foundation/Exception.h"
#include "platform/ui/Device.h"
#include "support/knot2d/knGLTestContext.h"

namespace kn_configuration_test_cpp {

using kngl_test::GLTest;

namespace {

class KNConfigurationTest : public GLTest {
protected:
    // The scale and the profile go back to their defaults even after a failed assertion, so no
    // later test inherits a retina scale or a made-up phone.
    void TearDown() override {
        knContentScaleFactor = 1.0f;
        platform::Device::setCurrentProfile(platform::Device::profiles().front());
        GLTest::TearDown();
    }
};

}  // namespace

TEST(KNConfigurationVersion, PacksEveryComponent) {
    struct Row {
        const char* version;
        std::uint32_t packed;
    };
    const Row rows[] = {
        {"7.1.2", 7u << 24 | 1u << 16 | 2u << 8},
        {"8.0", 8u << 24},
        {"10.3.1.4", 10u << 24 | 3u << 16 | 1u << 8 | 4u},
        {"6.1.6", 6u << 24 | 1u << 16 | 6u << 8},
        {"7", 7u << 24},
        {"1.2.3.4.5.6", 1u << 24 | 2u << 16 | 3u << 8 | 4u},  // further components weigh nothing
        {"", 0},
        {"beta", 0},
        {"7.0b2", 7u << 24},
        {"4.300", (4u << 24) + (300u << 16)},  // components are not clamped
    };
    for (const Row& row : rows) EXPECT_EQ(KNConfiguration::packVersion(row.version), row.packed) << row.version;
}

TEST_F(KNConfigurationTest, SharedInstanceAndItsSystemVersion) {
    KNConfiguration* conf = KNConfiguration::sharedConfiguration();
    EXPECT_EQ(KNConfiguration::sharedConfiguration(), conf);
    // The shared instance already exists at this point, and making a second one must throw.
    EXPECT_THROW((void)platform::make<KNConfiguration>(), platform::Exception);
    // Every profile runs a system 6 or 7; the version was read at creation.
    const std::uint32_t major = conf->OSVersion() >> 24;
    EXPECT_TRUE(major == 6 || major == 7) << conf->OSVersion();
}

TEST_F(KNConfigurationTest, RunningDeviceByProfileAndScale) {
    struct Row {
        const char* profile;
        float scale;
        std::int64_t device;
    };
    // The profile alone does not decide: a retina screen is reported as such when the content
    // scale is 2, and the same device at scale 1 gets the plain constant.
    const Row rows[] = {
        {"ipad", 1, kKNDeviceiPad},
        {"ipad-retina", 2, kKNDeviceiPadRetinaDisplay},
        {"ipad-retina", 1, kKNDeviceiPad},  // retina screen, retina not switched on
        {"iphone", 1, kKNDeviceiPhone},
        {"iphone-retina", 2, kKNDeviceiPhoneRetinaDisplay},
        {"iphone-retina", 1, kKNDeviceiPhone},
        {"iphone-4inch", 2, kKNDeviceiPhone5RetinaDisplay},
        {"iphone-4inch", 1, kKNDeviceiPhone5},
        {"ipod", 2, kKNDeviceiPhone5RetinaDisplay},
    };
    KNConfiguration* conf = KNConfiguration::sharedConfiguration();
    for (const Row& row : rows) {
        ASSERT_TRUE(platform::Device::setCurrentProfile(row.profile));
        knContentScaleFactor = row.scale;
        EXPECT_EQ(conf->runningDevice(), row.device) << row.profile << " at " << row.scale;
    }

    // Only a screen of exactly 640 x 1136 pixels is the tall phone.
    platform::DeviceProfile phone = *platform::Device::profileNamed("iphone-retina");
    knContentScaleFactor = 2;
    // Sizes are in points and the scale is 2: 320 x 480 gives 640 x 960, the ordinary retina
    // phone, while 320 x 568 below gives 640 x 1136.
    phone.screenSize = {320, 480};
    platform::Device::setCurrentProfile(phone);
    EXPECT_EQ(conf->runningDevice(), kKNDeviceiPhoneRetinaDisplay);
    phone.screenSize = {320, 568};
    platform::Device::setCurrentProfile(phone);
    EXPECT_EQ(conf->runningDevice(), kKNDeviceiPhone5RetinaDisplay);

    // An idiom that is neither phone nor tablet.
    phone.idiom = static_cast<platform::UserInterfaceIdiom>(2);
    platform::Device::setCurrentProfile(phone);
    EXPECT_EQ(conf->runningDevice(), kKNDeviceUnknown);
}

TEST_F(KNConfigurationTest, GLValuesOnMesa) {
    KNConfiguration* conf = KNConfiguration::sharedConfiguration();
    // Asked of GL directly, so the expected limits follow the installed driver instead of being
    // fixed here.
    GLint maxTextureSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize);
    GLint maxUnits = 0;
    glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &maxUnits);

    EXPECT_EQ(conf->maxTextureSize(), maxTextureSize);
    EXPECT_GE(conf->maxTextureSize(), 2048);
    EXPECT_EQ(conf->maxTextureUnits(), maxUnits);
    EXPECT_TRUE(conf->supportsNPOT());
    EXPECT_FALSE(conf->supportsPVRTC());
    EXPECT_FALSE(conf->supportsBGRA8888());  // Mesa names only the EXT form
    EXPECT_FALSE(conf->supportsShareableVAO());
    EXPECT_EQ(conf->supportsDiscardFramebuffer(), context()->hasExtension("GL_EXT_discard_framebuffer"));
    EXPECT_GE(conf->maxSamplesAllowed(), 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "reading the limits left a GL error";
}

TEST_F(KNConfigurationTest, ExtensionsMatchWholeNames) {
    KNConfiguration* conf = KNConfiguration::sharedConfiguration();
    // The near misses below mean something just when the full name is present, so its absence
    // stops the test. A plain substring search would accept the shortened name.
    ASSERT_TRUE(context()->hasExtension("GL_OES_vertex_array_object"));
    EXPECT_TRUE(conf->checkForGLExtension("GL_OES_vertex_array_object"));
    EXPECT_FALSE(conf->checkForGLExtension("GL_OES_vertex_array"));
    EXPECT_FALSE(conf->checkForGLExtension("GL_OES_vertex_array_object_more"));
    EXPECT_FALSE(conf->checkForGLExtension(""));
    EXPECT_FALSE(conf->checkForGLExtension("GL_IMG_texture_compression_pvrtc"));
}

}  // namespace kn_configuration_test_cpp
