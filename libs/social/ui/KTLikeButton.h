// The small button at the heart of the like control: a blue rounded
// background, an icon on its left (the network's letter in a white square)
// and the title "Like"; selected, it reads "Liked" on a lighter background
// with a white check mark. It sizes itself from its title, keeps its
// proportions from its height (insets of 7/13 of the content height), and
// pops its icon when the selection changes with animation: the icon shrinks
// to its centre, swaps, and springs back.
//
//   auto button = platform::make<KTLikeButton>([](KTLikeButton& b) { return b.initWithFrame({}); });
//   button->setFrame({{0, 0}, button->sizeThatFits({1e9, 1e9})});
//   button->setSelected(true, true);
//
// The title is drawn in the box titleRectForContentRect gives, left-aligned
// and centred from top to bottom. The platform keeps no animation
// transaction, so the pop always takes 0.2 s to shrink and 0.4 s to spring.
#pragma once

#include "platform/text/Text.h"
#include "platform/widgets/Button.h"
#include "platform/widgets/ImageView.h"

class KTLikeButton : public platform::Button {
public:
    static constexpr double kContentRatio = 7.0 / 13.0;
    static constexpr double kDefaultAnimationDuration = 0.2;

    bool initWithFrame(const platform::Rect& frame) override;

    void setSelected(bool selected) { setSelected(selected, false); }
    void setSelected(bool selected, bool animated);

    platform::Rect imageRectForContentRect(const platform::Rect& contentRect) const;
    platform::Rect titleRectForContentRect(const platform::Rect& contentRect) const;
    // The size of the current title's button.
    platform::Size intrinsicContentSize();
    // The larger of the "Like" and "Liked" buttons, so that toggling keeps the size.
    platform::Size sizeThatFits(const platform::Size& size);
    void layoutSubviews() override;

    // The insets around the title line, for sizing (all four equal).
    static platform::EdgeInsets contentEdgeInsetsForContentHeight(double contentHeight);
    // The insets for a laid-out height (right 0).
    static platform::EdgeInsets contentEdgeInsetsForHeight(double height);
    // The text's single-line size in the font, rounded up to whole points.
    static platform::Size textSize(const std::string& text, platform::Font* font, const platform::Size& available);

    // The button's own title and image insets (zero unless set), which the
    // sizing and the title's place take into account.
    const platform::EdgeInsets& likeTitleEdgeInsets() const { return _titleInsets; }
    void setLikeTitleEdgeInsets(const platform::EdgeInsets& insets);
    const platform::EdgeInsets& likeImageEdgeInsets() const { return _imageInsets; }
    void setLikeImageEdgeInsets(const platform::EdgeInsets& insets);

    platform::ImageView* iconImageView() const { return _iconImageView.get(); }
    // Whether the pop is under way (layout then leaves the icon alone).
    bool isPopping() const { return _popping; }

protected:
    ~KTLikeButton() override = default;
    void draw(platform::Canvas& canvas, const platform::Rect& bounds) override;

private:
    void _initializeContent();
    void _updateIconForState();
    platform::Size _sizeWithTitleSize(const platform::Size& titleSize) const;

    platform::Ref<platform::Image> _iconImageNormal;
    platform::Ref<platform::Image> _iconImageSelected;
    platform::Ref<platform::ImageView> _iconImageView;
    platform::EdgeInsets _titleInsets, _imageInsets;
    bool _popping = false;
    bool _initializing = false;
};
