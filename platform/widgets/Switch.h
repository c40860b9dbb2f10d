// An on/off switch: a pill with a round knob, green when on. A tap flips it
// and sends ValueChanged; setting it from the program sends nothing.
//
//   auto sound = platform::make<platform::Switch>([](platform::Switch& s) { return s.initWithFrame({{200, 10}, {0,
//   0}}); }); sound->setOn(settings.soundOn); sound->addAction(platform::ControlEvent::ValueChanged,
//   [&](platform::Control* c) { ... });
#pragma once

#include "platform/widgets/Control.h"

namespace platform {

class Switch : public Control {
public:
    static constexpr Size kSize{51, 31};
    // The frame's size is always kSize.
    bool initWithFrame(const Rect& frame) override;

    bool isOn() const { return _on; }
    void setOn(bool on);
    void setOnTintColor(const Color& color);

protected:
    ~Switch() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override;
    void endTracking(const Point& point, bool inside) override;

private:
    bool _on = false;
    Color _onTint{0.3, 0.85, 0.4, 1};
};

}  // namespace platform
