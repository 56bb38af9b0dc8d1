#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/Drawing/Geometry.h"
#include "platform/desktop/Drawing/ImageSurface.h"
#include "platform/desktop/Drawing/Path.h"
#include "platform/desktop/Drawing/TextStyle.h"

// Declarative views with the sizing rules of a stack-based layout: a parent proposes a size
// (either side may be left open, meaning "your ideal"), the child answers with the size it takes,
// and the parent places it. Views are immutable values; build them, then draw or render them.
namespace platform::drawing {

class DrawingContext;

struct ProposedSize {
    std::optional<double> width;
    std::optional<double> height;
};

enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom };

struct Alignment {
    HorizontalAlignment horizontal = HorizontalAlignment::center;
    VerticalAlignment vertical = VerticalAlignment::center;
    static constexpr Alignment center() { return {}; }
    static constexpr Alignment top() { return {HorizontalAlignment::center, VerticalAlignment::top}; }
    static constexpr Alignment leading() { return {HorizontalAlignment::leading, VerticalAlignment::center}; }
    static constexpr Alignment trailing() { return {HorizontalAlignment::trailing, VerticalAlignment::center}; }
};

// Bounds of a flexible frame; an open bound takes the child's size. Use infinity to fill.
struct FlexibleFrame {
    std::optional<double> minWidth, maxWidth, minHeight, maxHeight;
    static FlexibleFrame fill();
};

// A shape that fills whatever rectangle it is given.
struct Shape {
    enum class Kind { rectangle, roundedRectangle, circle };
    Kind kind = Kind::rectangle;
    double cornerRadius = 0;

    static Shape rectangle() { return {}; }
    static Shape roundedRectangle(double cornerRadius) { return {Kind::roundedRectangle, cornerRadius}; }
    static Shape circle() { return {Kind::circle, 0}; }
    Path pathIn(const Rect& rect) const;
};

class View {
public:
    struct Node;
    explicit View(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    const std::shared_ptr<const Node>& node() const { return node_; }

    Size sizeThatFits(ProposedSize proposal) const;
    Size idealSize() const { return sizeThatFits({}); }
    // Draws the view into `rect`, which should be a size the view answered.
    void draw(DrawingContext& context, const Rect& rect) const;

    View padding(Insets insets) const;
    View padding(double all) const { return padding(Insets::all(all)); }
    View padding(double horizontal, double vertical) const {
        return padding(Insets{vertical, horizontal, vertical, horizontal});
    }
    // Fixed sides; an open side takes the child's answer.
    View frame(std::optional<double> width, std::optional<double> height, Alignment alignment = {}) const;
    View frame(FlexibleFrame bounds, Alignment alignment = {}) const;
    // Drawn behind (over) the view at the view's size; the view's size is unchanged.
    View background(View behind, Alignment alignment = {}) const;
    View overlay(View above, Alignment alignment = {}) const;
    // A blurred copy of the view in `color` beneath it (the blur's deviation is radius / 2).
    View shadow(Color color, double radius, Point offset = {}) const;
    View clipped(Shape shape) const;
    // Always takes its ideal size, whatever is proposed.
    View fixedSize() const;

private:
    std::shared_ptr<const Node> node_;
};

// One line of text; offered less than its width it ends in "…". Gradient points of the paint are
// unit points of the text's frame.
View text(std::string text, TextStyle style, Paint paint);
View fill(Shape shape, Paint paint);
// The shape's outline stroked inside its edge.
View strokeBorder(Shape shape, Paint paint, double lineWidth);
// Takes the offered size and draws with (context, size), the origin at its top-left corner.
// `inkBounds`, when given, tells for a size where the drawing can put ink (in the same
// coordinates), so that a shadow of the canvas blurs only that part of it.
View canvas(std::function<void(DrawingContext&, Size)> draw, std::function<Rect(Size)> inkBounds = nullptr);
// In a stack: takes the room the other children leave, at least `minLength` along the stack.
View spacer(double minLength = 0);
View hstack(VerticalAlignment alignment, double spacing, std::vector<View> children);
View vstack(HorizontalAlignment alignment, double spacing, std::vector<View> children);
View zstack(Alignment alignment, std::vector<View> children);
View emptyView();
// A vector symbol sized like a glyph of the style: "sparkles", a large four-pointed star with two
// small ones. Throws std::invalid_argument for another name.
View symbol(const std::string& name, TextStyle style, Paint paint);

// Draws the view at its ideal size into a new image of `scale` pixels per point; nothing when the
// ideal size is empty or not finite.
std::optional<ImageSurface> renderImage(const View& view, double scale);
// The same with the view offered `size` (a window's content, say) and drawn at what it answers,
// centred in an image of that size.
std::optional<ImageSurface> renderImage(const View& view, Size size, double scale);
// Draws the view as that renderImage would, into the caller's pixels (laid out as an
// ImageSurface's, `widthPixels` x `heightPixels`, rows `strideBytes` apart), but only inside
// `area`: the area is cleared to transparent first, and no pixel outside it changes. What cannot
// reach the area is not drawn, so a small area costs little.
void drawIntoPixels(const View& view, Size size, double scale, uint32_t* pixels, int widthPixels, int heightPixels,
                    int strideBytes, const PixelRect& area);

}  // namespace platform::drawing
