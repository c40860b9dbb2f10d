// Byte buffers and points in time, as property lists and the network carry them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using Data = std::vector<std::uint8_t>;

inline Data dataFromString(const std::string& s) { return Data(s.begin(), s.end()); }
inline std::string stringFromData(const Data& d) { return std::string(d.begin(), d.end()); }

// Reads a whole file; nothing when it cannot be read. A file the program's
// file writer (FileWriter.h) was asked to write or move away and has not yet
// is read as it will be: the bytes asked for, or gone.
std::optional<Data> readFile(const std::string& path);
// Writes atomically (to a temporary name in the same folder, flushed to the
// disk, then renamed), and waits for the disk meanwhile. The temporary file
// is locked (flock) by its writer until it is renamed. tryWriteFile
// (FileWriter.h) says why it failed.
[[nodiscard]] bool writeFile(const std::string& path, const Data& data);
// Removes the temporary files that writeFile left in `folder` when its
// process ended in the middle of a write, for the files whose names begin
// with `namePrefix`: those no writer holds locked and that are a minute old
// or more. A writer's lock goes only with its write or its process, so a
// write under way is never touched, whichever process (and PID namespace)
// it runs in. Returns how many went.
std::size_t removeLeftoverTemporaryFiles(const std::string& folder, const std::string& namePrefix);
// The same for every file of any name in `folder` and the folders under it
// (links are not followed): the sweep of a home at launch, which finds the
// leftovers of every writer that writes through writeFile, whatever it
// names its files. Returns how many went.
std::size_t removeLeftoverTemporaryFilesUnder(const std::string& folder);

// A point in time, as seconds since 1970-01-01 00:00:00 UTC.
class Date {
public:
    Date() = default;
    explicit Date(double secondsSince1970) : _t(secondsSince1970) {}

    static Date now();
    // Seconds between 1970 and 2001, the epoch of property-list dates.
    static constexpr double kReferenceDateOffset = 978307200.0;
    static Date fromReferenceDate(double seconds) { return Date(seconds + kReferenceDateOffset); }

    double timeIntervalSince1970() const { return _t; }
    double timeIntervalSinceReferenceDate() const { return _t - kReferenceDateOffset; }
    double timeIntervalSince(const Date& other) const { return _t - other._t; }
    double timeIntervalSinceNow() const { return _t - now()._t; }
    Date addingTimeInterval(double seconds) const { return Date(_t + seconds); }

    // "2001-01-01T00:00:00Z" (whole seconds, UTC), and back.
    std::string iso8601() const;
    static std::optional<Date> fromISO8601(const std::string& text);

    bool operator==(const Date& o) const { return _t == o._t; }
    bool operator!=(const Date& o) const { return _t != o._t; }
    bool operator<(const Date& o) const { return _t < o._t; }

private:
    double _t = 0;
};

}  // namespace platform
