// Sends the hit dispatcher's GET requests one at a time and tells it whether
// the network is reachable.
//
//   auto network = platform::make<TAGNetworking>([](TAGNetworking& n) { return n.init(); });
//   network->sendURL("https://pixel.example/p", [](TAGNetOperation* op) { ... });   // on the tag thread
//
// Every request is a GET with the tag manager's User-Agent
// (TAGDispatchUtil::userAgentString) that ignores every cache. Reachability
// is watched from creation on (TAGNetReachability: the system's network
// state; a request that fails changes nothing); isReachable starts true and
// follows each status change, as reported on the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "platform/foundation/Operation.h"
#include "platform/net/URLRequest.h"
#include "tagmanager/hits/TAGNetOperation.h"
#include "tagmanager/hits/TAGNetReachability.h"

class TAGNetworking : public platform::OperationQueue {
public:
    // The host the watcher is named after. Nothing resolves or contacts it:
    // reachability is the system's network state.
    static constexpr const char* kReachabilityHost = "tagmanager.pulse.example";

    bool init();
    // A watcher on other platform operations (tests).
    bool initWithReachabilityApi(const PAIReachabilityApi* api);

    bool isReachable() const { return _isReachable.load(); }
    // Called with the new value every time isReachable is set (on the main
    // thread, where status changes arrive).
    void setReachableObserver(std::function<void(bool)> observer);
    TAGNetReachability* reachability() const { return _reachability.get(); }

    platform::Ref<platform::URLRequest> requestWithURL(const std::string& url) const;
    // Queues the request; the completion runs on the tag thread once the
    // operation finished.
    platform::Ref<TAGNetOperation> sendURL(const std::string& url, TAGNetOperation::Completion completion);

protected:
    ~TAGNetworking() override;

private:
    void setReachable(bool reachable);

    std::atomic<bool> _isReachable{true};
    platform::Ref<TAGNetReachability> _reachability;
    std::mutex _observerMutex;
    std::function<void(bool)> _reachableObserver;  // guarded by _observerMutex
};
