#include "knot2d/support/KNThreadPerformBlock.h"

void executeBlock(const std::function<void()>& block) {
    if (block) block();
}

void executeBlock2(KNObjectWith2Params* params) {
    if (params->block()) params->block()(params->param());
}

bool performBlock(platform::Thread* thread, std::function<void()> block, bool waitUntilDone) {
    return platform::performOnThread(
        thread, [block = std::move(block)] { executeBlock(block); }, waitUntilDone);
}

bool performBlock(platform::Thread* thread, KNObjectWith2Params::Block block, platform::Object* object,
                  bool waitUntilDone) {
    // The pending call holds the carrier, and through it the object, until
    // the receiving thread has run it.
    auto params = platform::make<KNObjectWith2Params>();
    params->setBlock(std::move(block));
    params->setParam(object);
    return platform::performOnThread(
        thread, [params] { executeBlock2(params.get()); }, waitUntilDone);
}
