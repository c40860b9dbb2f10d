// The client's interface images, one class each: image() hands out a new
// autoreleased image every call, from the application's resource bundle
// when it ships one of that name, else from the bytes in the program (the
// double-resolution ones on a retina screen, where the class has them).
//
//   closeButton->setImage(KTDialogClosePNG::image(), platform::ControlState::Normal);
#pragma once

#include "platform/ui/Image.h"

#define KT_EMBEDDED_IMAGE_CLASS(name)    \
    class name {                         \
    public:                              \
        name() = delete;                 \
        static platform::Image* image(); \
    };

KT_EMBEDDED_IMAGE_CLASS(KTLikeButtonBackgroundPNG)                    // 7 x 7, blue rounded square, stretchable
KT_EMBEDDED_IMAGE_CLASS(KTLikeButtonBackgroundSelectedPNG)            // 7 x 7, lighter blue
KT_EMBEDDED_IMAGE_CLASS(KTLikeButtonIconPNG)                          // 50 x 50, the logo letter cut out of white
KT_EMBEDDED_IMAGE_CLASS(KTLikeButtonIconSelectedPNG)                  // 50 x 50, white check mark
KT_EMBEDDED_IMAGE_CLASS(KTLoginViewButtonPNG)                         // 46 x 46, blue with the white logo letter
KT_EMBEDDED_IMAGE_CLASS(KTLoginViewButtonPressedPNG)                  // 46 x 46, darker blue
KT_EMBEDDED_IMAGE_CLASS(KTPlacePickerViewGenericPlacePNG)             // 50 x 50, no retina copy
KT_EMBEDDED_IMAGE_CLASS(KTProfilePictureViewBlankProfilePortraitPNG)  // 200 x 240, no retina copy
KT_EMBEDDED_IMAGE_CLASS(KTProfilePictureViewBlankProfileSquarePNG)    // 200 x 200, no retina copy
KT_EMBEDDED_IMAGE_CLASS(KTDialogClosePNG)                             // 29 x 29; the retina copy is 58 x 59 pixels
KT_EMBEDDED_IMAGE_CLASS(KTFriendPickerViewDefaultPNG)                 // 50 x 50, no retina copy

#undef KT_EMBEDDED_IMAGE_CLASS
