/*
 * Fills and lays out one row of a graph object list. The setters put a text or picture into a
 * subview, note in a flag whether a value was given, and ask for layout; layoutSubviews then
 * derives fonts, frames and hidden states from those flags. The flags are needed because a label
 * only holds a string, so nullopt and "" would look alike in it. The suffix label and the spinner
 * are made on first use, so code that touches them checks for null. The picture view is used
 * unchecked, so initWithStyle must have succeeded first.
 */
#include "social/ui/KTGraphObjectTableCell.h"

#include <algorithm>
#include <cmath>

#include "platform/text/Text.h"
#include "platform/ui/Device.h"

using platform::Font;
using platform::Rect;

namespace {

Font* titleFont(bool bold) { return bold ? Font::fontWithName("Helvetica-Bold", 16) : Font::systemFontOfSize(16); }

}  // namespace

bool KTGraphObjectTableCell::initWithStyle(Style style, const std::string& reuseIdentifier) {
    if (!platform::TableViewCell::initWithStyle(style, reuseIdentifier)) return false;
    _pictureView = platform::make<platform::ImageView>([](platform::ImageView& v) { return v.initWithFrame({}); });
    if (!_pictureView) return false;
    _pictureView->setClipsToBounds(true);
    _pictureView->setContentMode(platform::ContentMode::ScaleAspectFill);
    _pictureView->setUserInteractionEnabled(false);
    addSubview(_pictureView.get());
    // A cell may have no detail label; subtitles are then dropped and subtitle() stays nullopt.
    if (detailTextLabel()) {
        detailTextLabel()->setTextColor({0.4, 0.6, 0.8, 1.0});
        detailTextLabel()->setFont(Font::systemFontOfSize(12));
    }
    textLabel()->setFont(Font::systemFontOfSize(16));
    setClipsToBounds(true);
    return true;
}

std::optional<std::string> KTGraphObjectTableCell::title() const {
    return _hasTitle ? std::optional<std::string>(textLabel()->text()) : std::nullopt;
}

void KTGraphObjectTableCell::setTitle(const std::optional<std::string>& title) {
    _hasTitle = title.has_value();
    textLabel()->setText(title.value_or(""));
    setNeedsLayout();
}

std::optional<std::string> KTGraphObjectTableCell::titleSuffix() const {
    return _hasSuffix && _titleSuffixLabel ? std::optional<std::string>(_titleSuffixLabel->text()) : std::nullopt;
}

void KTGraphObjectTableCell::setTitleSuffix(const std::optional<std::string>& suffix) {
    // Clearing the suffix of a cell that never had one makes no label. A label once made stays
    // with the cell and is only emptied and hidden.
    if (suffix && !_titleSuffixLabel) createTitleSuffixLabel();
    _hasSuffix = suffix.has_value();
    if (_titleSuffixLabel) _titleSuffixLabel->setText(suffix.value_or(""));
    setNeedsLayout();
}

std::optional<std::string> KTGraphObjectTableCell::subtitle() const {
    return _hasSubtitle && detailTextLabel() ? std::optional<std::string>(detailTextLabel()->text()) : std::nullopt;
}

void KTGraphObjectTableCell::setSubtitle(const std::optional<std::string>& subtitle) {
    // A subtitle counts only where a label can show it; otherwise layout would move the title up
    // for a text that never appears.
    _hasSubtitle = subtitle.has_value() && detailTextLabel();
    if (detailTextLabel()) detailTextLabel()->setText(subtitle.value_or(""));
    setNeedsLayout();
}

const platform::MediaUse& KTGraphObjectTableCell::pictureUse() {
    // Kept for the process: pictures are decoded on other threads.
    static const auto& use = *new platform::MediaUse([] {
        // Starting at 1 keeps the side at 40 pixels or more. A largest scale of 3 gives 120, and a
        // fractional size is rounded up.
        double scale = 1;
        for (const platform::DeviceProfile& p : platform::Device::profiles()) scale = std::max(scale, p.scale);
        const int side = static_cast<int>(std::ceil(kPictureSize * scale));
        return platform::MediaUse{"a graph object list's picture", side, side};
    }());
    return use;
}

void KTGraphObjectTableCell::setPicture(platform::Image* picture) {
    _pictureView->setImage(picture);
    // The first picture to arrive shifts the text to the right, so the row must be laid out again.
    setNeedsLayout();
}

void KTGraphObjectTableCell::setBoldTitle(bool bold) {
    // Only noted here; the layout pass applies the font through updateFonts().
    _boldTitle = bold;
    setNeedsLayout();
}

void KTGraphObjectTableCell::setBoldTitleSuffix(bool bold) {
    _boldTitleSuffix = bold;
    setNeedsLayout();
}

void KTGraphObjectTableCell::createTitleSuffixLabel() {
    _titleSuffixLabel = platform::make<platform::Label>([](platform::Label& l) { return l.initWithFrame({}); });
    _titleSuffixLabel->setUserInteractionEnabled(false);
    addSubview(_titleSuffixLabel.get());
}

void KTGraphObjectTableCell::updateFonts() {
    textLabel()->setFont(titleFont(_boldTitle));
    if (_titleSuffixLabel) _titleSuffixLabel->setFont(titleFont(_boldTitleSuffix));
}

void KTGraphObjectTableCell::layoutSubviews() {
    platform::TableViewCell::layoutSubviews();
    // Fonts come before the frames, because the suffix's position is measured with the title's
    // current font.
    updateFonts();
    // The accessory (a check mark) takes the right end of the row, as it
    // would narrow a content view.
    const double w = bounds().width() - (accessory() == Accessory::None ? 0 : 30);
    const bool hasPicture = picture() != nullptr;
    const double p = hasPicture ? kPictureSize : 0;
    const double x = hasPicture ? kPictureSize + 2 + 4 : 4;
    const double y = _hasSubtitle ? 3 : 11;
    _pictureView->setFrame({{1, 1}, {kPictureSize, p}});
    // In a row 320 wide with a picture the text gets 320 - 50 = 270, or 240 beside a check mark.
    // The lower bound of 0 keeps a narrow row from giving a negative width.
    if (detailTextLabel()) detailTextLabel()->setFrame({{x, 23}, {std::max(0.0, w - (x + 4)), 15}});
    if (_hasSuffix && _titleSuffixLabel) {
        Font* font = textLabel()->font();
        const platform::Size huge{1e9, 1e9};
        // The suffix starts one space after the title. If title and space measure 84 in that
        // 320-wide row, the title runs from 46 to 130 and the suffix gets the remaining 186.
        const double t = platform::sizeWithFont(textLabel()->text(), font, huge, platform::LineBreakMode::Clip).width +
                         platform::sizeWithFont(" ", font, huge, platform::LineBreakMode::Clip).width;
        textLabel()->setFrame({{x, y}, {t, 20}});
        _titleSuffixLabel->setFrame({{x + t, y}, {std::max(0.0, w - (x + 4) - t), 20}});
    } else {
        textLabel()->setFrame({{x, y}, {std::max(0.0, w - (x + 4)), 20}});
    }
    _pictureView->setHidden(!hasPicture);
    if (detailTextLabel()) detailTextLabel()->setHidden(!_hasSubtitle);
    if (_titleSuffixLabel) _titleSuffixLabel->setHidden(!_hasSuffix);
    // Its margins are flexible: it stays in the middle of the row.
    if (_activityIndicator) _activityIndicator->setCenter(bounds().center());
}

void KTGraphObjectTableCell::startAnimatingActivityIndicator() {
    if (!_activityIndicator) {
        _activityIndicator = platform::make<platform::ActivityIndicator>(
            [](platform::ActivityIndicator& a) { return a.initWithStyle(platform::ActivityIndicator::Style::Gray); });
        _activityIndicator->setHidesWhenStopped(true);
        addSubview(_activityIndicator.get());
    }
    // Centred here as well, since a layout pass that ran before the spinner existed could not
    // place it.
    _activityIndicator->setCenter(bounds().center());
    _activityIndicator->startAnimating();
}

void KTGraphObjectTableCell::stopAnimatingActivityIndicator() {
    // Ordinary rows call this too, and their cell may never have had a spinner.
    if (_activityIndicator) _activityIndicator->stopAnimating();
}
