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
//   1. a data layer's push lock     a whole push, listeners included; taken
//                                   by evaluateTags before the runtime's
//   2. a runtime's lock             evaluateTags, with every predicate,
//                                   macro and tag it runs
//   3. the manager's lock           the container table, previewWithUrl
//   4. a container's lock           loading, refresh, close
//   5. leaf locks                   a container's handler tables and runtime
//                                   pointer, schedulers, the preview state,
//                                   the opener registry, the data layer's
//                                   model and listener list, the runtime's
//                                   caches and the static values it writes
//                                   back into its calls, the shared
//                                   instances' slots: each held for a few
//                                   lines that call nothing outside
//
// 1 and 2 are recursive, and the only ones held while application code runs:
// data-layer listeners under 1, custom tags and the macros of their rules
// under 1 and 2. Such code may call anything of its own tag manager on its
// own thread. The typed getters (booleanForKey and the others) take neither
// 1 nor 2, only leaf locks: a getter never waits for another thread's push
// or evaluateTags, so the main thread may read values while a worker's
// custom tag waits for the main thread. A getter waits for 1 only while its
// macro pushes (a push-after-evaluate value, an application macro that
// pushes), as any push does. Container callbacks and opener notifiers run
// with no lock held; nothing that holds 3 or 4 pushes, evaluates or calls the
// application. A logger is called under any of them and must not call the
// tag manager.
//
// Several managers (initWithSameInstance(false)): each has a data layer, and
// a thread holds the push lock of one data layer at a time. Code that runs
// under one manager's level 1 (its listeners, tags and macros) may read
// another manager's containers through the getters, but may not push to
// another manager's data layer or evaluate its tags: that attempt throws at
// once (an assertion, which a custom tag's caller logs), since two threads
// doing it in opposite directions would wait for each other for ever. Hand
// such work to another thread instead.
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

private:
    // Weak: the manager owns the data layer that holds this listener.
    platform::WeakRef<TAGManager> _manager;
};
