// A short advertisement between two animals. A crab takes a picture in the
// game's clip player (under the GL view); the photo drops onto the screen,
// goes to the photo album, a store button offers the advertised app behind a
// parents gate, the photo slides away, the clip plays out and the next
// animal's inflation scene follows.
//
//   if (auto scene = platform::make<AdsScene>([](AdsScene& s) { return s.init(); }))
//       KNDirector::sharedDirector()->replaceScene(scene);
//
// One run of the layer:
//
//   onEnter      "Ad Enters" event, clip loaded, playAd after 0.6 s
//   "AD"         (clip stops at frame 77)  dropPicture: the next of the three
//                photos falls in, tilted, over 0.5625 s
//   waitSave     store button; 0.5 s later savePicture (photos 2 and 3 go to
//                the album, photo 1 never); 3.0 s later slideOutPicture
//   fadeOutAd    (photo gone, 0.6 s) button removed; unless a gate alert is
//                open, playAdOut (frames 89 to 134)
//   "AD_OUT"     goToInflationScene: the next animal, its balloon sliding in
//
// The gate: the store button opens an alert that asks for "73". OK with "73"
// opens the store page; anything else shows "Identifying code is wrong" and,
// when that is dismissed, the gate again. Cancel on the gate plays the clip
// out at once (each Cancel starts it again). A right answer leaves the clip
// where it is; when the photo has slid out meanwhile (the closing part was
// held back for the open gate), the closing part starts as the gate goes, so
// the advertisement never stands still for ever.
//
// The store page comes from the bundle's information list, "AdStorePage":
// "iPad" and "iPhone" hold the page of each edition and "AffiliateToken" the
// token, added as the query keys mt=8 and at=<token>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "game/ZolkMoviePlayer.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNMenu.h"
#include "knot2d/KNScene.h"
#include "knot2d/KNSprite.h"
#include "platform/widgets/AlertView.h"

class AdLayer;

class AdsScene : public KNScene {
public:
    static constexpr std::int64_t kLayerTag = 1;

    bool init() override;
    AdLayer* layer() const;

protected:
    ~AdsScene() override;
};

class AdLayer : public KNLayer, public ZolkMoviePlayerDelegate, public platform::AlertViewDelegate {
public:
    static constexpr const char* kLastSavedPhotoKey = "ZOLK_LAST_SAVED_PHOTONUMBER_KEY";
    static constexpr int kGateTag = 40961;
    static constexpr int kWrongAnswerTag = 40962;
    static constexpr int kAppstoreMenuZ = 5;
    static constexpr double kPlayDelay = 0.6;
    static constexpr double kDropDuration = 0.5625;
    static constexpr double kSaveDelay = 0.5;
    static constexpr double kSlideOutDelay = 3.0;
    static constexpr double kSlideDuration = 0.6;

    bool init() override;
    void onEnter() override;
    void onExit() override;

    void moviePlayerFinishedChunk(ZolkMoviePlayer* player, const std::string& chunk) override;

    // The steps, in their order.
    void dropPicture();
    void waitSave();
    void savePicture();
    void slideOutPicture(double dt);
    void fadeOutAd();
    void goToInflationScene();

    // The store button and its gate.
    void tryOpenAppstre();
    void showBabyGate();
    // True for "73"; otherwise shows the wrong-answer alert.
    bool validateBabyGate(const std::string& text);
    void openAppstore();
    void alertViewClickedButtonAtIndex(platform::AlertView* alert, int index) override;
    void alertViewDidDismissWithButtonIndex(platform::AlertView* alert, int index) override;

    // The store page's address on this device, with its query keys; nothing
    // when the information list lacks the page or the token.
    static std::optional<std::string> appstoreURL();

    // State, for the scene and for tests.
    ZolkMoviePlayer* adPlayer() const { return _adPlayer.get(); }
    KNMenu* appstoreMenu() const { return _appstoreMenu.get(); }
    KNSprite* pictureSprite() const { return _pictureSprite.get(); }
    std::uint64_t photoIndex() const { return _photoIndex; }
    platform::AlertView* alert() const { return _alert.get(); }
    bool hasPlayed() const { return _hasPlayed; }

protected:
    ~AdLayer() override;

private:
    void playAdOut();
    void runAfter(double delay, const platform::Selector& selector);
    platform::AlertView* showAlert(const std::string& message, const std::string& cancel,
                                   const std::vector<std::string>& others, int tag);

    platform::Ref<ZolkMoviePlayer> _adPlayer;
    platform::Ref<KNMenu> _appstoreMenu;
    platform::Ref<KNSprite> _pictureSprite;
    std::uint64_t _photoIndex = 0;
    platform::Ref<platform::AlertView> _alert;
    bool _hasPlayed = false;
    // The slide-out reached the closing part while a gate was open.
    bool _closingHeldBack = false;
};
