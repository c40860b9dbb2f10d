// Each animal is a handful of balloon segments (ellipses) in a unit box,
// x to the right, y downwards, about -1..1, facing right. A segment belongs to
// a part (body, head, tail, legs) so that a move can swing one part about
// its pivot while the rest stays. Moves are told apart by how they move:
// the motion is picked from the move's name, and every frame shows the
// move's name, so no two chunks look alike.
#include "assets/animals/AnimalArt.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace knot_assets {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The part picks which of a pose's movements drawFigure gives a segment: Head and Tail turn about
// their pivots, Legs shift up or down, Body follows the whole figure alone. It is a motion group
// rather than strict anatomy.
enum Part { Body, Head, Tail, Legs };
// BodyPaint and AccentPaint take the animal's own colours, turn with the pose's hue and get a
// shine. Dark and White are fixed colours, and the pose's eyeScale resizes them.
enum Paint { BodyPaint, AccentPaint, Dark, White };

// Centre, radii and tilt in unit-box units. With y downwards, positive degrees turn clockwise on
// the screen. The figures are filled in by position, so the order of these fields must not change.
struct Segment {
    double x, y, rx, ry, degrees;
    Paint paint;
    Part part;
};

// Segments are painted in list order, so later ones cover earlier ones. The pivots are points in
// the same unit box as the segments.
struct Figure {
    std::vector<Segment> segments;
    double headPivotX, headPivotY;
    double tailPivotX, tailPivotY;
};

// The figures. Eyes are a white segment with a dark one on it.
Figure figureFor(const std::string& name) {
    // Names are matched exactly, and a name with no branch of its own gets the sheep at the end.
    if (name == "trex")
        return {{{-0.55, 0.30, 0.45, 0.11, 25, BodyPaint, Tail},
                 {-0.15, 0.62, 0.10, 0.28, 0, BodyPaint, Legs},
                 {0.15, 0.62, 0.10, 0.28, 0, BodyPaint, Legs},
                 {0.00, 0.15, 0.45, 0.30, -20, BodyPaint, Body},
                 {-0.15, -0.12, 0.07, 0.05, 0, AccentPaint, Body},
                 {0.05, -0.20, 0.07, 0.05, 0, AccentPaint, Body},
                 {0.38, 0.12, 0.16, 0.05, 40, BodyPaint, Body},
                 {0.32, -0.25, 0.12, 0.25, 30, BodyPaint, Head},
                 {0.50, -0.50, 0.30, 0.17, 0, BodyPaint, Head},
                 {0.55, -0.58, 0.06, 0.06, 0, White, Head},
                 {0.57, -0.58, 0.03, 0.03, 0, Dark, Head}},
                0.30,
                -0.10,
                -0.30,
                0.20};
    if (name == "lion")
        return {{{-0.60, 0.05, 0.30, 0.07, -30, BodyPaint, Tail},
                 {-0.82, -0.10, 0.09, 0.09, 0, AccentPaint, Tail},
                 {-0.35, 0.55, 0.09, 0.26, 0, BodyPaint, Legs},
                 {0.25, 0.55, 0.09, 0.26, 0, BodyPaint, Legs},
                 {-0.05, 0.20, 0.50, 0.25, 0, BodyPaint, Body},
                 {0.45, -0.20, 0.36, 0.36, 0, AccentPaint, Head},
                 {0.48, -0.20, 0.24, 0.24, 0, BodyPaint, Head},
                 {0.55, -0.28, 0.05, 0.05, 0, White, Head},
                 {0.57, -0.28, 0.025, 0.025, 0, Dark, Head},
                 {0.62, -0.12, 0.07, 0.05, 0, Dark, Head}},
                0.30,
                0.00,
                -0.45,
                0.10};
    // The two raised side segments are marked Tail and Head so that they can swing separately. The
    // eyes are Body here, and so stay still when Head turns.
    if (name == "crab")
        return {{{-0.55, 0.45, 0.22, 0.06, 30, AccentPaint, Legs},
                 {0.55, 0.45, 0.22, 0.06, -30, AccentPaint, Legs},
                 {-0.60, 0.25, 0.22, 0.06, 10, AccentPaint, Legs},
                 {0.60, 0.25, 0.22, 0.06, -10, AccentPaint, Legs},
                 {0.00, 0.20, 0.55, 0.32, 0, BodyPaint, Body},
                 {-0.70, -0.30, 0.18, 0.14, -30, BodyPaint, Tail},
                 {0.70, -0.30, 0.18, 0.14, 30, BodyPaint, Head},
                 {-0.15, -0.25, 0.08, 0.08, 0, White, Body},
                 {0.15, -0.25, 0.08, 0.08, 0, White, Body},
                 {-0.15, -0.25, 0.04, 0.04, 0, Dark, Body},
                 {0.15, -0.25, 0.04, 0.04, 0, Dark, Body}},
                0.50,
                -0.10,
                -0.50,
                -0.10};
    if (name == "snake")
        return {{{-0.55, 0.45, 0.35, 0.12, 0, BodyPaint, Tail},
                 {-0.85, 0.30, 0.12, 0.05, -60, AccentPaint, Tail},
                 {-0.05, 0.45, 0.35, 0.13, 0, BodyPaint, Body},
                 {0.35, 0.20, 0.30, 0.12, -45, BodyPaint, Body},
                 {-0.30, 0.42, 0.06, 0.05, 0, AccentPaint, Body},
                 {0.10, 0.42, 0.06, 0.05, 0, AccentPaint, Body},
                 {0.50, -0.20, 0.12, 0.28, 10, BodyPaint, Head},
                 {0.62, -0.52, 0.24, 0.15, 0, BodyPaint, Head},
                 {0.66, -0.60, 0.05, 0.05, 0, White, Head},
                 {0.67, -0.60, 0.025, 0.025, 0, Dark, Head}},
                0.45,
                0.05,
                -0.40,
                0.45};
    if (name == "fish")
        return {{{-0.70, 0.00, 0.25, 0.30, 0, AccentPaint, Tail},
                 {0.00, 0.00, 0.55, 0.38, 0, BodyPaint, Body},
                 {-0.05, -0.42, 0.22, 0.08, -10, AccentPaint, Body},
                 {0.00, 0.10, 0.18, 0.08, 20, AccentPaint, Body},
                 {0.35, -0.10, 0.18, 0.18, 0, BodyPaint, Head},
                 {0.38, -0.12, 0.08, 0.08, 0, White, Head},
                 {0.40, -0.12, 0.04, 0.04, 0, Dark, Head},
                 {0.55, 0.08, 0.06, 0.05, 0, Dark, Head}},
                0.30,
                0.00,
                -0.45,
                0.00};
    if (name == "puppy")
        return {{{-0.60, -0.05, 0.25, 0.07, -50, BodyPaint, Tail},
                 {-0.35, 0.55, 0.09, 0.26, 0, BodyPaint, Legs},
                 {0.25, 0.55, 0.09, 0.26, 0, BodyPaint, Legs},
                 {-0.05, 0.20, 0.48, 0.24, 0, BodyPaint, Body},
                 {0.45, -0.25, 0.26, 0.24, 0, BodyPaint, Head},
                 {0.30, -0.15, 0.09, 0.22, -15, AccentPaint, Head},
                 {0.68, -0.18, 0.12, 0.09, 0, AccentPaint, Head},
                 {0.78, -0.20, 0.05, 0.04, 0, Dark, Head},
                 {0.52, -0.33, 0.05, 0.05, 0, White, Head},
                 {0.54, -0.33, 0.025, 0.025, 0, Dark, Head}},
                0.30,
                0.00,
                -0.45,
                0.05};
    if (name == "unicorn")
        return {{{-0.60, 0.05, 0.25, 0.09, -35, AccentPaint, Tail},
                 {-0.35, 0.55, 0.09, 0.28, 0, BodyPaint, Legs},
                 {0.25, 0.55, 0.09, 0.28, 0, BodyPaint, Legs},
                 {-0.05, 0.18, 0.50, 0.24, 0, BodyPaint, Body},
                 {0.38, -0.18, 0.12, 0.28, 30, BodyPaint, Head},
                 {0.30, -0.25, 0.07, 0.26, 30, AccentPaint, Head},
                 {0.58, -0.48, 0.26, 0.15, 15, BodyPaint, Head},
                 {0.55, -0.75, 0.04, 0.17, 20, AccentPaint, Head},
                 {0.60, -0.52, 0.05, 0.05, 0, White, Head},
                 {0.62, -0.52, 0.025, 0.025, 0, Dark, Head}},
                0.35,
                -0.05,
                -0.45,
                0.05};
    // Three circles share one centre and are listed from largest to smallest, since a larger one
    // painted later would hide the others. As Tail they swing together about a point below that
    // centre.
    if (name == "snails")
        return {{{-0.30, 0.50, 0.55, 0.12, 0, BodyPaint, Body},
                 {-0.30, 0.05, 0.40, 0.40, 0, AccentPaint, Tail},
                 {-0.30, 0.05, 0.24, 0.24, 0, BodyPaint, Tail},
                 {-0.30, 0.05, 0.10, 0.10, 0, AccentPaint, Tail},
                 {0.35, 0.25, 0.10, 0.25, 15, BodyPaint, Head},
                 {0.45, -0.10, 0.03, 0.15, 20, BodyPaint, Head},
                 {0.52, -0.25, 0.06, 0.06, 0, White, Head},
                 {0.53, -0.25, 0.03, 0.03, 0, Dark, Head}},
                0.30,
                0.40,
                -0.30,
                0.40};
    if (name == "kanga")
        return {{{-0.55, 0.50, 0.40, 0.10, 20, BodyPaint, Tail},
                 {0.10, 0.68, 0.28, 0.08, 0, BodyPaint, Legs},
                 {0.00, 0.15, 0.30, 0.45, 10, BodyPaint, Body},
                 {0.10, 0.30, 0.16, 0.14, 0, AccentPaint, Body},
                 {0.12, 0.20, 0.07, 0.07, 0, BodyPaint, Body},
                 {0.28, -0.45, 0.20, 0.16, 0, BodyPaint, Head},
                 {0.18, -0.70, 0.05, 0.15, -10, BodyPaint, Head},
                 {0.34, -0.50, 0.04, 0.04, 0, White, Head},
                 {0.35, -0.50, 0.02, 0.02, 0, Dark, Head}},
                0.15,
                -0.25,
                -0.25,
                0.45};
    // The Legs segment lies on the body here, so a pose's legsDy slides it up and down over the
    // body.
    if (name == "duck")
        return {{{-0.55, -0.05, 0.15, 0.08, -30, BodyPaint, Tail},
                 {0.00, 0.20, 0.50, 0.30, 0, BodyPaint, Body},
                 {-0.10, 0.10, 0.28, 0.14, -15, BodyPaint, Legs},
                 {0.42, -0.35, 0.24, 0.24, 0, BodyPaint, Head},
                 {0.72, -0.30, 0.16, 0.07, 0, AccentPaint, Head},
                 {0.48, -0.42, 0.05, 0.05, 0, White, Head},
                 {0.50, -0.42, 0.025, 0.025, 0, Dark, Head}},
                0.35,
                -0.10,
                -0.45,
                0.05};
    // sheep
    return {{{-0.35, 0.55, 0.08, 0.24, 0, AccentPaint, Legs},
             {0.25, 0.55, 0.08, 0.24, 0, AccentPaint, Legs},
             {-0.30, 0.05, 0.25, 0.25, 0, BodyPaint, Body},
             {0.00, -0.02, 0.25, 0.25, 0, BodyPaint, Body},
             {0.25, 0.05, 0.25, 0.25, 0, BodyPaint, Body},
             {-0.10, 0.25, 0.30, 0.22, 0, BodyPaint, Body},
             {-0.60, 0.05, 0.10, 0.10, 0, BodyPaint, Tail},
             {0.55, -0.20, 0.20, 0.16, 10, AccentPaint, Head},
             {0.45, -0.32, 0.10, 0.05, -30, AccentPaint, Head},
             {0.60, -0.25, 0.04, 0.04, 0, White, Head},
             {0.61, -0.25, 0.02, 0.02, 0, Dark, Head}},
            0.40,
            -0.10,
            -0.45,
            0.05};
}

// How a figure is posed in one frame.
struct Pose {
    // Positive dy is down, so a jump needs a negative value.
    double dx = 0, dy = 0;  // in unit-box units
    // Applied about the figure's origin before its rotation, so a stretch follows the figure's own
    // axes even when it is tilted.
    double scaleX = 1, scaleY = 1;
    double degrees = 0;  // the whole figure
    double headDegrees = 0;
    double tailDegrees = 0;
    double legsDy = 0;
    double hueTurn = 0;  // 0..1 around the colour wheel
    // Resizes every White and Dark segment about its own centre, including dark ones that are not
    // on an eye, such as the lion's at (0.62, -0.12).
    double eyeScale = 1;
    bool mouthOpen = false;
    double shakeRing = 0;  // 0..1: lines that show a vibration
};

// Turns the hue by rotating the colour in RGB space. A third of a turn gives cosA = -0.5 and k = s
// = 0.5, so each channel moves on to the next and pure red (1, 0, 0) becomes pure green (0, 1, 0).
Colour shifted(Colour c, double turn) {
    if (turn == 0) return c;
    // Rotating about the grey axis keeps the brightness.
    double a = 2 * kPi * turn;
    double cosA = std::cos(a), sinA = std::sin(a);
    double k = (1 - cosA) / 3, s = std::sqrt(1.0 / 3) * sinA;
    // The rotation can leave the valid range: pure red turned by a sixth gives a blue of about
    // -0.33, which is cut to 0.
    auto clamp = [](double v) { return std::clamp(v, 0.0, 1.0); };
    return {clamp(c.r * (cosA + k) + c.g * (k - s) + c.b * (k + s)),
            clamp(c.r * (k + s) + c.g * (cosA + k) + c.b * (k - s)),
            clamp(c.r * (k - s) + c.g * (k + s) + c.b * (cosA + k))};
}

void setColour(cairo_t* cr, Colour c, double alpha = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// Leaves an ellipse as the current path for the caller to fill or stroke. The matrix is restored
// first, so a later stroke isn't stretched by rx and ry; cairo keeps the path across the restore.
// Start with an empty path, or a line joins the old point to the arc. Neither radius may be 0, as
// cairo rejects a scale by 0.
void balloonEllipse(cairo_t* cr, double x, double y, double rx, double ry, double degrees) {
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_rotate(cr, degrees * kPi / 180);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_restore(cr);
}

// The figure centred on (cx, cy), `unit` pixels per unit-box unit.
void drawFigure(cairo_t* cr, const Animal& animal, const Pose& pose, double cx, double cy, double unit,
                double alpha = 1) {
    Figure figure = figureFor(animal.name);
    Colour body = shifted(animal.body, pose.hueTurn);
    Colour accent = shifted(animal.accent, pose.hueTurn);

    cairo_save(cr);
    // Cairo applies the last of these calls first: a point is scaled, then rotated, then moved.
    // The offset uses the plain unit, so scaleX and scaleY don't change how far the figure
    // travels: dx = 0.5 at unit 100 is 50 pixels.
    cairo_translate(cr, cx + pose.dx * unit, cy + pose.dy * unit);
    cairo_rotate(cr, pose.degrees * kPi / 180);
    cairo_scale(cr, unit * pose.scaleX, unit * pose.scaleY);
    for (const Segment& s : figure.segments) {
        // Saved for each segment, so the swing of one part doesn't carry over to the next segment.
        cairo_save(cr);
        if (s.part == Head) {
            // Moving the pivot to the origin, rotating and moving back leaves the pivot itself in
            // place, so the part stays attached to the body while it swings.
            cairo_translate(cr, figure.headPivotX, figure.headPivotY);
            cairo_rotate(cr, pose.headDegrees * kPi / 180);
            cairo_translate(cr, -figure.headPivotX, -figure.headPivotY);
        } else if (s.part == Tail) {
            cairo_translate(cr, figure.tailPivotX, figure.tailPivotY);
            cairo_rotate(cr, pose.tailDegrees * kPi / 180);
            cairo_translate(cr, -figure.tailPivotX, -figure.tailPivotY);
        } else if (s.part == Legs) {
            cairo_translate(cr, 0, pose.legsDy);
        }
        double rx = s.rx, ry = s.ry;
        if (s.paint == White || s.paint == Dark) {
            rx *= pose.eyeScale;
            ry *= pose.eyeScale;
        }
        balloonEllipse(cr, s.x, s.y, rx, ry, s.degrees);
        switch (s.paint) {
            case BodyPaint: setColour(cr, body, alpha); break;
            case AccentPaint: setColour(cr, accent, alpha); break;
            case Dark: cairo_set_source_rgba(cr, 0.1, 0.1, 0.12, alpha); break;
            case White: cairo_set_source_rgba(cr, 1, 1, 1, alpha); break;
        }
        // Keeps the path, which the outline below strokes. The line width is in unit-box units
        // because the figure's scale is still in force: 0.012 is 1.2 pixels at unit 100 with no
        // stretch.
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.35 * alpha);
        cairo_set_line_width(cr, 0.012);
        cairo_stroke(cr);
        // The shine that makes a segment read as a balloon.
        if (s.paint == BodyPaint || s.paint == AccentPaint) {
            // The shine sits up and to the left of the centre by fractions of the radii. The
            // offset ignores the segment's tilt, so the light seems to come from the same side on
            // all the segments of an unturned part; only the shine's own shape is tilted.
            balloonEllipse(cr, s.x - s.rx * 0.35, s.y - s.ry * 0.45, s.rx * 0.22, s.ry * 0.14, s.degrees);
            cairo_set_source_rgba(cr, 1, 1, 1, 0.55 * alpha);
            cairo_fill(cr);
        }
        cairo_restore(cr);
    }
    // Drawn after the segments so that none covers it, and turned with the head. There is no move
    // back from the pivot, so its place is counted from there: for the lion, with pivot (0.30,
    // 0.00), it is centred on (0.65, -0.18) when the head is level.
    if (pose.mouthOpen) {
        cairo_save(cr);
        cairo_translate(cr, figure.headPivotX, figure.headPivotY);
        cairo_rotate(cr, pose.headDegrees * kPi / 180);
        balloonEllipse(cr, 0.35, -0.18, 0.10, 0.07, 0);
        cairo_set_source_rgba(cr, 0.55, 0.05, 0.10, alpha);
        cairo_fill(cr);
        cairo_restore(cr);
    }
    // Three upright lines on each side, at x = 0.95, 1.03 and 1.11 with half lengths 0.25, 0.20
    // and 0.15, so they shorten outwards. They are drawn inside the figure's transform and move
    // with it.
    if (pose.shakeRing > 0) {
        cairo_set_source_rgba(cr, 0.2, 0.2, 0.25, 0.7 * alpha * pose.shakeRing);
        cairo_set_line_width(cr, 0.03);
        for (int side = -1; side <= 1; side += 2) {
            for (int i = 0; i < 3; ++i) {
                double x = side * (0.95 + 0.08 * i);
                cairo_move_to(cr, x, -0.25 + 0.05 * i);
                cairo_line_to(cr, x, 0.25 - 0.05 * i);
            }
        }
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

// Motions of a move, picked by the move's name.
enum class Motion { Speak, Hop, Flip, Travel, Rock, Wag, Nod, Stretch, Colours };

// An exact, case-sensitive search in which the first match wins; a name not in the table rocks.
// The table is made on the first call and never freed, so it has no destructor to run at exit.
Motion motionFor(const std::string& move) {
    static const auto& table = *new std::vector<std::pair<const char*, Motion>>{
        {"roar", Motion::Speak},    {"quack", Motion::Speak},     {"burp", Motion::Speak},    {"sneeze", Motion::Speak},
        {"kiss", Motion::Speak},    {"chomp", Motion::Speak},     {"tongue", Motion::Speak},  {"lick", Motion::Nod},
        {"jump", Motion::Hop},      {"pounce", Motion::Hop},      {"fly", Motion::Hop},       {"flip", Motion::Flip},
        {"run", Motion::Travel},    {"runAgain", Motion::Travel}, {"swim", Motion::Travel},   {"side", Motion::Travel},
        {"dance", Motion::Rock},    {"stomp", Motion::Rock},      {"scratch", Motion::Rock},  {"rattle", Motion::Wag},
        {"tail", Motion::Wag},      {"nod", Motion::Nod},         {"horn", Motion::Nod},      {"joey", Motion::Stretch},
        {"scare", Motion::Stretch}, {"bump", Motion::Hop},        {"color", Motion::Colours},
    };
    for (const auto& [name, motion] : table) {
        if (move == name) return motion;
    }
    return Motion::Rock;
}

// `p` runs from 0 to 1 over the move. Each motion is built from sines that are 0 at both ends, or
// from a full turn, so the figure starts and ends in its neutral pose. Keep that in a new motion,
// or the animal jumps where chunks meet. Only the shake lines can still be on at the end.
Pose movePose(const Animal& animal, const std::string& move, double p, int frameInMove) {
    Pose pose;
    // `wave` swings once each way, while `hump` rises from 0 to 1 at the middle and falls back. At
    // p = 0.25 they are 1 and about 0.71.
    double wave = std::sin(2 * kPi * p);
    double hump = std::sin(kPi * p);
    switch (motionFor(move)) {
        case Motion::Speak:
            pose.headDegrees = -18 * hump;
            pose.mouthOpen = p > 0.15 && p < 0.85;
            pose.scaleX = pose.scaleY = 1 + 0.05 * hump;
            break;
        case Motion::Hop:
            // At the top of the hop (p = 0.5) the figure is 0.45 up, 10% taller and 6% narrower,
            // with its legs hanging 0.08 lower.
            pose.dy = -0.45 * hump;
            pose.scaleY = 1 + 0.10 * hump;
            pose.scaleX = 1 - 0.06 * hump;
            pose.legsDy = 0.08 * hump;
            break;
        case Motion::Flip:
            pose.dy = -0.35 * hump;
            pose.degrees = 360 * p;
            break;
        case Motion::Travel:
            // Goes right, back through the middle, left and back again, with four small bounces on
            // the way; the absolute value keeps each bounce upwards.
            pose.dx = 0.55 * wave;
            pose.dy = -0.10 * std::fabs(std::sin(4 * kPi * p));
            pose.legsDy = 0.06 * std::sin(8 * kPi * p);
            break;
        case Motion::Rock:
            pose.degrees = 14 * std::sin(4 * kPi * p);
            pose.legsDy = 0.06 * std::fabs(std::sin(4 * kPi * p));
            break;
        case Motion::Wag:
            pose.tailDegrees = 35 * std::sin(6 * kPi * p);
            pose.degrees = 3 * wave;
            break;
        case Motion::Nod: pose.headDegrees = 25 * std::sin(4 * kPi * p); break;
        case Motion::Stretch:
            pose.scaleY = 1 + 0.22 * hump;
            pose.scaleX = 1 - 0.12 * hump;
            pose.eyeScale = 1 + 0.6 * hump;
            break;
        // One whole trip round the colour wheel, ending on the animal's own colours.
        case Motion::Colours: pose.hueTurn = p; break;
    }
    // The move may be listed for either device, and a match in one list is enough. A vibrateFrame
    // of 0 or less means no vibration; with 12, the lines show from the move's frame 12 to its
    // end.
    for (const auto* moves : {&animal.padMoves, &animal.phoneMoves}) {
        for (const auto& m : *moves) {
            if (m.name == move && m.vibrateFrame > 0 && frameInMove >= m.vibrateFrame) pose.shakeRing = 1;
        }
    }
    return pose;
}

// Paints over everything drawn before, so it must come first in a frame. The ground takes the
// lowest 18%; passing the same colour twice gives a plain backdrop.
void fillBackground(cairo_t* cr, int width, int height, Colour sky, Colour ground) {
    setColour(cr, sky);
    cairo_paint(cr);
    setColour(cr, ground);
    cairo_rectangle(cr, 0, height * 0.82, width, height * 0.18);
    cairo_fill(cr);
}

// The machine-readable stamp: 8 x 8 cells along the bottom edge starting at
// x = 8: a white and a black marker cell, 16 bits of the frame number (most
// significant first, white = 1) and an even-parity cell.
constexpr int kCell = 8;
// Frames 0 to 65535 fit; higher bits are dropped, so 65536 is stamped as 0. drawStamp and
// readFrameStamp both count on this value.
constexpr int kStampBits = 16;

// For frame 7 the cells are 1, 0, thirteen zeros, three ones and the parity 1, as three ones are
// odd. The 19 cells end at x = 160, so a narrower picture cuts the stamp off.
void drawStamp(cairo_t* cr, int height, int frame) {
    std::vector<int> cells = {1, 0};
    int parity = 0;
    for (int bit = kStampBits - 1; bit >= 0; --bit) {
        int on = (frame >> bit) & 1;
        parity ^= on;
        cells.push_back(on);
    }
    cells.push_back(parity);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        double v = cells[i] ? 1 : 0;
        cairo_set_source_rgb(cr, v, v, v);
        cairo_rectangle(cr, kCell * (1 + double(i)), height - kCell, kCell, kCell);
        cairo_fill(cr);
    }
}

// Starts and stops with no speed: 0, 0.25, 0.5 and 1 give 0, about 0.16, 0.5 and 1. The input is
// expected to be within 0..1.
double easeInOut(double t) { return t * t * (3 - 2 * t); }

// The inflation balloon: `fill` 0 is flat and wrinkled, 1 is full.
void drawBalloon(cairo_t* cr, const Animal& animal, double cx, double cy, double unit, double fill, double alpha = 1) {
    // With unit 100, the half width and half height grow from 16 and 45 when flat to 66 and 85
    // when full, so the balloon widens much more than it lengthens.
    double rx = unit * (0.16 + 0.50 * fill);
    double ry = unit * (0.45 + 0.40 * fill);
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    // A flat balloon is a limp, wavy strip; it straightens as it fills.
    cairo_move_to(cr, 0, -ry);
    int steps = 24;
    // Traces the right side from top to bottom, then the left side from bottom to top. Multiplying
    // y by `side` reverses the second pass, so the outline is one loop that doesn't cross itself.
    for (int side = 1; side >= -1; side -= 2) {
        for (int i = 0; i <= steps; ++i) {
            double a = kPi * i / steps;
            // Three waves along each side, up to 18% of the width when flat and gone when full.
            double wobble = (1 - fill) * 0.18 * std::sin(6 * a);
            double y = -ry * std::cos(a) * side;
            double x = side * rx * std::sin(a) * (1 + wobble);
            cairo_line_to(cr, x, y);
        }
    }
    cairo_close_path(cr);
    setColour(cr, animal.body, alpha);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35 * alpha);
    // In the caller's units, since nothing is scaled here, unlike the line width in drawFigure.
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
    balloonEllipse(cr, -rx * 0.35, -ry * 0.45, rx * 0.20, ry * 0.12, -20);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.6 * alpha);
    cairo_fill(cr);
    // The knot.
    cairo_move_to(cr, 0, ry - 2);
    // The knot's tip starts 2 units inside the balloon's lower end, so no gap shows between them.
    cairo_line_to(cr, -unit * 0.06, ry + unit * 0.09);
    cairo_line_to(cr, unit * 0.06, ry + unit * 0.09);
    cairo_close_path(cr);
    setColour(cr, animal.accent, alpha);
    cairo_fill(cr);
    cairo_restore(cr);
}

}  // namespace

// Call it after the scene is drawn, because the background would paint over the stamp.
void drawFrameStamp(cairo_t* cr, int height, int frame) { drawStamp(cr, height, frame); }

// Asks the layout which chunk the frame falls in and how far along it is, turns that into a pose
// and draws the figure over a fresh background. The stamp is left to drawFrameStamp.
void drawMovesFrame(cairo_t* cr, int width, int height, const Animal& animal, const MovesClipLayout& layout,
                    int frame) {
    fillBackground(cr, width, height, {0.84, 0.93, 1.0}, {0.78, 0.91, 0.72});
    MovesClipLayout::Pose where = layout.poseAt(frame);
    Pose pose;
    // A negative chunk means the frame belongs to none, and the animal stands in its neutral pose.
    if (where.chunk >= 0) {
        const Chunk& chunk = layout.chunks[static_cast<std::size_t>(where.chunk)];
        double p = where.progress;
        switch (where.kind) {
            case PoseKind::Idle:
                // A slow breath. The figure rises as it grows, which nearly holds its feet in
                // place: a foot at y = 0.90 comes to 0.90 * 1.03 - 0.03 = 0.897.
                pose.scaleX = pose.scaleY = 1 + 0.03 * std::sin(2 * kPi * p);
                pose.dy = -0.03 * std::sin(2 * kPi * p);
                break;
            case PoseKind::Move: pose = movePose(animal, chunk.name, p, frame - chunk.start); break;
            case PoseKind::Pop: {
                // Each pump stage blows the animal up a step further.
                int stage = chunk.name.back() - '0';
                // The chunk's name must end in its stage digit, counted from 1. Each of three
                // stages covers a third of the growth and starts where the last one ended: stage 2
                // at p = 0.5 gives (1 + 0.5) / 3 = 0.5, a scale of 1.225.
                double grow = (stage - 1 + easeInOut(p)) / 3.0;
                pose.scaleX = pose.scaleY = 1 + 0.45 * grow;
                pose.eyeScale = 1 + 0.5 * grow;
                pose.degrees = 4 * std::sin(6 * kPi * p) * grow;
                break;
            }
            case PoseKind::Look:
            case PoseKind::LookReverse: {
                // LookReverse runs the same path backwards: Look ends at turn = 1, with the figure
                // at 65% of its width and its eyes at 1.8 times their size, and LookReverse begins
                // exactly there.
                double turn = where.kind == PoseKind::Look ? easeInOut(p) : 1 - easeInOut(p);
                pose.scaleX = 1 - 0.35 * turn;
                pose.eyeScale = 1 + 0.8 * turn;
                pose.dy = -0.05 * turn;
                break;
            }
            case PoseKind::Rest: break;
        }
    }
    // The unit comes from the height alone, so the animal keeps its proportions in a frame of any
    // width. The box from -1 to 1 takes 68% of the height.
    drawFigure(cr, animal, pose, width * 0.5, height * 0.50, height * 0.34);
}

// Even numbers give the neutral pose, odd ones a leap with the mouth open. No background is
// painted, so the animal can go onto a picture the caller has already drawn.
void drawAnimalPose(cairo_t* cr, const Animal& animal, double cx, double cy, double unit, int pose) {
    Pose p;
    if (pose % 2) {
        p.dy = -0.15;
        p.degrees = -8;
        p.headDegrees = -12;
        p.tailDegrees = 15;
        p.legsDy = -0.05;
        p.mouthOpen = true;
    }
    drawFigure(cr, animal, p, cx, cy, unit);
}

namespace {

// Shared by the inflation clip and the still picture of the balloon, so that both put it in the
// same place at the same size.
void drawInflationScene(cairo_t* cr, int width, int height, const Animal& animal, double grown) {
    fillBackground(cr, width, height, {0.93, 0.95, 1.0}, {0.93, 0.95, 1.0});
    drawBalloon(cr, animal, width * 0.5, height * 0.47, height * 0.40, grown);
}

}  // namespace

void drawInflationFrame(cairo_t* cr, int width, int height, const Animal& animal, int frame) {
    // Dividing by one less than the count makes the last frame reach exactly 1; a clip of a single
    // frame shows the full balloon and avoids dividing by 0.
    double t = kInflationFrames > 1 ? double(frame) / (kInflationFrames - 1) : 1;
    drawInflationScene(cr, width, height, animal, easeInOut(t));
}

// The same picture as frame 0 of a longer inflation clip, whose eased fill is 0, so the still can
// give way to the clip without a visible change.
void drawScreenBalloonPicture(cairo_t* cr, int width, int height, const Animal& animal) {
    drawInflationScene(cr, width, height, animal, 0);
}

void drawBlurFrame(cairo_t* cr, int width, int height, const Animal& animal, int stage, int frame) {
    fillBackground(cr, width, height, {0.93, 0.95, 1.0}, {0.93, 0.95, 1.0});
    double local = kBlurStageFrames > 1 ? double(frame) / (kBlurStageFrames - 1) : 1;
    // Stages count from 0. The last frame of one stage and the first of the next give the same g,
    // so stages played in order join without a jump.
    double g = (stage + local) / kBlurStages;  // 0: full balloon, 1: sharp animal
    double cx = width * 0.5, cy = height * 0.48, unit = height * 0.34;

    // The balloon is gone at g = 0.625, while the animal becomes fully opaque only at about 0.71,
    // so the two overlap as one fades into the other.
    drawBalloon(cr, animal, cx, cy, height * 0.40, 1, std::clamp(1 - 1.6 * g, 0.0, 1.0));
    // A blur made of offset copies: wide and faint at first, one sharp copy
    // at the end.
    double radius = 0.12 * (1 - g);
    // The circle of copies shrinks as g grows. Once its radius is almost 0, a single copy at full
    // alpha takes over, as six faint ones on the same spot would still let the background through.
    int copies = radius > 0.001 ? 6 : 1;
    double alpha = std::clamp(g * 1.4, 0.0, 1.0);
    for (int i = 0; i < copies; ++i) {
        Pose pose;
        if (copies > 1) {
            pose.dx = radius * std::cos(2 * kPi * i / copies);
            pose.dy = radius * std::sin(2 * kPi * i / copies);
        }
        // Each of the six copies gets 30% of the alpha. At full alpha, one layer from each copy
        // overlapping covers 1 - 0.7^6, about 88%, while the edges where fewer copies meet stay
        // faint.
        drawFigure(cr, animal, pose, cx, cy, unit, copies > 1 ? alpha * 0.3 : alpha);
    }
}

void drawBalloonPicture(cairo_t* cr, int width, int height, const Animal& animal) {
    // Clears the picture to transparent. The save and restore keep the CLEAR operator to this
    // paint; left on, it would make the balloon erase as well.
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
    // The flat balloon of the inflation clip's first frame, as big as the
    // picture allows.
    drawBalloon(cr, animal, width * 0.5, height * 0.45, height * 0.82, 0);
}

// For a picture whose middle lies on the middle of a clip `viewHeight` high. The balloon's size
// depends on that height and not on the picture's own: at 480 the unit is 192 and the centre is
// 14.4 above the middle. The 0.03 is 0.50 - 0.47 from drawInflationScene, so change the two
// together.
void drawBalloonPictureAsClipShowsIt(cairo_t* cr, int width, int height, const Animal& animal, double viewHeight) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
    // drawInflationScene's balloon, measured from the middle of the frame.
    drawBalloon(cr, animal, width * 0.5, height * 0.5 - viewHeight * 0.03, viewHeight * 0.40, 0);
}

// Reads back what drawStamp drew. Pixels are 32-bit values with red in bits 16 to 23, green in 8
// to 15 and blue in 0 to 7, and `stride` is in bytes. Returns the frame number, or -1 when the
// picture is too small or the markers or the parity don't match.
int readFrameStamp(const std::uint8_t* pixels, int width, int height, int stride) {
    int cellCount = 2 + kStampBits + 1;
    // The extra cell is the margin on the left: (19 + 1) * 8 = 160 pixels are needed, so the
    // samples below stay within the row.
    if (width < kCell * (cellCount + 1) || height < kCell) return -1;
    auto cell = [&](int i) {
        // Samples the middle of the cell, away from edges that scaling or compression may blur.
        // Cell 0 is read at x = 12, 4 pixels above the bottom.
        int x = kCell * (1 + i) + kCell / 2, y = height - kCell / 2;
        auto* p = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::size_t>(y) * stride) + x;
        std::uint32_t v = *p;
        int luma = (((v >> 16) & 255) * 3 + ((v >> 8) & 255) * 6 + (v & 255)) / 10;
        return luma >= 128 ? 1 : 0;
    };
    // The white and black markers turn away a plain white or plain black strip, whose parity could
    // otherwise match.
    if (cell(0) != 1 || cell(1) != 0) return -1;
    int value = 0, parity = 0;
    for (int i = 0; i < kStampBits; ++i) {
        int on = cell(2 + i);
        value = (value << 1) | on;
        parity ^= on;
    }
    // The parity catches any odd number of misread cells among the bits and the parity cell.
    return cell(2 + kStampBits) == parity ? value : -1;
}

}  // namespace knot_assets
