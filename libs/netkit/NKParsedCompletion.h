// The completion of the request operations whose reply is parsed (JSON,
// property list, XML, image), written once: an error of the transfer or of
// the reply's status goes to the failure queue without parsing; otherwise
// the reply is parsed on `parseQueue` (off the main thread), and then an
// error the parse left goes to the failure queue, the parsed value to the
// success queue (`success` is always called; it checks for a caller's
// empty handler itself).
//
//   NKSetParsedCompletion(this, processingQueue(), [](NKJSONRequestOperation* op) { return op->responseJSON(); },
//                         [success](NKJSONRequestOperation* op, const auto& json) { if (success) success(op, json); },
//                         failure);
#pragma once

#include <utility>

#include "NKHTTPRequestOperation.h"
#include "platform/foundation/DispatchQueue.h"

template <class Operation, class Parse, class Success>
void NKSetParsedCompletion(Operation* operation, platform::DispatchQueue* parseQueue, Parse parse, Success success,
                           NKHTTPRequestOperation::Failure failure) {
    platform::Ref<Operation> self(operation);
    platform::Ref<platform::DispatchQueue> queue(parseQueue);
    // The block holds the operation until it has run; the base lets the
    // block go after that one run.
    operation->setCompletionBlock([self, queue, parse, success, failure] {
        auto fail = [self, failure](const platform::Error& e) {
            if (failure) self->failureQueue()->async([self, failure, e] { failure(self.get(), e); });
        };
        if (auto e = self->error()) return fail(*e);
        queue->async([self, parse, success, fail] {
            auto parsed = parse(self.get());
            if (auto e = self->error()) return fail(*e);
            self->successQueue()->async([self, success, parsed] { success(self.get(), parsed); });
        });
    });
}
