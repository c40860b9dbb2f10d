/*
 * Makes and removes scratch directories for tests, and tells other programs from this one by their
 * /proc exe links.
 */
#include "support/TestSupport.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "support/BuildPaths.h"

namespace knot_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "knot-test-XXXXXX").string();
    // Replaces the six X's in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _path = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed removal cannot throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

std::filesystem::path fixturesDir() { return std::filesystem::path(testFixturesDir()); }

bool runsAnotherProgram(int pid) {
    // Never destroyed, so threads still running during exit can use it.
    static const std::filesystem::path& program =
        *new std::filesystem::path(std::filesystem::read_symlink("/proc/self/exe"));
    std::error_code gone;
    const std::filesystem::path runs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone);
    return !gone && runs != program;
}

}  // namespace knot_test
