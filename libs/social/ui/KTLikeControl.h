// The like control an application places in its screens: a like button
// with, beside, above or below it, the social sentence or a box with the
// like count whose caret points at the button. It is bound to one object id
// and takes its state from that object's like action controller: a tap on
// the button toggles the like, every change the controller announces shows
// (value-changed is sent), and while like controls are disabled it shows
// nothing.
//
//   auto like = platform::make<KTLikeControl>([](KTLikeControl& c) { return c.initWithFrame({}); });
//   like->setObjectID("page-1");
//   like->setLikeControlStyle(KTLikeControlStyleLikeCountBox);
//   like->setFrame({{20, 20}, like->sizeThatFits({300, 100})});
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/widgets/Control.h"
#include "social/ui/KTLikeActionController.h"
#include "social/ui/KTLikeBoxView.h"
#include "social/ui/KTLikeButton.h"

enum KTLikeControlStyle : std::uint64_t {
    KTLikeControlStyleSocialSentence = 0,  // the social sentence
    KTLikeControlStyleLikeCountBox = 1,    // the like-count box
};
enum KTLikeControlAuxiliaryPosition : std::uint64_t {
    KTLikeControlAuxiliaryPositionBeside = 0,
    KTLikeControlAuxiliaryPositionAbove = 1,
    KTLikeControlAuxiliaryPositionBelow = 2,
};
enum KTLikeControlHorizontalAlignment : std::uint64_t {
    KTLikeControlHorizontalAlignmentLeft = 0,
    KTLikeControlHorizontalAlignmentCenter = 1,
    KTLikeControlHorizontalAlignmentRight = 2,
};

// One layout computation.
struct KTLikeControlLayout {
    platform::Size contentSize;
    platform::Rect likeButtonFrame;
    platform::Rect auxiliaryViewFrame;
};

class KTLikeControl : public platform::Control {
public:
    static constexpr double kSocialSentencePadding = 8.0;

    bool initWithFrame(const platform::Rect& frame) override;

    const std::optional<std::string>& objectID() const { return _objectID; }
    void setObjectID(const std::optional<std::string>& objectID);
    std::uint64_t likeControlStyle() const { return _likeControlStyle; }
    void setLikeControlStyle(std::uint64_t style);
    std::uint64_t likeControlAuxiliaryPosition() const { return _likeControlAuxiliaryPosition; }
    void setLikeControlAuxiliaryPosition(std::uint64_t position);
    std::uint64_t likeControlHorizontalAlignment() const { return _likeControlHorizontalAlignment; }
    void setLikeControlHorizontalAlignment(std::uint64_t alignment);
    const platform::Color& foregroundColor() const { return _foregroundColor; }
    void setForegroundColor(const platform::Color& color);
    void setBackgroundColor(std::optional<platform::Color> color);
    void setOpaque(bool opaque);
    bool isSoundEnabled() const { return _soundEnabled; }
    void setSoundEnabled(bool enabled) { _soundEnabled = enabled; }
    double preferredMaxLayoutWidth() const { return _preferredMaxLayoutWidth; }
    void setPreferredMaxLayoutWidth(double width) { _preferredMaxLayoutWidth = width; }

    platform::Size intrinsicContentSize();
    platform::Size sizeThatFits(const platform::Size& size);
    void sizeToFit();
    void layoutSubviews() override;

    KTLikeActionController* likeActionController() const { return _likeActionController.get(); }
    KTLikeButton* likeButton() const { return _likeButton.get(); }
    platform::View* likeButtonContainer() const { return _likeButtonContainer.get(); }
    KTLikeBoxView* likeBoxView() const { return _likeBoxView.get(); }
    KTSocialSentenceView* socialSentenceView() const { return _socialSentenceView.get(); }
    // The box, the sentence or nothing, as the style and the state have it.
    platform::View* _auxiliaryView() const;
    double _auxiliaryViewPadding() const;

    using SizingBlock = std::function<platform::Size(platform::View* view, const platform::Size& offered)>;
    KTLikeControlLayout _layoutWithBounds(const platform::Rect& bounds, const SizingBlock& sizing) const;

protected:
    ~KTLikeControl() override;

private:
    void _initializeContent();
    void _resetLikeActionController();
    void _updateLikeBoxCaretPosition();
    void _handleLikeButtonTap();
    void _handleUpdate(platform::Notification* notification);
    void invalidate();

    platform::Ref<KTLikeActionController> _likeActionController;
    platform::Ref<KTLikeBoxView> _likeBoxView;
    platform::Ref<KTLikeButton> _likeButton;
    platform::Ref<platform::View> _likeButtonContainer;
    platform::Ref<KTSocialSentenceView> _socialSentenceView;
    bool _soundEnabled = true;
    platform::Color _foregroundColor{0, 0, 0, 1};
    std::uint64_t _likeControlAuxiliaryPosition = KTLikeControlAuxiliaryPositionBeside;
    std::uint64_t _likeControlHorizontalAlignment = KTLikeControlHorizontalAlignmentLeft;
    std::uint64_t _likeControlStyle = KTLikeControlStyleSocialSentence;
    std::optional<std::string> _objectID;
    double _preferredMaxLayoutWidth = 0;
    std::vector<platform::ObserverToken> _observers;
};
