// How an application gets a container that is good enough to use within a
// time limit: an opener asks the manager to open it and hands it to a
// notifier, exactly once, at the first refresh event that meets its open
// type or at its timeout, whichever comes first.
//
//   TAGContainerOpener::openContainerWithId("CTR-1", manager, kTAGOpenTypePreferFresh, nullptr, notifier);
//   auto future = TAGContainerOpener::openContainerWithId("CTR-1", manager, kTAGOpenTypePreferNonDefault, &seconds);
//   auto container = future->get();     // back by the timeout at the latest
//
//   open type        served by
//   prefer non-      a saved copy installed, a network success or failure,
//   default          the timeout
//   prefer fresh     a saved copy younger than 12 hours, a network success
//                    or failure, the timeout
//
// Openers of one id that run at the same time share one open: the later ones
// add their notifiers to the list the first one serves, in order. A
// container the manager already holds is served at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGManager.h"

enum TAGOpenType : std::int32_t {
    kTAGOpenTypePreferNonDefault = 0,
    kTAGOpenTypePreferFresh = 1,  // and any other value
};

class TAGContainerOpenerNotifier : public platform::Object {
public:
    // The container, or null when the manager refused the open (the id was
    // opened directly in the meantime).
    virtual void containerAvailable(TAGContainer* container) = 0;
};

class TAGContainerFuture : public platform::Object {
public:
    // The container, waiting for it on the calling thread's run loop, but
    // never past the opener's timeout.
    virtual platform::Ref<TAGContainer> get() = 0;
    virtual bool isDone() = 0;
};

class TAGContainerOpener : public platform::Object {
    friend platform::Construction;

public:
    static double defaultTimeout() { return 2.0; }

    // `timeout` in seconds; null: defaultTimeout(). Logs and opens nothing
    // for an empty id, a null manager or a null notifier.
    static void openContainerWithId(const std::string& containerId, TAGManager* tagManager, std::int32_t openType,
                                    const double* timeout, platform::Ref<TAGContainerOpenerNotifier> notifier);
    // The same with a future, returned at once; null for an empty id or a
    // null manager.
    static TAGContainerFuture* openContainerWithId(const std::string& containerId, TAGManager* tagManager,
                                                   std::int32_t openType, const double* timeout);

    double timeout() const { return _timeout; }
    const platform::Ref<TAGContainer>& container() const { return _container; }
    // Serves every notifier waiting for this opener's id, once.
    void callNotifiers(TAGContainer* container);
    void handleTimer(platform::Timer* timer);

private:
    friend class TAGWaitForFresh;
    TAGContainerOpener(std::string containerId, TAGManager* tagManager, const double* timeout,
                       platform::Ref<TAGContainerOpenerNotifier> notifier);
    // Prefer fresh or prefer non-default, what the open type comes to.
    void openWithRefreshType(TAGOpenType refreshType);

    const std::string _containerId;
    platform::Ref<TAGManager> _tagManager;
    double _timeout = 2.0;
    platform::Ref<TAGContainerOpenerNotifier> _notifier;
    platform::Ref<TAGContainer> _container;
    std::mutex _mutex;
    bool _haveNotified = false;
    platform::Ref<platform::Timer> _timer;
};

// Serves its opener at the first installed resource or network outcome.
class TAGWaitForNonDefaultRefresh : public TAGContainerCallback {
public:
    explicit TAGWaitForNonDefaultRefresh(platform::Ref<TAGContainerOpener> opener) : _opener(std::move(opener)) {}
    void containerRefreshBegin(TAGContainer*, std::int32_t) override {}
    void containerRefreshSuccess(TAGContainer* container, std::int32_t refreshType) override;
    void containerRefreshFailure(TAGContainer* container, std::int32_t failure, std::int32_t refreshType) override;

private:
    platform::Ref<TAGContainerOpener> _opener;
};

// Serves its opener at a saved copy younger than oldestTimeToBeFresh, or at
// a network outcome.
class TAGWaitForFresh : public TAGContainerCallback {
public:
    TAGWaitForFresh(platform::Ref<TAGContainerOpener> opener, double oldestTimeToBeFresh)
        : _opener(std::move(opener)), _oldestTimeToBeFresh(oldestTimeToBeFresh) {}
    void containerRefreshBegin(TAGContainer*, std::int32_t) override {}
    void containerRefreshSuccess(TAGContainer* container, std::int32_t refreshType) override;
    void containerRefreshFailure(TAGContainer* container, std::int32_t failure, std::int32_t refreshType) override;
    bool isFresh() const;

private:
    platform::Ref<TAGContainerOpener> _opener;
    const double _oldestTimeToBeFresh;
};

class TAGContainerFutureImpl : public TAGContainerFuture {
public:
    // Waits until `deadline` (RunLoop::now() seconds) at the latest, then
    // gives the container being opened, served or not.
    platform::Ref<TAGContainer> get() override;
    bool isDone() override;
    void setContainer(TAGContainer* container);
    void setDeadline(double deadline, platform::Ref<TAGContainer> opening);

private:
    std::mutex _mutex;
    bool _done = false;
    platform::Ref<TAGContainer> _container;
    std::optional<double> _deadline;
    platform::Ref<TAGContainer> _opening;
};

class TAGFutureNotifier : public TAGContainerOpenerNotifier {
public:
    explicit TAGFutureNotifier(platform::Ref<TAGContainerFutureImpl> future) : _future(std::move(future)) {}
    void containerAvailable(TAGContainer* container) override { _future->setContainer(container); }

private:
    platform::Ref<TAGContainerFutureImpl> _future;
};
