// The two views a like control shows beside its button: the like-count box,
// a speech bubble whose caret points at the button (KTLikeBoxView, its
// outline drawn by KTLikeBoxBorderView), and the social sentence, up to two
// lines of the service's words (KTSocialSentenceView). They know nothing of
// likes: the control feeds them a count, a text and a caret position.
//
//   box->setCaretPosition(KTLikeBoxCaretPositionLeft);
//   box->setLikeCount(1234);                 // "1234"
//   sentence->setText("You and 3 others like this.", true);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/widgets/DrawnView.h"
#include "platform/widgets/Label.h"

// The side of the box from whose middle the caret points outwards.
enum KTLikeBoxCaretPosition : std::uint64_t {
    KTLikeBoxCaretPositionTop = 0,
    KTLikeBoxCaretPositionLeft = 1,
    KTLikeBoxCaretPositionBottom = 2,
    KTLikeBoxCaretPositionRight = 3,
};

// An opaque colour of three components 0 to 255.
platform::Color KTUIColorWithRGB(int red, int green, int blue);

// The size a view takes for an offered size, and its own natural size: what
// the like views and their labels answer.
platform::Size KTSizeThatFits(platform::View* view, const platform::Size& size);
platform::Size KTIntrinsicContentSize(platform::View* view);

class KTLikeBoxBorderView : public platform::DrawnView {
public:
    static constexpr double kCaretWidth = 6, kCaretHeight = 3, kContentPadding = 4;

    bool initWithFrame(const platform::Rect& frame) override;

    double borderCornerRadius() const { return _borderCornerRadius; }
    void setBorderCornerRadius(double radius);
    double borderWidth() const { return _borderWidth; }
    void setBorderWidth(double width);
    std::uint64_t caretPosition() const { return _caretPosition; }
    void setCaretPosition(std::uint64_t position);
    platform::View* contentView() const { return _contentView.get(); }
    void setContentView(platform::View* view);
    const platform::Color& fillColor() const { return _fillColor; }
    void setFillColor(const platform::Color& color);
    const platform::Color& foregroundColor() const { return _foregroundColor; }
    void setForegroundColor(const platform::Color& color);

    // Room kept for the border and the caret's band, and 4 points more.
    platform::EdgeInsets contentInsets() const;
    platform::EdgeInsets _borderInsets() const;
    platform::Size intrinsicContentSize();
    platform::Size sizeThatFits(const platform::Size& size);
    void layoutSubviews() override;

protected:
    ~KTLikeBoxBorderView() override = default;
    void draw(platform::Canvas& canvas, const platform::Rect& bounds) override;

private:
    void _initializeContent();

    double _borderCornerRadius = 3.0;
    double _borderWidth = 1.0;
    std::uint64_t _caretPosition = KTLikeBoxCaretPositionTop;
    platform::Ref<platform::View> _contentView;
    platform::Color _fillColor{1, 1, 1, 1};
    platform::Color _foregroundColor;
};

class KTLikeBoxView : public platform::View {
public:
    bool initWithFrame(const platform::Rect& frame) override;

    std::uint64_t caretPosition() const { return _caretPosition; }
    void setCaretPosition(std::uint64_t position);
    std::uint64_t likeCount() const { return _likeCount; }
    void setLikeCount(std::uint64_t count) { setLikeCount(count, false); }
    // The animated flag changes nothing: the digits are set at once.
    void setLikeCount(std::uint64_t count, bool animated);

    KTLikeBoxBorderView* borderView() const { return _borderView.get(); }
    platform::Label* likeCountLabel() const { return _likeCountLabel.get(); }
    platform::Size intrinsicContentSize() { return _borderView->intrinsicContentSize(); }
    platform::Size sizeThatFits(const platform::Size& size) { return _borderView->sizeThatFits(size); }
    void layoutSubviews() override;

protected:
    ~KTLikeBoxView() override = default;

private:
    void _initializeContent();

    platform::Ref<KTLikeBoxBorderView> _borderView;
    platform::Ref<platform::Label> _likeCountLabel;
    std::uint64_t _caretPosition = KTLikeBoxCaretPositionTop;
    std::uint64_t _likeCount = 0;
};

class KTSocialSentenceView : public platform::View {
public:
    static constexpr double kDefaultAnimationDuration = 0.2;

    bool initWithFrame(const platform::Rect& frame) override;

    const std::string& text() const { return _text; }
    void setText(const std::string& text);
    // Animated: the old text shrinks to a tenth towards its alignment edge,
    // the text changes, and the new one grows back.
    void setText(const std::string& text, bool animated);
    platform::TextAlignment textAlignment() const { return _textLabel->textAlignment(); }
    void setTextAlignment(platform::TextAlignment alignment);
    const platform::Color& textColor() const { return _textLabel->textColor(); }
    void setTextColor(const platform::Color& color) { _textLabel->setTextColor(color); }

    platform::Label* textLabel() const { return _textLabel.get(); }
    platform::Size intrinsicContentSize();
    platform::Size sizeThatFits(const platform::Size& size);
    void layoutSubviews() override;

protected:
    ~KTSocialSentenceView() override = default;

private:
    void _initializeContent();

    platform::Ref<platform::Label> _textLabel;
    std::string _text;
};
