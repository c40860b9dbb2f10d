/*
 * Runs the JSON, property list and XML request operations against fixed replies from one shared
 * loopback server. Each test makes an operation with its callbacks, starts it and turns the main
 * run loop until a callback has stored its result. JSON and property lists arrive already decoded,
 * or as an error; XML arrives as a parser that the test still has to run, so malformed XML shows
 * up only there.
 */
#include "NKTestSupport.h"
#include "netkit/NKJSONRequestOperation.h"
#include "netkit/NKPropertyListRequestOperation.h"
#include "netkit/NKXMLRequestOperation.h"
#include "platform/foundation/PropertyList.h"

namespace nk_structured_request_operation_test_cpp {

using namespace platform;
using knot_test::LoopbackServer;
using nk_test::request;
using nk_test::runUntil;

namespace {

// Returns the one server of these tests, set up and started by the first call. It is created with
// new and never deleted, so its handlers stay valid for whichever test runs later, in any order.
LoopbackServer& bodies() {
    static LoopbackServer* server = [] {
        auto* s = new LoopbackServer();
        auto serve = [s](const std::string& path, std::string body, std::string type) {
            // The handler outlives this call, so it takes its own copies of body and type.
            s->http().Get(
                path, [body, type](const httplib::Request&, httplib::Response& res) { res.set_content(body, type); });
        };
        serve("/ok.json", "{\"results\":[1,2]}", "application/json");
        serve("/space", " ", "application/json");
        serve("/bad.json", "{\"results\":", "application/json");
        // The byte ff cannot occur in UTF-8, so the body contradicts the charset its header
        // declares. It has to fail as undecodable content and not as bad JSON.
        serve("/latin.json", "{\"a\":\"\xff\"}", "application/json; charset=utf-8");
        serve("/html", "<b>x</b>", "text/html");
        serve("/list.plist",
              stringFromData(*propertyListData(Value(Value::Dictionary{{"k", 7}}), PropertyListFormat::Binary)),
              "application/x-plist");
        // The body begins like a binary property list but has no valid content after that, so the
        // type check passes and the parser has to refuse it.
        serve("/bad.plist", "bplist00garbage", "application/x-plist");
        serve("/doc.xml", "<root a=\"1\"><item>one</item><item>two</item></root>", "application/xml");
        serve("/bad.xml", "<root><item></root>", "text/xml");
        s->start();
        return s;
    }();
    return *server;
}

// The callbacks of loadJSON fill this by position, so the order of the fields matters.
struct JSONOutcome {
    bool done = false;
    bool success = false;
    bool onMain = false;
    std::optional<Value> json;
    std::optional<Error> error;
};

// Loads one path and waits for either callback. The callbacks write to the local out by reference,
// which is why the function does not return before one has run; after a timeout it returns with
// done still false and a failed expectation.
JSONOutcome loadJSON(const std::string& path) {
    JSONOutcome out;
    Ref<NKJSONRequestOperation> op(NKJSONRequestOperation::JSONRequestOperationWithRequest(
        request(bodies().url(path)),
        [&](URLRequest*, URLResponse*, const std::optional<Value>& json) {
            out = {true, true, Thread::isMainThread(), json, std::nullopt};
        },
        [&](URLRequest*, URLResponse*, const Error& e, const std::optional<Value>& json) {
            out = {true, false, Thread::isMainThread(), json, e};
        }));
    op->start();
    EXPECT_TRUE(runUntil([&] { return out.done; }));
    return out;
}

// Gathers the text of each item element and the attributes of the root, as the parser reports them
// during parse().
class ItemCollector : public XMLParserDelegate {
public:
    std::vector<std::string> items;
    std::string text;
    std::map<std::string, std::string> rootAttributes;
    void parserDidStartElement(XMLParser*, const std::string& name,
                               const std::map<std::string, std::string>& a) override {
        if (name == "root") rootAttributes = a;
        // Text starts afresh with each element, so the second item yields two and not onetwo.
        text.clear();
    }
    // A parser may report one run of text in several pieces, so they are joined until the element
    // ends.
    void parserFoundCharacters(XMLParser*, const std::string& t) override { text += t; }
    void parserDidEndElement(XMLParser*, const std::string& name) override {
        if (name == "item") items.push_back(text);
    }
};

}  // namespace

TEST(NKJSONRequestOperation, ParsesOnItsQueueAndFailsCleanlyOnBadBodies) {
    JSONOutcome ok = loadJSON("/ok.json");
    EXPECT_TRUE(ok.success);
    EXPECT_TRUE(ok.onMain);
    ASSERT_TRUE(ok.json);
    EXPECT_EQ((*ok.json)["results"].count(), 2u);

    JSONOutcome space = loadJSON("/space");
    EXPECT_TRUE(space.success);
    // A body of one space is a success without a value, unlike the truncated body below, which is
    // an error.
    EXPECT_FALSE(space.json);

    LogCapture quiet;
    struct Case {
        const char* path;
        const char* domain;
        std::int64_t code;
    } failures[] = {
        {"/bad.json", kNKCocoaErrorDomain, kNKPropertyListReadCorruptError},
        {"/latin.json", kNKNetworkingErrorDomain, kURLErrorCannotDecodeContentData},
        {"/html", kNKNetworkingErrorDomain, kURLErrorCannotDecodeContentData},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.path);
        // The three failures come from different stages: bad JSON from the parser, the other two
        // from the checks on encoding and content type. Domain and code tell them apart.
        JSONOutcome bad = loadJSON(c.path);
        EXPECT_FALSE(bad.success);
        EXPECT_TRUE(bad.onMain);
        EXPECT_FALSE(bad.json);
        ASSERT_TRUE(bad.error);
        EXPECT_EQ(bad.error->domain(), c.domain);
        EXPECT_EQ(bad.error->code(), c.code);
    }
}

TEST(NKPropertyListRequestOperation, ReadsBinaryPropertyListsAndRefusesGarbage) {
    for (const char* path : {"/list.plist", "/bad.plist"}) {
        SCOPED_TRACE(path);
        bool done = false;
        std::optional<Value> got;
        std::optional<Error> error;
        Ref<NKPropertyListRequestOperation> op(NKPropertyListRequestOperation::propertyListRequestOperationWithRequest(
            request(bodies().url(path)),
            [&](URLRequest*, URLResponse*, const std::optional<Value>& v) {
                got = v;
                done = true;
            },
            [&](URLRequest*, URLResponse*, const Error& e, const std::optional<Value>&) {
                error = e;
                done = true;
            }));
        LogCapture quiet;
        op->start();
        ASSERT_TRUE(runUntil([&] { return done; }));
        if (std::string(path) == "/list.plist") {
            ASSERT_TRUE(got);
            EXPECT_EQ((*got)["k"].intValue(), 7);
            // The format is found while parsing, so it is read from the operation after it has
            // finished.
            EXPECT_EQ(op->propertyListFormat(), PropertyListFormat::Binary);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), kNKPropertyListReadCorruptError);
        }
    }
}

TEST(NKXMLRequestOperation, HandsOverAParserReadyToRun) {
    // Keeps the parser alive after the callback, which receives it as a plain pointer.
    Ref<XMLParser> parser;
    Ref<NKXMLRequestOperation> op(NKXMLRequestOperation::XMLParserRequestOperationWithRequest(
        request(bodies().url("/doc.xml")), [&](URLRequest*, URLResponse*, XMLParser* p) { parser = p; }, nullptr));
    op->start();
    ASSERT_TRUE(runUntil([&] { return parser.get() != nullptr; }));
    ItemCollector collector;
    // The delegate has to be set before parse(), which reports the elements while it runs.
    parser->setDelegate(&collector);
    EXPECT_TRUE(parser->parse());
    EXPECT_EQ(collector.items, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(collector.rootAttributes["a"], "1");

    Ref<XMLParser> broken;
    Ref<NKXMLRequestOperation> bad(NKXMLRequestOperation::XMLParserRequestOperationWithRequest(
        request(bodies().url("/bad.xml")), [&](URLRequest*, URLResponse*, XMLParser* p) { broken = p; }, nullptr));
    bad->start();
    // Even the malformed document reaches the success callback, as the operation hands over the
    // parser without running it. The error appears when parse() returns false.
    ASSERT_TRUE(runUntil([&] { return broken.get() != nullptr; }));
    ItemCollector none;
    broken->setDelegate(&none);
    EXPECT_FALSE(broken->parse());
    ASSERT_TRUE(broken->parserError());
    EXPECT_EQ(broken->parserError()->domain(), kXMLParserErrorDomain);
}

}  // namespace nk_structured_request_operation_test_cpp
