// Shows the profile picture of one user or page, fetched from the graph
// endpoint at the size the view needs on this screen, and a blank
// silhouette while it has no profile id or when the reply is no picture.
//
//   auto view = make<KTProfilePictureView>([](auto& v) { return v.initWithProfileIDPictureCropping("4", 0); });
//   view->setFrame({{0, 0}, {50, 50}});   // the next layout asks for 100 x 100 pixels on a retina screen
//
// Cropping 0 asks for a square of the view's width in pixels; cropping 1 for
// the picture's own proportions in a named size ("small" up to 50 pixels,
// "normal" up to 100, "large" above). A change of id or cropping always
// downloads again and cancels the download under way; a layout downloads
// again only when the size parameters change. A failed download keeps the
// picture shown. The reply is decoded off the main thread through
// platform::OutsidePicture, for the box the view shows it in (its bounds in
// pixels on this screen: pictureUse()); bytes that are no picture show the
// silhouette, and a decoder that could not run keeps the picture shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/MediaUse.h"
#include "platform/foundation/Value.h"
#include "platform/ui/View.h"
#include "platform/widgets/ImageView.h"
#include "social/network/KTURLConnection.h"

class KTProfilePictureView : public platform::View {
public:
    bool initWithFrame(const platform::Rect& frame) override;
    bool initWithProfileIDPictureCropping(const std::optional<std::string>& profileID, int pictureCropping);

    const std::optional<std::string>& profileID() const { return _profileID; }
    void setProfileID(const std::optional<std::string>& profileID);
    int pictureCropping() const { return _pictureCropping; }
    void setPictureCropping(int cropping);
    const std::optional<platform::Value::Dictionary>& currentImageQueryParams() const {
        return _currentImageQueryParams;
    }
    KTURLConnection* connection() const { return _connection.get(); }
    // Whether a picture is on its way: downloading, or decoding.
    bool isLoading() const { return _connection || _decoding; }
    // What the picture from the server is decoded for: "a profile picture",
    // the view's bounds in pixels on this screen.
    platform::MediaUse pictureUse() const;
    platform::ImageView* imageView() const { return _imageView.get(); }
    platform::Size intrinsicContentSize() const { return bounds().size; }

    void layoutSubviews() override;

protected:
    ~KTProfilePictureView() override;

private:
    platform::Value::Dictionary generateQueryParams() const;
    void refreshImage(bool force);
    platform::Image* placeholderImage() const;
    void ensureImageViewContentMode();
    // Decodes a reply of download number `download` for `use` and shows it,
    // unless a later download has begun meanwhile.
    void decodePicture(const platform::Data& bytes, const platform::MediaUse& use, std::uint64_t download,
                       const std::string& address);
    // Shows `picture`, or the silhouette for none.
    void showPicture(platform::Image* picture);

    std::optional<std::string> _profileID;
    int _pictureCropping = 0;
    std::optional<platform::Value::Dictionary> _currentImageQueryParams;
    platform::Ref<KTURLConnection> _connection;
    std::uint64_t _download = 0;  // counts the downloads begun: a picture decoded for an earlier one is not shown
    bool _decoding = false;
    platform::Ref<platform::ImageView> _imageView;
};
