#include "tagmanager/container/TAGResourceStorage.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/foundation/Data.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/ui/Application.h"
#include "tagmanager/TAGPreviewManager.h"
#include "tagmanager/TAGSerialization.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

using platform::Ref;
using tagmanager::TAGPResource;
using tagmanager::TAGPResourceWithMetadata;

namespace {

// How long the application's end waits for the saves asked before it. A
// save takes milliseconds; a disk that hangs must not keep the process from
// ending, and what a save cut off there leaves is removed at the next start.
constexpr double kSavesAtTerminationWait = 10;

// One queue for the disk work of every container: loads and saves never
// overlap, and run in the order they were asked.
platform::SharedInstance<platform::DispatchQueue> gDiskQueue;

platform::DispatchQueue* diskQueue() {
    return gDiskQueue.getMade([] {
        Ref<platform::DispatchQueue> made(platform::DispatchQueue::serial("tagmanager.resources"));
        // The process ends soon after: the last save would be cut off. The
        // queue lives as long as the process, so the observer stays.
        (void)platform::NotificationCenter::defaultCenter()->addObserver(
            platform::kApplicationWillTerminateNotification, nullptr, nullptr,
            [queue = made.get()](platform::Notification*) {
                Ref<platform::DispatchGroup> group(platform::DispatchGroup::group());
                group->async(queue, [] {});
                if (!group->wait(kSavesAtTerminationWait))
                    TAGLog::warning("Saving a container's resource did not finish before the application's end");
            });
        return made;
    });
}

std::string describeStorage(const std::exception& e) {
    if (const auto* named = dynamic_cast<const platform::Exception*>(&e)) return named->name() + ": " + named->reason();
    return e.what();
}

// Parses `bytes` as a message; throws when they are not a well-formed one
// (the library reports, it does not throw, so the throw is ours).
template <class Message>
Message parseOrThrow(const platform::Data& bytes) {
    Message message;
    if (!message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())))
        throw platform::Exception("InvalidProtocolBufferException", "Protocol message is malformed.");
    return message;
}

// Whether a container's file is small enough to read (one line says when
// it is not); a file that is not there is for the reader to find.
bool containerFileWithinLimit(const std::string& path, const std::string& input) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error || TAGLimits::within(input, TAGLimits::kContainerBytes, static_cast<std::size_t>(size));
}

}  // namespace

TAGResourceStorageImpl* TAGResourceStorageImpl::storageWithContainerId(const std::string& containerId) {
    return platform::makeAutoreleased<TAGResourceStorageImpl>(containerId);
}

Ref<TAGDiskLoadCallbackBase> TAGResourceStorageImpl::loadCallback() const {
    std::lock_guard lock(_mutex);
    return _loadCallback;
}

void TAGResourceStorageImpl::setLoadCallback(Ref<TAGDiskLoadCallbackBase> callback) {
    std::lock_guard lock(_mutex);
    _loadCallback = std::move(callback);
}

std::string TAGResourceStorageImpl::folderPath() {
    return platform::Sandbox::libraryDirectory() + "/Application Support/Pulse/TagManager";
}

std::string TAGResourceStorageImpl::dataPath() {
    const std::string path = folderPath();
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error || !std::filesystem::is_directory(path)) {
        TAGLog::error("Create directory error: " + (error ? error.message() : std::string("not a folder")));
        throw platform::Exception(kTAGUnableToCreateDataDirectory, "");
    }
    return path;
}

std::string TAGResourceStorageImpl::resourceFilename() const { return dataPath() + "/resource_" + _containerId; }

void TAGResourceStorageImpl::waitForDiskQueue() {
    diskQueue()->sync([] {});
}

// ---- the disk cache

void TAGResourceStorageImpl::loadResourceFromDiskInBackground() {
    Ref<TAGResourceStorageImpl> self(this);
    diskQueue()->async([self] {
        removeLeftoverSaves();
        TAGTypeOrFailure<TAGPResourceWithMetadata> result;
        // Whatever goes wrong, the container hears of it: a load that
        // reported nothing would leave it waiting for ever.
        try {
            result = self->loadResourceFromDisk();
        } catch (const std::exception& e) {
            TAGLog::warning("Error reading resource from disk" + describeStorage(e));
            result = TAGTypeOrFailure<TAGPResourceWithMetadata>::initWithFailure(kTAGLoadFailureIOError);
        }
        platform::DispatchQueue::main()->async([self, result = std::move(result)] {
            platform::AutoreleasePool pool;
            auto callback = self->loadCallback();
            if (!callback) return;
            if (result.type)
                callback->onSuccess(*result.type);
            else
                callback->onFailure(result.failure);
        });
    });
}

void TAGResourceStorageImpl::removeLeftoverSaves() {
    // Every save of this process runs on the disk queue, where this runs too:
    // a temporary file of this process is a leftover as well.
    const std::size_t removed = platform::removeLeftoverTemporaryFiles(folderPath(), "resource_");
    if (removed > 0)
        TAGLog::debug(platform::format("Removed %zu files of saves cut off by the end of a process", removed));
}

TAGTypeOrFailure<TAGPResourceWithMetadata> TAGResourceStorageImpl::loadResourceFromDisk() {
    using Result = TAGTypeOrFailure<TAGPResourceWithMetadata>;
    if (auto callback = loadCallback()) callback->startLoad();
    if (TAGPreviewManager::instance()->isPreviewingContainer(_containerId))
        return Result::initWithFailure(kTAGLoadFailureNotAvailable);
    // The id names a file: one that could name another folder has no copy.
    if (!platform::Sandbox::isSafeFileName("resource_" + _containerId)) {
        TAGLog::warning("Container id cannot name a file: " + _containerId);
        return Result::initWithFailure(kTAGLoadFailureNotAvailable);
    }
    if (!containerFileWithinLimit(resourceFilename(), "Saved container"))
        return Result::initWithFailure(kTAGLoadFailureIOError);
    auto bytes = platform::readFile(resourceFilename());
    if (!bytes) {
        TAGLog::debug("Resource not on disk");
        return Result::initWithFailure(kTAGLoadFailureNotAvailable);
    }
    try {
        auto record = parseOrThrow<TAGPResourceWithMetadata>(*bytes);
        if (record.IsInitialized()) return Result::initWithType(std::move(record));
        TAGLog::warning("Resource from disk not initialized.");
    } catch (const std::exception& e) {
        TAGLog::warning("Error reading resource from disk" + describeStorage(e));
    }
    return Result::initWithFailure(kTAGLoadFailureIOError);
}

void TAGResourceStorageImpl::saveResourceToDiskInBackground(const TAGPResourceWithMetadata& record) {
    saveResourceToDiskInBackground(record, nullptr);
}

void TAGResourceStorageImpl::saveResourceToDiskInBackground(const TAGPResourceWithMetadata& record,
                                                            std::function<void(bool)> resultBlock) {
    Ref<TAGResourceStorageImpl> self(this);
    diskQueue()->async([self, record, resultBlock = std::move(resultBlock)] {
        bool saved = false;
        try {
            saved = self->saveResourceToDisk(record);
        } catch (const std::exception& e) {
            TAGLog::error("Caught exception: " + describeStorage(e));
        }
        if (!resultBlock) return;
        platform::DispatchQueue::main()->async([resultBlock, saved] {
            platform::AutoreleasePool pool;
            resultBlock(saved);
        });
    });
}

bool TAGResourceStorageImpl::saveResourceToDisk(const TAGPResourceWithMetadata& record) {
    if (!platform::Sandbox::isSafeFileName("resource_" + _containerId)) {
        TAGLog::warning("Container id cannot name a file: " + _containerId);
        return false;
    }
    std::string bytes;
    if (!record.SerializePartialToString(&bytes)) {
        TAGLog::warning("Error writing resource to disk. Keeping the previous resource.");
        return false;
    }
    // Written beside the old record and renamed over it: the old one stays
    // whole until the new one is.
    if (!platform::writeFile(resourceFilename(), platform::Data(bytes.begin(), bytes.end()))) {
        TAGLog::warning("Error writing resource to disk. Keeping the previous resource.");
        return false;
    }
    return true;
}

// ---- the bundle's default container

std::optional<TAGPResource> TAGResourceStorageImpl::loadResourceFromContainerFile(const std::string& fileName) {
    auto path = mainBundle()->pathForResource(fileName, "");
    if (!path) {
        TAGLog::warning(platform::format("Cannot find binary resource file '%s'.", fileName.c_str()));
        return std::nullopt;
    }
    TAGLog::verbose("Loading default container from " + fileName);
    try {
        if (!containerFileWithinLimit(*path, "Default container " + fileName)) return std::nullopt;
        auto bytes = platform::readFile(*path);
        if (!bytes) throw platform::Exception("IOException", "The file cannot be read.");
        auto resource = parseOrThrow<TAGPResource>(*bytes);
        if (resource.IsInitialized()) return resource;
        TAGLog::warning("Resource from container not initialized.");
    } catch (const std::exception& e) {
        TAGLog::warning("Error reading resource from binary container file: " + describeStorage(e));
    }
    return std::nullopt;
}

Ref<TAGExpandedResource> TAGResourceStorageImpl::loadExpandedResourceFromPlistFile(const std::string& name) {
    auto path = mainBundle()->pathForResource(name, "plist");
    if (!path) {
        TAGLog::warning(platform::format("Cannot find resource file '%s.plist'.", name.c_str()));
        return nullptr;
    }
    TAGLog::verbose(platform::format("loading default container from %s.plist", name.c_str()));
    try {
        if (!containerFileWithinLimit(*path, "Default container " + name + ".plist")) return nullptr;
        auto value = platform::propertyListFromFile(*path);
        const platform::Value* dictionary = value && value->isDictionary() ? &*value : nullptr;
        return TAGSerialization::expandedResourceFromDeserializedObject(dictionary);
    } catch (const std::exception& e) {
        TAGLog::warning("Error reading resource from plist file: " + describeStorage(e));
    }
    return nullptr;
}

Ref<TAGExpandedResource> TAGResourceStorageImpl::loadExpandedResourceFromJsonFile(const std::string& name) {
    auto path = mainBundle()->pathForResource(name, "json");
    if (!path) {
        TAGLog::warning(platform::format("Cannot find resource file '%s.json'.", name.c_str()));
        return nullptr;
    }
    TAGLog::verbose(platform::format("loading default container from %s.json", name.c_str()));
    try {
        if (!containerFileWithinLimit(*path, "Default container " + name + ".json")) return nullptr;
        auto bytes = platform::readFile(*path);
        std::optional<platform::Value> value;
        if (bytes) value = platform::jsonParse(*bytes);
        if (value) TAGLog::verbose(value->description());
        return TAGSerialization::expandedResourceFromDeserializedObject(value ? &*value : nullptr);
    } catch (const std::exception& e) {
        TAGLog::warning("Error reading resource from json file: " + describeStorage(e));
    }
    return nullptr;
}
