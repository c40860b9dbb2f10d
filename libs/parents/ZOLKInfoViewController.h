// The information page: the application's privacy policy, the bundle's
// "privacy-policy.html", in a web view under a bar with an information icon,
// the title "Information" and a close button. Opened over the parents screen
// by its information row; the close button dismisses it. The page is laid
// out off the main thread: until it is, the web view's loading indicator
// turns in the middle of the page. A layout whose helper process could not
// run (none could be made, or it was ended from outside or stood still) says
// nothing of the page: it is asked again while the page is open, after a
// wait (1 s, doubling to 30 s), as the section's pictures are.
//
//   auto info = platform::make<ZOLKInfoViewController>();
//   screen->loadNextViewController(info.get(), true);
//
//   bar height H: 80 on an iPad, 45 elsewhere; end squares S wide: 130 on
//   an iPad, 45 elsewhere; the web view fills the page below the bar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "parents/ZOLKRootViewController.h"
#include "platform/widgets/Button.h"
#include "platform/widgets/Label.h"
#include "platform/widgets/WebView.h"

class ZOLKInfoViewController : public ZOLKRootViewController, private platform::WebViewDelegate {
public:
    // A view of the page's own, which lays the page out at every size.
    void loadView() override;
    void viewDidLoad() override;
    void setupTopView();
    void setupWebView();
    // The policy page as UTF-8 text; nothing when the file is missing or
    // unreadable.
    static std::optional<std::string> privacyPolicyHtmlString();
    void backAction();
    void willRotateToInterfaceOrientation(platform::InterfaceOrientation orientation, double duration) override;

    double topViewHeight() const { return _topViewHeight; }
    platform::WebView* theWebView() const { return _theWebView.get(); }
    platform::View* topView() const { return _topView.get(); }
    platform::Label* titleLabel() const { return _titleLabel.get(); }
    platform::Button* closeButton() const { return _closeButton.get(); }

protected:
    ~ZOLKInfoViewController() override;

private:
    // The view's own layout: the bar across the top, the web view below.
    class PageView;
    void layoutPage();
    // Gives the web view the policy page; a layout asked again later for
    // the page shown before is called off.
    void loadPage();
    void webViewDidFinishLoad(platform::WebView* view) override;
    void webViewDidFailLoad(platform::WebView* view) override;

    double _topViewHeight = 45;
    platform::Ref<platform::View> _topView;
    platform::Ref<platform::View> _iconSquare;
    platform::Ref<platform::View> _icon;
    platform::Ref<platform::Label> _titleLabel;
    platform::Ref<platform::Button> _closeButton;
    platform::Ref<platform::WebView> _theWebView;
    double _retryWait = 0;     // the last wait before a layout was asked again
    std::uint64_t _loads = 0;  // pages given: a later one calls off a retry
};
