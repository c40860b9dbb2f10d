/*
 * Runs external programs, writes output files in several formats, hashes folders and spreads work
 * over threads for the rest of the generator. ChildProcess spawns a program with its output going
 * to an in-memory file; the caller may feed it through write(), then calls finish() once, and
 * runProgram wraps that sequence. The property list, PVR and JPEG writers build their bytes in
 * memory and hand them to writeFile, while PNG goes through cairo directly. Failures surface as
 * BuildError, which runJobs carries from a worker thread back to its caller.
 */
#include "assets/tool/BundleUtil.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/jpeg/JPEGEncoder.h"

extern char** environ;

namespace knot_assets {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// Writing into the pipe of an encoder that died must come back as an error,
// not end the whole tool.
void ignoreBrokenPipes() {
    // ChildProcess objects may be constructed on several runJobs threads at once, so the
    // process-wide setting is made under call_once.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Keeps the end, where a failing program usually says why it stopped: a text of 2500 bytes becomes
// "..." and its last 2000.
std::string tail(const std::string& text, std::size_t limit = 2000) {
    return text.size() <= limit ? text : "..." + text.substr(text.size() - limit);
}

}  // namespace

// Throwing from here skips the destructor, but the descriptor members already built still close
// themselves. Once this returns, _pid is a running child that finish(), a failed write() or the
// destructor must reap.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, Input input) : _argv(argv) {
    if (argv.empty()) throw BuildError("no program to run");
    ignoreBrokenPipes();

    // An in-memory file never fills up the way a pipe does, so the child can print any amount
    // while the parent is busy writing its input, and neither waits on the other.
    _capture.reset(::memfd_create("knot-child-output", MFD_CLOEXEC));
    if (!_capture) throw BuildError("cannot make an output buffer for " + argv[0] + ": " + errnoText(errno));

    // Every descriptor is close-on-exec, so that a pipe's write end never
    // leaks into another encoder started at the same time (which would keep
    // that pipe from ever reaching its end). The child's end of its input is
    // closed here once the child has its copy.
    platform::FileDescriptor childInput;
    if (input == Input::Pipe) {
        std::tie(childInput, _input) = platform::FileDescriptor::pipe();
        if (!_input) throw BuildError("cannot make a pipe for " + argv[0] + ": " + errnoText(errno));
        // A whole video frame per write rather than 64 KiB; a refusal only
        // costs speed.
        (void)::fcntl(_input.get(), F_SETPIPE_SZ, 1 << 20);
    } else {
        childInput = platform::FileDescriptor::open("/dev/null", O_RDONLY);
    }

    // The dup2 copies at 0, 1 and 2 lose the close-on-exec flag, so these three survive into the
    // program while the originals close. Output and error share one file offset, so their lines
    // land in the order written instead of overwriting each other.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childInput.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, _capture.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, _capture.get(), 2);

    // The pointers borrow the strings of `argv`, which outlive the spawn call. The const_cast only
    // satisfies the C signature, and the list must end in a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp returns its error number rather than setting errno, hence errnoText(rc) below.
    int rc = ::posix_spawnp(&_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // Leaves no stale process id behind after a failed start.
        _pid = -1;
        throw BuildError("cannot start " + argv[0] + ": " + errnoText(rc));
    }
}

// Reached with a live _pid only when finish() was not called, for instance when an exception
// unwinds past the object. The check also matters because kill() with -1 would signal every
// process the user may signal.
ChildProcess::~ChildProcess() {
    _input.reset();
    if (_pid > 0) {
        ::kill(_pid, SIGKILL);
        (void)reap();
    }
}

// Forgets _pid whatever the outcome, since a reaped id can be reused by the system for an
// unrelated process. After this, the destructor does nothing more and finish() refuses to run.
std::optional<int> ChildProcess::reap() {
    int status = 0;
    int rc;
    while ((rc = ::waitpid(_pid, &status, 0)) < 0 && errno == EINTR) {
    }
    _pid = -1;
    if (rc < 0) return std::nullopt;
    return status;
}

void ChildProcess::write(const void* bytes, std::size_t size) {
    if (!_input) throw BuildError(describe() + ": its input is closed");
    auto* p = static_cast<const char*>(bytes);
    // A pipe may accept only part of a buffer, so the loop advances by what was taken: of 921600
    // bytes, a first write of 65536 leaves 856064 for the next rounds.
    while (size > 0) {
        ssize_t n = ::write(_input.get(), p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before closing the descriptor and reaping, either of which may change errno.
            int error = errno;
            _input.reset();
            // Reap it now, so the message can quote why it stopped.
            (void)reap();
            throw BuildError(describe() + " stopped reading its input (" + errnoText(error) + "):\n" + tail(output()));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void ChildProcess::finish() {
    // Must come before the wait: a program that reads its input to the end would not exit while
    // this write end is open, and the wait would never return.
    _input.reset();
    if (_pid <= 0) throw BuildError(describe() + " has already ended");
    const std::optional<int> reaped = reap();
    if (!reaped) throw BuildError("cannot wait for " + describe() + ": " + errnoText(errno));
    const int status = *reaped;
    // The exit code means something only when the program exited by itself; one ended by a signal
    // is a failure too and is reported by signal number.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string how = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                            : "ended by signal " + std::to_string(WTERMSIG(status));
        throw BuildError(describe() + " " + how + ":\n" + tail(output()));
    }
}

std::string ChildProcess::output() const {
    std::string text;
    if (!_capture) return text;
    char buffer[8192];
    off_t at = 0;
    for (;;) {
        // Reads at an explicit position because the child writes through the same open file: a
        // plain read would move the shared offset and so the place where its next output lands.
        ssize_t n = ::pread(_capture.get(), buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

std::string ChildProcess::describe() const {
    std::string text = _argv[0];
    // Enough of the command line to tell which clip it was.
    if (!_argv.empty()) text += " (... " + _argv.back() + ")";
    return text;
}

// Empty input selects /dev/null, so the program sees the end of its input at once. If write() or
// finish() throws, the child object's destructor cleans up.
std::string runProgram(const std::vector<std::string>& argv, std::string_view input) {
    ChildProcess child(argv, input.empty() ? ChildProcess::Input::None : ChildProcess::Input::Pipe);
    if (!input.empty()) child.write(input);
    child.finish();
    return child.output();
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) throw BuildError("cannot make folder " + path.parent_path().string() + ": " + ec.message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the last buffered bytes, so the single check afterwards covers a failed
    // open, a failed write and a full disk alike.
    out.close();
    if (!out) throw BuildError("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BuildError("cannot read " + path.string());
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw BuildError("cannot read " + path.string());
    return bytes;
}

void writePropertyList(const platform::Value& value, const fs::path& path) {
    // Serialised completely before the file is opened, so a value that cannot be converted leaves
    // an existing file untouched.
    auto data = platform::propertyListData(value, platform::PropertyListFormat::XML);
    if (!data) throw BuildError("cannot make a property list for " + path.string());
    writeFile(path, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

void writePng(cairo_surface_t* surface, const fs::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) throw BuildError("cannot make folder " + path.parent_path().string() + ": " + ec.message());
    cairo_surface_flush(surface);
    // Cairo's PNG writer adds neither a time nor a text chunk, so the bytes
    // depend on the pixels alone.
    cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    if (status != CAIRO_STATUS_SUCCESS)
        throw BuildError("cannot write " + path.string() + ": " + cairo_status_to_string(status));
}

void writePvr(cairo_surface_t* surface, const fs::path& path) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if (!data || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32)
        throw BuildError("cannot write " + path.string() + ": not a 32-bit picture");

    std::string bytes;
    // Low byte first whatever the machine's byte order: 0x03525650 is stored as 50 56 52 03.
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // Version 3 header: premultiplied (as cairo draws), channels r g b a of
    // 4 bits each, linear colour space, unsigned normalised, one surface,
    // face and level, no metadata.
    put32(0x03525650);
    put32(2);
    // The explicit length takes exactly these eight bytes. With the eleven 32-bit fields around
    // them the header comes to 52 bytes, and height goes before width.
    bytes += std::string("rgba\x04\x04\x04\x04", 8);
    put32(0);
    put32(0);
    put32(static_cast<std::uint32_t>(height));
    put32(static_cast<std::uint32_t>(width));
    for (std::uint32_t v : {1u, 1u, 1u, 1u, 0u}) put32(v);
    for (int y = 0; y < height; ++y) {
        // Steps by stride, not by width, because cairo decides how long a row is in memory.
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = pixels[x];
            // Rounded to 4 bits a channel; red in the top bits of the 16.
            auto nibble = [&](int shift) { return ((((p >> shift) & 0xff) * 15 + 127) / 255) & 0xf; };
            // Cairo keeps alpha in the top byte, then red, green and blue; here alpha moves to the
            // lowest nibble. Opaque red 0xffff0000 becomes 0xf00f, stored as 0f f0. The rounding
            // takes a channel of 128 to (1920 + 127) / 255 = 8.
            const auto v = static_cast<std::uint16_t>(nibble(16) << 12 | nibble(8) << 8 | nibble(0) << 4 | nibble(24));
            bytes.push_back(static_cast<char>(v & 0xff));
            bytes.push_back(static_cast<char>(v >> 8));
        }
    }
    writeFile(path, bytes);
}

void writeJpeg(cairo_surface_t* surface, const fs::path& path, int quality) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if (!data || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32)
        throw BuildError("cannot write " + path.string() + ": not a 32-bit picture");

    platform::Result<std::vector<std::uint8_t>> bytes =
        platform::encodeJPEG({.width = width,
                              .height = height,
                              .layout = platform::JPEGLayout::XRGB32,
                              .pixels = data,
                              .stride = static_cast<std::size_t>(stride)},
                             quality);
    if (!bytes) throw BuildError("cannot write " + path.string() + ": " + bytes.error().localizedDescription());
    const std::string out(bytes->begin(), bytes->end());
    writeFile(path, out);
}

namespace {

// Collects a digest piece by piece, so hashFolder need not hold all files at once. hex() finalises
// the context, so it is called once, after the last update().
class Sha256 {
public:
    Sha256() : _context(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!_context || EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) != 1)
            throw BuildError("cannot start a SHA-256 digest");
    }
    void update(const void* bytes, std::size_t size) {
        if (size && EVP_DigestUpdate(_context.get(), bytes, size) != 1) throw BuildError("SHA-256 update failed");
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(_context.get(), digest, &length) != 1) throw BuildError("SHA-256 final failed");
        static const char* digits = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            // High nibble first: the byte 0xa7 gives "a7".
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 15];
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> _context;
};

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hex();
}

std::string hashFolder(const fs::path& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // A failing step sets `ec` and ends the loop, so the check behind it keeps a partial listing
    // from being hashed as if it were complete.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(fs::relative(it->path(), folder).generic_string());
    }
    if (ec) throw BuildError("cannot list " + folder.string() + ": " + ec.message());
    // Directory order differs between file systems; sorting makes the digest depend on names and
    // contents alone.
    std::sort(files.begin(), files.end());

    Sha256 digest;
    for (const auto& name : files) {
        std::string contents = readFile(folder / name);
        digest.update(name.data(), name.size() + 1);  // with its NUL
        std::uint8_t size[8];
        std::uint64_t n = contents.size();
        // The length marks where the contents end, so bytes cannot shift between one file and the
        // next name unnoticed. A size of 300 gives 2c 01 and six zeros.
        for (int i = 0; i < 8; ++i) size[i] = static_cast<std::uint8_t>(n >> (8 * i));
        digest.update(size, sizeof size);
        digest.update(contents.data(), contents.size());
    }
    return digest.hex();
}

void runJobs(int jobs, std::vector<std::function<void()>> tasks) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr firstFailure;
    std::mutex failureMutex;

    // Each fetch_add hands out a different index, so no task runs twice. The flag is read before
    // taking another task, which lets running tasks finish after a failure.
    auto worker = [&] {
        while (!failed.load()) {
            std::size_t index = next.fetch_add(1);
            if (index >= tasks.size()) return;
            try {
                tasks[index]();
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!firstFailure) firstFailure = std::current_exception();
                failed = true;
            }
        }
    };
    // The calling thread counts as one worker: 4 jobs with 3 tasks give a count of 3, hence 2
    // extra threads. Zero or negative jobs still run everything on the caller, and an empty list
    // returns at once.
    std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(jobs, 1)), tasks.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < count; ++i) threads.emplace_back(worker);
    worker();
    // The threads use this function's locals by reference, so they must all end before it returns.
    // After the joins, firstFailure can be read without the lock.
    for (auto& t : threads) t.join();
    if (firstFailure) std::rethrow_exception(firstFailure);
}

void progress(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}

}  // namespace knot_assets
