// One tag-manager container: the rules of its current resource, typed
// lookups of its macros, and its tags fired on data-layer events. It starts
// from the default container the bundle ships (binary, property-list or JSON
// file named like the id, the first that installs), replaces it with the
// saved copy once loading starts, and then keeps it fresh from the serving
// endpoint: twelve hours after a success, an hour after a failure, and on a
// manual refresh limited by a token bucket (30 tokens, one back per fifteen
// minutes, at least five seconds apart).
//
//   auto container = manager->openContainerById("CTR-1", callback);
//   container->stringForKey("greeting");      // the default "" when closed or failing
//   container->refresh();
//   container->close();
//
// Lifecycle: created (default) -> loading -> refreshed -> closed. Typed
// lookups take no lock that another thread's push or evaluation holds, and
// evaluateTags no container lock (TAGManager.h has the order of the locks);
// loading, refresh and close run under the container's recursive lock,
// which is never held while the application is called or the data layer is
// pushed to. Network loads and their timers run on the run loop of the
// thread that opened the container, whichever thread asks for a refresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGExpandedResource.h"
#include "tagmanager/TAGRuntime.h"
#include "tagmanager/container/TAGLoadCallbacks.h"
#include "tagmanager/container/TAGResourceLoader.h"
#include "tagmanager/container/TAGResourceStorage.h"

class TAGManager;

class TAGContainer : public platform::Object {
    friend platform::Construction;

public:
    static constexpr double kRefreshPeriodOnSuccess = 43'200'000;  // 12 hours, in ms
    static constexpr double kRefreshPeriodOnFailure = 3'600'000;   // 1 hour
    static constexpr double kMinimumRefreshPeriod = 900'000;       // a token comes back every 15 minutes
    static constexpr double kMinimumRefreshPeriodInBurstMode = 5'000;
    static constexpr std::uint64_t kMaximumTokenCount = 30;
    static double refreshPeriodOnSuccess() { return kRefreshPeriodOnSuccess; }
    static double refreshPeriodOnFailure() { return kRefreshPeriodOnFailure; }

    // A storage of its own for the id.
    static TAGContainer* containerWithId(const std::string& containerId, TAGManager* tagManager);
    static TAGContainer* containerWithId(const std::string& containerId, TAGManager* tagManager,
                                         platform::Ref<TAGResourceStorage> resourceStorage);

    const std::string& containerId() const { return _containerId; }

    // The macro's value converted; the type's default (logged) when closed or
    // when evaluation fails.
    bool booleanForKey(const std::string& key);
    double doubleForKey(const std::string& key);
    std::int64_t int64ForKey(const std::string& key);
    std::string stringForKey(const std::string& key);

    void refresh();
    void close();
    bool isDefault() const { return _lastRefreshTime.load() == 0; }
    bool isClosed() const;

    void registerFunctionCallTagHandler(platform::Ref<TAGFunctionCallTagHandler> handler, const std::string& tagName);
    void registerFunctionCallMacroHandler(platform::Ref<TAGFunctionCallMacroHandler> handler,
                                          const std::string& macroName);
    platform::Ref<TAGFunctionCallTagHandler> functionCallTagHandlerForTag(const std::string& tagName);
    platform::Ref<TAGFunctionCallMacroHandler> functionCallMacroHandlerForMacro(const std::string& macroName);

    void evaluateTags(const std::string& eventName);

    // Starts loading: the saved copy, then the network on its schedule.
    // Throws "ContainerAlreadyLoadedException" the second time.
    void loadWithCallback(platform::Ref<TAGContainerCallback> callback);
    void loadWithCallback(platform::Ref<TAGContainerCallback> callback,
                          platform::Ref<TAGResourceLoaderScheduler> scheduler);
    void loadAfterDelay(double delayMilliseconds);

    void setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery);
    std::optional<std::string> ctfeUrlPathAndQuery();
    void setCtfeServerAddress(std::optional<std::string> address);
    std::optional<std::string> ctfeServerAddress();

    // Saves the reply with lastRefreshTime as its time stamp, in the background.
    void saveResourceToDisk(const tagmanager::TAGPSupplementedResource& reply);
    // Expands and installs; false (logged, old rules kept) when the rule
    // engine refuses the resource.
    bool setupEvaluatorsWithResource(const tagmanager::TAGPResource& resource);
    void setupEvaluatorsWithExpandedResource(platform::Ref<TAGExpandedResource> resource);
    void setSupplementals(const std::vector<tagmanager::TAGPSupplemental>& supplementals);

    static double currentTimeInMilliseconds();
    bool isDefaultContainerRefreshMode() const;
    // Takes a manual-refresh token at time `t` (ms); whether one was granted.
    bool useAvailableTokenWithCurrentTime(double t);

    // State, readable without the lock.
    double lastRefreshTime() const { return _lastRefreshTime.load(); }
    void setLastRefreshTime(double t) { _lastRefreshTime.store(t); }
    std::uint64_t numTokens() const { return _numTokens.load(); }
    double lastRefreshMethodCalledTime() const { return _lastRefreshMethodCalledTime.load(); }
    std::string resourceVersion();
    platform::Ref<TAGRuntime> runtime() const;
    platform::Ref<TAGDataLayer> dataLayer() const;

    // Under the lock: the last reply from disk or network, kept with the
    // resource in force; its fingerprint is sent as the previous version.
    tagmanager::TAGPSupplementedResource& lastLoadedSupplementedResource() { return _lastLoadedSupplementedResource; }
    std::recursive_mutex& lock() { return _lock; }
    platform::Ref<TAGResourceStorage> resourceStorage();
    platform::Ref<TAGResourceLoaderScheduler> networkLoadScheduler();

private:
    TAGContainer(std::string containerId, TAGManager* tagManager, platform::Ref<TAGResourceStorage> storage);
    void createInitialContainer();
    void setRuntime(platform::Ref<TAGRuntime> runtime);
    // The manager, while it lives.
    platform::Ref<TAGManager> tagManager() const;

    const std::string _containerId;
    platform::WeakRef<TAGManager> _tagManager;
    std::recursive_mutex _lock;
    platform::Ref<TAGResourceStorage> _resourceStorage;
    mutable std::mutex _runtimeMutex;  // the runtime pointer, for lookups outside the lock
    platform::Ref<TAGRuntime> _runtime;
    tagmanager::TAGPSupplementedResource _lastLoadedSupplementedResource;
    std::atomic<double> _lastRefreshTime{0};
    std::atomic<std::uint64_t> _numTokens{kMaximumTokenCount};
    std::atomic<double> _lastRefreshMethodCalledTime{0};
    platform::Ref<TAGResourceLoaderScheduler> _networkLoadScheduler;
    platform::Ref<TAGDiskLoadCallback> _diskLoadCallback;
    platform::Ref<TAGNetworkLoadCallback> _networkLoadCallback;
    // The handler tables have a lock of their own: the runtime's custom tags
    // and macros look them up while it evaluates, which a thread holding the
    // container's lock may be waiting for.
    std::mutex _handlersMutex;
    std::map<std::string, platform::Ref<TAGFunctionCallTagHandler>> _functionCallTagHandlers;
    std::map<std::string, platform::Ref<TAGFunctionCallMacroHandler>> _functionCallMacroHandlers;
    std::optional<std::string> _ctfeServerAddress;
    std::optional<std::string> _ctfeUrlPathAndQuery;
    std::string _resourceVersion;
};
