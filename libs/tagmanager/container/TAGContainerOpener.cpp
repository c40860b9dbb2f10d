#include "tagmanager/container/TAGContainerOpener.h"

#include <map>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "tagmanager/util/TAGLog.h"

using platform::Ref;

namespace {

using NotifierList = std::vector<Ref<TAGContainerOpenerNotifier>>;

// The notifiers waiting for one id's open through one manager. An entry of
// a manager that is gone is nobody's to serve any more.
struct Waiting {
    platform::WeakRef<TAGManager> manager;
    NotifierList notifiers;
};

// Container id -> what waits for that id's open. Served on whichever thread
// a refresh event or a timeout arrives, the program's end included: the
// registry lives as long as the process.
class TAGOpenerRegistry : public platform::Object {
public:
    std::mutex lock;
    std::map<std::string, Waiting> pending;  // guarded by lock
};
platform::SharedInstance<TAGOpenerRegistry> gOpenerRegistry;

std::mutex& registryLock() { return gOpenerRegistry.get()->lock; }
std::map<std::string, Waiting>& registry() { return gOpenerRegistry.get()->pending; }

}  // namespace

TAGContainerOpener::TAGContainerOpener(std::string containerId, TAGManager* tagManager, const double* timeout,
                                       Ref<TAGContainerOpenerNotifier> notifier)
    : _containerId(std::move(containerId)), _tagManager(tagManager), _notifier(std::move(notifier)) {
    if (timeout) {
        _timeout = *timeout;
        if (_timeout >= 100)
            TAGLog::warning(
                platform::format("Excessive timeout detected (%f). Timeout should be in seconds.", _timeout));
    } else {
        _timeout = defaultTimeout();
    }
}

void TAGContainerOpener::openContainerWithId(const std::string& containerId, TAGManager* tagManager,
                                             std::int32_t openType, const double* timeout,
                                             Ref<TAGContainerOpenerNotifier> notifier) {
    if (containerId.empty()) {
        TAGLog::error("containerId must be non-nil");
        return;
    }
    if (!tagManager) {
        TAGLog::error("tagManager must be non-nil");
        return;
    }
    if (!notifier) {
        TAGLog::error("notifier must be non-nil");
        return;
    }
    auto opener = platform::make<TAGContainerOpener>(containerId, tagManager, timeout, notifier);
    opener->openWithRefreshType(openType == kTAGOpenTypePreferNonDefault ? kTAGOpenTypePreferNonDefault
                                                                         : kTAGOpenTypePreferFresh);
}

TAGContainerFuture* TAGContainerOpener::openContainerWithId(const std::string& containerId, TAGManager* tagManager,
                                                            std::int32_t openType, const double* timeout) {
    if (containerId.empty()) {
        TAGLog::error("containerId must be non-nil");
        return nullptr;
    }
    if (!tagManager) {
        TAGLog::error("tagManager must be non-nil");
        return nullptr;
    }
    auto* future = platform::makeAutoreleased<TAGContainerFutureImpl>();
    const double start = platform::RunLoop::now();
    auto opener =
        platform::make<TAGContainerOpener>(containerId, tagManager, timeout, platform::make<TAGFutureNotifier>(future));
    opener->openWithRefreshType(openType == kTAGOpenTypePreferNonDefault ? kTAGOpenTypePreferNonDefault
                                                                         : kTAGOpenTypePreferFresh);
    // However the container's events arrive (or do not, on this thread), get
    // comes back by the opener's timeout.
    future->setDeadline(start + opener->timeout(), opener->container());
    return future;
}

void TAGContainerOpener::openWithRefreshType(TAGOpenType refreshType) {
    const double start = platform::RunLoop::now();
    Ref<TAGContainerOpenerNotifier> serveNow;
    // Asked before the registry's lock is taken: that lock comes last in the
    // tag manager's order (TAGManager.h), after the manager's.
    Ref<TAGContainer> existing = _tagManager->getContainerById(_containerId);
    {
        std::lock_guard lock(registryLock());
        // A list for the id means an open is under way: its opener serves
        // this notifier too.
        auto waiting = registry().find(_containerId);
        if (waiting != registry().end() && waiting->second.manager.lock().get() == _tagManager.get()) {
            waiting->second.notifiers.push_back(std::exchange(_notifier, nullptr));
            return;
        }
        _container = existing;
        if (_container)
            serveNow = std::exchange(_notifier, nullptr);
        else
            registry()[_containerId] =
                Waiting{platform::WeakRef<TAGManager>(_tagManager), {std::exchange(_notifier, nullptr)}};
    }
    if (!serveNow) {
        Ref<TAGContainerCallback> callback;
        if (refreshType == kTAGOpenTypePreferFresh)
            callback = platform::make<TAGWaitForFresh>(
                Ref<TAGContainerOpener>(this),
                TAGContainer::currentTimeInMilliseconds() - TAGContainer::refreshPeriodOnSuccess());
        else
            callback = platform::make<TAGWaitForNonDefaultRefresh>(Ref<TAGContainerOpener>(this));
        _container = _tagManager->openContainerById(_containerId, callback);
        if (!_container) {
            // Opened by someone else since it was looked up: what the manager
            // holds is served at once.
            if (auto held = _tagManager->getContainerById(_containerId)) {
                _container = held;
                callNotifiers(held.get());
                return;
            }
        }
    }
    if (serveNow) {
        serveNow->containerAvailable(_container.get());
        return;
    }
    const double interval = _timeout - (platform::RunLoop::now() - start);
    Ref<TAGContainerOpener> self(this);
    Ref<TAGContainer> container = _container;
    auto* timer = platform::Timer::scheduledTimer(interval, false, [self, container](platform::Timer* t) {
        (void)container;
        self->handleTimer(t);
    });
    std::lock_guard lock(_mutex);
    if (!_haveNotified)
        _timer = Ref<platform::Timer>(timer);
    else
        timer->invalidate();
}

void TAGContainerOpener::handleTimer(platform::Timer*) { callNotifiers(_container.get()); }

void TAGContainerOpener::callNotifiers(TAGContainer* container) {
    Ref<platform::Timer> timer;
    {
        std::lock_guard lock(_mutex);
        if (_haveNotified) return;
        _haveNotified = true;
        timer = std::exchange(_timer, nullptr);
    }
    NotifierList notifiers;
    {
        std::lock_guard lock(registryLock());
        auto found = registry().find(_containerId);
        if (found != registry().end() && found->second.manager.lock().get() == _tagManager.get()) {
            notifiers = std::move(found->second.notifiers);
            registry().erase(found);
        }
    }
    // The timeout's timer has nothing left to do (and lets the opener go).
    if (timer) timer->invalidate();
    for (const auto& notifier : notifiers) notifier->containerAvailable(container);
}

// ---- what serves an opener

void TAGWaitForNonDefaultRefresh::containerRefreshSuccess(TAGContainer* container, std::int32_t) {
    _opener->callNotifiers(container);
}

void TAGWaitForNonDefaultRefresh::containerRefreshFailure(TAGContainer* container, std::int32_t,
                                                          std::int32_t refreshType) {
    if (refreshType == kTAGRefreshTypeNetwork) _opener->callNotifiers(container);
}

bool TAGWaitForFresh::isFresh() const {
    const auto& container = _opener->container();
    return container && _oldestTimeToBeFresh < container->lastRefreshTime();
}

void TAGWaitForFresh::containerRefreshSuccess(TAGContainer* container, std::int32_t refreshType) {
    if (refreshType == kTAGRefreshTypeNetwork || isFresh()) _opener->callNotifiers(container);
}

void TAGWaitForFresh::containerRefreshFailure(TAGContainer* container, std::int32_t, std::int32_t refreshType) {
    if (refreshType == kTAGRefreshTypeNetwork) _opener->callNotifiers(container);
}

// ---- the future

void TAGContainerFutureImpl::setContainer(TAGContainer* container) {
    std::lock_guard lock(_mutex);
    _container = Ref<TAGContainer>(container);
    _done = true;
}

void TAGContainerFutureImpl::setDeadline(double deadline, Ref<TAGContainer> opening) {
    std::lock_guard lock(_mutex);
    _deadline = deadline;
    _opening = std::move(opening);
}

bool TAGContainerFutureImpl::isDone() {
    std::lock_guard lock(_mutex);
    return _done;
}

Ref<TAGContainer> TAGContainerFutureImpl::get() {
    auto* loop = platform::RunLoop::current();
    for (;;) {
        std::optional<double> deadline;
        {
            std::lock_guard lock(_mutex);
            if (_done) return _container;
            deadline = _deadline;
        }
        const double now = platform::RunLoop::now();
        if (deadline && now >= *deadline) {
            std::lock_guard lock(_mutex);
            return _done ? _container : _opening;
        }
        const double slice = deadline ? std::min(0.1, *deadline - now) : 0.1;
        loop->runUntil([this] { return isDone(); }, slice);
    }
}
