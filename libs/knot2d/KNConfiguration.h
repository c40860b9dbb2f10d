// KNConfiguration: the engine's shared record of what the device and its
// OpenGL ES implementation offer. The system version is read when the record
// is made; the GL limits and extensions on the first question about any of
// them, which must come while a GL context is current.
//
//   KNConfiguration* conf = KNConfiguration::sharedConfiguration();
//   if (conf->supportsNPOT()) ...
//   if (conf->runningDevice() == kKNDeviceiPadRetinaDisplay) ...
#pragma once

#include <GLES2/gl2.h>

#include <cstdint>
#include <string>

#include "platform/foundation/Object.h"

// The device class the engine runs on (runningDevice).
enum : std::int64_t {
    kKNDeviceUnknown = -1,
    kKNDeviceiPhone = 0,
    kKNDeviceiPhoneRetinaDisplay = 1,
    kKNDeviceiPhone5 = 2,
    kKNDeviceiPhone5RetinaDisplay = 3,
    kKNDeviceiPad = 4,
    kKNDeviceiPadRetinaDisplay = 5,
};

class KNConfiguration : public platform::Object {
public:
    // Created on first use; lives for the whole run.
    static KNConfiguration* sharedConfiguration();

    // Asserts "Attempted to allocate a second instance of a singleton." while
    // the shared instance exists.
    KNConfiguration();
    // Packs the system version of the device profile: major << 24 |
    // minor << 16 | patch << 8 | fourth.
    bool init();

    // Whether the context's extension list names `name` exactly.
    bool checkForGLExtension(const std::string& name);
    // The device class from the device profile and the content scale factor.
    std::int64_t runningDevice() const;
    // The same at a content scale of `contentScaleFactor`: the device class
    // of a launch that has not set the content scale yet.
    std::int64_t runningDevice(float contentScaleFactor) const;
    // Reads the GL values once; asserts "OpenGL not initialized!" when no
    // context is current.
    void getOpenGLvariables();
    void dumpInfo() const {}

    GLint maxTextureSize();
    GLint maxTextureUnits();
    // Multisample limit for the view; 0 when the context offers none.
    GLint maxSamplesAllowed();
    bool supportsNPOT();
    bool supportsPVRTC();
    bool supportsBGRA8888();
    bool supportsDiscardFramebuffer();
    bool supportsShareableVAO();
    // Whether draws may take 32-bit indices: an ES 3 context, or one with
    // GL_OES_element_index_uint.
    bool supportsElementIndexUint();
    // Overrides what the context said, for tests of the 16-bit path; quad
    // buffers made before the change keep the index type they were made with.
    void setSupportsElementIndexUint(bool supported);
    std::uint32_t OSVersion() const { return _OSVersion; }

    // The packing of init for any version string ("10.3.1.4").
    static std::uint32_t packVersion(const std::string& version);

    std::string description() const override;

protected:
    ~KNConfiguration() override;

private:
    bool _openGLInitialized = false;
    GLint _maxTextureSize = 0;
    bool _supportsPVRTC = false;
    bool _supportsNPOT = false;
    bool _supportsBGRA8888 = false;
    bool _supportsDiscardFramebuffer = false;
    bool _supportsShareableVAO = false;
    bool _supportsElementIndexUint = false;
    GLint _maxSamplesAllowed = 0;
    GLint _maxTextureUnits = 0;
    std::uint32_t _OSVersion = 0;
};
