// For fuzz targets whose reader takes a path: one scratch file per process,
// rewritten with every input and removed at exit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_support {

inline const std::string& scratchPath() {
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string templ = std::string(dir) + "/knot-fuzz-XXXXXX";
        const int fd = mkstemp(templ.data());
        if (fd < 0) std::abort();
        close(fd);
        static std::string keep = templ;
        std::atexit([] { unlink(keep.c_str()); });
        return templ;
    }();
    return path;
}

// Writes the input to the scratch file and returns its path.
inline const char* writeScratch(const std::uint8_t* bytes, std::size_t size) {
    const std::string& path = scratchPath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(bytes, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path.c_str();
}

// Reads every byte, so the sanitizer sees a buffer shorter than claimed.
inline unsigned touch(const unsigned char* p, std::size_t n) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    return sum;
}

}  // namespace fuzz_support
