#pragma once

#include <vector>

// Plain values of the drawing layer: points, sizes and rectangles in points (origin top-left,
// y downward), sRGB colours with opacity and the paints that fill shapes.
namespace platform::drawing {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    Size size() const { return {width, height}; }
    Point center() const { return {x + width / 2, y + height / 2}; }
    Rect insetBy(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
    bool operator==(const Rect&) const = default;
};

struct Insets {
    double top = 0;
    double leading = 0;
    double bottom = 0;
    double trailing = 0;
    static Insets all(double value) { return {value, value, value, value}; }
};

// A point given as fractions of a rectangle: (0, 0) its top-left corner, (1, 1) its bottom-right.
struct UnitPoint {
    double x = 0.5;
    double y = 0.5;
    static constexpr UnitPoint topLeading() { return {0, 0}; }
    static constexpr UnitPoint top() { return {0.5, 0}; }
    static constexpr UnitPoint center() { return {0.5, 0.5}; }
    static constexpr UnitPoint leading() { return {0, 0.5}; }
    static constexpr UnitPoint trailing() { return {1, 0.5}; }
    static constexpr UnitPoint bottomTrailing() { return {1, 1}; }
    Point in(const Rect& rect) const { return {rect.x + x * rect.width, rect.y + y * rect.height}; }
};

// Gamma-encoded sRGB components and opacity, each 0 to 1, not premultiplied.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;

    static Color rgb255(double red, double green, double blue, double opacity = 1) {
        return {red / 255, green / 255, blue / 255, opacity};
    }
    static Color white(double opacity = 1) { return {1, 1, 1, opacity}; }
    static Color black(double opacity = 1) { return {0, 0, 0, opacity}; }
    static Color clear() { return {0, 0, 0, 0}; }
    // The same colour with its opacity multiplied by `factor`.
    Color withOpacity(double factor) const { return {red, green, blue, opacity * factor}; }
    bool operator==(const Color&) const = default;
};

struct GradientStop {
    double location = 0;  // 0 to 1 along the gradient
    Color color;
    bool operator==(const GradientStop&) const = default;
};

// How a shape is filled. Drawing contexts take points in their own coordinates; layout views
// take them as unit points of the view's frame (radii stay in points).
struct Paint {
    enum class Kind { solid, linear, radial };

    Kind kind = Kind::solid;
    Color color;
    std::vector<GradientStop> stops;
    Point start, end;        // linear
    Point center;            // radial
    double startRadius = 0;  // radial
    double endRadius = 0;    // radial

    static Paint solid(Color color) { return Paint{Kind::solid, color, {}, {}, {}, {}, 0, 0}; }
    static Paint linear(std::vector<GradientStop> stops, Point start, Point end) {
        return Paint{Kind::linear, {}, std::move(stops), start, end, {}, 0, 0};
    }
    static Paint radial(std::vector<GradientStop> stops, Point center, double startRadius, double endRadius) {
        return Paint{Kind::radial, {}, std::move(stops), {}, {}, center, startRadius, endRadius};
    }
};

}  // namespace platform::drawing
