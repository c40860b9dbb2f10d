// The tag manager's own thread, "TAGThread", where the hit store, the
// dispatch timer and the hit requests live; the hit store's file path; and
// the User-Agent of hit requests. The thread is started on first use and
// turns its run loop for the rest of the process, waiting while it has
// nothing to do.
//
//   TAGDispatchUtil::background([] { ... }, TAGDispatchUtil::Wait::No);
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Thread.h"

class TAGDispatchUtil {
public:
    enum class Wait { No, Yes };

    static platform::Thread* thread();
    static bool isTagThread();
    // Runs `block` on the tag thread: at once when called there, otherwise
    // posted, the caller waiting for it only with Wait::Yes. False when the
    // thread has ended.
    static bool background(std::function<void()> block, Wait wait);

    // The Library folder plus `fileName`; nothing without a Library folder.
    static std::optional<std::string> databaseFullPath(const std::string& fileName);

    // "PulseTagManager/3.06 (<model>; U; CPU <system> <version> like Mac OS X; <language>-<country>)".
    static std::string userAgentString();

    TAGDispatchUtil() = delete;
};
