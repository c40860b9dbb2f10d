// A control that shows a title and an image over a background, each chosen
// by the control's state: what is set for the normal state shows wherever a
// state has nothing of its own. A button sends its actions on a tap
// (TouchUpInside) once per tap; a finger that slides off and lifts sends
// nothing of the sort.
//
//   platform::Ref<platform::Button> close(platform::Button::buttonWithType(platform::Button::Type::Custom));
//   close->setFrame({{20, 20}, {44, 44}});
//   close->setBackgroundImage(platform::Image::imageWithContentsOfFile(path), platform::ControlState::Normal,
//                             {.top = 10, .left = 10, .bottom = 10, .right = 10});
//   close->setTitle("Done", platform::ControlState::Normal);
//   close->setTitleColor({0.5, 0.5, 0.5, 1}, platform::ControlState::Disabled);
//   close->addTarget(controller, PF_SEL(Parents::close), platform::ControlEvent::TouchUpInside);
//
// Layout: the content box is the bounds less the content insets; the image
// and then the title sit side by side in its middle, each moved by its own
// insets to the middle of what they leave of its box (the box keeps its
// size: a top inset of 10 moves the title 5 points down). Without an image of its own, the highlighted state darkens
// what is drawn and the disabled state fades it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/ui/Image.h"
#include "platform/widgets/Control.h"

namespace platform {

class Button : public Control {
public:
    // Custom draws only what is set; RoundedRect has a white rounded body
    // with a grey border and a blue title, inverted while highlighted.
    enum class Type { Custom, RoundedRect };

    static Button* buttonWithType(Type type);  // autoreleased, empty frame
    bool initWithType(Type type);
    Type buttonType() const { return _type; }

    void setTitle(const std::string& title, ControlState state);
    void setTitleColor(const Color& color, ControlState state);
    // A sharp copy of the title in this colour beneath it, moved by the
    // title shadow offset (points, y down; 0, -1 until set).
    void setTitleShadowColor(const Color& color, ControlState state);
    void setImage(Image* image, ControlState state);
    void setBackgroundImage(Image* image, ControlState state, const EdgeInsets& capInsets = {});
    // A rounded fill (the style's corner radius) behind everything.
    void setFillColor(const Color& color, ControlState state);

    // What shows in `state`: its own or the normal state's.
    std::string title(ControlState state) const;
    Color titleColor(ControlState state) const;
    // None when neither the state nor the normal state has one.
    std::optional<Color> titleShadowColor(ControlState state) const;
    const Size& titleShadowOffset() const { return _titleShadowOffset; }
    void setTitleShadowOffset(const Size& offset);
    Image* image(ControlState state) const;
    Image* backgroundImage(ControlState state) const;
    std::string currentTitle() const { return title(state()); }

    Font* titleFont() const { return _font.get(); }
    void setTitleFont(Font* font);
    const EdgeInsets& contentEdgeInsets() const { return _contentInsets; }
    void setContentEdgeInsets(const EdgeInsets& insets);
    void setTitleEdgeInsets(const EdgeInsets& insets);
    void setImageEdgeInsets(const EdgeInsets& insets);

    // Where the title and the image are drawn now, in the bounds space.
    Rect titleRect();
    Rect imageRect();

protected:
    ~Button() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    struct Background {
        Ref<Image> image;
        EdgeInsets capInsets;
    };
    template <class T>
    static const T* lookup(const std::map<ControlState, T>& map, ControlState state);
    void layoutContent(Rect& imageBox, Rect& titleBox);
    void drawContent(Canvas& canvas, const Rect& bounds, ControlState state);

    Type _type = Type::Custom;
    std::map<ControlState, std::string> _titles;
    std::map<ControlState, Color> _titleColors;
    std::map<ControlState, Color> _titleShadowColors;
    Size _titleShadowOffset{0, -1};
    std::map<ControlState, Ref<Image>> _images;
    std::map<ControlState, Background> _backgrounds;
    std::map<ControlState, Color> _fills;
    Ref<Font> _font;
    EdgeInsets _contentInsets, _titleInsets, _imageInsets;
};

}  // namespace platform
