/*
 * Steps in when the program terminates on an uncaught exception: it sends a fatal exception hit,
 * waits for it to be stored, gives the dispatch a bounded time, and then ends the process through
 * the handler that was there before. A single flag lets one termination through; it is not reset.
 */
#include "analytics/PAIUncaughtExceptionHandler.h"

#include <atomic>
#include <cstdlib>
#include <exception>

#include "analytics/PAI.h"
#include "analytics/PAIExceptionParser.h"
#include "analytics/PAIFields.h"
#include "analytics/PAILogger.h"
#include "platform/foundation/RunLoop.h"

namespace {

std::terminate_handler gPredecessor = nullptr;
std::atomic<std::int32_t> gHandling{0};
constexpr double kWaitSeconds = 5.0;

void terminateHandler() { PAIUncaughtExceptionHandler::handleTermination(); }

[[noreturn]] void endAsBefore() {
    // abort() follows for a missing predecessor and for one that returns.
    if (gPredecessor) gPredecessor();
    std::abort();
}

}  // namespace

void PAIUncaughtExceptionHandler::install() {
    std::terminate_handler current = std::get_terminate();
    // Installing twice would record this handler as its own predecessor, and endAsBefore() would
    // call it again.
    if (current == terminateHandler) return;
    gPredecessor = current;
    std::set_terminate(terminateHandler);
}

void PAIUncaughtExceptionHandler::uninstall() {
    // A handler set later by other code is left in place.
    if (std::get_terminate() != terminateHandler) return;
    std::set_terminate(gPredecessor);
}

bool PAIUncaughtExceptionHandler::isInstalled() { return std::get_terminate() == terminateHandler; }

void PAIUncaughtExceptionHandler::handleTermination() {
    std::exception_ptr exception = std::current_exception();
    std::int32_t expected = 0;
    // Another thread's termination, or one raised while the hit is being sent, finds 1 here and
    // aborts.
    if (!gHandling.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
        PAI_LOG_WARNING("Bailing on multiple uncaught exceptions: %s",
                        PAIException::fromExceptionPointer(exception).name.c_str());
        std::abort();
    }
    // Termination without an exception (std::terminate called directly) is
    // none of this handler's business.
    if (!exception) endAsBefore();

    PAIException info = PAIException::fromExceptionPointer(exception);
    PAI_LOG_WARNING("Uncaught exception: %s: %s", info.name.c_str(), info.reason.c_str());
    std::string description = PAIExceptionParser::exceptionDescription(info, 150);

    PAI* pai = PAI::sharedInstance();
    platform::Ref<PAITracker> tracker = pai->defaultTrackerWithoutUsage();
    if (tracker) {
        PAIParameters hit{{kPAIHitType, kPAIException}, {kPAIExDescription, description}, {kPAIExFatal, "1"}};
        if (auto* impl = dynamic_cast<PAITrackerImpl*>(tracker.get())) {
            impl->sendWithoutUsage(hit);
        } else {
            tracker->send(hit);
        }
        // Stored before anything else happens: the hit survives whatever follows.
        PAIBatchingDispatcher::waitForAnalyticsThread();
    }
    pai->dispatch();
    platform::Ref<PAIBatchingDispatcher> dispatcher = pai->dispatcher();
    // The first wait came before dispatch(), so this one lets the analytics thread catch up before
    // hasConnection() is asked.
    PAIBatchingDispatcher::waitForAnalyticsThread();
    platform::RunLoop::current()->runUntil([&] { return !dispatcher || !dispatcher->hasConnection(); }, kWaitSeconds);
    endAsBefore();
}
