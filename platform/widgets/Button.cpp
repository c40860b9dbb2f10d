/*
 * Keeps a button's titles, colours, images and fills in one map per attribute, keyed by control
 * state, and draws the set that fits the current state. Reads go through `lookup`, which falls
 * back to the normal state, so setters store only what differs. `layoutContent` is the single
 * source of geometry, for drawing and for `titleRect` and `imageRect` alike. `draw` decides
 * whether the state's look can be drawn as it is or has to be darkened or faded as a whole.
 */
#include "platform/widgets/Button.h"

#include <cairo.h>

#include <algorithm>

namespace platform {

namespace {
constexpr Color kBlue{0.2, 0.4, 0.85, 1};
constexpr Color kWhite{1, 1, 1, 1};
}  // namespace

Button* Button::buttonWithType(Type type) {
    return makeAutoreleased<Button>([&](Button& b) { return b.initWithType(type); });
}

bool Button::initWithType(Type type) {
    if (!initWithFrame({})) return false;
    _type = type;
    _font = Font::systemFontOfSize(type == Type::RoundedRect ? 15 : 17);
    if (type == Type::RoundedRect) {
        setStyle({.cornerRadius = 8, .borderWidth = 1, .borderColor = {0.6, 0.6, 0.6, 1}});
        // The highlighted fill counts as a look of its own in `draw`, so a pressed button of this
        // type shows these colours without the extra darkening. There is no disabled fill, so the
        // disabled one gets its grey title and is faded too.
        _fills[ControlState::Normal] = kWhite;
        _fills[ControlState::Highlighted] = kBlue;
        _titleColors[ControlState::Normal] = kBlue;
        _titleColors[ControlState::Highlighted] = kWhite;
        _titleColors[ControlState::Disabled] = {0.6, 0.6, 0.6, 1};
    } else {
        _titleColors[ControlState::Normal] = kWhite;
    }
    return true;
}

template <class T>
const T* Button::lookup(const std::map<ControlState, T>& map, ControlState state) {
    // The result points into the map and is null when neither the state nor the normal state has
    // an entry. It must not be kept past a change to that entry.
    auto it = map.find(state);
    if (it == map.end()) it = map.find(ControlState::Normal);
    return it == map.end() ? nullptr : &it->second;
}

void Button::setTitle(const std::string& title, ControlState state) {
    // An empty title is still an entry: set for one state, it shows no title there instead of
    // falling back to the normal one.
    _titles[state] = title;
    setNeedsDisplay();
}

void Button::setTitleColor(const Color& color, ControlState state) {
    _titleColors[state] = color;
    setNeedsDisplay();
}

void Button::setImage(Image* image, ControlState state) {
    // Null removes the state's entry, which brings the normal state's image back for it.
    if (image)
        _images[state] = image;
    else
        _images.erase(state);
    setNeedsDisplay();
}

void Button::setBackgroundImage(Image* image, ControlState state, const EdgeInsets& capInsets) {
    // The cap insets are stored with their image, so a state that falls back to the normal image
    // is stretched with the normal insets as well.
    if (image)
        _backgrounds[state] = {Ref<Image>(image), capInsets};
    else
        _backgrounds.erase(state);
    setNeedsDisplay();
}

void Button::setFillColor(const Color& color, ControlState state) {
    _fills[state] = color;
    setNeedsDisplay();
}

std::string Button::title(ControlState state) const {
    const std::string* t = lookup(_titles, state);
    return t ? *t : std::string();
}

Color Button::titleColor(ControlState state) const {
    const Color* c = lookup(_titleColors, state);
    return c ? *c : kWhite;
}

void Button::setTitleShadowColor(const Color& color, ControlState state) {
    _titleShadowColors[state] = color;
    setNeedsDisplay();
}

std::optional<Color> Button::titleShadowColor(ControlState state) const {
    const Color* c = lookup(_titleShadowColors, state);
    // Unlike the title colour there is no default: an empty result means that no shadow is drawn.
    return c ? std::optional<Color>(*c) : std::nullopt;
}

void Button::setTitleShadowOffset(const Size& offset) {
    _titleShadowOffset = offset;
    setNeedsDisplay();
}

Image* Button::image(ControlState state) const {
    const Ref<Image>* i = lookup(_images, state);
    return i ? i->get() : nullptr;
}

Image* Button::backgroundImage(ControlState state) const {
    const Background* b = lookup(_backgrounds, state);
    return b ? b->image.get() : nullptr;
}

void Button::setTitleFont(Font* font) {
    _font = font;
    setNeedsDisplay();
}

void Button::setContentEdgeInsets(const EdgeInsets& insets) {
    _contentInsets = insets;
    setNeedsDisplay();
}

void Button::setTitleEdgeInsets(const EdgeInsets& insets) {
    _titleInsets = insets;
    setNeedsDisplay();
}

void Button::setImageEdgeInsets(const EdgeInsets& insets) {
    _imageInsets = insets;
    setNeedsDisplay();
}

void Button::layoutContent(Rect& imageBox, Rect& titleBox) {
    const Rect content = _contentInsets.inset(bounds());
    const ControlState s = state();
    Image* img = image(s);
    const std::string t = title(s);
    const Size imageSize = img ? img->size() : Size{};
    Size titleSize;
    if (_font && !t.empty()) {
        // The title gets what the image and its own side insets leave. With content 100 wide, an
        // image of 20 and a left inset of 5, that is 75. `std::max` below keeps the room from
        // going negative in a narrow button.
        const double room = content.width() - imageSize.width - _titleInsets.left - _titleInsets.right;
        titleSize = sizeWithFont(t, _font.get(), {std::max(0.0, room), 1e9}, LineBreakMode::TruncateMiddle);
    }
    // Image and title are centred as one strip. In content 200 wide, an image of 20 and a title of
    // 60 start at 60 and 80. If either is missing its width is 0 and the other is centred alone.
    const double total = imageSize.width + titleSize.width;
    const double x = content.midX() - total / 2;
    imageBox = {{x, content.midY() - imageSize.height / 2}, imageSize};
    titleBox = {{x + imageSize.width, content.midY() - titleSize.height / 2}, titleSize};
    // Insets move a box to the middle of what they leave of it: the box
    // keeps its size, so a one-sided inset shifts the title rather than
    // cutting it.
    auto shifted = [](const Rect& box, const EdgeInsets& insets) {
        return box.offsetBy((insets.left - insets.right) / 2, (insets.top - insets.bottom) / 2);
    };
    imageBox = shifted(imageBox, _imageInsets);
    titleBox = shifted(titleBox, _titleInsets);
}

Rect Button::titleRect() {
    // Worked out anew on each call, since another state may bring another title or image size.
    Rect i, t;
    layoutContent(i, t);
    return t;
}

Rect Button::imageRect() {
    Rect i, t;
    layoutContent(i, t);
    return i;
}

void Button::drawContent(Canvas& canvas, const Rect& bounds, ControlState s) {
    if (const Color* fill = lookup(_fills, s)) canvas.fillRoundedRect(bounds, style().cornerRadius, *fill);
    if (const Background* bg = lookup(_backgrounds, s)) canvas.drawImage(bg->image.get(), bounds, 1, bg->capInsets);
    Rect imageBox, titleBox;
    // `layoutContent` reads the current state itself, so `s` has to be that state, as it is in the
    // calls from `draw`; otherwise boxes and contents would not match.
    layoutContent(imageBox, titleBox);
    if (Image* img = image(s)) canvas.drawImage(img, imageBox);
    const std::string t = title(s);
    if (t.empty()) return;
    // A little room on each side: the text is laid out again at the
    // screen's scale, where it may come out a fraction wider.
    const Rect box = titleBox.insetBy(-2, -0.25);
    // Drawn before the title so that it lies beneath it.
    if (const std::optional<Color> shadow = titleShadowColor(s))
        canvas.drawText(t, box.offsetBy(_titleShadowOffset.width, _titleShadowOffset.height), _font.get(),
                        TextAlignment::Center, *shadow, LineBreakMode::TruncateMiddle);
    canvas.drawText(t, box, _font.get(), TextAlignment::Center, titleColor(s), LineBreakMode::TruncateMiddle);
}

void Button::draw(Canvas& canvas, const Rect& bounds) {
    const ControlState s = state();
    // A state with a look of its own draws it; otherwise the normal look is
    // darkened while highlighted and faded while disabled.
    const bool own = _backgrounds.count(s) || _images.count(s) || _fills.count(s);
    // A title or title colour set for the state does not count as a look of its own, so a button
    // with only those is still darkened or faded.
    if (own || s == ControlState::Normal || s == ControlState::Selected) {
        drawContent(canvas, bounds, s);
        return;
    }
    cairo_t* cr = canvas.cairo();
    // The content is drawn into a group first, so that the effect applies to the finished picture
    // and not to each overlapping layer.
    cairo_push_group(cr);
    drawContent(canvas, bounds, s);
    cairo_pattern_t* group = cairo_pop_group(cr);
    if (s == ControlState::Highlighted) {
        cairo_set_source(cr, group);
        cairo_paint(cr);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
        // The group serves as the mask for the black, so only what the button painted gets darker
        // and the view behind it stays as it was. White comes out at 0.65.
        cairo_mask(cr, group);
    } else {
        cairo_set_source(cr, group);
        cairo_paint_with_alpha(cr, 0.45);
    }
    // Popping the group handed over a reference to the pattern, which has to be given back here.
    cairo_pattern_destroy(group);
}

}  // namespace platform
