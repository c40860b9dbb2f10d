// The one row layout of the graph-object lists: a 40-point picture at the
// left, a title with an optional suffix right after it (one of the two may
// be bold: the part the list is sorted by), a small blue-grey subtitle
// below, and a spinner for the loading row at the end of a list.
//
//   title top 3 with a subtitle, 11 without; text from x 46 with a picture, 4 without
//   | pic |Title Suffix                     |
//   | 40  |subtitle                  (y 23)  |
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/MediaUse.h"
#include "platform/ui/Image.h"
#include "platform/widgets/ActivityIndicator.h"
#include "platform/widgets/ImageView.h"
#include "platform/widgets/Label.h"
#include "platform/widgets/TableView.h"

class KTGraphObjectTableCell : public platform::TableViewCell {
public:
    static constexpr double kPictureSize = 40;
    // What a row's picture from outside is decoded for: the picture's square
    // at the largest scale of any device profile.
    static const platform::MediaUse& pictureUse();

    bool initWithStyle(Style style, const std::string& reuseIdentifier);
    static double rowHeight() { return 43.0; }

    std::optional<std::string> title() const;
    void setTitle(const std::optional<std::string>& title);
    std::optional<std::string> titleSuffix() const;
    void setTitleSuffix(const std::optional<std::string>& suffix);
    std::optional<std::string> subtitle() const;
    void setSubtitle(const std::optional<std::string>& subtitle);
    platform::Image* picture() const { return _pictureView->image(); }
    void setPicture(platform::Image* picture);
    bool boldTitle() const { return _boldTitle; }
    void setBoldTitle(bool bold);
    bool boldTitleSuffix() const { return _boldTitleSuffix; }
    void setBoldTitleSuffix(bool bold);

    platform::ImageView* pictureView() const { return _pictureView.get(); }
    // Made when a suffix is first set; null before.
    platform::Label* titleSuffixLabel() const { return _titleSuffixLabel.get(); }
    // Made when first started; null before.
    platform::ActivityIndicator* activityIndicator() const { return _activityIndicator.get(); }
    void startAnimatingActivityIndicator();
    void stopAnimatingActivityIndicator();

    void updateFonts();
    void layoutSubviews() override;

protected:
    ~KTGraphObjectTableCell() override = default;

private:
    void createTitleSuffixLabel();

    platform::Ref<platform::ImageView> _pictureView;
    platform::Ref<platform::Label> _titleSuffixLabel;
    platform::Ref<platform::ActivityIndicator> _activityIndicator;
    bool _hasTitle = false, _hasSuffix = false, _hasSubtitle = false;
    bool _boldTitle = false, _boldTitleSuffix = false;
};
