/*
 * Makes, replaces and drops the process's shared manager, and keeps the table of open containers
 * behind one recursive lock. Opening a container enters it in the table, then starts its load with
 * the lock free; if that throws, the entry is taken out again. An update pushed to the data layer
 * reaches the listener registered in init, which passes its event's name to
 * refreshTagsInAllContainers. A preview URL instead changes the request path of open containers
 * and refreshes them. References taken out of the shared slot or the table go to locals that
 * outlive the lock, so a destructor they set off runs without it.
 */
#include "tagmanager/container/TAGManager.h"

#include <exception>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "tagmanager/TAGDataLayerPersistentStoreImpl.h"
#include "tagmanager/TAGPreviewManager.h"
#include "tagmanager/container/TAGClickReferrer.h"

using platform::Ref;

namespace {

// The shared manager is read from any thread, the program's end included:
// the slot lives as long as the process. It is changed, and a reader takes
// its reference, under the class lock, so that a replacement never releases
// a manager a reader is about to use.
std::mutex gManagerClassLock;
platform::SharedInstance<TAGManager> gSharedManager;  // changed under gManagerClassLock

}  // namespace

Ref<TAGManager> TAGManager::instance() { return initWithSameInstance(true); }

Ref<TAGManager> TAGManager::initWithSameInstance(bool sameInstance) {
    Ref<TAGManager> replaced;  // let go after the lock
    std::lock_guard lock(gManagerClassLock);
    // With false, the shared manager is passed over even when there is one: two such calls give
    // two managers, and the second ends up in the slot. With true and an empty slot, two racing
    // threads still get one manager, since the second waits for the lock and then finds the first
    // one's.
    if (TAGManager* shared = gSharedManager.peek(); sameInstance && shared) return Ref<TAGManager>(shared);
    auto manager = platform::make<TAGManager>();
    // Runs before the manager goes into the slot, so no other thread gets one whose data layer is
    // still null. If it throws, the slot keeps what it held.
    manager->init();
    replaced = gSharedManager.take();
    gSharedManager.set(manager.get());
    return manager;
}

void TAGManager::clearManagerInstance() {
    // Declared outside the inner block, so the manager's last reference, if this is it, goes after
    // the class lock is released.
    Ref<TAGManager> old;
    {
        std::lock_guard lock(gManagerClassLock);
        old = gSharedManager.take();
    }
}

void TAGManager::init() {
    auto store = platform::make<TAGDataLayerPersistentStoreImpl>([](auto& s) { return s.init(); });
    _dataLayer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
    _dataLayer->registerListener(TAGManagerListener::listenerWithManager(this));
    _dataLayer->registerListener(platform::make<TAGAdClickReferrerListener>());
}

// Null means that the id was open already or that something threw; either way the failure is
// logged and not passed to the caller.
Ref<TAGContainer> TAGManager::openContainerById(const std::string& containerId, Ref<TAGContainerCallback> callback) {
    Ref<TAGContainer> container;
    try {
        {
            std::lock_guard lock(_lock);
            if (_containers.count(containerId)) {
                TAGLog::error(platform::format("Container id: %s has already been opened", containerId.c_str()));
                return nullptr;
            }
            container = containerById(containerId);
            // Must precede the load, which needs to know its server. With no address set, the
            // container keeps its own default.
            if (_ctfeServerAddress) container->setCtfeServerAddress(_ctfeServerAddress);
            // Entered before the load, so that a second open of the same id is refused while the
            // first is still loading.
            _containers[containerId] = container;
        }
        // Outside the block that holds the manager's lock, because loading may lead to the
        // application's callback, which must run with no lock held.
        container->loadWithCallback(std::move(callback));
        return container;
    } catch (const std::exception& e) {
        // The cast gives null for exceptions that are not the platform's own; those are logged by
        // what().
        const auto* named = dynamic_cast<const platform::Exception*>(&e);
        TAGLog::error(std::string("Calling openContainerById threw an exception: ") +
                      (named ? named->reason() : e.what()));
    } catch (...) {
        TAGLog::error("Calling openContainerById threw an exception");
    }
    // Nothing half open stays in the table.
    if (container) removeContainerById(containerId, container.get());
    return nullptr;
}

Ref<TAGContainer> TAGManager::containerById(const std::string& containerId) {
    return TAGContainer::containerWithId(containerId, this);
}

Ref<TAGContainer> TAGManager::getContainerById(const std::string& containerId) {
    std::lock_guard lock(_lock);
    auto found = _containers.find(containerId);
    // The reference is copied under the lock, so the container stays alive for the caller even if
    // it is removed right after.
    return found == _containers.end() ? nullptr : found->second;
}

void TAGManager::removeContainerById(const std::string& containerId, const TAGContainer* container) {
    Ref<TAGContainer> removed;  // let go after the lock
    std::lock_guard lock(_lock);
    auto found = _containers.find(containerId);
    if (found == _containers.end() || (container && found->second.get() != container)) return;
    // Takes a reference before the erase; otherwise the erase could destroy the container under
    // the lock.
    removed = found->second;
    _containers.erase(found);
}

void TAGManager::refreshTagsInAllContainers(const std::string& eventName) {
    // Evaluating tags takes a runtime's lock, which comes before the manager's in the lock order,
    // so it cannot run under _lock. The copy also lets a tag open or close containers without
    // disturbing the loop. A container opened meanwhile misses this event; one removed meanwhile
    // still gets it.
    std::vector<Ref<TAGContainer>> snapshot;
    {
        std::lock_guard lock(_lock);
        for (const auto& [id, container] : _containers) snapshot.push_back(container);
    }
    for (const auto& container : snapshot) container->evaluateTags(eventName);
}

bool TAGManager::previewWithUrl(const std::string& url) {
    std::lock_guard lock(_lock);
    try {
        auto* preview = TAGPreviewManager::instance();
        if (!preview->generatePreviewDataForUrl(url)) return false;
        const auto previewId = preview->containerId();
        // Here every open container is visited. With CTR-1 previewed, CTR-2 still holding an
        // earlier path and CTR-3 holding none, CTR-1 gets the new path, CTR-2 goes back to none,
        // both are refreshed, and CTR-3 is left alone.
        if (preview->previewMode() == 1) {
            for (const auto& [id, container] : _containers) {
                if (previewId && id == *previewId) {
                    container->setCtfeUrlPathAndQuery(preview->ctfeUrlPath());
                    container->refresh();
                } else if (container->ctfeUrlPathAndQuery()) {
                    container->setCtfeUrlPathAndQuery(std::nullopt);
                    container->refresh();
                }
            }
        } else if (previewId) {
            // In other modes only the container the URL names is touched. The result is true even
            // when that container is not open.
            auto found = _containers.find(*previewId);
            if (found != _containers.end()) {
                found->second->setCtfeUrlPathAndQuery(preview->ctfeUrlPath());
                found->second->refresh();
            }
        }
        return true;
    } catch (const std::exception& e) {
        const auto* named = dynamic_cast<const platform::Exception*>(&e);
        TAGLog::error(std::string("Calling previewWithUrl threw an exception: ") +
                      (named ? named->reason() : e.what()));
    }
    return false;
}

void TAGManager::setCtfeServerAddress(std::optional<std::string> address) {
    std::lock_guard lock(_lock);
    _ctfeServerAddress = std::move(address);
}

std::optional<std::string> TAGManager::ctfeServerAddress() {
    std::lock_guard lock(_lock);
    return _ctfeServerAddress;
}

// ---- the listener

TAGManagerListener* TAGManagerListener::listenerWithManager(TAGManager* manager) {
    auto* listener = platform::makeAutoreleased<TAGManagerListener>();
    listener->_manager = platform::WeakRef<TAGManager>(manager);
    return listener;
}

void TAGManagerListener::changed(TAGDictionary* update) {
    // An update without an "event" key evaluates no tags: pushing {"event": "opened"} runs them
    // for "opened", pushing only {"price": 5} does nothing here.
    auto* event = update ? update->objectForKey("event") : nullptr;
    if (!event) return;
    // The strong reference keeps the manager alive through the evaluation; once the manager is
    // gone, the update is ignored.
    if (auto manager = _manager.lock()) manager->refreshTagsInAllContainers(event->description());
}
