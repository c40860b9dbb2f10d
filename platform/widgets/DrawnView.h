// The base of the standard widgets: a view that draws itself with cairo into
// a layer of its own, redrawn when it is marked as needing display or when
// its size or the screen's scale changes. The layer sits below any other
// layers and subviews, and it carries the view's style: a fill with rounded
// corners, a border and a drop shadow (which may reach outside the bounds).
//
//   class Badge : public platform::DrawnView {
//       void draw(platform::Canvas& canvas, const platform::Rect& bounds) override {
//           canvas.drawText("3", bounds, font, platform::TextAlignment::Center, {1, 1, 1, 1});
//       }
//   };
//   auto badge = platform::make<Badge>([](Badge& b) { return b.initWithFrame({{0, 0}, {40, 40}}); });
//   badge->setStyle({.fill = platform::Color{0.9, 0.1, 0.1, 1}, .cornerRadius = 20,
//                    .borderWidth = 2, .borderColor = {1, 1, 1, 1}});
//   badge->setNeedsDisplay();                  // after a change draw() depends on
//
// The view's own background colour (View::setBackgroundColor) is drawn by
// the compositor as a plain rectangle; a style fill is drawn with the corner
// radius. Shapes are drawn in points; the canvas is scaled to pixels.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/text/Text.h"
#include "platform/ui/View.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace platform {

class Image;

// Distances in from each edge of a rectangle.
struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const EdgeInsets&) const = default;
    Rect inset(const Rect& r) const {
        return {{r.minX() + left, r.minY() + top}, {r.width() - left - right, r.height() - top - bottom}};
    }
};

struct Shadow {
    Size offset{0, 3};  // points, y down
    double blur = 3;    // points; 0 gives a hard edge
    Color color{0, 0, 0, 0.5};
    bool operator==(const Shadow&) const = default;
};

struct ViewStyle {
    std::optional<Color> fill = std::nullopt;
    double cornerRadius = 0;
    double borderWidth = 0;  // drawn inside the bounds
    Color borderColor{0, 0, 0, 1};
    std::optional<Shadow> shadow = std::nullopt;  // of the fill's shape
    bool operator==(const ViewStyle&) const = default;
};

// What draw() paints with: a cairo context whose user space is the view's
// bounds space in points.
class Canvas {
public:
    Canvas(cairo_t* cr, double scale) : _cr(cr), _scale(scale) {}
    cairo_t* cairo() const { return _cr; }
    // Pixels per point.
    double scale() const { return _scale; }

    void fillRect(const Rect& rect, const Color& color);
    void fillRoundedRect(const Rect& rect, double radius, const Color& color);
    void strokeRoundedRect(const Rect& rect, double radius, double width, const Color& color);
    // `text` laid out in `rect` by the platform's text code at the canvas's
    // scale (crisp at every scale). Nothing for a null font.
    void drawText(const std::string& text, const Rect& rect, Font* font, TextAlignment alignment, const Color& color,
                  LineBreakMode mode = LineBreakMode::WordWrap);
    // A picture (straight alpha) scaled into `rect`.
    void drawPicture(const Picture& picture, const Rect& rect, double alpha = 1);
    // An image scaled into `rect`. With cap insets (in the image's points)
    // the corners keep their size and only the middle stretches.
    void drawImage(const Image* image, const Rect& rect, double alpha = 1, const EdgeInsets& capInsets = {});

    // A rounded rectangle path on the context (not filled).
    void roundedRectPath(const Rect& rect, double radius);

private:
    cairo_t* _cr;
    double _scale;
    // The fonts text was drawn in, at the canvas's scale: opening a font
    // costs more than drawing a word in it.
    std::map<std::pair<std::string, double>, Ref<Font>> _scaledFonts;
};

// The pixels of a cairo ARGB32 image surface as a straight-alpha picture;
// empty for any other kind of surface.
Picture pictureFromSurface(cairo_surface_t* surface);

class DrawnView : public View {
public:
    bool initWithFrame(const Rect& frame) override;

    const ViewStyle& style() const { return _style; }
    void setStyle(const ViewStyle& style);

    // Draws again before the next picture is composed.
    void setNeedsDisplay() { _needsDisplay = true; }
    bool needsDisplay() const { return _needsDisplay; }

    // The latest drawing (straight alpha, pixels of the screen's scale), for
    // tests; empty before the first compose.
    const Picture& renderedPicture() const { return _picture; }
    // Draws now if needed and answers the picture.
    const Picture& render();

protected:
    ~DrawnView() override;
    // Paints the view's contents above its style; the default paints nothing.
    virtual void draw(Canvas& canvas, const Rect& bounds);
    // How far, in points, the contents reach beyond the bounds on each side
    // (a label's lines taller than the label): they are drawn and shown
    // there, unless the view clips to its bounds. Asked before each draw;
    // the default reaches nowhere.
    virtual EdgeInsets contentOutsets(const Rect& bounds);

private:
    class Backing;
    friend class Backing;

    ViewStyle _style;
    bool _needsDisplay = true;
    Size _drawnSize;
    double _drawnScale = 0;
    EdgeInsets _outsets;
    Picture _picture;
    Backing* _backing = nullptr;  // owned by the layer list
};

}  // namespace platform
