// Every test program looks fonts up in the build's own font configuration
// (tests/fonts/fonts.conf in the build tree, written by
// scripts/test-fonts-conf): the fonts of the packages the project installs
// and no other font of the machine, so that text lays out alike on every
// machine. Set before main, ahead of any font lookup, and inherited by the
// programs a test starts; unless a configuration is set already (by
// scripts/test, or by a test that starts a copy of its program with one of
// its own).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "support/BuildPaths.h"

namespace {

const bool gTestFontsSet = [] {
    if (const char* set = std::getenv("FONTCONFIG_FILE"); set && *set) return false;
    const char* conf = knot_test::testFontsConf();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(conf, ec)) {
        std::fprintf(stderr, "knot_test: no font configuration at '%s' (the build writes it)\n", conf);
        std::exit(1);
    }
    setenv("FONTCONFIG_FILE", conf, 1);
    unsetenv("FONTCONFIG_PATH");
    return true;
}();

}  // namespace
