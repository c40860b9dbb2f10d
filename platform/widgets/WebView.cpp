#include "platform/widgets/WebView.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/net/URLConnection.h"

namespace platform {

// One band of the page's picture, kTileHeight points tall at most: a page
// of any length is drawn as the few bands the view shows, each within the
// largest picture the screen takes.
class WebView::Tile : public DrawnView {
public:
    WebView* owner = nullptr;  // not retained: the web view owns its tiles
    double top = 0;            // page points

protected:
    ~Tile() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override {
        if (owner && owner->_document)
            owner->_document->draw(canvas, {bounds.minX(), bounds.minY() - top},
                                   Rect{{0, top}, {bounds.width(), bounds.height()}});
    }
};

// One load from an address: the connection's delegate, which hands what
// happens to the web view. The web view drops it (and clears `owner`) when
// the load ends, is stopped or the view goes.
class WebView::Loader : public Object, public URLConnectionDelegate {
public:
    WebView* owner = nullptr;  // not retained: the web view owns its loader
    Ref<URLConnection> connection;
    std::string body;

    // The connection holds this loader as its delegate until its transfer
    // ends: letting go of it here breaks the cycle.
    void cancel() {
        owner = nullptr;
        if (connection) connection->cancel();
        connection = nullptr;
    }

    Ref<URLRequest> connectionWillSendRequest(URLConnection*, URLRequest* request,
                                              URLResponse* redirectResponse) override {
        if (!redirectResponse || !owner) return Ref<URLRequest>(request);
        Ref<Loader> keep(this);
        if (owner->redirectAllowed(request)) return Ref<URLRequest>(request);
        return {};  // the connection was cancelled
    }
    // Pages move between http and https as the site wants; the delegate
    // still decides about every redirect.
    bool connectionShouldFollowRedirectToHTTP(URLConnection*, URLRequest*, URLResponse*) override { return true; }
    void connectionDidReceiveResponse(URLConnection*, URLResponse* response) override {
        body.clear();
        // A page that says up front it is too large is not read at all.
        if (response->expectedContentLength() > static_cast<std::int64_t>(kMaximumPageLength)) tooLarge();
    }
    void connectionDidReceiveData(URLConnection*, const std::uint8_t* bytes, std::size_t length) override {
        if (!owner) return;
        if (length > kMaximumPageLength - body.size()) return tooLarge();
        body.append(reinterpret_cast<const char*>(bytes), length);
    }
    // Ends the load (and with it the connection) with a clear error; what
    // was kept of the page goes at once.
    void tooLarge() {
        Ref<Loader> keep(this);
        std::string().swap(body);
        if (!owner) return;
        owner->loadFailed(urlError(kURLErrorDataLengthExceedsMaximum,
                                   HTMLDocument::refusalMessage(HTMLDocument::Refusal::TooLarge),
                                   owner->_request ? owner->_request->url() : std::string()));
    }
    void connectionDidFinishLoading(URLConnection*) override {
        Ref<Loader> keep(this);
        if (owner) owner->loadFinished(body);
    }
    void connectionDidFailWithError(URLConnection*, const Error& error) override {
        Ref<Loader> keep(this);
        if (!owner) return;
        // A redirect to an address that is not http or https ends the
        // connection before its delegate hears of it; it is still a
        // navigation the web view's delegate decides about.
        const Value& location = error.detail("Location");
        if (error.domain() == kURLErrorDomain && error.code() == kURLErrorBadServerResponse && location.isString()) {
            const std::string from = owner->_request ? owner->_request->url() : std::string();
            const std::string target = resolveURL(from, location.stringValue()).value_or(location.stringValue());
            Ref<URLRequest> next(URLRequest::requestWithURL(target));
            if (!owner->redirectAllowed(next.get())) return;
            if (owner) owner->loadFailed(urlError(kURLErrorUnsupportedURL, "unsupported URL", target));
            return;
        }
        owner->loadFailed(error);
    }
};

// The layouts the view asks of its queue, shared with the queue's worker.
// The newest request waits in `next` until the worker takes it up: each
// block queued takes whatever is newest then, so a request not yet taken up
// is replaced by a newer one, and a block that finds none does nothing.
struct WebView::LayoutRequests {
    struct Request {
        std::uint64_t generation = 0;
        std::shared_ptr<const std::string> html;
        std::string baseFolder;
        double width = 0;
        std::string address;
    };

    std::mutex mutex;
    std::optional<Request> next;

    void replace(std::optional<Request> request) {
        std::lock_guard lock(mutex);
        next = std::move(request);
    }

    // On the view's queue: lays the newest request out, and hands the answer
    // to the view on the main queue, if the view is still there then.
    static void layOutNext(const std::shared_ptr<LayoutRequests>& requests, const WeakRef<WebView>& view) {
        std::optional<Request> request;
        {
            std::lock_guard lock(requests->mutex);
            request.swap(requests->next);
        }
        if (!request) return;
        HTMLDocument::Refusal refusal = HTMLDocument::Refusal::None;
        std::shared_ptr<HTMLDocument> document =
            HTMLDocument::parse(*request->html, request->width, request->baseFolder, &refusal, request->address);
        DispatchQueue::main()->async([view, generation = request->generation, document, refusal] {
            if (Ref<WebView> shown = view.lock()) shown->layoutAnswered(generation, document, refusal);
        });
    }
};

bool WebView::initWithFrame(const Rect& frame) {
    if (!ScrollView::initWithFrame(frame)) return false;
    _page = make<View>([](View& p) { return p.initWithFrame({}); });
    if (!_page) return false;
    _page->setBackgroundColor(Color{1, 1, 1, 1});
    _page->setUserInteractionEnabled(false);
    addSubview(_page);
    _loading =
        make<ActivityIndicator>([](ActivityIndicator& a) { return a.initWithStyle(ActivityIndicator::Style::Gray); });
    if (!_loading) return false;
    _loading->setUserInteractionEnabled(false);
    addSubview(_loading.get());
    placeIndicator();
    _requests = std::make_shared<LayoutRequests>();
    setBackgroundColor(Color{1, 1, 1, 1});
    return true;
}

WebView::~WebView() {
    endLoader();
    // A layout not yet taken up is not made for a view that is gone; the
    // answer of one under way finds the view gone and is dropped.
    if (_requests) _requests->replace(std::nullopt);
    for (auto& [index, tile] : _tiles) static_cast<Tile*>(tile.get())->owner = nullptr;
}

void WebView::setBounds(const Rect& bounds) {
    ScrollView::setBounds(bounds);
    placeTiles();
    placeIndicator();
}

// In the middle of what the view shows, wherever it is scrolled to.
void WebView::placeIndicator() {
    if (_loading) _loading->setCenter(bounds().center());
}

void WebView::placeTiles() {
    if (!_page) return;
    const double height = _page->bounds().height(), width = _page->bounds().width();
    const auto count = static_cast<long>(std::ceil(height / kTileHeight));
    // The bands the view shows, and one beyond each edge so that a scroll
    // finds the next one drawn.
    const Rect shown = this->bounds();
    const long first = std::max(0L, static_cast<long>(std::floor(shown.minY() / kTileHeight)) - 1);
    const long last = std::min(count - 1, static_cast<long>(std::floor(shown.maxY() / kTileHeight)) + 1);
    for (auto it = _tiles.begin(); it != _tiles.end();) {
        if (it->first < first || it->first > last) {
            static_cast<Tile*>(it->second.get())->owner = nullptr;
            it->second->removeFromSuperview();
            it = _tiles.erase(it);
        } else {
            ++it;
        }
    }
    for (long i = first; i <= last; ++i) {
        if (_tiles.contains(i)) continue;
        Ref<Tile> tile = make<Tile>([](Tile& t) { return t.initWithFrame({}); });
        if (!tile) continue;
        tile->owner = this;
        tile->top = static_cast<double>(i) * kTileHeight;
        tile->setUserInteractionEnabled(false);
        tile->setFrame({{0, tile->top}, {width, std::min(kTileHeight, height - tile->top)}});
        _page->addSubview(tile.get());
        _tiles.emplace(i, tile.get());
    }
}

bool WebView::loadHTMLString(const std::string& html, const std::string& baseFolder) {
    Ref<WebView> keep(this);
    stopLoading();
    return givePage(html, baseFolder, Awaiting::GivenPage);
}

bool WebView::loadFile(const std::string& path) {
    auto data = readFile(path);
    if (!data) {
        Ref<WebView> keep(this);
        stopLoading();
        return givePage({}, {}, Awaiting::GivenPage);
    }
    return loadHTMLString(stringFromData(*data), std::filesystem::absolute(path).parent_path().string());
}

bool WebView::givePage(std::string html, std::string baseFolder, Awaiting what) {
    dropLayout();
    _document.reset();
    _refusal = html.size() > HTMLDocument::kMaxBytes ? HTMLDocument::Refusal::TooLarge : HTMLDocument::Refusal::None;
    _html.reset();
    _baseFolder = std::move(baseFolder);
    _address = what == Awaiting::Address && _request ? _request->url() : std::string();
    _askedWidth = -1;
    if (html.empty() || _refusal != HTMLDocument::Refusal::None) {
        if (_refusal != HTMLDocument::Refusal::None)
            log("web view: %s", HTMLDocument::refusalMessage(_refusal).c_str());
        showDocument();
        tellPageEnded(what);
        return false;
    }
    _html = std::make_shared<const std::string>(std::move(html));
    _awaiting = what;
    // The page shown before goes at once; this one shows once laid out.
    showDocument();
    requestLayout();
    return true;
}

void WebView::loadRequest(URLRequest* request) {
    if (!request) return;
    Ref<WebView> keep(this);
    Ref<URLRequest> held(request);
    if (!shouldStartLoad(request, WebViewNavigationType::Other)) return;
    startLoad(request);
}

bool WebView::shouldStartLoad(URLRequest* request, WebViewNavigationType type) {
    return !_webDelegate || _webDelegate->webViewShouldStartLoad(this, request, type);
}

void WebView::startLoad(URLRequest* request) {
    stopLoading();
    _request = Ref<URLRequest>::adopt(static_cast<URLRequest*>(request->copy()));
    const auto url = URL::parse(request->url());
    auto loader = make<Loader>();
    loader->owner = this;
    _loader = loader.get();
    _loader->retain();
    if (_webDelegate) _webDelegate->webViewDidStartLoad(this);
    if (_loader != loader.get()) return;  // the delegate moved on
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) {
        loadFailed(urlError(kURLErrorUnsupportedURL, "unsupported URL", request->url()));
        return;
    }
    loader->connection = Ref<URLConnection>(URLConnection::connectionWithRequest(_request.get(), loader.get()));
}

void WebView::stopLoading() {
    if (!_loader && _awaiting != Awaiting::Address) return;
    const std::string url = _request ? _request->url() : std::string();
    endLoader();
    if (_awaiting == Awaiting::Address) {
        // Its page is not shown, now or at a later width.
        _awaiting = Awaiting::Nothing;
        dropLayout();
        _html.reset();
    }
    if (_webDelegate) _webDelegate->webViewDidFailLoadWithError(this, urlError(kURLErrorCancelled, "cancelled", url));
}

void WebView::endLoader() {
    if (!_loader) return;
    Ref<Loader> loader = Ref<Loader>::adopt(_loader);
    _loader = nullptr;
    loader->cancel();
}

bool WebView::redirectAllowed(URLRequest* request) {
    Ref<WebView> keep(this);
    Ref<Loader> loader(_loader);
    if (shouldStartLoad(request, WebViewNavigationType::Other)) {
        if (_loader == loader.get()) _request = Ref<URLRequest>::adopt(static_cast<URLRequest*>(request->copy()));
        return _loader == loader.get();
    }
    if (_loader != loader.get()) return false;  // the delegate started or stopped a load
    const std::string url = request->url();
    endLoader();
    if (_webDelegate)
        _webDelegate->webViewDidFailLoadWithError(
            this, Error(kWebViewErrorDomain, kWebViewErrorFrameLoadInterrupted,
                        Value::Dictionary{{"NSLocalizedDescription", "Frame load interrupted"},
                                          {kURLErrorFailingURLStringErrorKey, url}}));
    return false;
}

void WebView::loadFinished(const std::string& body) {
    Ref<WebView> keep(this);
    endLoader();
    // The load goes on until its page is laid out.
    givePage(body, {}, Awaiting::Address);
}

void WebView::tellPageEnded(Awaiting what) {
    if (!_webDelegate || what == Awaiting::Nothing) return;
    using R = HTMLDocument::Refusal;
    if (what == Awaiting::GivenPage) {
        if (_document)
            _webDelegate->webViewDidFinishLoad(this);
        else
            _webDelegate->webViewDidFailLoad(this);
        return;
    }
    const std::string url = _request ? _request->url() : std::string();
    if (_document)
        _webDelegate->webViewDidFinishLoad(this);
    else if (_refusal == R::LayoutFailed)
        _webDelegate->webViewDidFailLoadWithError(
            this, urlError(kURLErrorCannotDecodeContentData, HTMLDocument::refusalMessage(_refusal), url));
    else if (_refusal == R::CouldNotRun)
        _webDelegate->webViewDidFailLoadWithError(
            this, Error(kWebViewErrorDomain, kWebViewErrorLayoutCouldNotRun,
                        Value::Dictionary{{"NSLocalizedDescription", HTMLDocument::refusalMessage(_refusal)},
                                          {kURLErrorFailingURLStringErrorKey, url}}));
    else if (_refusal != R::None)
        _webDelegate->webViewDidFailLoadWithError(
            this, urlError(kURLErrorDataLengthExceedsMaximum, HTMLDocument::refusalMessage(_refusal), url));
    else
        _webDelegate->webViewDidFailLoadWithError(
            this, urlError(kURLErrorCannotDecodeContentData, "The page could not be shown.", url));
}

void WebView::loadFailed(const Error& error) {
    Ref<WebView> keep(this);
    endLoader();
    if (_webDelegate) _webDelegate->webViewDidFailLoadWithError(this, error);
}

void WebView::requestLayout() {
    const double width = bounds().width();
    if (!_html || !(width > 0)) return;
    _askedWidth = width;
    ++_pageLayouts;
    const std::uint64_t generation = ++_layoutGeneration;
    _requests->replace(LayoutRequests::Request{generation, _html, _baseFolder, width, _address});
    if (!_layoutQueue) _layoutQueue = Ref<DispatchQueue>(DispatchQueue::serial("web view layout"));
    _layoutQueue->async(
        [requests = _requests, view = WeakRef<WebView>(this)] { LayoutRequests::layOutNext(requests, view); });
    _layoutPending = true;
    placeIndicator();
    _loading->startAnimating();
}

void WebView::dropLayout() {
    if (!_layoutPending) return;
    ++_layoutGeneration;
    _requests->replace(std::nullopt);
    _layoutPending = false;
    _loading->stopAnimating();
}

void WebView::layoutAnswered(std::uint64_t generation, std::shared_ptr<HTMLDocument> document,
                             HTMLDocument::Refusal refusal) {
    if (!_layoutPending || generation != _layoutGeneration) return;  // replaced, or dropped
    Ref<WebView> keep(this);
    _layoutPending = false;
    _loading->stopAnimating();
    const Awaiting told = std::exchange(_awaiting, Awaiting::Nothing);
    if (!document && refusal != HTMLDocument::Refusal::None)
        log("web view: %s", HTMLDocument::refusalMessage(refusal).c_str());
    // A new width that could not be laid out now leaves the page as it was
    // laid out before; the next width asks again.
    if (!document && refusal == HTMLDocument::Refusal::CouldNotRun && told == Awaiting::Nothing && _document) return;
    _document = std::move(document);
    _refusal = _document ? HTMLDocument::Refusal::None : refusal;
    showDocument();
    tellPageEnded(told);
}

void WebView::showDocument() {
    const double width = _document ? _document->width() : bounds().width();
    const double height = _document ? _document->height() : 0;
    // Bands of the previous page or size are drawn anew.
    for (auto& [index, tile] : _tiles) {
        static_cast<Tile*>(tile.get())->owner = nullptr;
        tile->removeFromSuperview();
    }
    _tiles.clear();
    _page->setFrame({{0, 0}, {width, height}});
    setContentSize({width, height});
    setContentOffset(contentOffset());
    placeTiles();
    placeIndicator();
}

void WebView::layoutSubviews() {
    ScrollView::layoutSubviews();
    const double width = bounds().width();
    if (_html && width > 0 && width != _askedWidth) requestLayout();
    placeIndicator();
}

void WebView::touchesEnded(const TouchSet& touches, Event* event) {
    const bool tap = !isDragging() && !touches.empty();
    Point p;
    if (tap) p = (*touches.begin())->locationInView(this);
    ScrollView::touchesEnded(touches, event);
    if (!tap || !_document) return;
    Ref<WebView> keep(this);
    auto link = _document->linkAt(p);
    if (!link) return;
    if (!_request) {
        if (_webDelegate) _webDelegate->webViewDidTapLink(this, *link);
        return;
    }
    // A page from an address goes where its link leads, when allowed.
    Ref<URLRequest> next(URLRequest::requestWithURL(resolveURL(_request->url(), *link).value_or(*link)));
    if (shouldStartLoad(next.get(), WebViewNavigationType::LinkClicked)) startLoad(next.get());
}

}  // namespace platform
