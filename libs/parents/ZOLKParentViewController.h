// The parents screen: the one full-screen page of the parents section,
// presented modally over the game's root controller when the lock bar has
// been held long enough (ZOLKParentsSectionLib::showParentsSecionWithController).
// The menu stands at the left in landscape and at the top in portrait, the
// promotions carousel fills the rest, and a thin shadow lies along the seam.
//
//   auto screen = platform::make<ZOLKParentViewController>();
//   root->presentViewController(screen.get(), true);
//
// Every menu row and promotion tap is counted; leaving (the menu's back row)
// reports the counts as analytics events, dismisses the screen and then tells
// the library's delegate. Every third entry asks for a store rating until the
// user rates or declines ("ZOLK_ENTER_TIMES_KEY"; -1 means never again).
//
// Sharing and feedback on this platform: there is no mail composer, so a
// mail is handed to the person's own mail program as a "mailto:" address
// through the address opener, and the outcome of the mail is not known here;
// social share sheets are absent, so those choices open nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "parents/ZOLKAdsView.h"
#include "parents/ZOLKMenu.h"
#include "parents/ZOLKRootViewController.h"
#include "platform/widgets/ActionSheet.h"
#include "platform/widgets/AlertView.h"
#include "platform/widgets/ImageView.h"

inline constexpr const char* kZOLKEnterTimesKey = "ZOLK_ENTER_TIMES_KEY";

class ZOLKParentViewController : public ZOLKRootViewController,
                                 public ZOLKMenuDelegate,
                                 public ZOLKAdsViewDelegate,
                                 public platform::AlertViewDelegate,
                                 public platform::ActionSheetDelegate {
public:
    static constexpr int kShareAlertTag = 3322;
    // The share choice's actions.
    enum ShareAction { kShareGift = 0, kShareEmail = 1, kShareKith = 2, kShareTwitter = 3 };

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    // Under another page or on its way out: the carousel's movie stops.
    void viewWillDisappear(bool animated) override;
    void willRotateToInterfaceOrientation(platform::InterfaceOrientation orientation, double duration) override;

    void setupMenu();
    void setupAdsView();
    void setupShadow();
    void adDataLoaded();
    // The application goes to the background: the carousel stops, its movie
    // and sound with it; back in front, it goes on if it was going.
    void applicationWillResignActive();
    void applicationDidBecomeActive();
    void showPopRateIfNecessary();
    void popupRateAlert();
    void showInfo();
    void showMoreApps();

    // Sharing, rating and feedback.
    void showShareSheet();
    void dismissAction(bool cancel, int buttonIndex);
    void shareWithMail();
    void shareWithSocialType(const std::string& serviceType);
    void sendFeedback();
    void rateApp();

    // Menu.
    void menuDidClickBack() override;
    void menuDidClickShare() override;
    void menuDidClickRate() override;
    void menuDidClickFeedback() override;
    void menuDidClickInfo() override;
    void menuDidClickMoreFunApps() override;
    // Carousel.
    void adsViewDidTapped(ZOLKAdsItem* item) override;
    // The rating prompt and the share choice (tag 3322).
    void alertViewDidDismissWithButtonIndex(platform::AlertView* alert, int index) override;
    void actionSheetClickedButtonAtIndex(platform::ActionSheet* sheet, int index) override;

    ZOLKMenu* menu() const { return _menu.get(); }
    ZOLKAdsView* adsView() const { return _adsView.get(); }
    platform::ImageView* shadowView() const { return _shadowView.get(); }
    bool tappedAnyThing() const { return _tappedAnyThing; }
    const std::map<std::string, std::int64_t>& buttonsTapped() const { return _buttonsTapped; }
    bool shareEmail() const { return _shareEmail; }
    // The alert or sheet shown now, for tests and the shell.
    platform::AlertView* shownAlert() const { return _alert.get(); }
    platform::ActionSheet* shownSheet() const { return _sheet.get(); }

protected:
    ~ZOLKParentViewController() override;

private:
    // The first steps of every row: counted, and the carousel paused.
    void countTap(const std::string& key);
    void showAlert(platform::AlertView* alert);
    static void track(const std::string& category, const std::optional<std::string>& label = std::nullopt,
                      std::optional<double> value = 1);

    bool _shareEmail = false;
    bool _tappedAnyThing = false;
    bool _resumeOnActive = false;
    std::map<std::string, std::int64_t> _buttonsTapped;
    platform::Ref<ZOLKMenu> _menu;
    platform::Ref<ZOLKAdsView> _adsView;
    platform::Ref<platform::ImageView> _shadowView;
    platform::Ref<platform::AlertView> _alert;
    platform::Ref<platform::ActionSheet> _sheet;
};
