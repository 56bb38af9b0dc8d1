#pragma once

#include <algorithm>
#include <cmath>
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

// A rectangle of whole pixels of an image: origin at its top-left corner, y downward.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int maxX() const { return x + width; }
    int maxY() const { return y + height; }
    bool isEmpty() const { return width <= 0 || height <= 0; }
    // The smallest rectangle holding both; an empty one adds nothing.
    PixelRect united(const PixelRect& other) const {
        if (other.isEmpty()) return *this;
        if (isEmpty()) return other;
        const int left = std::min(x, other.x), top = std::min(y, other.y);
        return {left, top, std::max(maxX(), other.maxX()) - left, std::max(maxY(), other.maxY()) - top};
    }
    // Empty when they do not meet.
    PixelRect intersected(const PixelRect& other) const {
        const int left = std::max(x, other.x), top = std::max(y, other.y);
        const int right = std::min(maxX(), other.maxX()), bottom = std::min(maxY(), other.maxY());
        if (right <= left || bottom <= top) return {};
        return {left, top, right - left, bottom - top};
    }
    // The pixels a rectangle of points touches, at `scale` pixels per point.
    static PixelRect covering(const Rect& rect, double scale) {
        const int left = static_cast<int>(std::floor(rect.x * scale));
        const int top = static_cast<int>(std::floor(rect.y * scale));
        return {left, top, static_cast<int>(std::ceil(rect.maxX() * scale)) - left,
                static_cast<int>(std::ceil(rect.maxY() * scale)) - top};
    }
    bool operator==(const PixelRect&) const = default;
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
