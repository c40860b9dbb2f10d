// The thin bar that leads back to the application that opened this one
// through an app link naming a referer: "Touch to return to" the referer's
// name, with a close cross on the right. It reports taps to its delegate
// (usually a TKAppLinkReturnToRefererController, which places the bar above
// a navigation controller and opens the referer).
//
//   bar->setRefererAppLink(TKURL::URLWithURL(openedURL)->appLinkReferer());
//   bar->sizeToFit();          // 0 points tall without a referer, or once closed
//
// Its height: the label's height + 17 points, plus the status bar's when it
// counts (includeStatusBarInSize).
#pragma once

#include "platform/foundation/Geometry.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/View.h"
#include "platform/widgets/Button.h"
#include "platform/widgets/Label.h"
#include "taskkit/TKAppLink.h"

class TKAppLinkReturnToRefererView;

class TKAppLinkReturnToRefererViewDelegate {
public:
    virtual void returnToRefererViewDidTapInsideCloseButton(TKAppLinkReturnToRefererView* view) = 0;
    virtual void returnToRefererViewDidTapInsideLink(TKAppLinkReturnToRefererView* view, TKAppLink* link) = 0;

protected:
    ~TKAppLinkReturnToRefererViewDelegate() = default;
};

// Whether the status bar's height is part of the bar's.
enum TKIncludeStatusBarInSize : int {
    TKIncludeStatusBarInSizeNever = 0,
    TKIncludeStatusBarInSizeIOS7AndLater = 1,  // when the system version is 7.0 or later
    TKIncludeStatusBarInSizeAlways = 2,
};

class TKAppLinkReturnToRefererView : public platform::View {
public:
    // The system's small font size and the label's text key.
    static constexpr double kFontSize = 12;
    static constexpr const char* kLabelKey = "Touch to return to %1$@";

    // Sets up the bar and sizes it to fit its width.
    bool initWithFrame(const platform::Rect& frame) override;

    // Not retained.
    TKAppLinkReturnToRefererViewDelegate* delegate() const { return _delegate; }
    void setDelegate(TKAppLinkReturnToRefererViewDelegate* delegate) { _delegate = delegate; }
    // The colour of the label and of the cross.
    const platform::Color& textColor() const { return _textColor; }
    void setTextColor(const platform::Color& color);
    TKAppLink* refererAppLink() const { return _refererAppLink.get(); }
    void setRefererAppLink(TKAppLink* link);
    TKIncludeStatusBarInSize includeStatusBarInSize() const { return _includeStatusBarInSize; }
    void setIncludeStatusBarInSize(TKIncludeStatusBarInSize include);
    bool closed() const { return _closed; }
    void setClosed(bool closed) { _closed = closed; }

    platform::Label* labelView() const { return _labelView.get(); }
    platform::Button* closeButton() const { return _closeButton.get(); }

    platform::Size sizeThatFits(const platform::Size& size);
    void sizeToFit();
    void layoutSubviews() override;
    // The status bar's height where it counts, else 0; in landscape the
    // status bar's frame is turned, so its width is the height.
    double statusBarHeight() const;
    // A referer with at least one target.
    bool hasRefererData() const;
    // The main bundle's text for kLabelKey with the name put in.
    static std::string localizedLabelForReferer(const std::string& refererName);

    void closeButtonTapped();
    void onTapInside();

protected:
    ~TKAppLinkReturnToRefererView() override = default;

private:
    void updateLabelText();
    void updateColors();

    TKAppLinkReturnToRefererViewDelegate* _delegate = nullptr;
    platform::Color _textColor{1, 1, 1, 1};
    platform::Ref<TKAppLink> _refererAppLink;
    TKIncludeStatusBarInSize _includeStatusBarInSize = TKIncludeStatusBarInSizeIOS7AndLater;
    bool _closed = false;
    platform::Ref<platform::Label> _labelView;
    platform::Ref<platform::Button> _closeButton;
    platform::Ref<platform::TapGestureRecognizer> _insideTapGestureRecognizer;
};
