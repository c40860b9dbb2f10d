// Helpers shared by the test suites.
#pragma once

#include <filesystem>
#include <string>

namespace knot_test {

// A fresh temporary directory, removed with everything in it at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    std::string str() const { return _path.string(); }
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
};

// The folder of small test files (tests/fixtures).
std::filesystem::path fixturesDir();

}  // namespace knot_test
