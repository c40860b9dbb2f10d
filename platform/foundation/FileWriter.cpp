/*
 * Turns each request into a numbered block on one serial queue and keeps a record of what is still
 * to come. ask() gives out the ticket, notes the expected contents under the normalized path and
 * queues the work; once the block has run, it advances the done count, settles the path's entries
 * and wakes the waiters. Blocks end in ticket order, so that one count answers any wait. The
 * blocks share ownership of the state, which therefore outlives the writer while work remains.
 */
#include "platform/foundation/FileWriter.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"

namespace platform {

namespace {

SharedInstance<FileWriter> gSharedFileWriter;

// Paths are compared as written, less "." and doubled separators.
std::string key(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

Error posixError(int error, const std::string& path) {
    return Error(kPOSIXErrorDomain, error, path + ": " + std::strerror(error));
}

}  // namespace

bool fileExists(const std::string& path) {
    // Waiting work outranks the disk: a file about to be moved away reads as gone though it is
    // still there. Using existing() keeps a mere question from creating the writer.
    if (const FileWriter* writer = FileWriter::existing())
        if (std::optional<FileWriter::Pending> pending = writer->pending(path)) return pending->contents.has_value();
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool isDiskFull(const Error& error) {
    std::int64_t code = error.domain() == kPOSIXErrorDomain ? error.code() : 0;
    const Value& underlying = error.detail(kUnderlyingSystemErrorKey);
    // A numeric underlying errno replaces the error's own code, whatever the domain. With neither,
    // code stays 0 and matches no errno.
    if (underlying.isNumber()) code = underlying.integerValue();
    return code == ENOSPC || code == EDQUOT;
}

// The work asked and not ended, by path; guarded by `mutex`.
struct FileWriter::State {
    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    Ticket asked = 0;
    // Never above asked. With asked at 5 and done at 3, tickets 4 and 5 are outstanding.
    Ticket done = 0;
    struct Waiting {
        Ticket ticket;
        Pending pending;
    };
    // The newest work asked on each path, until it ends.
    std::map<std::string, Waiting> waiting;
    // The last ended write of each path that failed, until one ends well.
    std::map<std::string, Error> failed;
};

FileWriter* FileWriter::shared() { return gSharedFileWriter.get(); }

FileWriter* FileWriter::existing() { return gSharedFileWriter.peek(); }

FileWriter::FileWriter() : _state(std::make_shared<State>()) {
    // Any thread may make the shared writer, one without a pool of its own too.
    AutoreleasePool pool;
    _queue = DispatchQueue::serial("file writer");
}

FileWriter::Ticket FileWriter::ask(const std::string& path, Pending pending, std::function<std::optional<Error>()> work,
                                   Done done) {
    std::lock_guard lock(_state->mutex);
    const Ticket ticket = ++_state->asked;
    // Work on no file (a sweep) is waited for by its ticket alone.
    const std::string name = path.empty() ? std::string() : key(path);
    // A newer request on the same path replaces the older entry, so readers see the latest bytes,
    // but the older work still runs.
    if (!name.empty()) _state->waiting[name] = State::Waiting{ticket, std::move(pending)};
    // Queued under the lock, so that the queue's order is the tickets'.
    _queue->async([state = _state, ticket, name, work = std::move(work), done = std::move(done)] {
        // The work and its callback run without the lock, so askers and readers are not held up by
        // the disk, and the callback may ask for more work. It must not wait without a deadline
        // for its own ticket, which counts as done only further down.
        const std::optional<Error> failure = work();
        if (failure) log("FileWriter: %s", failure->localizedDescription().c_str());
        if (done) done(failure);
        {
            std::lock_guard lock(state->mutex);
            state->done = ticket;
            auto it = state->waiting.find(name);
            // If ticket 7 ends while ticket 9 waits on the same path, the entry belongs to 9 and
            // must stay, or readers would fall back to the disk too early.
            if (it != state->waiting.end() && it->second.ticket == ticket) state->waiting.erase(it);
            if (!name.empty() && failure)
                state->failed.insert_or_assign(name, *failure);
            else if (!name.empty())
                state->failed.erase(name);
        }
        state->ended.notify_all();
    });
    return ticket;
}

FileWriter::Ticket FileWriter::write(const std::string& path, Data data, Done done) {
    // Copied before data is moved into the work below: one copy answers readers, the other is
    // written.
    Pending pending{data};
    return ask(
        path, std::move(pending),
        [path, data = std::move(data)]() -> std::optional<Error> {
            // The folder may have gone since the file was last written.
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
            if (ec) return posixError(ec.value(), std::filesystem::path(path).parent_path().string());
            return tryWriteFile(path, data);
        },
        std::move(done));
}

FileWriter::Ticket FileWriter::move(const std::string& from, const std::string& to, Done done) {
    // A Pending without contents marks the source as gone. A failed rename is recorded under the
    // source path too.
    return ask(
        from, Pending{},
        [from, to]() -> std::optional<Error> {
            std::error_code ec;
            std::filesystem::rename(from, to, ec);
            if (ec) return posixError(ec.value(), from);
            return std::nullopt;
        },
        std::move(done));
}

FileWriter::Ticket FileWriter::removeLeftovers(const std::string& folder,
                                               std::function<void(std::size_t removed)> removed) {
    // The empty path leaves no entry among the waiting or failed work, so pending() and
    // whyNotWritten() know nothing of a sweep.
    return ask({}, Pending{},
               [folder, removed = std::move(removed)]() -> std::optional<Error> {
                   const std::size_t count = removeLeftoverTemporaryFilesUnder(folder);
                   if (count > 0) log("FileWriter: removed %zu temporary files left by saves cut short", count);
                   if (removed) removed(count);
                   return std::nullopt;
               },
               {});
}

bool FileWriter::waitFor(Ticket ticket, std::optional<Clock::time_point> deadline) const {
    std::unique_lock lock(_state->mutex);
    // Tested with >= because later work may have ended before this thread wakes. Ticket 0 counts
    // as ended from the start.
    const auto ended = [&] { return _state->done >= ticket; };
    if (!deadline) {
        _state->ended.wait(lock, ended);
        return true;
    }
    // Returns the condition's value at the end, so work that finishes just as the deadline passes
    // still counts.
    return _state->ended.wait_until(lock, *deadline, ended);
}

bool FileWriter::waitUntilDone(std::optional<Clock::time_point> deadline) const {
    // The last ticket is read once, so work asked during the wait does not prolong it.
    // lastTicket() releases the mutex before waitFor() takes it.
    return waitFor(lastTicket(), deadline);
}

bool FileWriter::hasEnded(Ticket ticket) const {
    std::lock_guard lock(_state->mutex);
    return _state->done >= ticket;
}

FileWriter::Ticket FileWriter::lastTicket() const {
    std::lock_guard lock(_state->mutex);
    return _state->asked;
}

std::optional<FileWriter::Pending> FileWriter::pending(const std::string& path) const {
    std::lock_guard lock(_state->mutex);
    auto it = _state->waiting.find(key(path));
    if (it == _state->waiting.end()) return std::nullopt;
    return it->second.pending;
}

std::optional<Error> FileWriter::whyNotWritten(const std::string& path) const {
    const std::string name = key(path);
    std::lock_guard lock(_state->mutex);
    // A write that failed says more than the one asked again since.
    auto it = _state->failed.find(name);
    if (it != _state->failed.end()) return it->second;
    if (_state->waiting.contains(name))
        return Error(kFileWriterErrorDomain, static_cast<std::int64_t>(FileWriterError::StillWriting),
                     name + ": its write had not ended");
    return std::nullopt;
}

}  // namespace platform
