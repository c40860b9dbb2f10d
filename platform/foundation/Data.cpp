#include "platform/foundation/Data.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/FileWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <regex>

namespace platform {

namespace {

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A name beside `path` that no other writer (thread or process) picks.
std::string temporaryName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp.%d.%u.%08llx", static_cast<int>(::getpid()), counter.fetch_add(1),
                  static_cast<unsigned long long>(random() & 0xffffffffu));
    return path + suffix;
}

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads exactly `count` digits at `pos`.
bool readDigits(const std::string& s, std::size_t& pos, std::size_t count, unsigned& out) {
    if (pos + count > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + unsigned(c - '0');
    }
    pos += count;
    return true;
}

bool expect(const std::string& s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// How old an unlocked temporary file must be to count as left over: a
// writer creates its file and then locks it, and a file found between the
// two is young.
constexpr double kLeftoverAgeSeconds = 60;

// A temporary file of writeFile that no writer holds any more: not locked
// (writeFile holds its lock until the file is renamed or removed, and the
// lock goes with its process, whatever process namespace the writer or this
// one lives in: a process id says nothing across namespaces) and not
// young. The lock taken here is held while the caller removes the file.
bool isAbandonedTemporaryFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) return false;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a writer holds it
    struct stat opened {};
    struct stat named {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    const double age = Date::now().timeIntervalSince1970() - static_cast<double>(opened.st_mtim.tv_sec);
    if (age < kLeftoverAgeSeconds) return false;
    // Still the file of that name (a writer may have renamed its own away).
    return ::stat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

}  // namespace

std::optional<Data> readFile(const std::string& path) {
    // What the program asked to be written there and the disk may not have yet.
    if (const FileWriter* writer = FileWriter::existing())
        if (std::optional<FileWriter::Pending> pending = writer->pending(path)) return pending->contents;
    FileDescriptor file;
    do {
        file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    } while (!file && errno == EINTR);
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;

    Data data;
    if (S_ISREG(info.st_mode) && info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

std::optional<Error> tryWriteFile(const std::string& path, const Data& data) {
    const auto failed = [&path](int error) {
        return Error(kPOSIXErrorDomain, error, path + ": " + std::strerror(error));
    };
    if (path.empty()) return failed(ENOENT);
    // A new file gets the usual permissions (0666 less the umask); an existing
    // one keeps its own.
    mode_t mode = 0666;
    struct stat existing {};
    bool keepMode = ::stat(path.c_str(), &existing) == 0;
    if (keepMode && S_ISDIR(existing.st_mode)) return failed(EISDIR);

    std::string temporary;
    FileDescriptor file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = temporaryName(path);
        file.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!file && errno != EEXIST && errno != EINTR) return failed(errno);
    }
    if (!file) return failed(EEXIST);
    // Held until the file has its real name or is gone: a sweep of
    // leftovers (removeLeftoverTemporaryFiles) leaves a locked file alone,
    // whichever process, in whichever PID namespace, holds the lock.
    while (::flock(file.get(), LOCK_EX) != 0 && errno == EINTR) {
    }

    // The errno of the first step that failed.
    int error = 0;
    if (!writeAll(file.get(), data.data(), data.size())) error = errno;
    if (!error && keepMode && ::fchmod(file.get(), existing.st_mode & 07777) != 0) error = errno;
    // The data must be on disk before the rename makes it the file, or a
    // crash could leave an empty file under the real name.
    if (!error && ::fsync(file.get()) != 0) error = errno;
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error) ::unlink(temporary.c_str());
    if (::close(file.release()) != 0 && !error) error = errno;
    if (error) return failed(error);
    return std::nullopt;
}

bool writeFile(const std::string& path, const Data& data) { return !tryWriteFile(path, data); }

namespace {

// The names temporaryName gives: "<name>.tmp.<pid>.<count>.<8 hex digits>";
// the first group is the file's own name.
const std::regex& temporaryPattern() {
    static const std::regex& pattern = *new std::regex(R"(^(.+)\.tmp\.[0-9]+\.[0-9]+\.[0-9a-f]{8}$)");
    return pattern;
}

}  // namespace

std::size_t removeLeftoverTemporaryFiles(const std::string& folder, const std::string& namePrefix) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::smatch match;
        if (!std::regex_match(name, match, temporaryPattern()) || match[1].str().rfind(namePrefix, 0) != 0) continue;
        if (isAbandonedTemporaryFile(entry->path().string()) && ::unlink(entry->path().c_str()) == 0) ++removed;
    }
    return removed;
}

std::size_t removeLeftoverTemporaryFilesUnder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    std::error_code error;
    // A folder that cannot be read is passed over, not the walk ended.
    fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && entry != end; entry.increment(error)) {
        if (!entry->is_regular_file(error) || error) {
            error.clear();
            continue;
        }
        const std::string name = entry->path().filename().string();
        if (!std::regex_match(name, temporaryPattern())) continue;
        if (isAbandonedTemporaryFile(entry->path().string()) && ::unlink(entry->path().c_str()) == 0) ++removed;
    }
    return removed;
}

Date Date::now() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    return Date(duration_cast<duration<double>>(since).count());
}

std::string Date::iso8601() const {
    if (!std::isfinite(_t)) return {};
    double whole = std::floor(_t);
    // Years beyond four digits have no place in the format.
    if (whole < -62167219200.0 || whole > 253402300799.0) return {};
    auto seconds = static_cast<std::int64_t>(whole);
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    std::int64_t rest = seconds - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m, d,
                  static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60));
    return buffer;
}

std::optional<Date> Date::fromISO8601(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SS, optional fraction, then Z or an offset (+HH:MM,
    // +HHMM, +HH).
    std::size_t pos = 0;
    unsigned year, month, day, hour, minute, second;
    if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') || !readDigits(text, pos, 2, month) ||
        !expect(text, pos, '-') || !readDigits(text, pos, 2, day))
        return std::nullopt;
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
    ++pos;
    if (!readDigits(text, pos, 2, hour) || !expect(text, pos, ':') || !readDigits(text, pos, 2, minute) ||
        !expect(text, pos, ':') || !readDigits(text, pos, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;

    double fraction = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        double scale = 0.1;
        std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            fraction += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }

    std::int64_t offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        unsigned oh = 0, om = 0;
        if (!readDigits(text, pos, 2, oh)) return std::nullopt;
        if (pos < text.size()) {
            expect(text, pos, ':');
            if (!readDigits(text, pos, 2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    std::int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return Date(static_cast<double>(seconds) + fraction);
}

}  // namespace platform
