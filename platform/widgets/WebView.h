// A scrolling view of an HTML page given as a string, read from a file (the
// privacy page) or loaded from an http or https address. No script runs and
// nothing the page names is fetched: see HTMLDocument.h. A tap on a link of
// a page given as a string or file is reported to the delegate with the
// link's address, and the view itself goes nowhere.
//
//   web->setWebDelegate(this);                               // a WebViewDelegate
//   web->loadHTMLString("<h1>Privacy</h1><p>...</p>");
//   if (!web->loadFile(bundle->pathForResource("privacy", "html").value_or(""))) ...
//   web->loadRequest(platform::URLRequest::requestWithURL("https://127.0.0.1:8443/dialog"));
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
//      webViewDidFinishLoad once the page is shown (whatever its status), or
//      webViewDidFailLoadWithError. A load replaced by another one, or
//      stopped, fails with kURLErrorCancelled; a page longer than
//      kMaximumPageLength fails with kURLErrorDataLengthExceedsMaximum as
//      soon as it says so or grows past it, and the rest is not fetched. A
//      page past another of the bounds of HTMLDocument (nesting, the time or
//      memory of its layout, the length of its drawing) fails with the same
//      error, its message naming the bound; one whose layout fails, with
//      kURLErrorCannotDecodeContentData.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/net/URLRequest.h"
#include "platform/widgets/HTMLDocument.h"
#include "platform/widgets/ScrollView.h"

namespace platform {

class WebView;

// The error of a load that the delegate stopped at a redirect.
inline constexpr const char* kWebViewErrorDomain = "WebKitErrorDomain";
inline constexpr std::int64_t kWebViewErrorFrameLoadInterrupted = 102;

// Why a request is to be loaded.
enum class WebViewNavigationType { LinkClicked, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

class WebViewDelegate {
public:
    // A link tapped on a page given as a string or a file.
    virtual void webViewDidTapLink(WebView* view, const std::string& address) { (void)view, (void)address; }
    // The page could not be shown: unreadable file or refused page.
    virtual void webViewDidFailLoad(WebView* view) { (void)view; }
    // Loads from addresses (see the top of this file).
    virtual bool webViewShouldStartLoad(WebView* view, URLRequest* request, WebViewNavigationType type) {
        (void)view, (void)request, (void)type;
        return true;
    }
    virtual void webViewDidStartLoad(WebView* view) { (void)view; }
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
    // False (and the delegate told) when the page is refused; the view then
    // shows nothing.
    // Images of the page come from `baseFolder` (see HTMLDocument.h); a file
    // takes them from its own folder.
    bool loadHTMLString(const std::string& html, const std::string& baseFolder = {});
    bool loadFile(const std::string& path);
    // Loads the page at the request's address when the delegate allows it,
    // replacing a load in progress.
    void loadRequest(URLRequest* request);
    // Stops a load in progress (it fails with kURLErrorCancelled).
    void stopLoading();
    bool isLoading() const { return _loader != nullptr; }
    // The request of the page shown or loading, after its redirects; null
    // for a page given as a string or a file.
    URLRequest* request() const { return _request.get(); }
    // Not retained.
    WebViewDelegate* webDelegate() const { return _webDelegate; }
    void setWebDelegate(WebViewDelegate* delegate) { _webDelegate = delegate; }
    // The laid-out page, or null.
    HTMLDocument* document() const { return _document.get(); }
    // How many times a page was laid out (each a layout of its own, in a
    // child process): once per page given, and once more per new width.
    std::size_t pageLayoutCount() const { return _pageLayouts; }

    void layoutSubviews() override;
    void touchesEnded(const TouchSet& touches, Event* event) override;

protected:
    ~WebView() override;

private:
    class Tile;
    class Loader;
    void layoutPage();
    void placeTiles();
    // Loading from addresses: what the loader reports.
    void startLoad(URLRequest* request);
    bool shouldStartLoad(URLRequest* request, WebViewNavigationType type);
    bool redirectAllowed(URLRequest* request);
    void loadFinished(const std::string& body);
    void loadFailed(const Error& error);
    void endLoader();

    std::string _html;
    std::string _baseFolder;
    std::unique_ptr<HTMLDocument> _document;
    HTMLDocument::Refusal _refusal = HTMLDocument::Refusal::None;  // why there is no document
    Ref<View> _page;                                               // as large as the page; holds the bands
    std::map<long, Ref<DrawnView>> _tiles;                         // Tiles, by band index
    WebViewDelegate* _webDelegate = nullptr;
    double _laidOutWidth = -1;
    std::size_t _pageLayouts = 0;
    Ref<URLRequest> _request;
    Loader* _loader = nullptr;  // the load in progress; retained
};

}  // namespace platform
