/*
 * Wraps one URL request as an operation for a queue, with its connection living on the tag thread.
 * start() only marks it as executing and posts the real start; the connection's callbacks and
 * cancel() then meet in finish(), which reports the end to the queue and runs the completion.
 * State changes are announced by key, since an operation queue learns of them through key-value
 * observing.
 */
#include "tagmanager/hits/TAGNetOperation.h"

#include "tagmanager/hits/TAGDispatchUtil.h"

TAGNetOperation* TAGNetOperation::operationWithRequest(platform::URLRequest* request, Completion completion) {
    auto* operation = platform::makeAutoreleased<TAGNetOperation>();
    operation->_request = request;
    operation->_completion = std::move(completion);
    return operation;
}

// The value must change between the two notices, or observers would not see a proper change from
// old to new.
void TAGNetOperation::setExecuting(bool executing) {
    willChangeValueForKey("isExecuting");
    _executing.store(executing);
    didChangeValueForKey("isExecuting");
}

void TAGNetOperation::setFinished() {
    willChangeValueForKey("isFinished");
    _finished.store(true);
    didChangeValueForKey("isFinished");
}

void TAGNetOperation::start() {
    setExecuting(true);
    platform::Ref<TAGNetOperation> self(this);
    if (!TAGDispatchUtil::background([self] { self->startOnTagThread(); }, TAGDispatchUtil::Wait::No)) {
        _error = platform::Error(platform::kURLErrorDomain, platform::kURLErrorUnknown, "the tag thread has ended");
        setExecuting(false);
        setFinished();
    }
}

void TAGNetOperation::startOnTagThread() {
    if (_finished.load()) return;
    // A cancel() that came before the start leaves the finishing to this point, where the
    // operation counts as executing and finish() can report its end.
    if (_cancelled.load()) {
        finish();
        return;
    }
    _connection = platform::make<platform::URLConnection>();
    _connection->initWithRequest(_request.get(), this, false);
    _connection->setMaximumReplyLength(kMaximumReplyLength);
    _connection->scheduleInRunLoop(platform::RunLoop::current());
    _connection->start();
}

void TAGNetOperation::cancel() {
    platform::Ref<TAGNetOperation> self(this);
    TAGDispatchUtil::background(
        [self] {
            if (self->_finished.load()) return;
            if (self->_connection) self->_connection->cancel();
            // Drops a response that had already arrived, so the completion sees no status and a
            // cancelled request is not taken for a success.
            self->_response = nullptr;
            self->willChangeValueForKey("isCancelled");
            self->_cancelled.store(true);
            self->didChangeValueForKey("isCancelled");
            // Not yet started: start() finishes it when the queue gets to it.
            if (self->_executing.load()) self->finish();
        },
        TAGDispatchUtil::Wait::No);
}

void TAGNetOperation::finish() {
    // Lets only the first of several endings count, for instance a cancel() after loading has
    // finished.
    if (_finished.load()) return;
    _connection = nullptr;
    if (_executing.load()) {
        // The protector: the queue lets go of a finished operation.
        platform::Ref<TAGNetOperation> self(this);
        setExecuting(false);
        setFinished();
    }
    // Taken out of the member before it is called, so it runs at most once and whatever it
    // captured is released when it returns.
    if (Completion completion = std::exchange(_completion, nullptr)) completion(this);
}

void TAGNetOperation::connectionDidReceiveResponse(platform::URLConnection*, platform::URLResponse* response) {
    _response = response;
}

void TAGNetOperation::connectionDidFinishLoading(platform::URLConnection*) { finish(); }

void TAGNetOperation::connectionDidFailWithError(platform::URLConnection*, const platform::Error& error) {
    _error = error;
    finish();
}
