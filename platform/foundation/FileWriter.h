// The program's writer of small files (its defaults, the game's records): a
// thread of its own that writes each file atomically (tryWriteFile: a
// temporary file beside it, flushed to the disk, then renamed into place),
// one after another in the order they were asked for, so that whoever asks
// (the main thread, from the launch to the stop) never waits for the disk.
// Until its write has ended, readFile answers a path with the bytes asked to
// be written there, as the file will hold them, and a file asked to be moved
// away reads as gone.
//
//   platform::FileWriter* writer = platform::FileWriter::shared();
//   const auto ticket = writer->write(path, bytes);   // returns at once
//   platform::readFile(path);                         // `bytes`, from memory
//   writer->waitFor(ticket, deadline);                // the end of a run
//   if (auto why = writer->whyNotWritten(path)) ...   // a full disk, say
//
// A write that fails leaves the file as it was and is logged; whyNotWritten
// says why until a later write of the path ends well. The end of a run waits
// for what was asked at most kEndWaitSeconds: a write the process's end cuts
// short leaves the file as it was, and its temporary file beside it, which
// the next launch's removeLeftovers takes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

namespace platform {

class DispatchQueue;

inline constexpr const char* kFileWriterErrorDomain = "FileWriterErrorDomain";
enum class FileWriterError : std::int64_t {
    // The write was asked for and has not ended yet (a slow or stuck disk).
    StillWriting = 1,
};

// writeFile, with the reason when it fails: kPOSIXErrorDomain and the errno
// of the step that failed (ENOSPC: the disk is full).
[[nodiscard]] std::optional<Error> tryWriteFile(const std::string& path, const Data& data);

// Whether `path` names something on the disk as readFile sees it: once the
// writes and moves asked of the program's file writer have ended.
bool fileExists(const std::string& path);

// Whether an error says the disk had no room: ENOSPC or EDQUOT, as an errno
// of its own or under kUnderlyingSystemErrorKey.
bool isDiskFull(const Error& error);
// The errno behind an error of another domain (an SQLite store's), as a
// detail of it.
inline constexpr const char* kUnderlyingSystemErrorKey = "UnderlyingSystemError";

class FileWriter : public Object {
public:
    using Clock = std::chrono::steady_clock;
    // Numbers the work asked of a writer, from 1, in the order it is done.
    using Ticket = std::uint64_t;
    // Called on the writer's thread once the work has ended, before a waiter
    // hears of it: nothing, or why it failed.
    using Done = std::function<void(const std::optional<Error>& failure)>;

    // The longest the end of a run waits for the writes asked for before.
    static constexpr double kEndWaitSeconds = 0.25;

    // The program's writer, made on first use.
    static FileWriter* shared();
    // The shared writer when one was made, else null; never makes one.
    static FileWriter* existing();

    // For platform::make; the program uses the shared writer.
    FileWriter();

    // Writes `data` to `path` atomically, making its folder when it is missing.
    Ticket write(const std::string& path, Data data, Done done = {});
    // Renames `from` to `to`, replacing `to` (a damaged file set aside).
    Ticket move(const std::string& from, const std::string& to, Done done = {});
    // Removes what writes cut short by an earlier process's end left in
    // `folder` and under it (removeLeftoverTemporaryFilesUnder), before the
    // work asked after this: the sweep of the home at launch, off the
    // asking thread. `removed` hears how many went, on the writer's thread.
    Ticket removeLeftovers(const std::string& folder, std::function<void(std::size_t removed)> removed = {});

    // Waits until the work `ticket` numbers (and so all asked before it) has
    // ended, or until `deadline`: true when it has.
    bool waitFor(Ticket ticket, std::optional<Clock::time_point> deadline = std::nullopt) const;
    // The same for all the work asked so far.
    bool waitUntilDone(std::optional<Clock::time_point> deadline = std::nullopt) const;
    bool hasEnded(Ticket ticket) const;
    // The number of the last work asked for; 0 before any.
    Ticket lastTicket() const;

    // What `path` holds once the work asked so far has ended, while that work
    // has not: its bytes, or none for a file moved away. Nothing when no work
    // on `path` is waiting.
    struct Pending {
        std::optional<Data> contents;
    };
    std::optional<Pending> pending(const std::string& path) const;
    // Why `path` does not hold what was last asked to be written there: the
    // last of its writes that ended failed (the reason, also while another
    // is under way), or its write has not ended
    // (FileWriterError::StillWriting). Nothing when it does, or when nothing
    // was asked.
    std::optional<Error> whyNotWritten(const std::string& path) const;

private:
    struct State;
    Ticket ask(const std::string& path, Pending pending, std::function<std::optional<Error>()> work, Done done);

    Ref<DispatchQueue> _queue;
    // Shared with the queued work, which may run on while the process ends.
    std::shared_ptr<State> _state;
};

}  // namespace platform
