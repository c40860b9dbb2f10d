#include "platform/widgets/WebView.h"

#include <algorithm>
#include <filesystem>

#include "platform/foundation/Data.h"

namespace platform {

// The page's picture, as tall as the page.
class WebView::Page : public DrawnView {
public:
    WebView* owner = nullptr;  // not retained: the web view owns its page

protected:
    ~Page() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override {
        if (owner && owner->_document) owner->_document->draw(canvas, bounds.origin);
    }
};

bool WebView::initWithFrame(const Rect& frame) {
    if (!ScrollView::initWithFrame(frame)) return false;
    Ref<Page> page = make<Page>([](Page& p) { return p.initWithFrame({}); });
    if (!page) return false;
    page->owner = this;
    _page = page.get();
    _page->setStyle({.fill = Color{1, 1, 1, 1}});
    addSubview(_page);
    setBackgroundColor(Color{1, 1, 1, 1});
    return true;
}

WebView::~WebView() {
    if (_page) static_cast<Page*>(_page.get())->owner = nullptr;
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
    _page->setFrame({{0, 0}, {width, height}});
    _page->setNeedsDisplay();
    setContentSize({width, height});
    setContentOffset(contentOffset());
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
