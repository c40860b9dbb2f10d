// The tag manager's entry object, one shared instance: it owns the data
// layer (with its SQLite store), keeps the open containers by id, forwards
// every data-layer "event" to all of them, and switches one container in and
// out of preview when the application hands it a preview URL.
//
//   auto manager = TAGManager::instance();
//   manager->setCtfeServerAddress("https://tags.example.org");  // the serving endpoint
//   auto container = manager->openContainerById("CTR-1", callback);
//   manager->dataLayer()->pushValue(TAGString::stringWithString("opened"), "event");
//   manager->previewWithUrl("tagmanager.c.app://preview/p?id=CTR-1&ptm_auth=a&ptm_preview=1");
//
// The manager's lock covers the container table, the server address and the
// whole of previewWithUrl; the shared reference has a lock of its own.
//
// The tag manager's locks, in the one order they are taken: a thread that
// holds one takes only those below it.
//
//   1. a runtime's lock             evaluateTags, with every predicate,
//                                   macro and tag it runs
//   2. the manager's lock           the container table, previewWithUrl
//   3. a container's lock           loading, refresh, close
//   4. leaf locks                   a container's handler tables and runtime
//                                   pointer, schedulers, the preview state,
//                                   the opener registry, the data layer's
//                                   queue, model and listener list, the
//                                   runtime's caches and the static values
//                                   it writes back into its calls, the
//                                   shared instances' slots: each held for a
//                                   few lines that call nothing outside
//
// No thread waits for another's push. One thread at a time applies a data
// layer's updates, in the order they were asked for; a push made while
// another thread applies them (or while the saved entries load) is queued,
// and that thread applies it too. evaluateTags runs in that same turn
// (TAGDataLayer::runInTurn), so 1 is taken only by the thread applying its
// data layer's updates, and no thread ever waits for it. A push or a run of
// tags asked for inside a push (by a listener, a tag or a macro) or inside a
// getter is queued and applied once the update under way, or the getter,
// ends: a getter never waits for a push, nor does a push for a getter.
//
// 1 is recursive, and the only lock held while application code runs (custom
// tags and the macros of their rules); data-layer listeners run with no lock
// held. Such code may call anything of the tag manager, of its own manager or
// another, on its own thread, and may wait for another thread that does: a
// custom tag may hand work to the main thread and wait for it while the main
// thread pushes, reads values or evaluates tags. The typed getters
// (booleanForKey and the others) take only leaf locks. Container callbacks
// and opener notifiers run with no lock held; nothing that holds 2 or 3
// pushes, evaluates or calls the application. A logger is called under any
// of them and must not call the tag manager.
//
// Several managers (initWithSameInstance(false)): each has a data layer, and
// all of the above holds between them. Code inside one manager's push may
// push to another's data layer (a listener forwarding updates), evaluate its
// tags or read its values; what it pushes or evaluates there is applied after
// the update under way, charged to the same push: two managers whose
// listeners forward every update to each other end as one push loop does.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/util/TAGLog.h"

enum TAGRefreshMode : std::int32_t {
    kTAGRefreshModeStandard = 0,
    // Containers use only the bundle's default container: never loaded,
    // refreshed or saved.
    kTAGRefreshModeDefaultContainer = 1,
};

class TAGManager : public platform::Object {
    friend platform::Construction;

public:
    // The shared manager, made on first use.
    static platform::Ref<TAGManager> instance();
    // The shared one when `sameInstance` and there is one; otherwise a new
    // manager that becomes the shared one.
    static platform::Ref<TAGManager> initWithSameInstance(bool sameInstance);
    static void clearManagerInstance();

    std::int32_t refreshMode() const { return _refreshMode.load(); }
    void setRefreshMode(std::int32_t mode) { _refreshMode.store(mode); }
    const platform::Ref<TAGDataLayer>& dataLayer() const { return _dataLayer; }

    // Null (logged) when the id is open already.
    platform::Ref<TAGContainer> openContainerById(const std::string& containerId,
                                                  platform::Ref<TAGContainerCallback> callback);
    // A new container for the id, not entered in the table.
    platform::Ref<TAGContainer> containerById(const std::string& containerId);
    platform::Ref<TAGContainer> getContainerById(const std::string& containerId);
    // With a container: only while the id is held for that very one (a
    // second close of a closed container must not drop the one reopened
    // under its id).
    void removeContainerById(const std::string& containerId, const TAGContainer* container = nullptr);
    void refreshTagsInAllContainers(const std::string& eventName);
    // Whether the URL was a preview URL (to enter or to leave preview).
    bool previewWithUrl(const std::string& url);

    // The serving endpoint's origin for containers opened afterwards;
    // nothing: the default endpoint.
    void setCtfeServerAddress(std::optional<std::string> address);
    std::optional<std::string> ctfeServerAddress();

    void setLogger(platform::Ref<TAGLogger> logger) { TAGLog::setLogger(std::move(logger)); }
    platform::Ref<TAGLogger> logger() const { return TAGLog::logger(); }

private:
    TAGManager() = default;
    void init();

    std::atomic<std::int32_t> _refreshMode{kTAGRefreshModeStandard};
    platform::Ref<TAGDataLayer> _dataLayer;
    std::recursive_mutex _lock;
    std::map<std::string, platform::Ref<TAGContainer>> _containers;
    std::optional<std::string> _ctfeServerAddress;
};

// Refreshes the tags of every open container on each update with an "event".
class TAGManagerListener : public TAGDataLayerListener {
public:
    static TAGManagerListener* listenerWithManager(TAGManager* manager);
    void changed(TAGDictionary* update) override;
    bool isChargedToPush() const override { return true; }

private:
    // Weak: the manager owns the data layer that holds this listener.
    platform::WeakRef<TAGManager> _manager;
};
