#include "platform/desktop/Drawing/Path.h"

#include <algorithm>
#include <cmath>

namespace platform::drawing {

namespace {

// A quarter of a circle as one quadratic segment is visibly flat; two per quarter stay within a
// fraction of a pixel at the sizes drawn here.
void addQuarterArcs(Path& path, Point center, double rx, double ry, double fromAngle) {
    constexpr int pieces = 2;
    const double step = (M_PI / 2) / pieces;
    for (int i = 0; i < pieces; ++i) {
        const double a0 = fromAngle + i * step;
        const double a1 = a0 + step;
        const double mid = (a0 + a1) / 2;
        const double reach = 1 / std::cos(step / 2);
        path.quadTo({center.x + rx * reach * std::cos(mid), center.y + ry * reach * std::sin(mid)},
                    {center.x + rx * std::cos(a1), center.y + ry * std::sin(a1)});
    }
}

}  // namespace

void Path::addRect(const Rect& rect) {
    moveTo({rect.x, rect.y});
    lineTo({rect.maxX(), rect.y});
    lineTo({rect.maxX(), rect.maxY()});
    lineTo({rect.x, rect.maxY()});
    close();
}

void Path::addRoundedRect(const Rect& rect, double cornerRadius) {
    const double r = std::max(0.0, std::min(cornerRadius, std::min(rect.width, rect.height) / 2));
    if (r == 0) return addRect(rect);
    moveTo({rect.x + r, rect.y});
    lineTo({rect.maxX() - r, rect.y});
    addQuarterArcs(*this, {rect.maxX() - r, rect.y + r}, r, r, -M_PI / 2);
    lineTo({rect.maxX(), rect.maxY() - r});
    addQuarterArcs(*this, {rect.maxX() - r, rect.maxY() - r}, r, r, 0);
    lineTo({rect.x + r, rect.maxY()});
    addQuarterArcs(*this, {rect.x + r, rect.maxY() - r}, r, r, M_PI / 2);
    lineTo({rect.x, rect.y + r});
    addQuarterArcs(*this, {rect.x + r, rect.y + r}, r, r, M_PI);
    close();
}

void Path::addEllipse(const Rect& rect) {
    const Point c = rect.center();
    const double rx = rect.width / 2, ry = rect.height / 2;
    moveTo({c.x + rx, c.y});
    for (int quarter = 0; quarter < 4; ++quarter) addQuarterArcs(*this, c, rx, ry, quarter * M_PI / 2);
    close();
}

void Path::addInscribedCircle(const Rect& rect) {
    const double d = std::min(rect.width, rect.height);
    const Point c = rect.center();
    addEllipse({c.x - d / 2, c.y - d / 2, d, d});
}

}  // namespace platform::drawing
