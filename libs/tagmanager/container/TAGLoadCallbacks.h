// What a container does with the outcome of a load, and how the rule runtime
// reaches the tag and macro handlers the application registered on it.
//
// TAGDiskLoadCallback installs a saved record while the container is still
// default and schedules the next network load after what is left of the
// saved copy's twelve hours; TAGNetworkLoadCallback installs a reply, saves
// it (unless the container is previewed) and schedules the next load twelve
// hours on, or an hour on after a failure. A resource the rule engine
// refuses is a failure: the old rules stay, nothing is saved, and the
// application hears a failure, never a success. Both work under the
// container's lock, and let it go before they push a resource's
// supplementals to the data layer and before they call the application's
// callback, which may read values, push, or ask the manager for containers
// (see the lock order in TAGManager.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "tagmanager/TAGCustomFunctionCall.h"
#include "tagmanager/container/TAGResourceLoader.h"
#include "tagmanager/container/TAGResourceStorage.h"

class TAGContainer;

enum TAGRefreshType : std::int32_t {
    kTAGRefreshTypeSaved = 0,
    kTAGRefreshTypeNetwork = 1,
};

enum TAGRefreshFailure : std::int32_t {
    kTAGRefreshFailureNoSavedContainer = 0,
    kTAGRefreshFailureIOError = 1,
    kTAGRefreshFailureNoNetwork = 2,
    kTAGRefreshFailureNetworkError = 3,
    kTAGRefreshFailureServerError = 4,
    kTAGRefreshFailureUnknownError = 5,
};

// The application's view of a container's refreshes.
class TAGContainerCallback : public platform::Object {
public:
    virtual void containerRefreshBegin(TAGContainer* container, std::int32_t refreshType) = 0;
    virtual void containerRefreshSuccess(TAGContainer* container, std::int32_t refreshType) = 0;
    virtual void containerRefreshFailure(TAGContainer* container, std::int32_t failure, std::int32_t refreshType) = 0;
};

// Handlers the application registers on a container under a tag or macro
// name, for the rules' custom tags and macros.
class TAGFunctionCallTagHandler : public platform::Object {
public:
    virtual void execute(const std::string& tagName, TAGDictionary* parameters) = 0;
};
class TAGFunctionCallMacroHandler : public platform::Object {
public:
    // A plain object (string, number, boolean, list or map), or null.
    virtual platform::Ref<platform::Object> valueForMacro(const std::string& macroName, TAGDictionary* parameters) = 0;
};

// What both load callbacks hold: the application's callback (null after
// close) and the container they act on.
template <class Loaded>
class TAGContainerLoadCallback : public TAGLoadCallback<Loaded> {
public:
    // Later events reach nobody; a late result still updates the container.
    void close();

protected:
    // The application's callback while the container is open.
    platform::Ref<TAGContainerCallback> callback() const;

    platform::Ref<TAGContainerCallback> _callback;
    platform::Ref<TAGContainer> _container;
};

class TAGDiskLoadCallback : public TAGContainerLoadCallback<tagmanager::TAGPResourceWithMetadata> {
public:
    static TAGDiskLoadCallback* callbackWithCallback(platform::Ref<TAGContainerCallback> callback,
                                                     platform::Ref<TAGContainer> container);
    static std::int32_t failureToRefreshFailure(std::int64_t failure);

    void startLoad() override;
    void onSuccess(const tagmanager::TAGPResourceWithMetadata& record) override;
    void onFailure(std::int64_t failure) override;

private:
    // Installs the record while the container is still default; false when
    // the rule engine refuses it. Under the container's lock.
    bool install(const tagmanager::TAGPResourceWithMetadata& record,
                 std::vector<tagmanager::TAGPSupplemental>& supplementals);
};

class TAGNetworkLoadCallback : public TAGContainerLoadCallback<tagmanager::TAGPSupplementedResource> {
public:
    static TAGNetworkLoadCallback* callbackWithCallback(platform::Ref<TAGContainerCallback> callback,
                                                        platform::Ref<TAGContainer> container);
    static std::int32_t failureToRefreshFailure(std::int64_t failure);

    void startLoad() override;
    void onSuccess(const tagmanager::TAGPSupplementedResource& reply) override;
    void onFailure(std::int64_t failure) override;

private:
    // Installs the reply; false when it leaves the container without a
    // resource the rule engine takes. Under the container's lock.
    bool install(const tagmanager::TAGPSupplementedResource& reply,
                 std::vector<tagmanager::TAGPSupplemental>& supplementals);
};

// The runtime's custom-tag and custom-macro evaluators of one container. They
// hold it weakly: the container owns the runtime that owns them.
class TAGFunctionCallTagHandlerAdapter : public TAGCustomEvaluator {
public:
    static TAGFunctionCallTagHandlerAdapter* adapterWithContainer(TAGContainer* container);
    // Runs the handler registered for the name (if any); the default string.
    platform::Ref<platform::Object> evaluate(const std::string& name, TAGDictionary* parameters) override;

private:
    platform::WeakRef<TAGContainer> _container;
};

class TAGFunctionCallMacroHandlerAdapter : public TAGCustomEvaluator {
public:
    static TAGFunctionCallMacroHandlerAdapter* adapterWithContainer(TAGContainer* container);
    // The registered handler's value; null when there is none.
    platform::Ref<platform::Object> evaluate(const std::string& name, TAGDictionary* parameters) override;

private:
    platform::WeakRef<TAGContainer> _container;
};
