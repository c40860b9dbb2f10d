#include "social/ui/KTProfilePictureView.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/ui/OutsidePicture.h"
#include "platform/ui/Screen.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/session/KTSession.h"
#include "social/ui/KTEmbeddedImages.h"

using platform::Ref;

bool KTProfilePictureView::initWithFrame(const platform::Rect& frame) {
    if (!platform::View::initWithFrame(frame)) return false;
    if (!_imageView) {
        _imageView =
            platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithFrame(bounds()); });
        if (!_imageView) return false;
        _imageView->setUserInteractionEnabled(false);
    }
    setClipsToBounds(true);
    addSubview(_imageView.get());
    return true;
}

bool KTProfilePictureView::initWithProfileIDPictureCropping(const std::optional<std::string>& profileID,
                                                            int pictureCropping) {
    if (!initWithFrame({})) return false;
    setPictureCropping(pictureCropping);
    setProfileID(profileID);
    return true;
}

KTProfilePictureView::~KTProfilePictureView() {
    if (_connection) _connection->cancel();
}

void KTProfilePictureView::setProfileID(const std::optional<std::string>& profileID) {
    if (_profileID && profileID && *_profileID == *profileID) return;
    _profileID = profileID;
    refreshImage(true);
}

void KTProfilePictureView::setPictureCropping(int cropping) {
    if (cropping == _pictureCropping) return;
    _pictureCropping = cropping;
    refreshImage(true);
}

void KTProfilePictureView::layoutSubviews() {
    // The image view fills the view and follows its size.
    _imageView->setFrame(bounds());
    refreshImage(false);
    platform::View::layoutSubviews();
}

platform::Value::Dictionary KTProfilePictureView::generateQueryParams() const {
    // The screen's scale is read each time: a process has one screen, but
    // tests change the device between views.
    const int n = static_cast<int>(bounds().width() * platform::Screen::mainScreen()->scale());
    if (_pictureCropping == 0) return {{"width", n}, {"height", n}};
    return {{"type", n <= 50 ? "small" : (n <= 100 ? "normal" : "large")}};
}

platform::Image* KTProfilePictureView::placeholderImage() const {
    return _pictureCropping != 0 ? KTProfilePictureViewBlankProfilePortraitPNG::image()
                                 : KTProfilePictureViewBlankProfileSquarePNG::image();
}

platform::MediaUse KTProfilePictureView::pictureUse() const {
    const double scale = platform::Screen::mainScreen()->scale();
    const int width = std::max(1, static_cast<int>(std::ceil(bounds().width() * scale)));
    const int height = std::max(1, static_cast<int>(std::ceil(bounds().height() * scale)));
    return {"a profile picture", width, height};
}

void KTProfilePictureView::decodePicture(const platform::Data& bytes, const platform::MediaUse& use,
                                         std::uint64_t download, const std::string& address) {
    // Off the main thread, through the one place for pictures from outside,
    // for the box the view shows it in.
    _decoding = true;
    platform::WeakRef<KTProfilePictureView> self(this);
    platform::OutsidePicture::decodeAsync(
        std::make_shared<const std::vector<std::uint8_t>>(bytes), use, 1.0,
        [self, download](platform::OutsidePicture::Result picture) {
            Ref<KTProfilePictureView> view = self.lock();
            if (!view || view->_download != download) return;
            view->_decoding = false;
            // A decoder that could not run says nothing of the picture: what
            // is shown stays, as for a failed download.
            if (!picture.couldNotRun) view->showPicture(picture.image.get());
        },
        nullptr, address);
}

void KTProfilePictureView::showPicture(platform::Image* picture) {
    _imageView->setImage(picture ? picture : placeholderImage());
    ensureImageViewContentMode();
}

void KTProfilePictureView::ensureImageViewContentMode() {
    platform::Image* image = _imageView->image();
    const platform::Size size = image ? image->size() : platform::Size{};
    const bool roomy = image && bounds().width() > size.width && bounds().height() > size.height;
    _imageView->setContentMode(roomy ? platform::ContentMode::Center : platform::ContentMode::ScaleAspectFit);
}

void KTProfilePictureView::refreshImage(bool force) {
    platform::Value::Dictionary params = generateQueryParams();
    if (!force && _currentImageQueryParams == params) {
        ensureImageViewContentMode();
        return;
    }
    _currentImageQueryParams = params;
    // The download under way, and a picture still decoding for an earlier
    // one, are not shown.
    if (Ref<KTURLConnection> running = _connection) running->cancel();
    const std::uint64_t download = ++_download;
    _decoding = false;
    if (!_profileID) {
        _imageView->setImage(placeholderImage());
        ensureImageViewContentMode();
        return;
    }
    const platform::MediaUse use = pictureUse();
    const std::string url = KTUtility::buildKithUrlWithPre(KTSettings::networkURLPrefix(KTNetworkSubdomain::Graph)) +
                            "/" + KTUtility::stringByURLEncodingString(*_profileID) + "/picture?" +
                            KTUtility::stringBySerializingQueryParameters(params);
    Ref<platform::URLRequest> request(platform::URLRequest::requestWithURL(url));
    // The active session's token, when there is one, goes in a header, never
    // in the address: addresses are logged and key the disk cache, and the
    // header stays behind when the picture is redirected to another server.
    // Only an existing session: making a default one raises without an app
    // id, and a new session has no token to lend.
    if (KTSession* active = KTSession::activeSessionIfExists())
        if (auto token = active->accessToken(); token && !token->empty())
            request->setValue("OAuth " + *token, "Authorization");
    // The view may go while the download runs: the completion holds it
    // weakly. A picture in the cache completes inside the connection's
    // set-up, before the view holds the connection: such a connection is
    // over and is not kept.
    platform::WeakRef<KTProfilePictureView> self(this);
    struct Start {
        bool settingUp = true, completed = false;
    };
    auto start = std::make_shared<Start>();
    Ref<KTURLConnection> connection = platform::make<KTURLConnection>([&](KTURLConnection& c) {
        return c.initWithRequest(
            request.get(), true,
            [self, start, download, use, url](KTURLConnection* done, const std::optional<platform::Error>& error,
                                              platform::URLResponse* response,
                                              const std::optional<platform::Data>& data) {
                start->completed = true;
                Ref<KTProfilePictureView> view = self.lock();
                if (!view) return;
                if (!start->settingUp && done != view->_connection.get())
                    KTLogger::singleShotLogEntry(KTLoggingBehaviorKTURLConnections, "Inconsistent connection state");
                view->_connection = nullptr;
                // A server that answers with an error status failed the download
                // as much as a broken transfer: the picture shown stays.
                const bool refused = response && response->isHTTPResponse() &&
                                     (response->statusCode() < 200 || response->statusCode() > 299);
                if (error || refused) return;
                if (!data) {
                    view->showPicture(nullptr);
                    return;
                }
                view->decodePicture(*data, use, download, url);
            });
    });
    start->settingUp = false;
    _connection = start->completed ? nullptr : connection;
}
