/*
 * Checks how the HTTP client builds URLs, headers and bodies, and how it sends, cancels and
 * archives. Tests that merely build requests use a fixed base URL and contact nobody; the others
 * send real requests to an in-process loopback server. Callbacks write into a Reply on the test's
 * stack, and the test waits until done is set before it looks at the outcome. Handlers run on the
 * server's threads, so what they share with the test is atomic or under a mutex.
 */
#include <atomic>

#include "NKTestSupport.h"
#include "netkit/NKHTTPClient.h"
#include "netkit/NKJSONRequestOperation.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/PropertyList.h"

namespace nkhttp_client_test_cpp {

using namespace platform;
using knot_test::Gate;
using knot_test::LoopbackServer;
using nk_test::runUntil;

namespace {

Ref<NKHTTPClient> client(const std::string& base) { return Ref<NKHTTPClient>(NKHTTPClient::clientWithBaseURL(base)); }

// The callbacks hold a reference to it, so a Reply must outlive its request. done is a plain bool
// set before the other fields, so the callbacks have to run on the thread that waits.
struct Reply {
    bool done = false;
    Ref<NKHTTPRequestOperation> op;
    NKResponseObject object;
    std::optional<Error> error;
};

NKHTTPClient::Success onSuccess(Reply& r) {
    return [&r](NKHTTPRequestOperation* op, const NKResponseObject& o) {
        r.done = true;
        r.op = op;
        r.object = o;
    };
}
NKHTTPClient::Failure onFailure(Reply& r) {
    return [&r](NKHTTPRequestOperation* op, const Error& e) {
        r.done = true;
        r.op = op;
        r.error = e;
    };
}

}  // namespace

// A base URL with a path gains a closing slash, one without a path is kept as it is, and one that
// already ends in a slash gets no second.
TEST(NKHTTPClient, NormalisesTheBaseURLAndRefusesPlainInit) {
    struct Case {
        const char* given;
        const char* kept;
    } cases[] = {{"http://127.0.0.1:8/api", "http://127.0.0.1:8/api/"},
                 {"http://127.0.0.1:8", "http://127.0.0.1:8"},
                 {"http://127.0.0.1:8/api/", "http://127.0.0.1:8/api/"}};
    for (const auto& c : cases) EXPECT_EQ(client(c.given)->baseURL(), c.kept);
    Ref<NKHTTPClient> c = make<NKHTTPClient>();
    EXPECT_EQ(knot_test::assertionReason([&] { (void)c->init(); }),
              "NKHTTPClient Failed to call designated initializer. Invoke `initWithBaseURL:` instead.");
    // The added slash matters here: relative to /api, the name items would replace the last
    // segment and give /items, while relative to /api/ it gives /api/items.
    EXPECT_EQ(client("http://127.0.0.1:8/api")->requestWithMethod("GET", "items", std::nullopt)->url(),
              "http://127.0.0.1:8/api/items");
}

TEST(NKHTTPClient, WritesQueryStrings) {
    // Keys are sorted without regard to case, so a comes before B. An array repeats its key with
    // [] for each element, a nested dictionary puts the inner key in brackets, and a null value
    // leaves the bare key with no equals sign. The brackets stay as they are, while reserved
    // characters in values are percent-escaped and a space becomes %20, not a plus.
    struct Case {
        Value::Dictionary parameters;
        const char* query;
    } cases[] = {
        {{{"b", 1}, {"a", Value::Array{"x", "y"}}}, "a[]=x&a[]=y&b=1"},
        {{{"user", Value::Dictionary{{"name", "n"}}}}, "user[name]=n"},
        {{{"flag", Value()}}, "flag"},
        {{{"B", 1}, {"a", 2}}, "a=2&B=1"},
        {{{"q", "a b+c/d"}}, "q=a%20b%2Bc%2Fd"},
        {{{"k", "caf\xc3\xa9:?&=;!@#$()',*"}}, "k=caf%C3%A9%3A%3F%26%3D%3B%21%40%23%24%28%29%27%2C%2A"},
    };
    for (const auto& c : cases) EXPECT_EQ(NKEncodedQueryString(c.parameters, kUTF8StringEncoding), c.query);
    // The escapes follow the string encoding: é is the two bytes C3 A9 in UTF-8 but the single
    // byte E9 in ISO Latin-1.
    EXPECT_EQ(NKEncodedQueryString({{"k", "caf\xc3\xa9"}}, kISOLatin1StringEncoding), "k=caf%E9");

    Ref<NKHTTPClient> c = client("http://127.0.0.1:8/");
    // The path already has a query, so the parameters are joined to it with & rather than a second
    // question mark.
    EXPECT_EQ(c->requestWithMethod("GET", "p?x=1", Value::Dictionary{{"y", 2}})->url(), "http://127.0.0.1:8/p?x=1&y=2");
    EXPECT_EQ(c->requestWithMethod("DELETE", "p", Value::Dictionary{{"y", 2}})->url(), "http://127.0.0.1:8/p?y=2");
}

TEST(NKHTTPClient, BuildsItsDefaultHeaders) {
    struct Case {
        // The weights start at 1 and fall by 0.1 per language, and the list ends after the sixth:
        // of the eight given, f gets 0.5, and g and h are left out.
        std::vector<std::string> languages;
        const char* header;
    } cases[] = {
        {{"en", "de", "fr"}, "en;q=1, de;q=0.9, fr;q=0.8"},
        {{"a", "b", "c", "d", "e", "f", "g", "h"}, "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5"},
    };
    for (const auto& c : cases) {
        Locale::setPreferredLanguages(c.languages);
        EXPECT_EQ(client("http://127.0.0.1:8/")->defaultValueForHeader("Accept-Language").value_or(""), c.header);
    }
    // The setting is shared by the process. The loop uses EXPECT, which does not leave the test,
    // so the reset is reached even after a mismatch and later tests see the normal languages.
    Locale::resetPreferredLanguages();
    Ref<NKHTTPClient> c = client("http://127.0.0.1:8/");
    EXPECT_NE(c->defaultValueForHeader("User-Agent").value_or("").find("; iOS "), std::string::npos);

    c->setAuthorizationHeaderWithUsername("user", "secret pass");
    EXPECT_EQ(c->defaultValueForHeader("Authorization").value_or(""), "Basic dXNlcjpzZWNyZXQgcGFzcw==");
    // Base64 can be turned back into the password, so the description shows the header's name with
    // a placeholder for its value.
    EXPECT_EQ(c->description().find("dXNlcjpzZWNyZXQgcGFzcw=="), std::string::npos);
    EXPECT_NE(c->description().find("\"Authorization\" = \"<redacted>\""), std::string::npos);
    c->setAuthorizationHeaderWithToken("tok");
    EXPECT_EQ(c->defaultValueForHeader("Authorization").value_or(""), "Token token=\"tok\"");
    EXPECT_EQ(c->requestWithMethod("GET", "x", std::nullopt)->valueForHTTPHeaderField("Authorization").value_or(""),
              "Token token=\"tok\"");
    c->clearAuthorizationHeader();
    EXPECT_FALSE(c->defaultValueForHeader("Authorization"));
}

TEST(NKHTTPClient, SendsParametersInEachEncoding) {
    LoopbackServer server;
    std::mutex m;
    std::string lastBody, lastType, lastQuery;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        lastBody = req.body;
        lastType = req.get_header_value("Content-Type");
        lastQuery = req.has_param("n") ? req.get_param_value("n") : "";
        res.set_content("{\"ok\":true}", "application/json");
    };
    server.http().Get("/echo", record);
    server.http().Post("/echo", record);
    server.http().Put("/echo", record);
    server.start();
    Ref<NKHTTPClient> c = client(server.url("/"));
    c->registerHTTPOperationClass(NKJSONRequestOperation::operationClass());
    Value::Dictionary params{{"n", 5}, {"s", "a b"}};

    Reply get;
    c->getPath("echo", params, onSuccess(get), onFailure(get));
    ASSERT_TRUE(runUntil([&] { return get.done; }));
    ASSERT_FALSE(get.error);
    {
        // The lock has its own block so that it is released before the next request, whose handler
        // needs the same mutex.
        std::lock_guard lock(m);
        EXPECT_EQ(lastQuery, "5");
    }

    struct Case {
        NKHTTPClientParameterEncoding encoding;
        const char* type;
    } cases[] = {
        {NKHTTPClientParameterEncoding::FormURLParameterEncoding, "application/x-www-form-urlencoded; charset=utf-8"},
        {NKHTTPClientParameterEncoding::JSONParameterEncoding, "application/json; charset=utf-8"},
        {NKHTTPClientParameterEncoding::PropertyListParameterEncoding, "application/x-plist; charset=utf-8"}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.type);
        c->setParameterEncoding(cs.encoding);
        Reply post;
        c->putPath("echo", params, onSuccess(post), onFailure(post));
        ASSERT_TRUE(runUntil([&] { return post.done; }));
        ASSERT_FALSE(post.error);
        // Nothing in the request asks for JSON: the base class took it.
        std::lock_guard lock(m);
        EXPECT_EQ(lastType, cs.type);
        Value back;
        // The form body has a fixed text because its keys are sorted, so it is compared directly.
        // The other two are parsed back first, which leaves their spacing and key order open.
        if (cs.encoding == NKHTTPClientParameterEncoding::FormURLParameterEncoding) {
            EXPECT_EQ(lastBody, "n=5&s=a%20b");
            continue;
        }
        back = cs.encoding == NKHTTPClientParameterEncoding::JSONParameterEncoding
                   ? jsonParse(lastBody).value_or(Value())
                   : propertyListFromData(dataFromString(lastBody)).value_or(Value());
        EXPECT_EQ(back["n"].intValue(), 5);
        EXPECT_EQ(back["s"].string(), "a b");
    }

    // With "Accept" naming JSON, the registered JSON class takes the request.
    c->setDefaultHeader("Accept", "application/json");
    Reply json;
    c->getPath("echo", std::nullopt, onSuccess(json), onFailure(json));
    ASSERT_TRUE(runUntil([&] { return json.done; }));
    EXPECT_TRUE(dynamic_cast<NKJSONRequestOperation*>(json.op.get()));
    // The JSON operation hands over a parsed value. This has to hold before the next line, as
    // std::get throws on another alternative.
    ASSERT_TRUE(std::holds_alternative<Value>(json.object));
    EXPECT_TRUE(std::get<Value>(json.object)["ok"].boolValue());
    server.stop();
}

// Each case gives a parameter the chosen encoding has no form for: NaN does not exist in JSON, nor
// null in a property list. The request has to end in the failure callback, with the cause logged,
// and must not go out with an empty body.
TEST(NKHTTPClient, NeverSendsARequestWhoseBodyCouldNotBeWritten) {
    LoopbackServer server;
    std::atomic<int> hits{0};
    server.http().Post("/p", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("", "text/plain");
    });
    server.start();
    Ref<NKHTTPClient> c = client(server.url("/"));
    struct Case {
        NKHTTPClientParameterEncoding encoding;
        Value bad;
    } cases[] = {{NKHTTPClientParameterEncoding::JSONParameterEncoding, Value(std::nan(""))},
                 {NKHTTPClientParameterEncoding::PropertyListParameterEncoding, Value()}};
    for (const auto& cs : cases) {
        c->setParameterEncoding(cs.encoding);
        LogCapture log;
        Reply r;
        c->postPath("p", Value::Dictionary{{"x", cs.bad}}, onSuccess(r), onFailure(r));
        ASSERT_TRUE(runUntil([&] { return r.done; }));
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(log.contains("NKHTTPClient requestWithMethod:path:parameters:: Error Domain="));
    }
    EXPECT_EQ(hits.load(), 0);
    server.stop();
}

TEST(NKHTTPClient, RunsBatchesAndCancelsByMethodAndPath) {
    Gate gate;
    // Set by the handler once it holds the request, so the test cancels a request that is under
    // way and not one still queued.
    std::atomic<bool> slowEntered{false};
    LoopbackServer server;
    server.http().Get(R"(/item/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.matches[1], "text/plain");
    });
    server.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        slowEntered = true;
        gate.wait();
        res.set_content("late", "text/plain");
    });
    server.start();
    Ref<NKHTTPClient> c = client(server.url("/"));

    std::vector<Ref<URLRequest>> requests;
    for (int i = 0; i < 3; ++i)
        requests.push_back(c->requestWithMethod("GET", "item/" + std::to_string(i), std::nullopt));
    std::vector<std::size_t> progress;
    std::vector<Ref<NKHTTPRequestOperation>> finished;
    int completions = 0;
    c->enqueueBatchOfHTTPRequestOperationsWithRequests(
        requests,
        [&](std::size_t done, std::size_t total) {
            EXPECT_EQ(total, 3u);
            progress.push_back(done);
        },
        [&](const std::vector<Ref<NKHTTPRequestOperation>>& ops) {
            ++completions;
            finished = ops;
        });
    // Progress is read only after the completion block has run: three calls, of which the last
    // reports 3. The order in which the requests themselves finish is left open.
    ASSERT_TRUE(runUntil([&] { return completions == 1; }));
    EXPECT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress.back(), 3u);
    ASSERT_EQ(finished.size(), 3u);
    for (const auto& op : finished) EXPECT_TRUE(op->isFinished() && !op->error());

    Reply slow, other;
    c->getPath("slow", std::nullopt, onSuccess(slow), onFailure(slow));
    ASSERT_TRUE(knot_test::waitUntil([&] { return slowEntered.load(); }, knot_test::kEventWait));
    c->cancelAllHTTPOperationsWithMethod(std::string("POST"), "slow");  // another method: untouched
    c->cancelAllHTTPOperationsWithMethod(std::string("GET"), "slow");
    ASSERT_TRUE(runUntil([&] { return slow.done; }));
    // Opened only after the failure has arrived, so that it comes from the cancellation and not
    // from a reply. The handler still waits at the gate and has to be let go before the server
    // stops.
    gate.open();
    ASSERT_TRUE(slow.error);
    EXPECT_EQ(slow.error->code(), kURLErrorCancelled);
    c->getPath("item/7", std::nullopt, onSuccess(other), onFailure(other));
    ASSERT_TRUE(runUntil([&] { return other.done; }));
    EXPECT_FALSE(other.error);
    server.stop();
}

TEST(NKHTTPClient, ArchivesAndCopiesItsSettings) {
    Ref<NKHTTPClient> c = client("http://127.0.0.1:8/api");
    c->setParameterEncoding(NKHTTPClientParameterEncoding::JSONParameterEncoding);
    c->setDefaultHeader("X-Test", "1");
    c->registerHTTPOperationClass(NKJSONRequestOperation::operationClass());
    EXPECT_FALSE(c->registerHTTPOperationClass(nullptr));
    auto bytes = KeyedArchiver::archivedDataWithRootObject(c);
    ASSERT_TRUE(bytes);
    Ref<Object> back = KeyedUnarchiver::unarchiveObjectWithData(*bytes);
    // copy() returns a raw pointer whose reference the caller owns, so it is adopted; wrapping it
    // the usual way would add another reference.
    Ref<NKHTTPClient> copy = Ref<NKHTTPClient>::adopt(static_cast<NKHTTPClient*>(c->copy()));
    for (auto* restored : {dynamic_cast<NKHTTPClient*>(back.get()), copy.get()}) {
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->baseURL(), "http://127.0.0.1:8/api/");
        EXPECT_EQ(restored->parameterEncoding(), NKHTTPClientParameterEncoding::JSONParameterEncoding);
        EXPECT_EQ(restored->defaultValueForHeader("X-Test").value_or(""), "1");
        EXPECT_EQ(restored->registeredHTTPOperationClassNames(), std::vector<std::string>{"NKJSONRequestOperation"});
    }
}

// An attack from a second server: a path the client is given (one taken from
// a server's reply, say) names another origin, absolutely or as a
// network-path reference. The client's default Authorization header and its
// default credential go to its base URL's origin only: the other server sees
// neither, not at once and not after asking with a 401.
TEST(NKHTTPClient, ItsCredentialsGoOnlyToItsBaseURLsOrigin) {
    const std::string kGood = "Basic dXNlcjpwYXNz";  // user:pass
    LoopbackServer home, trap;
    std::mutex m;
    std::vector<std::string> homeSaw, trapSaw;  // the Authorization of each request
    // Makes a handler that notes its request in the given list. A request without the right
    // credentials gets a 401 with a Basic challenge, which invites the client to send its
    // credential.
    auto handler = [&](std::vector<std::string>& saw) {
        return [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m);
            // The two headers are joined into one string: c=1 means the cookie without
            // authorization, and an empty string means a request with neither.
            saw.push_back(req.get_header_value("Authorization") + req.get_header_value("Cookie"));
            if (req.get_header_value("Authorization") == kGood) return res.set_content("welcome", "text/plain");
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"x\"");
        };
    };
    home.http().Get("/private", handler(homeSaw));
    trap.http().Get("/private", handler(trapSaw));
    home.start();
    trap.start();
    const std::string trapPort = std::to_string(trap.port());

    struct Case {
        const char* name;
        bool header;  // the default Authorization header, else the default credential
        std::string path;
        // The exact requests expected at each server. A default header goes with the first
        // request, so home sees one; a credential waits for the challenge, so home sees c=1 and
        // then the authorized repeat. At the other server a single empty string means it was asked
        // once and not again after its 401. The last case writes the scheme in capitals, which is
        // still the same origin, since schemes ignore case.
        std::vector<std::string> homeSaw, trapSaw;
    } cases[] = {
        {"header, own path", true, "private", {kGood + "c=1"}, {}},
        {"header, absolute URL of another port", true, trap.url("/private"), {}, {""}},
        {"header, network-path reference", true, "//127.0.0.1:" + trapPort + "/private", {}, {""}},
        {"credential, own path", false, "private", {"c=1", kGood + "c=1"}, {}},
        {"credential, absolute URL of another port", false, trap.url("/private"), {}, {""}},
        {"credential, network-path reference", false, "//127.0.0.1:" + trapPort + "/private", {}, {""}},
        {"credential, the base's origin spelled otherwise",
         false,
         "HTTP://127.0.0.1:" + std::to_string(home.port()) + "/private",
         {"c=1", kGood + "c=1"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(m);
            homeSaw.clear();
            trapSaw.clear();
        }
        Ref<NKHTTPClient> cl = client(home.url("/"));
        cl->setDefaultHeader("Cookie", "c=1");
        if (c.header)
            cl->setAuthorizationHeaderWithUsername("user", "pass");
        else
            cl->setDefaultCredential(URLCredential::credentialWithUser("user", "pass"));
        Reply r;
        cl->getPath(c.path, std::nullopt, onSuccess(r), onFailure(r));
        ASSERT_TRUE(runUntil([&] { return r.done; }));
        // Home ends by welcoming the client in the cases that reach it, and the other server
        // answers 401, so success is expected exactly when home is.
        const bool toHome = !c.homeSaw.empty();
        EXPECT_EQ(!r.error, toHome) << (r.error ? r.error->description() : "");
        std::lock_guard lock(m);
        EXPECT_EQ(homeSaw, c.homeSaw);
        EXPECT_EQ(trapSaw, c.trapSaw);
    }
    home.stop();
    trap.stop();
}

}  // namespace nkhttp_client_test_cpp
