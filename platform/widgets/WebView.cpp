#include "platform/widgets/WebView.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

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

bool WebView::initWithFrame(const Rect& frame) {
    if (!ScrollView::initWithFrame(frame)) return false;
    _page = make<View>([](View& p) { return p.initWithFrame({}); });
    if (!_page) return false;
    _page->setBackgroundColor(Color{1, 1, 1, 1});
    _page->setUserInteractionEnabled(false);
    addSubview(_page);
    setBackgroundColor(Color{1, 1, 1, 1});
    return true;
}

WebView::~WebView() {
    endLoader();
    for (auto& [index, tile] : _tiles) static_cast<Tile*>(tile.get())->owner = nullptr;
}

void WebView::setBounds(const Rect& bounds) {
    ScrollView::setBounds(bounds);
    placeTiles();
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
    _html = html;
    _baseFolder = baseFolder;
    _laidOutWidth = -1;
    layoutPage();
    if (!_document && _webDelegate) _webDelegate->webViewDidFailLoad(this);
    return _document != nullptr;
}

bool WebView::loadFile(const std::string& path) {
    auto data = readFile(path);
    if (!data) {
        _html.clear();
        _document.reset();
        _refusal = HTMLDocument::Refusal::None;
        layoutPage();
        if (_webDelegate) _webDelegate->webViewDidFailLoad(this);
        return false;
    }
    return loadHTMLString(stringFromData(*data), std::filesystem::absolute(path).parent_path().string());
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
    if (!_loader) return;
    const std::string url = _request ? _request->url() : std::string();
    endLoader();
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
    _html = body;
    _baseFolder.clear();
    _laidOutWidth = -1;
    layoutPage();
    if (!_webDelegate) return;
    const std::string url = _request ? _request->url() : std::string();
    if (_document)
        _webDelegate->webViewDidFinishLoad(this);
    else if (_refusal == HTMLDocument::Refusal::LayoutFailed)
        _webDelegate->webViewDidFailLoadWithError(
            this, urlError(kURLErrorCannotDecodeContentData, HTMLDocument::refusalMessage(_refusal), url));
    else if (_refusal != HTMLDocument::Refusal::None)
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

void WebView::layoutPage() {
    const double width = bounds().width();
    if (width != _laidOutWidth) {
        _laidOutWidth = width;
        _refusal = HTMLDocument::Refusal::None;
        if (!_html.empty()) ++_pageLayouts;
        _document = _html.empty() ? nullptr : HTMLDocument::parse(_html, width, _baseFolder, &_refusal);
        if (_refusal != HTMLDocument::Refusal::None)
            log("web view: %s", HTMLDocument::refusalMessage(_refusal).c_str());
    }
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
}

void WebView::layoutSubviews() {
    ScrollView::layoutSubviews();
    if (bounds().width() != _laidOutWidth) layoutPage();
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
