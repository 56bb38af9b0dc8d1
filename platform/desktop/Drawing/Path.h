#pragma once

#include <vector>

#include "platform/desktop/Drawing/Geometry.h"

namespace platform::drawing {

// An outline made of straight and quadratic segments, in the coordinates of the context that
// draws it.
class Path {
public:
    enum class Verb { move, line, quad, close };
    struct Element {
        Verb verb;
        Point control;  // quad only
        Point to;       // unused by close
    };

    void moveTo(Point to) { elements_.push_back({Verb::move, {}, to}); }
    void lineTo(Point to) { elements_.push_back({Verb::line, {}, to}); }
    void quadTo(Point control, Point to) { elements_.push_back({Verb::quad, control, to}); }
    void close() { elements_.push_back({Verb::close, {}, {}}); }

    // Closed shapes added as their own sub-paths.
    void addRect(const Rect& rect);
    // Corners of the given radius, cut to half the shorter side; drawn as circular arcs.
    void addRoundedRect(const Rect& rect, double cornerRadius);
    // The circle inscribed in the rectangle's shorter side, centred.
    void addInscribedCircle(const Rect& rect);
    void addEllipse(const Rect& rect);

    const std::vector<Element>& elements() const { return elements_; }
    bool isEmpty() const { return elements_.empty(); }

private:
    std::vector<Element> elements_;
};

}  // namespace platform::drawing
