/*
 * Answers what the device and its GL context can do, mostly from values read once and kept. init()
 * packs the system version, and each GL getter first runs getOpenGLvariables(), which fills all
 * the GL fields on its first pass and returns at once afterwards. The extension list is cached for
 * the whole file rather than in the object, so checkForGLExtension() works without that pass. The
 * device class is not cached: it is worked out at each call.
 */
#include "knot2d/KNConfiguration.h"

#include <cstdlib>
#include <sstream>

#include "knot2d/KNDirector.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

namespace {

platform::SharedInstance<KNConfiguration> gSharedConfiguration;

// The extension list, read once from the first context asked.
std::string& glExtensions() {
    static auto& extensions = *new std::string();
    return extensions;
}
bool gExtensionsRead = false;

void readExtensions() {
    if (gExtensionsRead) return;
    const GLubyte* extensions = glGetString(GL_EXTENSIONS);
    KNAssert(extensions != nullptr, "OpenGL not initialized!");
    // Copied, because the string glGetString returns belongs to GL. The flag goes up only after
    // the copy, so a call that stops at the assert leaves the next one to try again.
    glExtensions() = reinterpret_cast<const char*>(extensions);
    gExtensionsRead = true;
}

// GL_MAX_SAMPLES on ES 3, GL_MAX_SAMPLES_APPLE with the vendor extension:
// the same enum value.
constexpr GLenum kMaxSamples = 0x8D57;

}  // namespace

KNConfiguration* KNConfiguration::sharedConfiguration() { return gSharedConfiguration.get(&KNConfiguration::init); }

KNConfiguration::KNConfiguration() {
    KNAssert(!gSharedConfiguration.peek(), "Attempted to allocate a second instance of a singleton.");
}

KNConfiguration::~KNConfiguration() = default;

std::uint32_t KNConfiguration::packVersion(const std::string& version) {
    static constexpr std::uint32_t weights[] = {1u << 24, 1u << 16, 1u << 8, 1u};
    std::uint32_t packed = 0;
    std::size_t index = 0;
    std::size_t start = 0;
    // The <= lets an empty string or a trailing dot yield one last empty component, which reads as
    // 0. After the last component start is size() + 1, which ends the loop.
    while (start <= version.size()) {
        std::size_t end = version.find('.', start);
        if (end == std::string::npos) end = version.size();
        // A component reads as the integer at its start (0 when none), so
        // "0b2" counts as 0; components past the fourth weigh nothing.
        const std::uint32_t value =
            static_cast<std::uint32_t>(std::strtol(version.substr(start, end - start).c_str(), nullptr, 10));
        if (index < 4) packed += value * weights[index];
        ++index;
        start = end + 1;
    }
    return packed;
}

bool KNConfiguration::init() {
    _OSVersion = packVersion(platform::Device::current()->systemVersion());
    return true;
}

bool KNConfiguration::checkForGLExtension(const std::string& name) {
    readExtensions();
    if (name.empty()) return false;
    // Whole words are compared because one extension name can begin another: a substring search
    // for GL_OES_depth_texture would also match GL_OES_depth_texture_cube_map.
    std::istringstream words(glExtensions());
    std::string word;
    while (words >> word)
        if (word == name) return true;
    return false;
}

// Reads the global scale at each call, so the answer can change once the director sets a new
// content scale.
std::int64_t KNConfiguration::runningDevice() const { return runningDevice(knContentScaleFactor); }

std::int64_t KNConfiguration::runningDevice(float contentScaleFactor) const {
    const platform::UserInterfaceIdiom idiom = platform::Device::current()->userInterfaceIdiom();
    // Only a scale of exactly 2 counts as retina; any other value gives the plain device class.
    const bool retina = contentScaleFactor == 2.0f;
    if (idiom == platform::UserInterfaceIdiom::Pad) return retina ? kKNDeviceiPadRetinaDisplay : kKNDeviceiPad;
    if (idiom != platform::UserInterfaceIdiom::Phone) return kKNDeviceUnknown;
    const platform::Size mode = platform::Screen::mainScreen()->currentMode().size;
    // Matches this one mode exactly, width before height; any other phone mode falls through to
    // the shorter phone classes.
    const bool tall = mode.width == 640 && mode.height == 1136;
    if (tall) return retina ? kKNDeviceiPhone5RetinaDisplay : kKNDeviceiPhone5;
    return retina ? kKNDeviceiPhoneRetinaDisplay : kKNDeviceiPhone;
}

void KNConfiguration::getOpenGLvariables() {
    if (_openGLInitialized) return;

    readExtensions();

    _maxSamplesAllowed = 0;
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    const bool es3 = version && std::string(version).rfind("OpenGL ES 3", 0) == 0;
    // Non-zero from major version 4 up, since 4 << 24 is 1 << 26. "3.2" packs to 0x03020000 and
    // shifts to 0, which leaves the sample limit at 0.
    if (_OSVersion >> 26) {
        // Only a context that knows the enum may be asked, or GL records an
        // error that a later check would blame on someone else.
        if (es3 || checkForGLExtension("GL_APPLE_framebuffer_multisample"))
            glGetIntegerv(kMaxSamples, &_maxSamplesAllowed);
    }
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &_maxTextureSize);
    glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &_maxTextureUnits);
    _supportsNPOT = true;
    _supportsPVRTC = checkForGLExtension("GL_IMG_texture_compression_pvrtc");
    _supportsBGRA8888 = checkForGLExtension("GL_IMG_texture_format_BGRA8888") ||
                        checkForGLExtension("GL_APPLE_texture_format_BGRA8888");
    _supportsDiscardFramebuffer = checkForGLExtension("GL_EXT_discard_framebuffer");
    _supportsShareableVAO = checkForGLExtension("GL_APPLE_vertex_array_object");
    // 32-bit indices are core in ES 3, where the extension need not be listed.
    _supportsElementIndexUint = es3 || checkForGLExtension("GL_OES_element_index_uint");
    _openGLInitialized = true;
}

GLint KNConfiguration::maxTextureSize() {
    getOpenGLvariables();
    return _maxTextureSize;
}

GLint KNConfiguration::maxTextureUnits() {
    getOpenGLvariables();
    return _maxTextureUnits;
}

GLint KNConfiguration::maxSamplesAllowed() {
    getOpenGLvariables();
    return _maxSamplesAllowed;
}

bool KNConfiguration::supportsNPOT() {
    getOpenGLvariables();
    return _supportsNPOT;
}

bool KNConfiguration::supportsPVRTC() {
    getOpenGLvariables();
    return _supportsPVRTC;
}

bool KNConfiguration::supportsBGRA8888() {
    getOpenGLvariables();
    return _supportsBGRA8888;
}

bool KNConfiguration::supportsDiscardFramebuffer() {
    getOpenGLvariables();
    return _supportsDiscardFramebuffer;
}

bool KNConfiguration::supportsShareableVAO() {
    getOpenGLvariables();
    return _supportsShareableVAO;
}

bool KNConfiguration::supportsElementIndexUint() {
    getOpenGLvariables();
    return _supportsElementIndexUint;
}

void KNConfiguration::setSupportsElementIndexUint(bool supported) {
    // The GL read must come before the override; otherwise the first getter called later would run
    // it and overwrite the value set here.
    getOpenGLvariables();
    _supportsElementIndexUint = supported;
}

// Prints stored fields without starting the GL read, so it can be called before a context exists.
std::string KNConfiguration::description() const {
    return platform::format("<%s = %p | OSVersion = 0x%08X, GL read = %d>", className().c_str(),
                            static_cast<const void*>(this), _OSVersion, _openGLInitialized ? 1 : 0);
}
