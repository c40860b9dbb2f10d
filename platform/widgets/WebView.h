// A scrolling view of an HTML page given as a string or read from a file
// (the privacy page). No script runs and nothing is fetched: see
// HTMLDocument.h. A tap on a link is reported to the delegate with the
// link's address; the view itself goes nowhere.
//
//   web->setDelegate(this);                                  // a WebViewDelegate
//   web->loadHTMLString("<h1>Privacy</h1><p>...</p>");
//   if (!web->loadFile(bundle->pathForResource("privacy", "html").value_or(""))) ...
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/widgets/HTMLDocument.h"
#include "platform/widgets/ScrollView.h"

namespace platform {

class WebView;

class WebViewDelegate {
public:
    virtual void webViewDidTapLink(WebView* view, const std::string& address) { (void)view, (void)address; }
    // The page could not be shown: unreadable file or refused page.
    virtual void webViewDidFailLoad(WebView* view) { (void)view; }

protected:
    ~WebViewDelegate() = default;
};

class WebView : public ScrollView {
public:
    // The page is drawn in bands of this height, only where it shows.
    static constexpr double kTileHeight = 1024;

    bool initWithFrame(const Rect& frame) override;
    // Scrolling moves the bounds: the bands that come into view are made.
    void setBounds(const Rect& bounds) override;
    // False (and the delegate told) when the page is refused; the view then
    // shows nothing.
    // Images of the page come from `baseFolder` (see HTMLDocument.h); a file
    // takes them from its own folder.
    bool loadHTMLString(const std::string& html, const std::string& baseFolder = {});
    bool loadFile(const std::string& path);
    void setWebDelegate(WebViewDelegate* delegate) { _webDelegate = delegate; }
    // The laid-out page, or null.
    HTMLDocument* document() const { return _document.get(); }

    void layoutSubviews() override;
    void touchesEnded(const TouchSet& touches, Event* event) override;

protected:
    ~WebView() override;

private:
    class Tile;
    void layoutPage();
    void placeTiles();

    std::string _html;
    std::string _baseFolder;
    std::unique_ptr<HTMLDocument> _document;
    Ref<View> _page;                   // as large as the page; holds the bands
    std::map<long, Ref<DrawnView>> _tiles;  // Tiles, by band index
    WebViewDelegate* _webDelegate = nullptr;
    double _laidOutWidth = -1;
};

}  // namespace platform
