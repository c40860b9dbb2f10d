// The program's entry point. For now it brings up the platform (device
// profile, sandbox, bundle, headless GL) and reports what it found.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Sandbox.h"
#include "platform/gles/GLContext.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: knotterbeast [--device NAME] [--home DIR] [--bundle DIR]\n"
                 "  --device NAME  device profile:");
    for (const auto& p : platform::Device::profiles()) std::fprintf(out, " %s", p.name.c_str());
    std::fprintf(out,
                 "\n  --home DIR     sandbox home (default: $KNOT_HOME, else under $XDG_DATA_HOME)\n"
                 "  --bundle DIR   content bundle (default: $KNOT_BUNDLE, else next to the program)\n");
}

}  // namespace

int main(int argc, char** argv) {
    platform::AutoreleasePool pool;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "knotterbeast: %s needs a value\n", arg.c_str());
                usage(stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--device") {
            if (!platform::Device::setCurrentProfile(value())) return 2;
        } else if (arg == "--home") {
            platform::Sandbox::setHome(value());
        } else if (arg == "--bundle") {
            platform::Bundle::setMainBundlePath(value());
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "knotterbeast: unknown argument '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    platform::Device* device = platform::Device::current();
    platform::Screen* screen = platform::Screen::mainScreen();
    std::printf("device:   %s (%s, %s %s, %s)\n", device->profileName().c_str(), device->model().c_str(),
                device->systemName().c_str(), device->systemVersion().c_str(), device->machine().c_str());
    std::printf("screen:   %.0f x %.0f points, scale %.0f\n", screen->bounds().size.width, screen->bounds().size.height,
                screen->scale());
    std::printf("home:     %s\n", platform::Sandbox::home().c_str());
    std::printf("bundle:   %s\n", platform::Bundle::mainBundle()->bundlePath().c_str());

    platform::GLContext* gl = platform::GLContext::create(platform::GLAPI::GLES2);
    if (!gl) {
        std::fprintf(stderr, "knotterbeast: no OpenGL ES 2.0 context could be created\n");
        return 1;
    }
    std::printf("GL:       %s\n", gl->renderer().c_str());
    std::printf("          %s (%s)\n", gl->version().c_str(), gl->vendor().c_str());
    return 0;
}
