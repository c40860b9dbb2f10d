#include "support/BuildTree.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace knot_test {

namespace {

// The build tree above the running program, or empty when there is none.
std::filesystem::path findBuildTree() {
    std::error_code ec;
    // The program itself, links resolved: a test started through a link or
    // from another folder still finds its own tree.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "knot_test: cannot read /proc/self/exe (%s)\n", ec.message().c_str());
        return {};
    }
    for (std::filesystem::path folder = program.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (std::filesystem::is_regular_file(folder / "CMakeCache.txt", ec)) return folder;
        if (folder == folder.root_path()) break;
    }
    std::fprintf(stderr, "knot_test: no build tree (a folder with CMakeCache.txt) above %s\n", program.c_str());
    return {};
}

}  // namespace

std::string buildTreePath(const char* stored) {
    const std::filesystem::path path(stored);
    if (path.empty() || path.is_absolute()) return path.string();
    static const std::filesystem::path tree = findBuildTree();
    if (tree.empty()) return path.string();
    std::filesystem::path full = (tree / path).lexically_normal();
    // "." (the tree itself) comes out as the folder with a closing slash.
    if (!full.has_filename()) full = full.parent_path();
    return full.string();
}

}  // namespace knot_test
