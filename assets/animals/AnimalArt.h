// Draws the frames of the animal clips and the balloon pictures with cairo:
// balloon animals made of twisted-balloon segments in each animal's colours.
// The clips show a child nothing but the animal: no titles, digits or stage
// marks. Only the bundle's test variant stamps each frame's number as a row
// of small black and white cells along the bottom edge, for tests that read
// which frame a view shows (drawFrameStamp, readFrameStamp).
//
//   cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 568, 384);
//   cairo_t* cr = cairo_create(s);
//   knot_assets::drawMovesFrame(cr, 568, 384, animal, layout, 42);
#pragma once

#include <cairo.h>

#include <cstdint>

#include "assets/animals/AnimalCatalog.h"

namespace knot_assets {

// Pixel sizes of the clips: the tablet clips match the players' 1136 x 768
// views at half scale, the phone clips the 480 x 320 ones. The players
// scale them to their views.
inline constexpr int kPadClipWidth = 568;
inline constexpr int kPadClipHeight = 384;
inline constexpr int kPhoneClipWidth = 480;
inline constexpr int kPhoneClipHeight = 320;
inline constexpr int kBalloonPictureWidth = 160;
inline constexpr int kBalloonPictureHeight = 240;
// The tablet's screen-sized balloon pictures (the babies screen's row).
inline constexpr int kScreenBalloonPictureWidth = 1024;
inline constexpr int kScreenBalloonPictureHeight = 768;

// One frame of the animal's moves clip.
void drawMovesFrame(cairo_t* cr, int width, int height, const Animal& animal, const MovesClipLayout& layout, int frame);
// One frame of an inflation clip (kInflationFrames long): a flat balloon
// blown up to a full one.
void drawInflationFrame(cairo_t* cr, int width, int height, const Animal& animal, int frame);
// One frame of blur stage 0..3 (kBlurStageFrames long each): the full
// balloon turning, stage by stage, into the sharp animal.
void drawBlurFrame(cairo_t* cr, int width, int height, const Animal& animal, int stage, int frame);
// The animal itself (its own figure, as the clips show it) centred on
// (cx, cy), `unit` points to half its length: pose 0 stands still, pose 1
// leaps with its head up and its mouth open. Draws no background.
void drawAnimalPose(cairo_t* cr, const Animal& animal, double cx, double cy, double unit, int pose);
// The flat balloon of the inflation clip's first frame, on a transparent
// background, for the sprite that slides in before the clip is ready.
void drawBalloonPicture(cairo_t* cr, int width, int height, const Animal& animal);
// The same flat balloon as large and as placed as the inflation clip shows
// it, for a picture centred where the clip's view is centred and a view
// `viewHeight` pixels high (the clip fills the view's height): the balloon
// picture of one device variant, so that the clip taking the picture's
// place changes nothing. Transparent around the balloon.
void drawBalloonPictureAsClipShowsIt(cairo_t* cr, int width, int height, const Animal& animal, double viewHeight);
// The inflation clip's first frame without its frame number: the flat
// balloon on the clip's background, as large as the screen.
void drawScreenBalloonPicture(cairo_t* cr, int width, int height, const Animal& animal);

// Draws the frame-number cells along the bottom edge of a frame `height`
// pixels high: the clip encoder does, after each frame, in the test variant.
void drawFrameStamp(cairo_t* cr, int height, int frame);
// The frame number as drawn by every frame function; -1 when the cells do
// not hold a valid number. `pixels` are 32-bit native-endian ARGB rows.
int readFrameStamp(const std::uint8_t* pixels, int width, int height, int stride);

}  // namespace knot_assets
