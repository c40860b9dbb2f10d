// For tests of helpers that misbehave: what a bounded child taken over by its
// work (or by a hook that runs before it) needs to write on the channel it
// answers on, as a child that dribbles or forges its answer does.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/foundation/ChildProcess.h"

namespace knot_test {

// The socket a child answers on: the one socket it holds that was not sent
// with its question. What a child taken over by its input writes there is
// up to it.
inline int answerChannel() {
    const auto sent = platform::questionFiles();
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && std::find(sent.begin(), sent.end(), fd) == sent.end())
            return fd;
    }
    return -1;
}

// The head of an answer as a child writes it: tag, answer length,
// processor time, log length.
inline std::string answerHead(std::uint64_t answer, std::uint64_t logged) {
    std::string head(25, '\0');
    head[0] = 'A';
    for (int i = 0; i < 8; ++i) {
        head[1 + i] = static_cast<char>(answer >> (8 * i));
        head[17 + i] = static_cast<char>(logged >> (8 * i));
    }
    return head;
}

}  // namespace knot_test
