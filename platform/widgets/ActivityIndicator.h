// A spinning wheel of twelve spokes that says "busy". It turns one spoke a
// twelfth of a second on the display clock while animating, and by default
// hides itself when stopped.
//
//   auto busy = platform::make<platform::ActivityIndicator>([](platform::ActivityIndicator& a) {
//       return a.initWithStyle(platform::ActivityIndicator::Style::WhiteLarge);
//   });
//   busy->setCenter(view->bounds().center());
//   busy->startAnimating();
#pragma once

#include "platform/ui/DisplayLink.h"
#include "platform/widgets/DrawnView.h"

namespace platform {

class ActivityIndicator : public DrawnView {
public:
    // White and Gray are 20 points across, WhiteLarge 37.
    enum class Style { WhiteLarge, White, Gray };

    bool initWithStyle(Style style);
    Style style() const { return _style; }

    void startAnimating();
    void stopAnimating();
    bool isAnimating() const { return _link != nullptr; }
    bool hidesWhenStopped() const { return _hidesWhenStopped; }
    void setHidesWhenStopped(bool hides);
    // The brightest spoke, 0 to 11 clockwise from the top.
    int step() const { return _step; }

protected:
    ~ActivityIndicator() override;
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    Style _style = Style::White;
    bool _hidesWhenStopped = true;
    int _step = 0;
    Ref<DisplayLink> _link;
};

}  // namespace platform
