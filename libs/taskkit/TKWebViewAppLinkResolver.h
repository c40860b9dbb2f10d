// Resolves a web address into an app link by reading the page's "al:" meta
// tags: the page is fetched (the resolver follows redirects itself, at most
// kMaximumRedirects of them), parsed as HTML5 and its tags read into a tree,
// from which the targets of this device's kind come first, then the generic
// ones, then the web fallback. The default resolver of navigation.
//
//   TKWebViewAppLinkResolver::sharedInstance()->appLinkFromURLInBackground(url)
//       ->continueWithBlock([](TKTask* t) { ... t->result() is the TKAppLink ... });
//
// The tree: each component of a tag's name after "al" is a key holding a list
// of objects; a tag's content is its object's "_value". A tag whose full name
// repeats adds a new object at its end; a tag without content (a bare
// al:ios) opens a new group that the tags after it fill:
//
//   al:ios:url=A  al:ios:app_name=N  al:ios  al:ios:url=B
//   -> {ios: [{url: [{_value: A}], app_name: [{_value: N}]}, {url: [{_value: B}]}]}
//
// Only the start of a page is kept: the tags live in its head, and a page
// of any size must not take the memory or the main thread's time. A fetch
// stops once it holds kMaximumPageBytes, and what it holds is read.
//
// Network replies complete on the main queue; the tags are read on the main
// thread. Resolution may start on any thread.
#pragma once

#include <string_view>

#include "platform/foundation/Data.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLRequest.h"
#include "taskkit/TKAppLink.h"
#include "taskkit/TKAppLinkResolving.h"
#include "taskkit/TKTask.h"

class TKWebViewAppLinkResolver : public platform::Object, public TKAppLinkResolving {
public:
    // The request header that asks a server for the page's meta tags.
    static constexpr const char* kPreferHeaderField = "Prefer-Html-Meta-Tags";
    // Redirects followed for one address; one more fails the resolution with
    // kURLErrorHTTPTooManyRedirects, so that a loop of redirects ends.
    static constexpr int kMaximumRedirects = 16;
    // The most of a reply's body a fetch keeps; the transfer stops there.
    static constexpr std::size_t kMaximumPageBytes = 512 * 1024;

    // The reply a fetch ends with: its head and its body (at most
    // kMaximumPageBytes of it).
    class Page : public platform::Object {
    public:
        Page(platform::Ref<platform::URLResponse> response, platform::Data data)
            : _response(std::move(response)), _data(std::move(data)) {}
        platform::URLResponse* response() const { return _response.get(); }
        const platform::Data& data() const { return _data; }

    private:
        platform::Ref<platform::URLResponse> _response;
        platform::Data _data;
    };

    // Made once for the process.
    static TKWebViewAppLinkResolver* sharedInstance();

    // Result: the TKAppLink for `url`, whose source is `url` itself (not the
    // address redirects led to). Transport errors fail the task.
    TKTask* appLinkFromURLInBackground(const platform::URL& url) override;
    // Result: the Page at the end of `url`'s redirects.
    TKTask* followRedirects(const platform::URL& url);

    // What the page's meta elements say, in document order: for each meta
    // element whose "property" begins with "al:", {"property": it} plus
    // "content" when the element has that attribute.
    static platform::Value::Array metaTagsOfPage(std::string_view html);
    // The tree of a fetched page's tags; a reply that is no HTML page has
    // none.
    static platform::Value::Dictionary getALDataFromLoadedPage(const Page& page);
    static platform::Value::Dictionary parseALData(const platform::Value::Array& tags);
    // Autoreleased.
    static TKAppLink* appLinkFromALData(const platform::Value::Dictionary& tree, const platform::URL& destination);

private:
    TKTask* followRedirects(const platform::URL& url, int redirectsLeft);
};
