// Small helpers every part of the bundle generator shares: running an
// external program (argv only, never through a shell), writing files,
// property lists and PNGs so that two runs give the same bytes, hashing a
// folder, running work on a few threads, and progress lines.
//
// Every failure throws BuildError with a message that names the file or the
// program; the tool's main prints it and exits non-zero.
//
//   knot_assets::ChildProcess encoder({"ffmpeg", "-f", "rawvideo", ...}, knot_assets::ChildProcess::Input::Pipe);
//   encoder.write(frame.data(), frame.size());
//   encoder.finish();   // closes its input, waits, throws on a non-zero exit
#pragma once

#include <cairo.h>

#include <sys/types.h>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/Value.h"

namespace knot_assets {

struct BuildError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A running program. Its standard output and error are kept in memory (the
// tail is quoted when it fails); its input is either nothing (/dev/null) or a
// pipe fed with write().
class ChildProcess {
public:
    enum class Input { None, Pipe };

    // Looks `argv[0]` up on PATH. Throws when it cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv, Input input = Input::None);
    // A process never finished is killed and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // All of `bytes`, or a BuildError when the program stopped reading.
    void write(const void* bytes, std::size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    // Closes the input, waits, and throws unless the program exited with 0.
    void finish();
    // What the program wrote to its output and error so far (after finish:
    // all of it).
    std::string output() const;

private:
    std::string describe() const;

    // Waits for the program to end: its wait status, or nothing (errno set)
    // when it cannot be waited for.
    std::optional<int> reap();

    std::vector<std::string> _argv;
    pid_t _pid = -1;
    platform::FileDescriptor _input;    // the write end of its input pipe
    platform::FileDescriptor _capture;  // its output and error, in memory
};

// Runs a program to its end with `input` (possibly empty) on its standard
// input; throws unless it exits with 0. Answers its captured output.
std::string runProgram(const std::vector<std::string>& argv, std::string_view input = {});

// Writes the whole file, making its folder first.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFile(const std::filesystem::path& path);

// XML property list; the same value always gives the same bytes.
void writePropertyList(const platform::Value& value, const std::filesystem::path& path);
// PNG with no time or text chunks.
void writePng(cairo_surface_t* surface, const std::filesystem::path& path);
// PVR (version 3) texture of 16-bit RGBA 4444 pixels, premultiplied, one
// level: what the engine uploads as it stands, at half a PNG's memory.
void writePvr(cairo_surface_t* surface, const std::filesystem::path& path);
// Baseline JPEG of an opaque picture; the same pixels always give the same bytes.
void writeJpeg(cairo_surface_t* surface, const std::filesystem::path& path, int quality);

// SHA-256 (lower-case hex) over every regular file below `folder`: for each,
// in byte order of its relative path, the path, a NUL, its size as 8
// little-endian bytes, then its contents.
std::string hashFolder(const std::filesystem::path& folder);
std::string sha256Hex(std::string_view bytes);

// Runs the tasks on up to `jobs` threads. When one throws, no further task
// starts; the first failure is rethrown once the running ones are done.
void runJobs(int jobs, std::vector<std::function<void()>> tasks);

// One line on standard output, whole even when threads print at once.
void progress(const std::string& line);

}  // namespace knot_assets
