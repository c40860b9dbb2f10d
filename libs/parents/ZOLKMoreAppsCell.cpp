/*
 * Builds the views of a more-apps tile and ties their image loads to the tile's life. The spinner
 * starts with the tile, while the icon and name keep empty frames until the tile's user places
 * them. Layout refits just the background and the spinner, and destruction cancels loads still
 * pending for the two image views.
 */
#include "parents/ZOLKMoreAppsCell.h"

#include <cairo.h>

#include "netkit/NKImageRequestOperation.h"
#include "parents/GlobalFunctions.h"

using platform::Color;

void ZOLKRoundedImageView::draw(platform::Canvas& canvas, const platform::Rect& bounds) {
    cairo_t* cr = canvas.cairo();
    // The clip lasts until the matching restore; without the pair it would also cut whatever is
    // drawn on this canvas next.
    cairo_save(cr);
    canvas.roundedRectPath(bounds, style().cornerRadius);
    cairo_clip(cr);
    ImageView::draw(canvas, bounds);
    cairo_restore(cr);
}

bool ZOLKMoreAppsCell::initWithFrame(const platform::Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    setBackgroundColor(Color{1, 1, 1, 1});

    _bgView = platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithFrame(bounds()); });
    addSubview(_bgView.get());

    _icon = platform::make<ZOLKRoundedImageView>([](ZOLKRoundedImageView& v) { return v.initWithFrame({}); });
    _icon->setContentMode(platform::ContentMode::ScaleAspectFit);
    _icon->setStyle({.cornerRadius = kIconCornerRadius});
    addSubview(_icon.get());

    _nameLab = platform::make<platform::Label>([](platform::Label& l) { return l.initWithFrame({}); });
    platform::Font* font = platform::Font::fontWithName("HelveticaNeue-Light", GlobalFunctions::isIPAD() ? 26 : 12);
    // If the font can't be found, the label keeps the one it has.
    if (font) _nameLab->setFont(font);
    _nameLab->setNumberOfLines(2);
    _nameLab->setTextAlignment(platform::TextAlignment::Center);
    _nameLab->setBackgroundColor(std::nullopt);
    _nameLab->setTextColor(Color{123 / 255.0, 121 / 255.0, 121 / 255.0, 1});
    addSubview(_nameLab.get());

    _indicator = platform::make<platform::ActivityIndicator>(
        [](platform::ActivityIndicator& a) { return a.initWithStyle(platform::ActivityIndicator::Style::Gray); });
    _indicator->setCenter(bounds().center());
    _indicator->setHidesWhenStopped(true);
    _indicator->startAnimating();
    addSubview(_indicator.get());
    return true;
}

ZOLKMoreAppsCell::~ZOLKMoreAppsCell() {
    // The checks matter when initWithFrame failed before the views were made.
    if (_bgView) NKImageViewLoader::cancelImageRequestOperation(_bgView.get());
    if (_icon) NKImageViewLoader::cancelImageRequestOperation(_icon.get());
}

void ZOLKMoreAppsCell::layoutSubviews() {
    _bgView->setFrame(bounds());
    _indicator->setCenter(bounds().center());
}
