// Shared set-up of the container suites: a fresh home and bundle per test,
// container resources encoded by protoc from the text fixtures in
// tests/fixtures/tagmanager/containers, a serving endpoint on 127.0.0.1, the
// containers' wall clock replaced by a virtual one, and recorders of what a
// container tells its application.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "support/BuildPaths.h"
#include "support/TestSupport.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGPreviewManager.h"
#include "tagmanager/container/TAGClock.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGManager.h"
#include "tagmanager/container/TAGResourceLoader.h"
#include "tagmanager/container/TAGResourceStorage.h"

namespace tag_test {

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;  // in blocks: a character at a time was slow for big records
    text << in.rdbuf();
    return text.str();
}

// A container fixture's text ("v1", "invalid", ...).
inline std::string containerText(const std::string& name) {
    return readText(knot_test::fixturesDir() / "tagmanager" / "containers" / (name + ".txtpb"));
}

// `text` encoded by protoc as the message `type` ("TAGPResource").
inline std::string encodeText(const std::string& type, const std::string& text) {
    knot_test::TempDir dir;
    std::ofstream(dir.file("in.txt")) << text;
    const std::string schema =
        type == "TAGPResourceWithMetadata" ? "proto/resourcewithmetadata.proto" : "proto/serving.proto";
    const std::string command = std::string("\"") + knot_test::protocPath() + "\" -I \"" +
                                knot_test::tagmanagerProtoDir() + "\" --encode=tagmanager." + type + " " + schema +
                                " < \"" + dir.file("in.txt") + "\" > \"" + dir.file("out.bin") + "\"";
    EXPECT_EQ(std::system(command.c_str()), 0) << text;
    return readText(dir.file("out.bin"));
}

// A serving endpoint's reply carrying the fixture `name`, as protoc encodes it.
inline std::string replyBytes(const std::string& name, const std::string& fingerprint) {
    return encodeText("TAGPSupplementedResource",
                      "resource {\n" + containerText(name) + "\n}\nfingerprint: \"" + fingerprint + "\"\n");
}

// A disk-cache record of the fixture `name`, saved at `timeStamp` ms.
inline std::string recordBytes(const std::string& name, long long timeStamp, const std::string& fingerprint) {
    return encodeText("TAGPResourceWithMetadata", "time_stamp: " + std::to_string(timeStamp) +
                                                      "\nresource {}\nsupplemented_resource {\nresource {\n" +
                                                      containerText(name) + "\n}\nfingerprint: \"" + fingerprint +
                                                      "\"\n}\n");
}

template <class M>
M parsed(const std::string& bytes) {
    M message;
    EXPECT_TRUE(message.ParseFromString(bytes));
    return message;
}

// Turns the main run loop until `done` holds.
inline bool runMainUntil(const std::function<bool()>& done, double seconds = knot_test::kEventWait) {
    return platform::RunLoop::main()->runUntil(done, seconds);
}

// The "/r" of a serving endpoint. Each request is answered as the current
// answer says; requests are recorded with their raw target and parameters.
class ServingEndpoint {
public:
    enum class Answer { Reply, NotModified, Status, Garbage, Held };

    ServingEndpoint() {
        _server.http().Get("/r", [this](const httplib::Request& request, httplib::Response& response) {
            Answer answer;
            std::string body;
            int status;
            {
                std::lock_guard lock(_mutex);
                _targets.push_back(request.target);
                std::map<std::string, std::string> params;
                for (const auto& [key, value] : request.params) params[key] = value;
                _params.push_back(params);
                answer = _answer;
                body = _body;
                status = _status;
            }
            ++_count;
            if (answer == Answer::Held) {
                // Held until the test lets it go (or ends).
                _release.wait();
                std::lock_guard lock(_mutex);
                answer = _answer == Answer::Held ? Answer::Status : _answer;
                body = _body;
                status = _status;
            }
            switch (answer) {
                case Answer::Reply: response.set_content(body, "application/octet-stream"); break;
                case Answer::NotModified: response.set_content("", "application/octet-stream"); break;
                case Answer::Garbage: response.set_content("\xff\xff\xff\xff not a message", "text/plain"); break;
                case Answer::Status:
                case Answer::Held: response.status = status; break;
            }
        });
        _server.start();
    }
    ~ServingEndpoint() {
        _release.open();
        _server.stop();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(_server.port()); }
    void reply(std::string bytes) { set(Answer::Reply, std::move(bytes), 200); }
    void notModified() { set(Answer::NotModified, {}, 200); }
    void status(int code) { set(Answer::Status, {}, code); }
    void garbage() { set(Answer::Garbage, {}, 200); }
    // Requests wait until release(); they then get what was set meanwhile.
    // A hold after a release holds again.
    void hold() {
        _release.close();
        set(Answer::Held, {}, 503);
    }
    void release() { _release.open(); }

    int count() const { return _count.load(); }
    std::string lastTarget() const {
        std::lock_guard lock(_mutex);
        return _targets.empty() ? "" : _targets.back();
    }
    std::map<std::string, std::string> lastParams() const {
        std::lock_guard lock(_mutex);
        return _params.empty() ? std::map<std::string, std::string>{} : _params.back();
    }

private:
    void set(Answer answer, std::string body, int status) {
        std::lock_guard lock(_mutex);
        _answer = answer;
        _body = std::move(body);
        _status = status;
    }

    knot_test::LoopbackServer _server;
    knot_test::Gate _release;
    mutable std::mutex _mutex;
    Answer _answer = Answer::Status;
    std::string _body;
    int _status = 500;
    std::atomic<int> _count{0};
    std::vector<std::string> _targets;
    std::vector<std::map<std::string, std::string>> _params;
};

// What a container told its application, in order ("begin saved", "success
// network", "failure 2 network").
class RecordingCallback : public TAGContainerCallback {
public:
    void containerRefreshBegin(TAGContainer*, std::int32_t type) override { add("begin " + name(type)); }
    void containerRefreshSuccess(TAGContainer*, std::int32_t type) override { add("success " + name(type)); }
    void containerRefreshFailure(TAGContainer*, std::int32_t failure, std::int32_t type) override {
        add("failure " + std::to_string(failure) + " " + name(type));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(_mutex);
        return _events;
    }
    // Whether an event that is no "begin" arrived after the first `n` events.
    bool endedAfter(std::size_t n) const {
        std::lock_guard lock(_mutex);
        for (std::size_t i = n; i < _events.size(); ++i)
            if (_events[i].rfind("begin", 0) != 0) return true;
        return false;
    }
    std::string last() const {
        std::lock_guard lock(_mutex);
        return _events.empty() ? "" : _events.back();
    }
    std::size_t size() const {
        std::lock_guard lock(_mutex);
        return _events.size();
    }

private:
    static std::string name(std::int32_t type) { return type == kTAGRefreshTypeSaved ? "saved" : "network"; }
    void add(std::string event) {
        std::lock_guard lock(_mutex);
        _events.push_back(std::move(event));
    }
    mutable std::mutex _mutex;
    std::vector<std::string> _events;
};

// The containers' wall clock, moved by the test.
class VirtualClock {
public:
    explicit VirtualClock(double startMilliseconds = 1'700'000'000'000.0) : _now(startMilliseconds) {
        TAGClock::setClock([this] { return _now.load(); });
    }
    ~VirtualClock() { TAGClock::setClock(nullptr); }
    double now() const { return _now.load(); }
    void advance(double milliseconds) { _now.store(_now.load() + milliseconds); }

private:
    std::atomic<double> _now;
};

// A fresh home and bundle, a manager of its own and a serving endpoint; the
// preview state and the loader's time limit put back at the end.
// The data layer loads its saved entries on its store's thread, which reads
// the home and the bundle's name: the load is over before a test changes
// either, or its process ends.
inline void waitForSavedEntries(TAGManager& manager) {
    EXPECT_TRUE(knot_test::waitUntil([&] { return manager.dataLayer()->persistentStoreLoaded(); }));
}

class ContainerEnvironment : public testing::Test {
protected:
    void SetUp() override {
        platform::Sandbox::setHome(_home.str());
        platform::Bundle::setMainBundlePath(_bundle.str());
        TAGPreviewManager::instance()->clear();
        _manager = TAGManager::initWithSameInstance(false);
        _manager->setCtfeServerAddress(_endpoint.origin());
        waitForSavedEntries(*_manager);
    }
    void TearDown() override {
        _endpoint.release();
        for (auto& id : _opened)
            if (auto container = _manager->getContainerById(id)) container->close();
        TAGResourceStorageImpl::waitForDiskQueue();
        // Disk results still queued for the main thread land now, on closed containers.
        runMainUntil([] { return platform::RunLoop::main()->pendingPerformCount() == 0; }, 5);
        TAGManager::clearManagerInstance();
        _manager = nullptr;
        TAGPreviewManager::instance()->clear();
        TAGResourceLoader::setTimeoutInterval(60);
        platform::Bundle::setMainBundlePath("");
        platform::Sandbox::setHome("");
    }

    // Puts `bytes` into the bundle under `fileName`.
    void bundleFile(const std::string& fileName, const std::string& bytes) {
        std::ofstream(_bundle.file(fileName), std::ios::binary) << bytes;
    }
    // The saved record's path for `id`.
    std::string savedPath(const std::string& id) const {
        return _home.str() + "/Library/Application Support/Pulse/TagManager/resource_" + id;
    }
    // Writes the saved copy of `id`, after the saves that earlier loads asked
    // for: one still queued would overwrite it.
    void saveRecord(const std::string& id, const std::string& bytes) {
        TAGResourceStorageImpl::waitForDiskQueue();
        std::filesystem::create_directories(std::filesystem::path(savedPath(id)).parent_path());
        std::ofstream(savedPath(id), std::ios::binary) << bytes;
    }
    platform::Ref<TAGContainer> open(const std::string& id, platform::Ref<TAGContainerCallback> callback) {
        _opened.push_back(id);
        return _manager->openContainerById(id, std::move(callback));
    }
    // Opens `id` over a saved copy of "v2" made at `savedAt` (fingerprint
    // "fp-2"), with the endpoint serving "v3" ("fp-3"), once the copy is in.
    platform::Ref<TAGContainer> openFromSavedCopy(const std::string& id, RecordingCallback& callback, double savedAt) {
        saveRecord(id, recordBytes("v2", static_cast<long long>(savedAt), "fp-2"));
        _endpoint.reply(replyBytes("v3", "fp-3"));
        auto container = open(id, platform::Ref<TAGContainerCallback>(&callback));
        EXPECT_TRUE(runMainUntil([&] { return callback.last() == "success saved"; }));
        return container;
    }
    // Fires the container's pending network load now (the delay it was
    // scheduled with having passed on the virtual clock) and waits until
    // the load has ended.
    void fireScheduledLoad(TAGContainer& container, RecordingCallback& callback) {
        auto scheduler = container.networkLoadScheduler();
        ASSERT_TRUE(scheduler);
        auto timer = scheduler->pendingTimer();
        ASSERT_TRUE(timer) << "no network load is scheduled";
        const std::size_t before = callback.size();
        timer->setFireDate(platform::RunLoop::now());
        ASSERT_TRUE(runMainUntil([&] { return callback.endedAfter(before); }));
    }

    knot_test::TempDir _home;
    knot_test::TempDir _bundle;
    ServingEndpoint _endpoint;
    platform::Ref<TAGManager> _manager;
    std::vector<std::string> _opened;
};

}  // namespace tag_test
