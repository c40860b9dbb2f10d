// Keeps one container's resource on the device and finds its default
// container among the bundle resources. The container owns one storage and
// decides when each operation runs.
//
//   auto storage = TAGResourceStorageImpl::storageWithContainerId("CTR-1");
//   storage->setLoadCallback(diskCallback);
//   storage->loadResourceFromDiskInBackground();     // the callback hears on the main queue
//   storage->saveResourceToDiskInBackground(record);
//   auto binary = storage->loadResourceFromContainerFile("CTR-1");   // the bundle's default
//
// The disk-cache file is <home>/Library/Application Support/Pulse/TagManager/
// resource_<container id>: one TAGPResourceWithMetadata in the wire form,
// nothing else. A save writes a temporary file beside it and renames it over
// the old one, so a crash during a save leaves the previous record whole.
// Loads and saves of every storage run one at a time, in the order asked, on
// one serial queue: a load asked after a save reads what the save wrote.
// A save cut off by the end of its process leaves a temporary file; each
// background load first removes those of every container. The application's
// end (its will-terminate notification) waits for the saves asked before it,
// ten seconds at most.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Object.h"
#include "tagmanager/TAGExpandedResource.h"
#include "tagmanager/proto/TAGPMessages.h"

// Why a load produced nothing.
enum TAGLoadFailure : std::int64_t {
    kTAGLoadFailureNotAvailable = 1,  // no file, no network, or the container is being previewed
    kTAGLoadFailureIOError = 2,       // the data was unreadable or did not parse
    kTAGLoadFailureServerError = 3,   // the server answered with an error, or with nothing usable
};

// Hears the outcome of one load of a `Loaded` message: startLoad first, then
// exactly one of onSuccess and onFailure.
template <class Loaded>
class TAGLoadCallback : public platform::Object {
public:
    virtual void startLoad() = 0;
    virtual void onSuccess(const Loaded& loaded) = 0;
    virtual void onFailure(std::int64_t failure) = 0;
};

using TAGDiskLoadCallbackBase = TAGLoadCallback<tagmanager::TAGPResourceWithMetadata>;

// The result of one load: the loaded message, or a failure code.
template <class Loaded>
struct TAGTypeOrFailure {
    std::optional<Loaded> type;
    std::int64_t failure = 0;

    static TAGTypeOrFailure initWithType(Loaded loaded) { return {std::move(loaded), 0}; }
    static TAGTypeOrFailure initWithFailure(std::int64_t failure) { return {std::nullopt, failure}; }
};

// Named exception of a disk-cache folder that cannot be made.
inline constexpr const char* kTAGUnableToCreateDataDirectory = "UnableToCreateDataDirectory";

// What a container asks of its storage.
class TAGResourceStorage : public platform::Object {
public:
    // Loads the saved record in the background; the load callback hears the
    // outcome on the main queue (startLoad on the background queue).
    virtual void loadResourceFromDiskInBackground() = 0;
    virtual void saveResourceToDiskInBackground(const tagmanager::TAGPResourceWithMetadata& record) = 0;
    // The bundle's default container in its three forms; null (logged) when
    // missing or unreadable.
    virtual std::optional<tagmanager::TAGPResource> loadResourceFromContainerFile(const std::string& fileName) = 0;
    virtual platform::Ref<TAGExpandedResource> loadExpandedResourceFromJsonFile(const std::string& name) = 0;
    virtual platform::Ref<TAGExpandedResource> loadExpandedResourceFromPlistFile(const std::string& name) = 0;
    virtual platform::Ref<TAGDiskLoadCallbackBase> loadCallback() const = 0;
    virtual void setLoadCallback(platform::Ref<TAGDiskLoadCallbackBase> callback) = 0;
};

class TAGResourceStorageImpl : public TAGResourceStorage {
    friend platform::Construction;

public:
    static TAGResourceStorageImpl* storageWithContainerId(const std::string& containerId);

    void loadResourceFromDiskInBackground() override;
    void saveResourceToDiskInBackground(const tagmanager::TAGPResourceWithMetadata& record) override;
    // `resultBlock` (when given) hears on the main queue whether the record
    // reached the disk.
    void saveResourceToDiskInBackground(const tagmanager::TAGPResourceWithMetadata& record,
                                        std::function<void(bool)> resultBlock);
    std::optional<tagmanager::TAGPResource> loadResourceFromContainerFile(const std::string& fileName) override;
    platform::Ref<TAGExpandedResource> loadExpandedResourceFromJsonFile(const std::string& name) override;
    platform::Ref<TAGExpandedResource> loadExpandedResourceFromPlistFile(const std::string& name) override;
    platform::Ref<TAGDiskLoadCallbackBase> loadCallback() const override;
    void setLoadCallback(platform::Ref<TAGDiskLoadCallbackBase> callback) override;

    // Synchronous forms of the background work; the load calls startLoad.
    TAGTypeOrFailure<tagmanager::TAGPResourceWithMetadata> loadResourceFromDisk();
    // True only when the whole record reached the disk under its name.
    bool saveResourceToDisk(const tagmanager::TAGPResourceWithMetadata& record);

    const std::string& containerId() const { return _containerId; }
    // The record's path; throws kTAGUnableToCreateDataDirectory when the
    // folder cannot be made.
    std::string resourceFilename() const;
    // The disk-cache folder, made when missing (same exception).
    static std::string dataPath();
    platform::Ref<platform::Bundle> mainBundle() const { return platform::Bundle::mainBundle(); }

    // Waits until every disk operation asked so far has run (tests, and a
    // process that is about to end).
    static void waitForDiskQueue();

private:
    // The disk-cache folder, made or not.
    static std::string folderPath();
    // What saves cut off by the end of a process left in the folder. On the
    // disk queue only.
    static void removeLeftoverSaves();
    explicit TAGResourceStorageImpl(std::string containerId) : _containerId(std::move(containerId)) {}

    const std::string _containerId;
    mutable std::mutex _mutex;
    platform::Ref<TAGDiskLoadCallbackBase> _loadCallback;
};
