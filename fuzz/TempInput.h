// For fuzz targets whose reader takes a path: one scratch file per process,
// rewritten with every input and removed at exit. For readers that look their
// file up in the program's bundle: one scratch bundle folder per process.
#pragma once

#include <unistd.h>

#include <filesystem>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_support {

inline const char* scratchFolder() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }

inline const std::string& scratchPath() {
    static const std::string path = [] {
        std::string templ = std::string(scratchFolder()) + "/knot-fuzz-XXXXXX";
        const int fd = mkstemp(templ.data());
        if (fd < 0) std::abort();
        close(fd);
        static std::string keep = templ;
        std::atexit([] { unlink(keep.c_str()); });
        return templ;
    }();
    return path;
}

inline void writeFile(const std::string& path, const std::uint8_t* bytes, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(bytes, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// Writes the input to the scratch file and returns its path.
inline const char* writeScratch(const std::uint8_t* bytes, std::size_t size) {
    writeFile(scratchPath(), bytes, size);
    return scratchPath().c_str();
}

// A scratch folder, removed with all it holds at exit.
inline const std::string& scratchDirectory() {
    static const std::string path = [] {
        std::string templ = std::string(scratchFolder()) + "/knot-fuzz-XXXXXX";
        if (!mkdtemp(templ.data())) std::abort();
        static std::string keep = templ;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(keep, ignored);
        });
        return templ;
    }();
    return path;
}

// A folder with an empty information list, for the caller to make the main
// bundle; `<folder>/bundle`.
inline std::string makeScratchBundle() {
    const std::string bundle = scratchDirectory() + "/bundle";
    std::filesystem::create_directories(bundle);
    static const char info[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n";
    writeFile(bundle + "/Info.plist", reinterpret_cast<const std::uint8_t*>(info), sizeof info - 1);
    return bundle;
}

// Reads every byte, so the sanitizer sees a buffer shorter than claimed.
inline unsigned touch(const unsigned char* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    return sum;
}

}  // namespace fuzz_support
