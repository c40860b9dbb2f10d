// The bytes of the client's images and sound, compiled into the program (the
// build draws them: generator/KTEmbeddedAssetsGenerator.cpp). Read them
// through the image classes (KTEmbeddedImages.h) and the sound loader
// (KTAudioResourceLoader.h); each array lives for the whole process.
#pragma once

#include <cstddef>

#define KT_EMBEDDED_ASSET(name)             \
    extern const unsigned char kKT##name[]; \
    extern const std::size_t kKT##name##Length;

KT_EMBEDDED_ASSET(LikeButtonBackgroundPNG)
KT_EMBEDDED_ASSET(LikeButtonBackgroundRetinaPNG)
KT_EMBEDDED_ASSET(LikeButtonBackgroundSelectedPNG)
KT_EMBEDDED_ASSET(LikeButtonBackgroundSelectedRetinaPNG)
KT_EMBEDDED_ASSET(LikeButtonIconPNG)
KT_EMBEDDED_ASSET(LikeButtonIconRetinaPNG)
KT_EMBEDDED_ASSET(LikeButtonIconSelectedPNG)
KT_EMBEDDED_ASSET(LikeButtonIconSelectedRetinaPNG)
KT_EMBEDDED_ASSET(LoginViewButtonPNG)
KT_EMBEDDED_ASSET(LoginViewButtonRetinaPNG)
KT_EMBEDDED_ASSET(LoginViewButtonPressedPNG)
KT_EMBEDDED_ASSET(LoginViewButtonPressedRetinaPNG)
KT_EMBEDDED_ASSET(PlacePickerViewGenericPlacePNG)
KT_EMBEDDED_ASSET(ProfilePictureViewBlankProfilePortraitPNG)
KT_EMBEDDED_ASSET(ProfilePictureViewBlankProfileSquarePNG)
KT_EMBEDDED_ASSET(DialogClosePNG)
KT_EMBEDDED_ASSET(DialogCloseRetinaPNG)
KT_EMBEDDED_ASSET(FriendPickerViewDefaultPNG)
KT_EMBEDDED_ASSET(LikeButtonPopWAV)

#undef KT_EMBEDDED_ASSET
