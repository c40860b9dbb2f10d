#include "platform/widgets/WebView.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/foundation/Data.h"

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
        layoutPage();
        if (_webDelegate) _webDelegate->webViewDidFailLoad(this);
        return false;
    }
    return loadHTMLString(stringFromData(*data), std::filesystem::absolute(path).parent_path().string());
}

void WebView::layoutPage() {
    const double width = bounds().width();
    if (width != _laidOutWidth) {
        _laidOutWidth = width;
        _document = _html.empty() ? nullptr : HTMLDocument::parse(_html, width, _baseFolder);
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
    if (auto link = _document->linkAt(p))
        if (_webDelegate) _webDelegate->webViewDidTapLink(this, *link);
}

}  // namespace platform
