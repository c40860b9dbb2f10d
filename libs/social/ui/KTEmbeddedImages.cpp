/*
 * Generates the image() methods of the embedded image classes, each handing a resource name and
 * its compiled-in bytes to the image resource loader. One macro serves images with a
 * double-resolution copy, the other those without.
 */
#include "social/ui/KTEmbeddedImages.h"

#include "social/session/KTRequestConnectionRetryManager.h"
#include "social/ui/KTEmbeddedAssets.h"

// The argument leaves out the KT prefix and the PNG ending: LikeButtonIcon yields class
// KTLikeButtonIconPNG, resource KTLikeButtonIcon.png, and arrays kKTLikeButtonIconPNG and
// kKTLikeButtonIconRetinaPNG.
#define KT_IMAGE_WITH_RETINA(asset)                                                                 \
    platform::Image* KT##asset##PNG::image() {                                                      \
        return KTImageResourceLoader::imageNamed("KithSDKImages/KT" #asset ".png", kKT##asset##PNG, \
                                                 kKT##asset##PNGLength, kKT##asset##RetinaPNG,      \
                                                 kKT##asset##RetinaPNGLength);                      \
    }

// A null pointer with length 0 tells the loader there are no retina bytes.
#define KT_IMAGE(asset)                                                                             \
    platform::Image* KT##asset##PNG::image() {                                                      \
        return KTImageResourceLoader::imageNamed("KithSDKImages/KT" #asset ".png", kKT##asset##PNG, \
                                                 kKT##asset##PNGLength, nullptr, 0);                \
    }

KT_IMAGE_WITH_RETINA(LikeButtonBackground)
KT_IMAGE_WITH_RETINA(LikeButtonBackgroundSelected)
KT_IMAGE_WITH_RETINA(LikeButtonIcon)
KT_IMAGE_WITH_RETINA(LikeButtonIconSelected)
KT_IMAGE_WITH_RETINA(LoginViewButton)
KT_IMAGE_WITH_RETINA(LoginViewButtonPressed)
KT_IMAGE(PlacePickerViewGenericPlace)
KT_IMAGE(ProfilePictureViewBlankProfilePortrait)
KT_IMAGE(ProfilePictureViewBlankProfileSquare)
KT_IMAGE_WITH_RETINA(DialogClose)
KT_IMAGE(FriendPickerViewDefault)
