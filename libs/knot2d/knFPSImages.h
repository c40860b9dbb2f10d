// The digit sheets of the director's statistics display: PNG images of one
// row of twelve glyph cells from the left edge, ".", "/", "0" .. "9"
// (character codes 46 to 57), light grey figures with darker edges in the
// lower half of each cell, on a transparent background.
//
//   standard      256 x 32 pixels, cells 12 x 32, 6953 bytes
//   HD            512 x 64 pixels, cells 24 x 64, 23443 bytes (retina phones)
//   tablet HD     the HD image, byte for byte (retina tablets)
//
// The sheets are drawn by the engine itself, once, on first use, with the
// system's DejaVu Sans Bold, and padded with a comment chunk to the byte
// lengths above, which the director's callers may rely on.
#pragma once

#include <cstdint>

std::uint32_t knFPSImagesLength();
std::uint32_t knFPSImagesHDLength();
std::uint32_t knFPSImagesIPadHDLength();

// The PNG bytes, valid for the whole run.
const std::uint8_t* knFPSImages();
const std::uint8_t* knFPSImagesHD();
const std::uint8_t* knFPSImagesIPadHD();
