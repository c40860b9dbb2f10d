/*
 * Turns an address into an app link in stages, each feeding the next. One PageLoad fetches each
 * hop and ends in a Page; followRedirects chains hops until a reply is no redirect; the body then
 * becomes text, a flat list of tags, a tree and finally a TKAppLink. The state of a fetch lives in
 * its own PageLoad, filled by the connection's callbacks and handed over through the main queue.
 * The parsing stages are static functions that work from their arguments, so each can be run
 * alone.
 */
#include "taskkit/TKWebViewAppLinkResolver.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/net/URLConnection.h"
#include "platform/ui/Device.h"

using platform::Ref;
using platform::Value;

namespace {

// Made at the first call, kept for the process (nothing purges it).
platform::SharedInstance<TKWebViewAppLinkResolver> gSharedResolver;

// One hop of a fetch: loads on the platform's loading thread, stops at a
// redirect (the resolver follows it itself, with its own bound), and
// completes its task on the main queue.
class PageLoad : public platform::Object, public platform::URLConnectionDelegate {
public:
    // Returns the task at once and settles it later from the delegate methods. A request the
    // connection refuses is the exception: its task already carries the error when the caller gets
    // it.
    static TKTask* start(const platform::URL& url) {
        Ref<PageLoad> load = platform::make<PageLoad>();
        TKTask* task = load->_source->task();
        platform::URLRequest* request = platform::URLRequest::requestWithURL(url.string());
        request->setValue("al", TKWebViewAppLinkResolver::kPreferHeaderField);
        Ref<platform::URLConnection> connection = platform::make<platform::URLConnection>(
            [&](platform::URLConnection& c) { return c.initWithRequest(request, load.get(), false); });
        if (!connection) {
            load->_source->setError(platform::urlError(platform::kURLErrorBadURL, "bad URL", url.string()));
            return task;
        }
        // It keeps the start of a page, however long the page says it is,
        // and stops the transfer there itself.
        connection->setMaximumReplyLength(platform::URLConnection::kUnboundedReplyLength);
        // The reply limit and the run loop are set before start(), because callbacks may come as
        // soon as the transfer runs.
        connection->scheduleInRunLoop(platform::URLConnection::loadingRunLoop());
        connection->start();
        return task;
    }

    Ref<platform::URLRequest> connectionWillSendRequest(platform::URLConnection*, platform::URLRequest* request,
                                                        platform::URLResponse* redirectResponse) override {
        // Without a redirectResponse the request is simply being sent and goes on as it is. With
        // one, returning null ends the hop here, and followRedirects reads the status and Location
        // from the reply.
        if (redirectResponse) return nullptr;  // delivered as the reply
        return Ref<platform::URLRequest>(request);
    }
    void connectionDidReceiveResponse(platform::URLConnection*, platform::URLResponse* response) override {
        _response = response;
        // The body starts over with each response, so that the page pairs the last response with
        // its own bytes.
        _body.clear();
    }
    void connectionDidReceiveData(platform::URLConnection* connection, const std::uint8_t* bytes,
                                  std::size_t length) override {
        // The insert below never goes past the limit, so this subtraction cannot wrap around. With
        // 524,000 bytes held and 1,000 arriving, room is 288: only those are added, the body
        // reaches 524,288 and the transfer stops.
        const std::size_t room = TKWebViewAppLinkResolver::kMaximumPageBytes - _body.size();
        _body.insert(_body.end(), bytes, bytes + std::min(length, room));
        if (_body.size() < TKWebViewAppLinkResolver::kMaximumPageBytes) return;
        // Enough of the page for its head: the rest is not fetched.
        Ref<PageLoad> keep(this);
        // The finish method is called directly, so a page cut at the limit completes its task the
        // same way as one that ended by itself. The reference in keep holds this object through
        // cancel(), as its members are still needed afterwards.
        connection->cancel();
        connectionDidFinishLoading(connection);
    }
    void connectionDidFinishLoading(platform::URLConnection*) override {
        // The response and body are moved out, so this may run only once per load. The block for
        // the main queue captures the source and the page but not this object, which may be gone
        // by the time it runs.
        Ref<platform::Object> page =
            platform::make<TKWebViewAppLinkResolver::Page>(std::move(_response), std::move(_body));
        Ref<TKTaskCompletionSource> source = _source;
        platform::DispatchQueue::main()->async([source, page] { source->setResult(page.get()); });
    }
    void connectionDidFailWithError(platform::URLConnection*, const platform::Error& error) override {
        Ref<TKTaskCompletionSource> source = _source;
        platform::DispatchQueue::main()->async([source, error] { source->setError(error); });
    }

private:
    Ref<TKTaskCompletionSource> _source = platform::make<TKTaskCompletionSource>();
    Ref<platform::URLResponse> _response;
    platform::Data _body;
};

// The whole 3xx range counts, whether or not the reply names a location; followRedirects checks
// that itself. A null or non-HTTP response is no redirect.
bool isRedirect(const platform::URLResponse* response) {
    return response && response->isHTTPResponse() && response->statusCode() >= 300 && response->statusCode() <= 399;
}

// Types a browser shows as a page whose meta elements a script can walk;
// other replies (text, images, data) have none.
bool isHTML(const platform::URLResponse* response) {
    // A reply that names no type is read as HTML, so its tags still get a chance to be found.
    const std::optional<std::string> type = response ? response->mimeType() : std::nullopt;
    return !type || *type == "text/html" || *type == "application/xhtml+xml";
}

// The page text as UTF-8, which the parser reads, from the charset the reply
// names (UTF-8 when it names none or one this platform does not know).
std::string pageText(const TKWebViewAppLinkResolver::Page& page) {
    const std::optional<std::string> charset = page.response() ? page.response()->textEncodingName() : std::nullopt;
    // Zero stands for both no charset and an unknown one. Text that fails to decode from the named
    // charset also falls through to the last line, which passes the bytes on as they are.
    const std::uint64_t encoding = charset ? platform::stringEncodingForIANACharsetName(*charset) : 0;
    if (encoding != 0 && encoding != platform::kUTF8StringEncoding)
        if (auto text = platform::decodeString(page.data(), encoding)) return *text;
    return std::string(page.data().begin(), page.data().end());
}

// Keeps empty pieces, so "al::url" gives "al", an empty name and "url". The result holds at least
// one piece, which lets parseALData call front() without a check.
std::vector<std::string> components(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The "_value" string of the index-th object of a list of the tree, if any.
std::optional<std::string> valueAt(const Value& list, std::size_t index) {
    // Callers pass indexes beyond the end of a shorter list and count on getting nothing back for
    // them.
    const Value& value = list[index]["_value"];
    return value.isString() ? std::optional<std::string>(value.string()) : std::nullopt;
}

std::string lowercase(std::string text) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 127 have where char is signed.
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

}  // namespace

TKWebViewAppLinkResolver* TKWebViewAppLinkResolver::sharedInstance() { return gSharedResolver.get(); }

TKTask* TKWebViewAppLinkResolver::followRedirects(const platform::URL& url) {
    return followRedirects(url, kMaximumRedirects);
}

// Each hop calls this again with one redirect less, and the task it returns becomes the outcome of
// the outer one. Starting at 16, the 17th load runs with 0 left, so a redirect from that load is
// the one that fails. The block holds the resolver through keep until the chain ends.
TKTask* TKWebViewAppLinkResolver::followRedirects(const platform::URL& url, int redirectsLeft) {
    Ref<TKWebViewAppLinkResolver> keep(this);
    return PageLoad::start(url)->continueWithSuccessBlock(
        [keep, url, redirectsLeft](TKTask* task) -> Ref<platform::Object> {
            auto* page = static_cast<Page*>(task->result().get());
            // Any other status ends the chain with its Page, an HTTP error page included.
            if (!isRedirect(page->response())) return task->result();
            const std::string location = page->response()->valueForHTTPHeaderField("Location").value_or("");
            std::optional<platform::URL> next;
            // A relative Location such as "/m" is resolved against the address of this hop, not
            // the first one. The check for a usable location comes before the count, so a redirect
            // that leads nowhere reports a bad reply even when none are left.
            if (auto resolved = platform::resolveURL(url.string(), location)) next = platform::URL::parse(*resolved);
            if (location.empty() || !next)
                return Ref<platform::Object>(TKTask::taskWithError(
                    platform::urlError(platform::kURLErrorBadServerResponse, "The redirect names no location to go to.",
                                       url.string(), {{"Location", location}})));
            if (redirectsLeft == 0)
                return Ref<platform::Object>(TKTask::taskWithError(platform::urlError(
                    platform::kURLErrorHTTPTooManyRedirects,
                    "More than " + std::to_string(kMaximumRedirects) + " redirects while resolving the app link.",
                    url.string(), {{"Location", location}})));
            return Ref<platform::Object>(keep->followRedirects(*next, redirectsLeft - 1));
        });
}

TKTask* TKWebViewAppLinkResolver::appLinkFromURLInBackground(const platform::URL& url) {
    return followRedirects(url)->continueWithExecutorWithSuccessBlock(
        TKExecutor::mainThreadExecutor(), [url](TKTask* task) -> Ref<platform::Object> {
            // The cast relies on followRedirects succeeding with nothing but a Page. A failed
            // fetch skips this block and its error passes to the returned task.
            const auto* page = static_cast<const Page*>(task->result().get());
            return Ref<platform::Object>(appLinkFromALData(getALDataFromLoadedPage(*page), url));
        });
}

Value::Array TKWebViewAppLinkResolver::metaTagsOfPage(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // the tree is all that is read
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    Value::Array tags;
    // Depth first in document order, without recursion: pages may nest
    // deeply. A template's content is no part of the document.
    std::vector<const GumboNode*> pending{output->document};
    while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        // Stays null for text, comments and templates, so nothing below them is visited.
        const GumboVector* children = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) {
            children = &node->v.document.children;
        } else if (node->type == GUMBO_NODE_ELEMENT) {
            const GumboElement& element = node->v.element;
            children = &element.children;
            if (element.tag == GUMBO_TAG_META) {
                const GumboAttribute* property = gumbo_get_attribute(&element.attributes, "property");
                if (property && std::string_view(property->value).starts_with("al:")) {
                    Value tag = Value::Dictionary{{"property", std::string(property->value)}};
                    // A tag without the attribute leaves the key out altogether; parseALData asks
                    // for its presence with contains().
                    if (const GumboAttribute* content = gumbo_get_attribute(&element.attributes, "content"))
                        tag.set("content", std::string(content->value));
                    tags.push_back(std::move(tag));
                }
            }
        }
        // Children go on the stack last to first, so the first is popped next and its whole
        // subtree is read before its sibling. parseALData depends on this order to group tags.
        if (children)
            for (unsigned i = children->length; i-- > 0;)
                pending.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
    // The tags hold string copies, so they outlive the parse tree freed here.
    gumbo_destroy_output(&options, output);
    return tags;
}

Value::Dictionary TKWebViewAppLinkResolver::getALDataFromLoadedPage(const Page& page) {
    // An empty tree still yields an app link: one with no targets and the address itself as web
    // fallback.
    if (!isHTML(page.response())) return {};
    return parseALData(metaTagsOfPage(pageText(page)));
}

// For al:ios:url=A and then al:ios:url=B, both walk into the same last "ios" object, and "url"
// gets a new object each time. The one group ends with two urls, from which appLinkFromALData
// makes two targets.
Value::Dictionary TKWebViewAppLinkResolver::parseALData(const Value::Array& tags) {
    Value root = Value::Dictionary{};
    for (const Value& tag : tags) {
        const Value& property = tag["property"];
        if (!property.isString()) continue;
        const std::vector<std::string> names = components(property.string(), ':');
        if (names.front() != "al") continue;
        // Walk the path; a name whose place already holds a value ("_value")
        // cannot hold objects, and the tag is left out.
        Value* node = &root;
        for (std::size_t i = 1; node && i < names.size(); ++i) {
            Value& list = node->mutableDictionary()[names[i]];
            if (list.isNull()) list = Value::Array{};
            if (!list.isArray()) {
                node = nullptr;
                break;
            }
            Value::Array& objects = list.mutableArray();
            // Only the last name adds an object each time; names before it reuse the newest one.
            // The append must precede taking the address below, since growing the list may move
            // its objects.
            if (i == names.size() - 1 || objects.empty()) objects.emplace_back(Value::Dictionary{});
            node = &objects.back();
        }
        if (!node) continue;
        if (tag.contains("content")) node->set("_value", tag["content"]);
    }
    return root.dictionaryValue();
}

TKAppLink* TKWebViewAppLinkResolver::appLinkFromALData(const Value::Dictionary& tree,
                                                       const platform::URL& destination) {
    const Value root = tree;
    // Every idiom other than Phone reads the "ipad" group.
    const bool phone = platform::Device::current()->userInterfaceIdiom() == platform::UserInterfaceIdiom::Phone;
    std::vector<Ref<TKAppLinkTarget>> targets;
    for (const char* platformKey : {phone ? "iphone" : "ipad", "ios"}) {
        const Value& groups = root[platformKey];
        for (std::size_t g = 0; g < groups.count(); ++g) {
            const Value& urls = groups[g]["url"];
            const Value& storeIds = groups[g]["app_store_id"];
            const Value& names = groups[g]["app_name"];
            // The three lists are matched by position. Urls A and B with the single name N give A
            // with N, then B without a name; a second name with no url at its place gives no
            // target.
            const std::size_t count = std::max({urls.count(), storeIds.count(), names.count()});
            for (std::size_t k = 0; k < count; ++k) {
                // A target without an address it could be opened at is left out.
                const std::optional<std::string> text = valueAt(urls, k);
                const std::optional<platform::URL> url = text ? platform::URL::parse(*text) : std::nullopt;
                if (!url) continue;
                targets.emplace_back(
                    TKAppLinkTarget::appLinkTargetWithURL(*url, valueAt(storeIds, k), valueAt(names, k)));
            }
        }
    }

    // Only the first web group counts, and in it the first value of each key.
    const Value& web = root["web"][0];
    const std::optional<std::string> webText = valueAt(web["url"], 0);
    const std::optional<std::string> shouldFallback = valueAt(web["should_fallback"], 0);
    std::optional<platform::URL> webURL = destination;
    const std::string fallback = lowercase(shouldFallback.value_or(""));
    // A refusal, in any letter case, wins over a web url; other values leave the fallback on. A
    // web url that does not parse leaves no fallback, rather than the destination.
    if (shouldFallback && (fallback == "no" || fallback == "false" || fallback == "0"))
        webURL.reset();
    else if (webText)
        webURL = platform::URL::parse(*webText);
    return TKAppLink::appLinkWithSourceURL(destination, targets, webURL);
}
