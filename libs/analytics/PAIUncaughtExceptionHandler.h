// Reports an uncaught exception as a fatal exception hit before the program
// ends. Installed as the C++ terminate handler (std::set_terminate), it:
//
//   1. lets only the first uncaught exception through (a second one is logged
//      and the program aborts at once);
//   2. describes the exception: its name, "\nTrace:" and the frames that
//      backtrace() can name, at most 150 characters;
//   3. sends {"&t": "exception", "&exd": description, "&exf": "1"} through the
//      default tracker's send path and waits until the analytics thread has
//      stored it;
//   4. asks for a dispatch and keeps this thread's run loop turning for at
//      most 5 seconds, until the request is answered or has failed;
//   5. calls the terminate handler that was installed before, so the program
//      ends as it would have (by default: a message and abort()).
//
// Fatal signals are not hooked: the client reports uncaught exceptions only,
// and a signal handler could not store a hit safely.
#pragma once

class PAIUncaughtExceptionHandler {
public:
    PAIUncaughtExceptionHandler() = delete;

    // Installs the handler when it is not the current one, keeping the
    // current one as its predecessor.
    static void install();
    // Puts the predecessor back when the handler is the current one.
    static void uninstall();
    static bool isInstalled();

    // The handler itself; never returns.
    [[noreturn]] static void handleTermination();
};
