/*
 * Runs the parents screen: a menu and a carousel of promotions side by side in landscape, with a
 * shadow along the menu's edge, and the actions behind the menu's rows. viewDidLoad builds the
 * parts and may raise the rating prompt; the carousel stays invisible until adDataLoaded gives it
 * a list. A tap on a row other than Back, or on a promotion, goes through countTap, which tallies
 * it and pauses the carousel. The carousel starts again when the share choice ends, when the mail
 * has been handed over, or when the screen appears again. The tallies are sent as events on the
 * way out, in menuDidClickBack.
 */
#include "parents/ZOLKParentViewController.h"

#include <cstdlib>

#include "parents/GlobalFunctions.h"
#include "parents/ZOLKInfoViewController.h"
#include "parents/ZOLKMoreAppsViewController.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewAnimation.h"
#include "platform/ui/Window.h"
#include "platform/widgets/Mail.h"

using platform::InterfaceOrientation;
using platform::Rect;
using platform::Ref;

namespace {

std::string localized(const std::string& key) { return platform::Bundle::mainBundle()->localizedStringForKey(key); }

bool isLandscape(InterfaceOrientation o) {
    return o == InterfaceOrientation::LandscapeLeft || o == InterfaceOrientation::LandscapeRight;
}

// The frames the menu and the carousel are made with (landscape).
Rect menuFrame() {
    if (GlobalFunctions::isIPAD()) return {{0, 0}, {407, 768}};
    if (GlobalFunctions::is4InchScreen()) return {{0, 0}, {200, 320}};
    return {{0, 0}, {190, 320}};
}

// Starts where menuFrame ends, so the two widths change together: 407 + 617 = 1024 on the tablet,
// 200 + 368 = 568 on the 4-inch screen, 190 + 290 = 480 otherwise.
Rect adsFrame() {
    if (GlobalFunctions::isIPAD()) return {{407, 0}, {617, 768}};
    if (GlobalFunctions::is4InchScreen()) return {{200, 0}, {368, 320}};
    return {{190, 0}, {290, 320}};
}

// The system version's leading number.
double systemVersionNumber() { return std::strtod(GlobalFunctions::systemVersion().c_str(), nullptr); }

// The two share services.
constexpr const char* kServiceTypeTwitter = "Twitter";
constexpr const char* kServiceTypeKith = "Kith";

}  // namespace

// Cuts the ways back into this object before it goes: notifications, delayed calls and delegate
// pointers. The null checks cover a screen whose view was never loaded, and so has no menu or
// carousel.
ZOLKParentViewController::~ZOLKParentViewController() {
    platform::NotificationCenter::defaultCenter()->removeObserver(this);
    // Drops the delayed unSelectAll of menuDidClickRate, whose closure holds a bare this.
    platform::cancelPreviousPerformRequests(this);
    if (_menu) _menu->setDelegate(nullptr);
    if (_adsView) {
        _adsView->setDelegate(nullptr);
        _adsView->pausePlay();
    }
    if (_alert) _alert->setDelegate(nullptr);
    if (_sheet) _sheet->setDelegate(nullptr);
}

void ZOLKParentViewController::track(const std::string& category, const std::optional<std::string>& label,
                                     std::optional<double> value) {
    ZOLKParentsSectionLib::sharedInstance()->trackCategory(category, std::nullopt, label, value);
}

// Building ------------------------------------------------------------------------

void ZOLKParentViewController::viewDidLoad() {
    ZOLKRootViewController::viewDidLoad();
    _tappedAnyThing = false;
    _buttonsTapped.clear();
    // The order matters: setupAdsView may fill the carousel at once, setupShadow reads the menu's
    // frame, and the rating prompt pauses _adsView without a null check.
    setupMenu();
    setupAdsView();
    setupShadow();
    showPopRateIfNecessary();
}

void ZOLKParentViewController::setupMenu() {
    _menu = platform::make<ZOLKMenu>([](ZOLKMenu& m) { return m.initWithFrame(menuFrame()); });
    _menu->setDelegate(this);
    // menuFrame is the landscape one, so the menu is laid out at once for the orientation the
    // interface has now.
    _menu->layoutWithOrientation(GlobalFunctions::getOrientation());
    view()->addSubview(_menu.get());
}

void ZOLKParentViewController::setupAdsView() {
    _adsView = platform::make<ZOLKAdsView>([](ZOLKAdsView& a) { return a.initWithFrame(adsFrame()); });
    _adsView->setDelegate(this);
    _adsView->layoutWithOrientation(GlobalFunctions::getOrientation());
    view()->addSubview(_adsView.get());
    _adsView->setAlpha(0);
    // The list shown may be the cache's, which the back end's replaces later.
    platform::NotificationCenter* center = platform::NotificationCenter::defaultCenter();
    center->addObserver(this, PF_SEL(ZOLKParentViewController::adDataLoaded), kZOLKAdDataLoadedNotification, nullptr);
    center->addObserver(this, PF_SEL(ZOLKParentViewController::applicationWillResignActive),
                        platform::kApplicationWillResignActiveNotification, nullptr);
    center->addObserver(this, PF_SEL(ZOLKParentViewController::applicationDidBecomeActive),
                        platform::kApplicationDidBecomeActiveNotification, nullptr);
    const auto* list = ZOLKParentsSectionLib::sharedInstance()->adList();
    // The notification may have been posted before this screen began to observe it, so what is
    // already there is shown now: a finished load, even with an empty list, or a list with
    // something in it. Otherwise the carousel waits, transparent, for the notification.
    if (ZOLKParentsSectionLib::sharedInstance()->getAdsFinished() || (list && !list->empty())) adDataLoaded();
}

// Can run more than once, first for a list that was already there and again for each notification.
// Each run loads the list anew, lays the carousel out again and starts it after the one-second
// fade.
void ZOLKParentViewController::adDataLoaded() {
    const auto* list = ZOLKParentsSectionLib::sharedInstance()->adList();
    // A missing list counts as an empty one. The copy holds its own references, so the records
    // stay alive through loadAds even if the library changes its list meanwhile.
    const std::vector<Ref<ZOLKAdEntity>> ads = list ? *list : std::vector<Ref<ZOLKAdEntity>>{};
    _adsView->loadAds(ads);
    _adsView->layoutWithOrientation(GlobalFunctions::getOrientation());
    // The closure that ends the fade holds the carousel itself, not the screen, so it has a live
    // object to start even when the screen has gone within that second.
    Ref<ZOLKAdsView> ads_view = _adsView;
    platform::ViewAnimation::animate(
        {.duration = 1.0}, [&] { ads_view->setAlpha(1); }, [ads_view](bool) { ads_view->startPlay(); });
}

void ZOLKParentViewController::setupShadow() {
    _shadowView = platform::make<platform::ImageView>([](platform::ImageView& v) { return v.initWithFrame({}); });
    // Gives the shadow its picture and frame, which was made empty. The duration is not used by
    // that method, so the 0 here and the 0.1 in viewWillAppear have the same effect.
    willRotateToInterfaceOrientation(GlobalFunctions::getOrientation(), 0);
    view()->addSubview(_shadowView.get());
}

void ZOLKParentViewController::viewWillAppear(bool animated) {
    ZOLKRootViewController::viewWillAppear(animated);
    // The interface may have turned while another page covered this one, so the parts are laid out
    // again before the carousel starts.
    willRotateToInterfaceOrientation(GlobalFunctions::getOrientation(), 0.1);
    _adsView->startPlay();
}

void ZOLKParentViewController::viewWillDisappear(bool animated) {
    ZOLKRootViewController::viewWillDisappear(animated);
    if (_adsView) _adsView->stopMovies();
}

void ZOLKParentViewController::applicationWillResignActive() {
    auto* movie = dynamic_cast<ZOLKVideoItem*>(_adsView->currentItem());
    // Taken before stopMovies, so it records what was going on when the program lost the
    // foreground. A current item that is no movie, or none at all, casts to null, and then
    // isPlaying alone decides.
    _resumeOnActive = _adsView->isPlaying() || (movie && movie->isObserving());
    _adsView->stopMovies();
}

void ZOLKParentViewController::applicationDidBecomeActive() {
    // The flag is used up by one activation. A carousel that stood still before stays still, and
    // one under another page is left to viewWillAppear, which starts it when the screen comes
    // back.
    const bool resume = _resumeOnActive;
    _resumeOnActive = false;
    if (resume && appearanceState() == AppearanceState::Appeared && !presentedViewController()) _adsView->startPlay();
}

void ZOLKParentViewController::willRotateToInterfaceOrientation(InterfaceOrientation orientation, double) {
    // These checks let the method be called while the screen is still being built: it lays out the
    // parts that exist and stops at the first missing menu or shadow.
    if (!_menu) return;
    _menu->layoutWithOrientation(orientation);
    if (_adsView) _adsView->layoutWithOrientation(orientation);
    if (!_shadowView) return;
    // Read after the menu's layout, because the shadow follows its new edge. A landscape menu of
    // 407 x 768 gets a strip 13 wide at x = 407; in portrait the strip is 13 high and lies under
    // the menu.
    const Rect m = _menu->frame();
    if (isLandscape(orientation)) {
        _shadowView->setImage(platform::imageNamed("Assets.bundle/landscape-shadow-iphone.png"));
        _shadowView->setFrame({{m.width(), 0}, {13, m.height()}});
    } else {
        _shadowView->setImage(platform::imageNamed("Assets.bundle/portrait-shadow-iphone.png"));
        _shadowView->setFrame({{0, m.height()}, {m.width(), 13}});
    }
}

// The rating prompt ------------------------------------------------------------------

void ZOLKParentViewController::showPopRateIfNecessary() {
    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();
    std::int64_t n = defaults->integerForKey(kZOLKEnterTimesKey);
    // A negative count means the prompt is turned off. Otherwise each load of the view adds one:
    // from 0 the stored values go 1, 2, and the third load asks and stores 0, so an unanswered
    // prompt returns three loads later.
    if (n < 0) return;
    n += 1;
    if (n == 3) {
        popupRateAlert();
        n = 0;
    }
    defaults->setObject(platform::Value(static_cast<long long>(n)), kZOLKEnterTimesKey);
    defaults->save();
}

void ZOLKParentViewController::popupRateAlert() {
    _adsView->pausePlay();
    Ref<platform::AlertView> alert(
        platform::AlertView::alert(localized("Love"), localized("Please rate us in App store!"),
                                   localized("No, thanks"), {localized("Rate now"), localized("Ask me later")}));
    showAlert(alert.get());
}

void ZOLKParentViewController::showAlert(platform::AlertView* alert) {
    alert->setDelegate(this);
    // Held so that the destructor can clear the alert's delegate if the screen goes first.
    _alert = alert;
    // Over the screen, which covers the window turned as the interface is.
    alert->show(view());
}

void ZOLKParentViewController::alertViewDidDismissWithButtonIndex(platform::AlertView* alert, int index) {
    // Keeps the screen alive until the method returns, whatever the handling below releases.
    Ref<ZOLKParentViewController> keep(this);
    if (alert == _alert.get()) _alert = nullptr;
    // The share alert numbers Cancel 0 and its actions from 1, while dismissAction counts actions
    // from 0: Gift arrives as 1 and is passed on as 0.
    if (alert->tag() == kShareAlertTag) {
        dismissAction(index == 0, index - 1);
        return;
    }
    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();
    // The -1 makes showPopRateIfNecessary return at once on later loads. "Ask me later" has index
    // 2 and meets neither branch, so the count goes on from the stored 0.
    if (index == alert->cancelButtonIndex()) {
        defaults->setObject(platform::Value(-1LL), kZOLKEnterTimesKey);
        defaults->save();
        _adsView->startPlay();
    } else if (index == 1) {
        defaults->setObject(platform::Value(-1LL), kZOLKEnterTimesKey);
        defaults->save();
        rateApp();
    }
}

// Rows and taps ------------------------------------------------------------------------

void ZOLKParentViewController::countTap(const std::string& key) {
    // A key not yet in the map starts at 0, so its first tap makes it 1. The flag tells
    // menuDidClickBack that something was tapped before leaving.
    _tappedAnyThing = true;
    _buttonsTapped[key] += 1;
    _adsView->pausePlay();
}

void ZOLKParentViewController::menuDidClickShare() {
    countTap("shareApp");
    showShareSheet();
}

void ZOLKParentViewController::menuDidClickRate() {
    countTap("rate");
    rateApp();
    // The row stays selected for 0.2 seconds after the tap. The delayed call is registered under
    // this object, which is how the destructor can cancel it.
    platform::performAfterDelay(
        this, [this] { _menu->unSelectAll(); }, 0.2);
}

void ZOLKParentViewController::menuDidClickFeedback() {
    countTap("feedback");
    sendFeedback();
}

void ZOLKParentViewController::menuDidClickInfo() {
    countTap("information");
    showInfo();
}

void ZOLKParentViewController::menuDidClickMoreFunApps() {
    countTap("moreApp");
    showMoreApps();
}

void ZOLKParentViewController::adsViewDidTapped(ZOLKAdsItem* item) {
    countTap("promoAd");
    // A tap on no item, or on one without a record, is counted but opens nothing; a record without
    // a link passes an empty address on.
    if (ZOLKAdEntity* record = item ? item->adEntity() : nullptr)
        GlobalFunctions::openURL(record->outlink().value_or(""));
}

namespace {

// Shows a new page of type P over the screen, after the tap's own handling
// has ended.
template <class P>
void showPageLater(ZOLKParentViewController* screen) {
    // Two quick taps can queue two blocks. The first presents its page, and the second finds a
    // presented page and returns, so pages do not stack. The weak reference lets the screen go
    // while a block waits.
    platform::WeakRef<ZOLKParentViewController> weak(screen);
    platform::DispatchQueue::main()->async([weak] {
        Ref<ZOLKParentViewController> shown = weak.lock();
        if (!shown || shown->presentedViewController()) return;
        auto page = platform::make<P>();
        shown->loadNextViewController(page.get(), true);
    });
}

}  // namespace

void ZOLKParentViewController::showInfo() { showPageLater<ZOLKInfoViewController>(this); }

void ZOLKParentViewController::showMoreApps() { showPageLater<ZOLKMoreAppsViewController>(this); }

void ZOLKParentViewController::menuDidClickBack() {
    Ref<ZOLKParentViewController> keep(this);
    // Done first, so that a list arriving or the program becoming active during the dismissal does
    // not start the carousel again.
    platform::NotificationCenter::defaultCenter()->removeObserver(this);
    _adsView->stopMovies();
    if (!_tappedAnyThing) track("Taps Back before tapping anything else on the screen");
    // One event for each tapped key, with its count as the value: two taps on the rating row send
    // "rate" with 2.
    for (const auto& [key, count] : _buttonsTapped)
        track("Buttons pressed before leaving Parents Section", key, static_cast<double>(count));
    // The closure's reference keeps the screen alive until the dismissal ends. The delegate is
    // looked up only then, so one changed or cleared in the meantime is respected.
    dismissViewControllerAnimated(true, [keep] {
        ZOLKParentsSectionDelegate* delegate = ZOLKParentsSectionLib::sharedInstance()->delegate();
        if (delegate && delegate->implementsParentsSectionDidDismiss()) delegate->parentsSectionDidDismiss();
    });
}

// Sharing, rating and feedback ------------------------------------------------------------

void ZOLKParentViewController::showShareSheet() {
    track("Taps Share");
    // The number is read up to a second dot, so "7.1.2" gives 7.1. From 8 the choices come as an
    // alert, from 6 as a sheet with the same four actions, and below that as a sheet with Gift and
    // Email alone.
    const double version = systemVersionNumber();
    if (version >= 8.0) {
        Ref<platform::AlertView> alert(platform::AlertView::alert(
            "", "", localized("Cancel"), {localized("Gift"), localized("Email"), "Kith", "Twitter"}));
        alert->setTag(kShareAlertTag);
        // Linux sends no program to the background, so nothing takes the
        // choice away but a button.
        showAlert(alert.get());
        return;
    }
    // Both lists put the actions in the same order, because dismissAction knows a choice by its
    // position alone.
    std::vector<std::string> others{localized("Gift"), localized("Email")};
    if (version >= 6.0) others.insert(others.end(), {"Kith", "Twitter"});
    _sheet = Ref<platform::ActionSheet>(platform::ActionSheet::sheet("", localized("Cancel"), "", others));
    _sheet->setDelegate(this);
    _sheet->showInView(view());
}

void ZOLKParentViewController::actionSheetClickedButtonAtIndex(platform::ActionSheet* sheet, int index) {
    Ref<ZOLKParentViewController> keep(this);
    // The sheet is still asked for its cancel index after _sheet is cleared, so this reference
    // keeps it alive until then.
    Ref<platform::ActionSheet> shown = _sheet;
    if (sheet == _sheet.get()) _sheet = nullptr;
    // The sheet numbers its cancel button first; the actions follow it.
    const bool cancel = index == sheet->cancelButtonIndex();
    // With the cancel button at 0, Gift comes as 1 and becomes 0. A sheet without a cancel button
    // has a negative index there, and its numbers are passed on unchanged.
    dismissAction(cancel, cancel ? -1 : index - (sheet->cancelButtonIndex() >= 0 ? 1 : 0));
}

// The common end of the share alert and the share sheet. Whatever was chosen, even a number that
// matches no action, the row is cleared and the carousel paused by countTap starts again.
void ZOLKParentViewController::dismissAction(bool cancel, int buttonIndex) {
    if (cancel) {
        track("Share Taps Cancel");
    } else {
        switch (buttonIndex) {
            case kShareGift:
                track("Taps Gift");
                GlobalFunctions::openURL(GlobalFunctions::shareDictionaryWithType("Gift")["link"].string());
                break;
            case kShareEmail: shareWithMail(); break;
            case kShareKith: shareWithSocialType(kServiceTypeKith); break;
            case kShareTwitter: shareWithSocialType(kServiceTypeTwitter); break;
            default: break;
        }
    }
    _menu->unSelectAll();
    _adsView->startPlay();
}

void ZOLKParentViewController::shareWithMail() {
    _shareEmail = true;
    const platform::Value entry = GlobalFunctions::shareDictionaryWithType("Email");
    const std::string subject = localized(entry["Subject"].string());
    // The configured subject and body serve as keys for the translation, while the link is added
    // as it stands on its own line. No recipient is given.
    const std::string body = localized(entry["Body"].string()) + "\n" + entry["link"].string();
    if (!platform::Mail::openMailAddress({}, subject, body))
        showAlert(
            platform::AlertView::alert("", localized("This device is not able to send email."), localized("OK"), {}));
}

void ZOLKParentViewController::sendFeedback() {
    _shareEmail = false;
    const platform::Value feedback = GlobalFunctions::getConfiguration()["Feedback"];
    std::vector<std::string> to;
    // An entry that is not a list leaves the recipients empty, and the mail is still opened.
    if (feedback["To"].isArray())
        for (const platform::Value& address : feedback["To"].arrayValue()) to.push_back(address.string());
    // The leading line break leaves an empty first line for the parent's own words above the
    // version and device details.
    const std::string body = "\nVersion " + GlobalFunctions::applicationVersion() + "\n" +
                             GlobalFunctions::deviceType() + " " + GlobalFunctions::systemVersion();
    if (!platform::Mail::openMailAddress(to, feedback["Subject"].string(), body)) {
        showAlert(
            platform::AlertView::alert("", localized("This device is not able to send email."), localized("OK"), {}));
        // The carousel stays paused under the alert; alertViewDidDismissWithButtonIndex starts it
        // when the alert's cancel button is pressed.
        _menu->unSelectAll();
        return;
    }
    // The mail program has the mail; the screen is as it was before the row.
    _menu->unSelectAll();
    _adsView->startPlay();
}

void ZOLKParentViewController::shareWithSocialType(const std::string& serviceType) {
    // The platform offers no share sheet for any service: nothing is shown
    // and no event is sent.
    platform::log("Parents screen: no share sheet for %s on this platform", serviceType.c_str());
}

// Reached from the menu's row and from the prompt's "Rate now", so both send the same event.
void ZOLKParentViewController::rateApp() {
    track("Taps Rate");
    GlobalFunctions::openURL(GlobalFunctions::getConfiguration()["Rate"].string());
}
