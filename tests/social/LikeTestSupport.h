// Suites of the like controller and control: the graph server plays the
// network's like service for a few objects (resolving ids inside a batch,
// listing likes, counting engagement, taking likes and unlikes), each of its
// answers can be made to fail, and the network's application can stand in
// for the like dialog. The test's session is active and open, with or
// without the permission to publish.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NativeDialogTestSupport.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/URL.h"
#include "social/network/KTDataDiskCache.h"
#include "social/ui/KTAudioResourceLoader.h"
#include "social/ui/KTLikeActionController.h"

namespace social_test {

// One like of an object: its graph id and the application that made it.
struct ServedLike {
    std::string id, appID;
};

// What the service knows, shared with the server's thread.
struct LikeService {
    struct Object {
        std::string verifiedID;
        bool page = false;
        std::int64_t count = 0;
        std::optional<std::string> sentenceWithLike{}, sentenceWithoutLike{};
        std::vector<ServedLike> likes{};
    };
    // Which answers fail (with status 500).
    struct Failures {
        bool resolve = false, likeState = false, engagement = false, like = false, unlike = false;
    };

    mutable std::mutex mutex;
    std::map<std::string, Object> objects;  // by the id the client names
    Failures failures;
    int likesMade = 0;
    std::vector<std::string> deletedPaths;
    // Each batch's "get-object-id" result, by the batch's number: the
    // controllers of two objects load side by side.
    std::map<std::size_t, std::string> resolved;

    Object* byVerifiedID(const std::string& id) {
        for (auto& [name, o] : objects)
            if (o.verifiedID == id) return &o;
        return nullptr;
    }
    // A reference to an earlier entry of the batch, or an id, to the
    // object's verified id.
    std::string resolveReference(const std::string& reference, std::size_t batch) const {
        const std::string text = platform::percentUnescape(reference).value_or(reference);
        if (text != "{result=get-object-id:$.id}") return text;
        auto it = resolved.find(batch);
        return it == resolved.end() ? std::string() : it->second;
    }
};

class LikeTest : public NativeDialogTest {
protected:
    static constexpr const char* kToken = "like-token-ABC123";

    void SetUp() override {
        NativeDialogTest::SetUp();
        KTLikeActionController::reset();
        KTAudioResourceLoader::resetSharedLoaders();
        KTDataDiskCache::setSharedCache(nullptr);
        KTSettings::enableBetaFeature(4);
        serve();
    }
    void TearDown() override {
        // The data cache stays installed to the end: what still reaches it
        // while the test winds down (a completion landing, the session
        // closing) finds this one rather than making a new one that would
        // outlive the test.
        platform::Ref<KTDataDiskCache> cache(KTDataDiskCache::sharedCache());
        // Requests and deferred updates still on their way land first.
        platform::RunLoop::main()->runUntil([] { return false; }, 0.05);
        platform::NotificationCenter::defaultCenter()->removeObserver(updates);
        KTLikeActionController::reset();
        KTAudioResourceLoader::resetSharedLoaders();
        NativeDialogTest::TearDown();
        KTDataDiskCache::setSharedCache(nullptr);
        finishWork(cache.get());
    }

    // Waits for the work `cache` queued (writes, deletions, and the lines a
    // failed one logs, which read the main bundle): none of it may still run
    // when the next test replaces the home and the main bundle.
    static void finishWork(KTDataDiskCache* cache) {
        if (KTCacheIndex* index = cache->cacheIndex()) index->databaseQueue()->sync([] {});
        cache->fileQueue()->sync([] {});
    }

    // An object the service knows.
    void addObject(const std::string& id, LikeService::Object object) {
        std::lock_guard lock(service->mutex);
        service->objects[id] = std::move(object);
    }
    LikeService::Object object(const std::string& id) const {
        std::lock_guard lock(service->mutex);
        return service->objects.at(id);
    }
    void fail(LikeService::Failures failures) {
        std::lock_guard lock(service->mutex);
        service->failures = failures;
    }

    // Makes the test's session active: open with the token, with the
    // permission to publish or without.
    platform::Ref<KTSession> logIn(bool mayPublish, const std::string& token = kToken) {
        platform::Ref<KTSession> s = session(token);
        platform::Value::Array granted{platform::Value::Dictionary{{"permission", "email"}, {"status", "granted"}}};
        if (mayPublish)
            granted.push_back(platform::Value::Dictionary{{"permission", "publish_actions"}, {"status", "granted"}});
        s->handleRefreshPermissions(platform::Value::Dictionary{{"data", granted}});
        KTSession::setActiveSession(s.get());
        return s;
    }

    // Counts the update notifications of a controller, with their "animated".
    void watch(KTLikeActionController* controller) {
        updates = platform::NotificationCenter::defaultCenter()->addObserver(
            KTLikeActionControllerDidUpdateNotification, controller, nullptr,
            [this](platform::Notification* n) { animated.push_back(n->userInfo()["animated"].boolValue()); });
    }
    bool waitForUpdates(std::size_t count) {
        return platform::RunLoop::main()->runUntil([&] { return animated.size() >= count; }, knot_test::kEventWait);
    }
    bool waitUntilIdle(KTLikeActionController* c) {
        return platform::RunLoop::main()->runUntil(
            [&] { return !c->isExecutingForKey("refresh") && !c->isExecutingForKey("like"); }, knot_test::kEventWait);
    }
    std::vector<knot_test::GraphBatchEntry> entries(const std::string& method, const std::string& pathPattern) const {
        std::vector<knot_test::GraphBatchEntry> found;
        const std::regex pattern(pathPattern);
        for (auto& e : graph.receivedBatchEntries())
            if (e.method == method && std::regex_match(e.path, pattern)) found.push_back(e);
        return found;
    }

    std::shared_ptr<LikeService> service = std::make_shared<LikeService>();
    platform::ObserverToken updates;
    std::vector<bool> animated;

private:
    static knot_test::GraphReply failure() { return knot_test::GraphReply::error(500, 2, "Service unavailable"); }
    static std::string param(const knot_test::GraphBatchEntry& e, const std::string& key) {
        if (auto it = e.query.find(key); it != e.query.end()) return it->second;
        if (auto it = e.body.find(key); it != e.body.end()) return it->second;
        return "";
    }

    void serve() {
        auto s = service;
        graph.on("GET", R"(/v2\.0/?)", [s](const knot_test::GraphBatchEntry& e) {
            std::lock_guard lock(s->mutex);
            auto it = s->objects.find(param(e, "id"));
            if (s->failures.resolve || it == s->objects.end()) return failure();
            s->resolved[e.batch] = it->second.verifiedID;
            return knot_test::GraphReply::json(*platform::jsonWrite(platform::Value(platform::Value::Dictionary{
                {"id", it->second.verifiedID},
                {"metadata", platform::Value::Dictionary{{"type", it->second.page ? "page" : "story"}}}})));
        });
        graph.on("GET", R"(/v2\.0/me/story\.likes)", [s](const knot_test::GraphBatchEntry& e) {
            std::lock_guard lock(s->mutex);
            LikeService::Object* o = s->byVerifiedID(s->resolveReference(param(e, "object"), e.batch));
            if (s->failures.likeState || !o) return failure();
            platform::Value::Array data;
            for (const ServedLike& like : o->likes)
                data.push_back(platform::Value::Dictionary{
                    {"id", like.id}, {"application", platform::Value::Dictionary{{"id", like.appID}}}});
            return knot_test::GraphReply::json(
                *platform::jsonWrite(platform::Value(platform::Value::Dictionary{{"data", data}})));
        });
        graph.on("POST", R"(/v2\.0/me/story\.likes)", [s](const knot_test::GraphBatchEntry& e) {
            std::lock_guard lock(s->mutex);
            LikeService::Object* o = s->byVerifiedID(s->resolveReference(param(e, "object"), e.batch));
            if (s->failures.like || !o) return failure();
            const std::string id = "like-" + std::to_string(++s->likesMade);
            o->likes.push_back({id, "4242"});
            ++o->count;
            return knot_test::GraphReply::json(R"({"id":")" + id + R"("})");
        });
        graph.on("DELETE", R"(/v2\.0/.*)", [s](const knot_test::GraphBatchEntry& e) {
            std::lock_guard lock(s->mutex);
            s->deletedPaths.push_back(e.path);
            if (s->failures.unlike) return failure();
            for (auto& [name, o] : s->objects)
                for (auto it = o.likes.begin(); it != o.likes.end(); ++it)
                    if ("/v2.0/" + it->id == e.path) {
                        o.likes.erase(it);
                        --o.count;
                        return knot_test::GraphReply::json("true");
                    }
            return knot_test::GraphReply::error(404, 803, "Unknown path components: " + e.path);
        });
        graph.on("GET", R"(/v2\.0/(9\d+|%7B.*|\{.*))", [s](const knot_test::GraphBatchEntry& e) {
            std::lock_guard lock(s->mutex);
            LikeService::Object* o = s->byVerifiedID(s->resolveReference(e.path.substr(6), e.batch));
            if (s->failures.engagement || !o) return failure();
            platform::Value::Dictionary engagement{{"count", o->count}};
            if (o->sentenceWithLike) engagement["social_sentence_with_like"] = *o->sentenceWithLike;
            if (o->sentenceWithoutLike) engagement["social_sentence_without_like"] = *o->sentenceWithoutLike;
            return knot_test::GraphReply::json(*platform::jsonWrite(
                platform::Value(platform::Value::Dictionary{{"id", o->verifiedID}, {"engagement", engagement}})));
        });
    }
};

}  // namespace social_test
