// A scrolling view of an HTML page given as a string, read from a file (the
// privacy page) or loaded from an http or https address. No script runs and
// nothing the page names is fetched: see HTMLDocument.h. A tap on a link of
// a page given as a string or file is reported to the delegate with the
// link's address, and the view itself goes nowhere.
//
//   web->setWebDelegate(this);                               // a WebViewDelegate
//   web->loadHTMLString("<h1>Privacy</h1><p>...</p>");       // shown once laid out
//   if (!web->loadFile(bundle->pathForResource("privacy", "html").value_or(""))) ...
//   web->loadRequest(platform::URLRequest::requestWithURL("https://127.0.0.1:8443/dialog"));
//
// Layouts, on the main thread's side: a page is laid out in a child process
// (HTMLDocument), and the main thread never waits for one. A page given (a
// string, a file, or the body of a page from an address) and a new width
// are each asked of the view's own serial queue; at most one layout runs per
// view, a request not yet taken up is replaced by a newer one, and the
// answer of any but the newest is dropped, as is every answer that comes
// after the view is gone. Until the answer comes, an activity indicator
// turns in the middle of the view; a page laid out at a new width stays as
// it was until it is replaced. The answer comes on the main queue: the page
// is shown, then the delegate is told (webViewDidFinishLoad for a page given
// or loaded; webViewDidFailLoad or webViewDidFailLoadWithError as below),
// once per page; a new width tells nothing. A layout whose child could not
// run (HTMLDocument::Refusal::CouldNotRun) fails its page as any refusal
// does, with a message that says it could not be laid out now; the next
// layout (a new width, the page given again) asks again.
//
// Navigation of a loaded page, on the thread that loads (the main one):
//   1. Every load asks webViewShouldStartLoad first: the request handed to
//      loadRequest (Other), each HTTP redirect on the way (Other) and a tapped
//      link, resolved against the page's address (LinkClicked). A refused
//      request or redirect is not loaded; a refused redirect ends the load
//      with "WebKitErrorDomain" 102 (the load was interrupted).
//   2. A redirect to an address that is not http or https (an application's
//      own scheme) is asked about like any other; allowed, it fails with
//      kURLErrorUnsupportedURL, as nothing here loads it.
//   3. webViewDidStartLoad when the first request goes out; then either
//      webViewDidFinishLoad once the page is laid out and shown (whatever
//      its status), or webViewDidFailLoadWithError. A load replaced by
//      another one (a page given as a string or a file too), or stopped,
//      before its page is shown fails with kURLErrorCancelled; a page longer than
//      kMaximumPageLength fails with kURLErrorDataLengthExceedsMaximum as
//      soon as it says so or grows past it, and the rest is not fetched. A
//      page past another of the bounds of HTMLDocument (nesting, the time or
//      memory of its layout, the length of its drawing) fails with the same
//      error, its message naming the bound; one whose layout fails, with
//      kURLErrorCannotDecodeContentData; one whose layout could not be run
//      now, with kWebViewErrorLayoutCouldNotRun.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Error.h"
#include "platform/net/URLRequest.h"
#include "platform/widgets/ActivityIndicator.h"
#include "platform/widgets/HTMLDocument.h"
#include "platform/widgets/ScrollView.h"

namespace platform {

class WebView;

// The error of a load that the delegate stopped at a redirect, and of one
// whose page could not be laid out now (nothing of the page's doing: the
// same page may be shown when loaded again).
inline constexpr const char* kWebViewErrorDomain = "WebKitErrorDomain";
inline constexpr std::int64_t kWebViewErrorFrameLoadInterrupted = 102;
inline constexpr std::int64_t kWebViewErrorLayoutCouldNotRun = 300;

// Why a request is to be loaded.
enum class WebViewNavigationType { LinkClicked, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

class WebViewDelegate {
public:
    // A link tapped on a page given as a string or a file.
    virtual void webViewDidTapLink(WebView* view, const std::string& address) { (void)view, (void)address; }
    // A page given as a string or a file could not be shown: an unreadable
    // file or an empty page (told before the load returns false), or a page
    // refused at its layout (told when the layout answers).
    virtual void webViewDidFailLoad(WebView* view) { (void)view; }
    // Loads from addresses (see the top of this file).
    virtual bool webViewShouldStartLoad(WebView* view, URLRequest* request, WebViewNavigationType type) {
        (void)view, (void)request, (void)type;
        return true;
    }
    virtual void webViewDidStartLoad(WebView* view) { (void)view; }
    // A page loaded from an address, or given as a string or a file, is
    // laid out and shown.
    virtual void webViewDidFinishLoad(WebView* view) { (void)view; }
    virtual void webViewDidFailLoadWithError(WebView* view, const Error& error) { (void)view, (void)error; }

protected:
    ~WebViewDelegate() = default;
};

class WebView : public ScrollView {
public:
    // The page is drawn in bands of this height, only where it shows.
    static constexpr double kTileHeight = 1024;
    // The most of a page from an address that is kept: the largest page the
    // layout takes (HTMLDocument::kMaxBytes, far above any dialog or login
    // page). A longer one could not be shown, so it is not read to its end.
    static constexpr std::size_t kMaximumPageLength = HTMLDocument::kMaxBytes;

    bool initWithFrame(const Rect& frame) override;
    // Scrolling moves the bounds: the bands that come into view are made.
    void setBounds(const Rect& bounds) override;
    // Gives the view a page, to be laid out (see the top of this file); the
    // page shown before goes at once. False (and the delegate told at once)
    // for what is known at once: an empty page, one larger than
    // HTMLDocument::kMaxBytes, a file that cannot be read; the view then
    // shows nothing. Whatever else becomes of the page is told when its
    // layout answers. A view without a width yet lays the page out once it
    // has one.
    // Images of the page come from `baseFolder` (see HTMLDocument.h); a file
    // takes them from its own folder.
    bool loadHTMLString(const std::string& html, const std::string& baseFolder = {});
    bool loadFile(const std::string& path);
    // Loads the page at the request's address when the delegate allows it,
    // replacing a load in progress.
    void loadRequest(URLRequest* request);
    // Stops a load in progress, its page's layout included (it fails with
    // kURLErrorCancelled).
    void stopLoading();
    // A page from an address is being loaded or laid out.
    bool isLoading() const { return _loader != nullptr || _awaiting == Awaiting::Address; }
    // A layout has been asked for and has not answered: the page given, or
    // the page at a new width. The loading indicator turns meanwhile.
    bool isLayingOut() const { return _layoutPending; }
    // The indicator in the middle of the view while it lays a page out.
    ActivityIndicator* loadingIndicator() const { return _loading.get(); }
    // The request of the page shown or loading, after its redirects; null
    // for a page given as a string or a file.
    URLRequest* request() const { return _request.get(); }
    // Not retained.
    WebViewDelegate* webDelegate() const { return _webDelegate; }
    void setWebDelegate(WebViewDelegate* delegate) { _webDelegate = delegate; }
    // The laid-out page, or null.
    HTMLDocument* document() const { return _document.get(); }
    // Why the last page has no document (None while it has one, or while
    // its layout has not answered): a given page's delegate is told only
    // that it failed.
    HTMLDocument::Refusal refusal() const { return _refusal; }
    // How many times a page was asked to be laid out (each a layout of its
    // own, in a child process): once per page given, and once more per new
    // width.
    std::size_t pageLayoutCount() const { return _pageLayouts; }

    void layoutSubviews() override;
    void touchesEnded(const TouchSet& touches, Event* event) override;

protected:
    ~WebView() override;

private:
    class Tile;
    class Loader;
    struct LayoutRequests;
    // Which page's outcome the delegate is still to be told of.
    enum class Awaiting { Nothing, GivenPage, Address };

    // A page given: kept and laid out, or refused at once (false).
    bool givePage(std::string html, std::string baseFolder, Awaiting what);
    // Asks for a layout of the page at the view's width.
    void requestLayout();
    // The answer to the layout asked as `generation`, on the main thread.
    void layoutAnswered(std::uint64_t generation, std::shared_ptr<HTMLDocument> document,
                        HTMLDocument::Refusal refusal);
    // Drops the answer of the layout under way, if any.
    void dropLayout();
    void tellPageEnded(Awaiting what);
    // Shows the document (or nothing), its bands drawn anew.
    void showDocument();
    void placeIndicator();
    void placeTiles();
    // Loading from addresses: what the loader reports.
    void startLoad(URLRequest* request);
    bool shouldStartLoad(URLRequest* request, WebViewNavigationType type);
    bool redirectAllowed(URLRequest* request);
    void loadFinished(const std::string& body);
    void loadFailed(const Error& error);
    void endLoader();

    std::shared_ptr<const std::string> _html;  // the page given; null for none
    std::string _baseFolder;
    std::string _address;  // where the page given came from; empty for a page given as text
    std::shared_ptr<HTMLDocument> _document;
    HTMLDocument::Refusal _refusal = HTMLDocument::Refusal::None;  // why there is no document
    Ref<View> _page;                                               // as large as the page; holds the bands
    std::map<long, Ref<DrawnView>> _tiles;                         // Tiles, by band index
    Ref<ActivityIndicator> _loading;
    WebViewDelegate* _webDelegate = nullptr;
    // The width last asked for: a layout at another one is asked for when
    // the view's width becomes it.
    double _askedWidth = -1;
    std::size_t _pageLayouts = 0;
    // Layouts: the newest request is `_layoutGeneration`; the queue's worker
    // takes requests from `_requests`, shared with it.
    Ref<DispatchQueue> _layoutQueue;
    std::shared_ptr<LayoutRequests> _requests;
    std::uint64_t _layoutGeneration = 0;
    bool _layoutPending = false;
    Awaiting _awaiting = Awaiting::Nothing;
    Ref<URLRequest> _request;
    Loader* _loader = nullptr;  // the load in progress; retained
};

}  // namespace platform
