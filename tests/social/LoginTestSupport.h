// Login against the graph server: the network's login page, its users and
// their tokens, the permissions, the token extension and the test users, as
// routes of the graph server; a stand-in browser that loads the login page
// and reads where it sends the user back; and the stand-in network
// application, installed for its login scheme, that answers a login by
// opening this application's reply URL.
//
// Tokens the login page gives out read "tok-<user>-<n>"; "me" with such a
// token answers that user, and "broken" stands for a token the server no
// longer takes.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BridgeTestSupport.h"
#include "SocialGraphTestSupport.h"
#include "platform/foundation/JSON.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "social/deviceapi/KTAppBridge.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTSession.h"
#include "social/session/KTSessionUtility.h"
#include "social/session/KTSystemAccountStoreAdapter.h"

namespace social_test {

// What a session's state-change handler heard.
struct StateLog {
    std::vector<KTSessionState> states;
    std::optional<platform::Error> error;
    KTSession::StateHandler handler() {
        return [this](KTSession*, KTSessionState state, const std::optional<platform::Error>& e) {
            states.push_back(state);
            error = e;
        };
    }
    std::string reason() const { return error ? error->detail(KTErrorLoginFailedReason).stringValue() : ""; }
};

// What a reauthorization's handler heard.
struct ReauthLog {
    int calls = 0;
    std::optional<platform::Error> error;
    KTSession::ReauthorizeHandler handler() {
        return [this](KTSession*, const std::optional<platform::Error>& e) {
            ++calls;
            error = e;
        };
    }
    std::string reason() const { return error ? error->detail(KTErrorLoginFailedReason).stringValue() : ""; }
};

class LoginTest : public SocialGraphTest {
protected:
    void SetUp() override {
        SocialGraphTest::SetUp();
        // Login answers give their expiry as seconds from the wall clock's
        // now: the client's clock starts there too.
        clock = platform::Date::now().timeIntervalSince1970();
        writeLoginInfo(true);
        KTAppBridge::reset();
        KTSystemAccountStoreAdapter::setSharedInstance(nullptr);
        addLoginRoutes();
    }
    void TearDown() override {
        KTAppBridge::reset();
        KTSystemAccountStoreAdapter::setSharedInstance(nullptr);
        SocialGraphTest::TearDown();
    }

    // The information list: the graph server, the application id and,
    // when asked, this application's URL scheme.
    void writeLoginInfo(bool schemeRegistered) {
        platform::Value::Dictionary info = graph.settings();
        info["KithAppID"] = kAppID;
        info["CFBundleIdentifier"] = "org.example.beast";
        if (schemeRegistered)
            info["CFBundleURLTypes"] = platform::Value::Array{
                platform::Value::Dictionary{{"CFBundleURLSchemes", platform::Value::Array{"kt4242"}}}};
        writeInfo(platform::Value(info));
    }

    static std::string userOf(const std::string& token) {
        if (token.rfind("tok-", 0) != 0) return "";
        const std::size_t dash = token.find('-', 4);
        return token.substr(4, dash == std::string::npos ? std::string::npos : dash - 4);
    }

    void addLoginRoutes() {
        // The login page: the user is logged in at the network already and
        // goes on with "Continue", which sends them back with a token (or a
        // refusal) to the redirect address, as a redirect.
        graph.onRequest("GET", R"(.*/dialog/oauth)", [this](const knot_test::GraphReceived& r) {
            ++loginPageLoads;
            {
                std::lock_guard lock(mutex);
                lastLoginQuery = r.query;
            }
            std::string href = r.path + "/confirm?" + r.target.substr(r.target.find('?') + 1);
            std::string escaped;
            for (char c : href) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
            return knot_test::GraphReply::text(
                "<html><head><title>Log in</title></head><body style=\"margin:0; font-family: sans-serif\">"
                "<div style=\"background:#3b5998; color:#ffffff; padding:10px; font-size:22px\">kith</div>"
                "<p style=\"margin:12px; font-size:15px\">Beast would like to know who you are.</p>"
                "<p style=\"margin:12px; font-size:18px\"><a href=\"" +
                    escaped +
                    "\">Continue</a></p>"
                    "</body></html>",
                "text/html; charset=UTF-8");
        });
        graph.onRequest("GET", R"(.*/dialog/oauth/confirm)", [this](const knot_test::GraphReceived& r) {
            auto q = [&](const char* key) { return r.query.count(key) ? r.query.at(key) : std::string(); };
            std::string answer;
            if (refuseLogin.load()) {
                answer = "error=access_denied&error_code=200&error_description=Permissions%20error";
            } else {
                const std::string token = "tok-" + loginUser() + "-" + std::to_string(++issued);
                answer = "access_token=" + token + "&expires_in=3600&granted_scopes=" +
                         KTUtility::stringByURLEncodingString(grantedScope(q("scope")));
                std::lock_guard lock(mutex);
                lastIssuedToken = token;
            }
            if (r.query.count("state")) answer += "&state=" + KTUtility::stringByURLEncodingString(q("state"));
            if (r.query.count("e2e")) answer += "&e2e=" + KTUtility::stringByURLEncodingString(q("e2e"));
            const std::string location = q("redirect_uri") + "#" + answer;
            // The stand-in browser cannot follow a redirect out of the web:
            // it asks to be told where it goes.
            if (r.header("X-Stand-In") == "browser") return knot_test::GraphReply::text(location, "text/plain");
            return knot_test::GraphReply::redirect(302, location);
        });
        graph.on("GET", R"(/v2\.0/me)", [](const knot_test::GraphBatchEntry& e) {
            const std::string user = userOf(e.query.count("access_token") ? e.query.at("access_token") : "");
            if (user.empty()) return knot_test::GraphReply::error(400, 190, "Error validating access token");
            return knot_test::GraphReply::json(R"({"id":")" + user + R"(","name":"User )" + user + R"("})");
        });
        graph.on("GET", R"(/v2\.0/me/permissions)", [this](const knot_test::GraphBatchEntry& e) {
            const std::string user = userOf(e.query.count("access_token") ? e.query.at("access_token") : "");
            if (user.empty()) return knot_test::GraphReply::error(400, 190, "Error validating access token");
            platform::Value::Array data;
            std::lock_guard lock(mutex);
            for (const auto& [permission, status] : permissionStatus)
                data.push_back(platform::Value::Dictionary{{"permission", permission}, {"status", status}});
            return knot_test::GraphReply::json(*platform::jsonWrite(platform::Value::Dictionary{{"data", data}}));
        });
    }

    // The scope the user grants: what was asked, minus what the test has
    // the user decline.
    std::string grantedScope(const std::string& asked) {
        std::string granted;
        std::size_t start = 0;
        std::lock_guard lock(mutex);
        while (start <= asked.size() && !asked.empty()) {
            const std::size_t end = asked.find(',', start);
            const std::string p = asked.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!p.empty() && !declined.count(p)) granted += (granted.empty() ? "" : ",") + p;
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return granted;
    }

    // The stand-in browser: loads the login page, taps "Continue" and
    // answers where the redirect sends the user.
    static std::string browse(const std::string& url) {
        auto load = [](const std::string& address) -> std::string {
            platform::Ref<platform::URLRequest> request(platform::URLRequest::requestWithURL(address));
            request->setValue("browser", "X-Stand-In");
            auto reply = platform::URLConnection::sendSynchronousRequest(request.get());
            if (!reply || !reply->response || reply->response->statusCode() != 200) {
                ADD_FAILURE() << "the login page did not load: " << address;
                return "";
            }
            return platform::stringFromData(reply->body);
        };
        const std::string page = load(url);
        const std::size_t start = page.find("href=\"");
        if (start == std::string::npos) return "";
        const std::size_t end = page.find('"', start + 6);
        std::string href = page.substr(start + 6, end - start - 6);
        for (std::size_t at; (at = href.find("&amp;")) != std::string::npos;) href.replace(at, 5, "&");
        const std::size_t path = url.find('/', url.find("://") + 3);
        return load(url.substr(0, path) + href);
    }

    // The stand-in network application: reads the login call it was opened
    // with, logs the user in at the network's login page, and answers with
    // this application's reply URL.
    static std::string networkApplicationAnswer(const std::string& call) {
        platform::Value::Dictionary query = queryOf(call);
        query["redirect_uri"] = "kt4242://authorize";
        return browse(KTUtility::dialogBaseURL() + "oauth?" + KTUtility::stringBySerializingQueryParameters(query));
    }

    static platform::Ref<KTSession> newSession(const std::optional<std::vector<std::string>>& permissions = {}) {
        return platform::make<KTSession>([&](KTSession& s) {
            return s.initWithAppID(kAppID, permissions, std::nullopt,
                                   KTSessionTokenCachingStrategy::nullCacheInstance());
        });
    }

    // A token of `token`'s user for an hour, as the user already holds it.
    platform::Ref<KTAccessTokenData> heldToken(const std::string& token) {
        return platform::Ref<KTAccessTokenData>(KTAccessTokenData::createTokenFromString(
            token, std::vector<std::string>{"public_profile"}, platform::Date(clock.load() + 3600),
            KTSessionLoginTypeNone, std::nullopt));
    }
    // An active session opened from such a token.
    void openActiveSession(const std::string& token) {
        auto session = newSession();
        KTSession::setActiveSession(session.get());
        ASSERT_TRUE(session->openFromAccessTokenData(heldToken(token), nullptr));
    }

    std::string loginUser() {
        std::lock_guard lock(mutex);
        return currentUser;
    }
    void setLoginUser(const std::string& user) {
        std::lock_guard lock(mutex);
        currentUser = user;
    }
    std::string issuedToken() {
        std::lock_guard lock(mutex);
        return lastIssuedToken;
    }
    static bool waitUntil(const std::function<bool()>& condition) {
        return platform::RunLoop::main()->runUntil(condition, knot_test::kEventWait);
    }

    // The login events the session's app events hold, in order.
    // Every event the application logged, as the server received them:
    // the held ones are sent first. Events logged before a session has a
    // token go out through the application's own session, the others
    // through the session's.
    std::vector<platform::Value> events(const std::string& last = "kt_mobile_login_complete") {
        auto posted = [&] {
            std::vector<platform::Value> out;
            for (const auto& post : activityPosts())
                for (const platform::Value& e : eventsOf(post)) out.push_back(e);
            return out;
        };
        // A flush asked while the settings are fetched or a post is under
        // way does nothing: asked again until the last event arrived.
        double nextFlush = 0;
        waitUntil([&] {
            const double now = platform::Date::now().timeIntervalSince1970();
            if (now >= nextFlush) {
                KTAppEvents::flush();
                nextFlush = now + 0.2;
            }
            for (const platform::Value& e : posted())
                if (e["_eventName"].stringValue() == last) return true;
            return false;
        });
        return posted();
    }
    // The login events, written "<name> <method> <result>".
    // In the order they were logged (two posts may arrive either way).
    std::vector<platform::Value> loginEventValues(const std::string& last = "kt_mobile_login_complete") {
        std::vector<platform::Value> login;
        for (const platform::Value& event : events(last))
            if (event["_eventName"].stringValue().rfind("kt_mobile_login", 0) == 0) login.push_back(event);
        std::stable_sort(login.begin(), login.end(), [](const platform::Value& a, const platform::Value& b) {
            return a["1_timestamp_ms"].integerValue() < b["1_timestamp_ms"].integerValue();
        });
        return login;
    }
    std::vector<std::string> loginEvents(const std::string& last = "kt_mobile_login_complete") {
        std::vector<std::string> out;
        for (const platform::Value& event : loginEventValues(last))
            out.push_back(event["_eventName"].stringValue() + " " + event["3_method"].stringValue() + " " +
                          event["2_result"].stringValue());
        return out;
    }
    // The logger ids of those events.
    std::set<std::string> loginEventIDs() {
        std::set<std::string> ids;
        for (const platform::Value& event : loginEventValues()) ids.insert(event["0_auth_logger_id"].stringValue());
        return ids;
    }

    std::mutex mutex;
    std::string currentUser = "100";
    std::string lastIssuedToken;
    std::set<std::string> declined;
    std::map<std::string, std::string> permissionStatus{{"public_profile", "granted"}};
    std::map<std::string, std::string> lastLoginQuery;
    std::atomic<int> issued{0};
    std::atomic<int> loginPageLoads{0};
    std::atomic<bool> refuseLogin{false};
};

}  // namespace social_test
