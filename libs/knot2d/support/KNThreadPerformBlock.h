// Running a block on another thread's run loop: how background work (texture
// loads, vertex-array set-up) hands its results to the director's thread.
//
//   performBlock(platform::Thread::mainThread(), [=] { cache->addLoaded(texture); });
//   performBlock(worker, [](platform::Object* param) { use(param); }, texture, true);
//
// The receiving thread must be turning its run loop. With waitUntilDone the
// caller blocks until the block has run; for the calling thread's own object
// the block then runs at once.
#pragma once

#include <functional>

#include "platform/foundation/Object.h"
#include "platform/foundation/Thread.h"

// A block and the object it is to be called with, carried to the receiving
// thread together. Retains the object until it is released itself.
class KNObjectWith2Params : public platform::Object {
public:
    using Block = std::function<void(platform::Object*)>;

    const Block& block() const { return _block; }
    void setBlock(Block block) { _block = std::move(block); }
    platform::Object* param() const { return _param.get(); }
    void setParam(platform::Object* param) { _param = param; }

private:
    Block _block;
    platform::Ref<platform::Object> _param;
};

// Runs `block` on `thread`; false when the thread has ended and the block
// cannot run.
bool performBlock(platform::Thread* thread, std::function<void()> block, bool waitUntilDone = false);
// Runs `block` with `object` on `thread`; the object is retained until then.
bool performBlock(platform::Thread* thread, KNObjectWith2Params::Block block, platform::Object* object,
                  bool waitUntilDone);

// What the receiving thread runs.
void executeBlock(const std::function<void()>& block);
void executeBlock2(KNObjectWith2Params* params);
