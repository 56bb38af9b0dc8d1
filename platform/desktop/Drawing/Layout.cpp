/*
 * Turns a tree of immutable, shared nodes into sizes and drawing. Each View holds one const Node,
 * and every modifier wraps the receiver's node in a new node, so one node may sit in several
 * trees. Layout is not cached: sizeThatFits answers a proposal, and draw measures the children
 * again from the rect it is handed, so sizeThatFits must give the same answer for the same
 * proposal. Stacks split their main axis by flexibility. renderImage and drawIntoPixels offer the
 * view a size, centre its answer and draw it through a DrawingContext into an ImageSurface.
 */
#include "platform/desktop/Drawing/Layout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/desktop/Drawing/DrawingContext.h"

namespace platform::drawing {

// The interface every layout node implements. Nodes are held as shared_ptr<const Node>, so none of
// these methods may change the node.
struct View::Node {
    virtual ~Node() = default;
    virtual Size sizeThatFits(ProposedSize proposal) const = 0;
    virtual void draw(DrawingContext& context, const Rect& rect) const = 0;
    // Spacers take their size from the stack they are in.
    virtual std::optional<double> spacerMinLength() const { return std::nullopt; }
    // How far beyond its frame the view may draw (its shadows), in points.
    virtual double overflow() const { return 0; }
    // Where the view drawn into `rect` may put ink.
    virtual Rect inkRect(const Rect& rect) const { return rect.insetBy(-overflow(), -overflow()); }
};

namespace {

using Node = View::Node;
// Offered along a stack's axis to find the most a child will take, and used as the open maximum by
// FlexibleFrame::fill.
constexpr double layoutInfinity = std::numeric_limits<double>::infinity();
// What a shape or canvas answers when its size is left open.
constexpr double layoutDefaultSide = 10;

// Gives the share of leftover space that goes before the content: leading 0, center 0.5, and any
// other value 1.
double horizontalFraction(HorizontalAlignment alignment) {
    return alignment == HorizontalAlignment::leading ? 0 : alignment == HorizontalAlignment::center ? 0.5 : 1;
}

double verticalFraction(VerticalAlignment alignment) {
    return alignment == VerticalAlignment::top ? 0 : alignment == VerticalAlignment::center ? 0.5 : 1;
}

// Aligns `size` inside `in`. For example, width 20 in a rect at x 10 that is 100 wide, centred,
// gives x = 10 + 80 * 0.5 = 50. A size larger than `in` gives a negative leftover, so the content
// hangs over both edges by the same amount when centred.
Rect placed(Size size, const Rect& in, Alignment alignment) {
    return {in.x + (in.width - size.width) * horizontalFraction(alignment.horizontal),
            in.y + (in.height - size.height) * verticalFraction(alignment.vertical), size.width, size.height};
}

// Turns the paint's start, end and center, which are unit points, into absolute points of `rect`.
// All three are mapped whatever kind of paint it is.
Paint paintInFrame(const Paint& paint, const Rect& rect) {
    Paint resolved = paint;
    resolved.start = UnitPoint{paint.start.x, paint.start.y}.in(rect);
    resolved.end = UnitPoint{paint.end.x, paint.end.y}.in(rect);
    resolved.center = UnitPoint{paint.center.x, paint.center.y}.in(rect);
    return resolved;
}

// An open or infinite side gives the default of 10, and a negative side gives 0, so a canvas never
// answers infinity.
double sideOrDefault(std::optional<double> side) {
    return side && std::isfinite(*side) ? std::max(0.0, *side) : layoutDefaultSide;
}

// The text is measured once, in the constructor. Width shrinks to fit the offer, but height is
// always the measured line height.
struct TextNode final : Node {
    std::string text;
    TextStyle style;
    Paint paint;
    Size ideal;

    TextNode(std::string t, TextStyle s, Paint p) : text(std::move(t)), style(s), paint(std::move(p)) {
        ideal = DrawingContext::measureText(text, style);
    }
    Size sizeThatFits(ProposedSize proposal) const override {
        // Offered 50 with an ideal of 80, the answer is 50. Offered 200, or nothing, the answer is
        // 80. A negative offer gives 0.
        const double width = proposal.width ? std::min(std::max(0.0, *proposal.width), ideal.width) : ideal.width;
        return {width, ideal.height};
    }
    void draw(DrawingContext& context, const Rect& rect) const override {
        // The line is centred vertically in whatever height the rect has.
        const Point origin{rect.x, rect.y + (rect.height - ideal.height) / 2};
        // Small slack so rounding of the measured width never cuts a text that fits.
        const double maxWidth = rect.width + 1e-6 < ideal.width ? rect.width : -1;
        // The paint's frame is the line's own box, not the whole rect, so a gradient spans the
        // glyphs' height.
        context.drawText(text, style, paintInFrame(paint, {rect.x, origin.y, rect.width, ideal.height}), origin,
                         maxWidth);
    }
};

// Takes every side it is offered. An infinite offer comes back infinite, so inside a stack its
// flexibility is infinite and it is sized after every finite child.
struct ShapeNode final : Node {
    Shape shape;
    Paint paint;
    double strokeWidth;  // 0: filled

    ShapeNode(Shape s, Paint p, double w) : shape(s), paint(std::move(p)), strokeWidth(w) {}
    Size sizeThatFits(ProposedSize proposal) const override {
        // An open side gives the default of 10, and a negative offer gives 0.
        return {proposal.width ? std::max(0.0, *proposal.width) : layoutDefaultSide,
                proposal.height ? std::max(0.0, *proposal.height) : layoutDefaultSide};
    }
    void draw(DrawingContext& context, const Rect& rect) const override {
        // A width of zero or less means filled.
        if (strokeWidth <= 0) return context.fill(shape.pathIn(rect), paintInFrame(paint, rect));
        // The outline is stroked centred on a path inset by half the line width, so the outer edge
        // of the stroke lies on the rect's edge. The corner radius shrinks by the same half width
        // to stay concentric: radius 10 with width 4 becomes radius 8, inset by 2.
        Shape inner = shape;
        inner.cornerRadius = std::max(0.0, shape.cornerRadius - strokeWidth / 2);
        context.stroke(inner.pathIn(rect.insetBy(strokeWidth / 2, strokeWidth / 2)), paintInFrame(paint, rect),
                       strokeWidth);
    }
};

// A free drawing callback with an optional ink box. In a stack its flexibility is 10, because it
// answers 0 to a zero offer and 10 to an infinite one.
struct CanvasNode final : Node {
    std::function<void(DrawingContext&, Size)> drawing;
    std::function<Rect(Size)> inkBounds;

    CanvasNode(std::function<void(DrawingContext&, Size)> d, std::function<Rect(Size)> i)
        : drawing(std::move(d)), inkBounds(std::move(i)) {}
    // `inkBounds` is given in the canvas's own coordinates, so its origin is shifted by the rect's
    // origin. Without it the whole rect counts as ink.
    Rect inkRect(const Rect& rect) const override {
        if (!inkBounds) return rect;
        const Rect ink = inkBounds(rect.size());
        return {rect.x + ink.x, rect.y + ink.y, ink.width, ink.height};
    }
    Size sizeThatFits(ProposedSize proposal) const override {
        return {sideOrDefault(proposal.width), sideOrDefault(proposal.height)};
    }
    // The callback sees the rect's top-left as its origin. Save and restore keep its transform,
    // and any state it sets, from leaking into later siblings.
    void draw(DrawingContext& context, const Rect& rect) const override {
        context.save();
        context.translate(rect.x, rect.y);
        drawing(context, rect.size());
        context.restore();
    }
};

// A stack never asks a spacer's sizeThatFits. It reads spacerMinLength through childSize instead,
// so this answer applies only outside a stack.
struct SpacerNode final : Node {
    double minLength;

    explicit SpacerNode(double m) : minLength(m) {}
    // Outside a stack a spacer is as small as it may be.
    Size sizeThatFits(ProposedSize) const override { return {minLength, minLength}; }
    void draw(DrawingContext&, const Rect&) const override {}
    std::optional<double> spacerMinLength() const override { return minLength; }
};

// Answers zero size and draws nothing.
struct EmptyNode final : Node {
    Size sizeThatFits(ProposedSize) const override { return {}; }
    void draw(DrawingContext&, const Rect&) const override {}
};

// Children of a stack get the room along its axis in order of flexibility, least flexible first,
// each offered an equal share of what is left.
struct StackNode final : Node {
    // `crossFraction` is the 0, 0.5 or 1 from the alignment. It places each child across the axis
    // within the stack's height or width.
    bool isHorizontal;
    double spacing;
    double crossFraction;
    std::vector<std::shared_ptr<const Node>> children;

    StackNode(bool h, double s, double f, std::vector<std::shared_ptr<const Node>> c)
        : isHorizontal(h), spacing(s), crossFraction(f), children(std::move(c)) {}

    // `along` and `across` read a size in the stack's axis. `proposal` builds an offer back in
    // width/height order.
    double along(Size size) const { return isHorizontal ? size.width : size.height; }
    double across(Size size) const { return isHorizontal ? size.height : size.width; }
    ProposedSize proposal(std::optional<double> alongValue, std::optional<double> acrossValue) const {
        return isHorizontal ? ProposedSize{alongValue, acrossValue} : ProposedSize{acrossValue, alongValue};
    }
    // A spacer answers the larger of its minimum and the offer along the axis (minimum 8 offered
    // 30 gives 30; offered nothing gives 8), and zero across, so it never widens the stack.
    Size childSize(const Node& child, std::optional<double> alongValue, std::optional<double> acrossValue) const {
        if (auto minLength = child.spacerMinLength()) {
            const double length = alongValue ? std::max(*minLength, *alongValue) : *minLength;
            return isHorizontal ? Size{length, 0} : Size{0, length};
        }
        return child.sizeThatFits(proposal(alongValue, acrossValue));
    }

    // Returns one size per child, in the children's order.
    std::vector<Size> allocate(ProposedSize offered) const {
        const std::optional<double> alongOffered = isHorizontal ? offered.width : offered.height;
        const std::optional<double> acrossOffered = isHorizontal ? offered.height : offered.width;
        std::vector<Size> sizes(children.size());
        // With no length along the axis there is nothing to share, so each child is asked for its
        // ideal length.
        if (!alongOffered) {
            for (size_t i = 0; i < children.size(); ++i) sizes[i] = childSize(*children[i], std::nullopt, acrossOffered);
            return sizes;
        }
        // Spacers take what the others leave, so they come last whatever their flexibility.
        std::vector<size_t> order, spacers;
        std::vector<double> flexibility(children.size());
        double reservedForSpacers = 0;
        for (size_t i = 0; i < children.size(); ++i) {
            if (auto minLength = children[i]->spacerMinLength()) {
                spacers.push_back(i);
                reservedForSpacers += *minLength;
                continue;
            }
            order.push_back(i);
            // Flexibility is what a child takes at an infinite offer minus what it takes at zero.
            // A text's flexibility is its ideal width, and a shape's is infinite.
            const double least = along(childSize(*children[i], 0.0, acrossOffered));
            const double most = along(childSize(*children[i], layoutInfinity, acrossOffered));
            flexibility[i] = most - least;
        }
        // stable_sort keeps children of equal flexibility in their written order.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return flexibility[a] < flexibility[b]; });
        // Spacing is taken out for the gaps between all children, spacers included.
        double remaining = *alongOffered - spacing * static_cast<double>(children.size() - 1);
        // The spacers' minimums are held back, so rigid children cannot eat into them.
        double forOthers = remaining - reservedForSpacers;
        size_t left = order.size();
        for (size_t index : order) {
            // Each child is offered an equal share of what is still left. Whatever a child
            // declines goes to those after it. Offered 200 with no spacing, a text of ideal 50
            // goes first: it is offered 100 and takes 50. The rectangle after it is then offered
            // 150 and takes it.
            const double share = std::max(0.0, forOthers / static_cast<double>(left));
            sizes[index] = childSize(*children[index], share, acrossOffered);
            // `forOthers` excludes the spacers' reserve, while `remaining` tracks the real room
            // that is left for the spacers.
            forOthers -= along(sizes[index]);
            remaining -= along(sizes[index]);
            --left;
        }
        left = spacers.size();
        for (size_t index : spacers) {
            // Spacers split whatever the others left, each taking at least its minimum. The max
            // with zero keeps an overfull stack from offering negative lengths.
            sizes[index] = childSize(*children[index], std::max(0.0, remaining / static_cast<double>(left)), acrossOffered);
            remaining -= along(sizes[index]);
            --left;
        }
        return sizes;
    }

    // Children's shadows can reach outside the stack, so the stack reports the largest overflow of
    // any child.
    double overflow() const override {
        double most = 0;
        for (const auto& child : children) most = std::max(most, child->overflow());
        return most;
    }
    Size sizeThatFits(ProposedSize offered) const override {
        // The empty case returns before the spacing computation, which multiplies by the child
        // count minus one.
        if (children.empty()) return {};
        // The length along the axis is the sum of the children's lengths plus the gaps. The length
        // across is the largest child's.
        double alongTotal = spacing * static_cast<double>(children.size() - 1), acrossMax = 0;
        for (const Size& size : allocate(offered)) {
            alongTotal += along(size);
            acrossMax = std::max(acrossMax, across(size));
        }
        return isHorizontal ? Size{alongTotal, acrossMax} : Size{acrossMax, alongTotal};
    }

    void draw(DrawingContext& context, const Rect& rect) const override {
        // The rect is offered as a definite size on both sides, so the shares are worked out again
        // from the space actually given.
        const std::vector<Size> sizes = allocate({rect.width, rect.height});
        double position = isHorizontal ? rect.x : rect.y;
        for (size_t i = 0; i < children.size(); ++i) {
            const Size size = sizes[i];
            // Children are laid end to end along the axis and aligned across it by
            // `crossFraction`.
            const Rect childRect =
                isHorizontal ? Rect{position, rect.y + (rect.height - size.height) * crossFraction, size.width, size.height}
                             : Rect{rect.x + (rect.width - size.width) * crossFraction, position, size.width, size.height};
            children[i]->draw(context, childRect);
            position += along(size) + spacing;
        }
    }
};

// Every child gets the same proposal, and the answer is the largest width and the largest height
// among them.
struct ZStackNode final : Node {
    Alignment alignment;
    std::vector<std::shared_ptr<const Node>> children;

    ZStackNode(Alignment a, std::vector<std::shared_ptr<const Node>> c) : alignment(a), children(std::move(c)) {}
    double overflow() const override {
        double most = 0;
        for (const auto& child : children) most = std::max(most, child->overflow());
        return most;
    }
    Size sizeThatFits(ProposedSize proposal) const override {
        Size result;
        for (const auto& child : children) {
            const Size size = child->sizeThatFits(proposal);
            result = {std::max(result.width, size.width), std::max(result.height, size.height)};
        }
        return result;
    }
    void draw(DrawingContext& context, const Rect& rect) const override {
        for (const auto& child : children) {
            // Each child is measured again against the rect and aligned in it, so children smaller
            // than the stack follow `alignment`.
            child->draw(context, placed(child->sizeThatFits({rect.width, rect.height}), rect, alignment));
        }
    }
};

// Insets of 8 on each side, offered width 100: the child is offered 84, answers 60, and the
// padding answers 76.
struct PaddingNode final : Node {
    std::shared_ptr<const Node> child;
    Insets insets;

    PaddingNode(std::shared_ptr<const Node> c, Insets i) : child(std::move(c)), insets(i) {}
    double overflow() const override { return child->overflow(); }
    Size sizeThatFits(ProposedSize proposal) const override {
        const double dx = insets.leading + insets.trailing, dy = insets.top + insets.bottom;
        // An open side stays open, and a definite side is reduced by the insets but never below
        // zero.
        auto less = [](std::optional<double> side, double by) -> std::optional<double> {
            if (!side) return std::nullopt;
            return std::max(0.0, *side - by);
        };
        const Size size = child->sizeThatFits({less(proposal.width, dx), less(proposal.height, dy)});
        return {size.width + dx, size.height + dy};
    }
    void draw(DrawingContext& context, const Rect& rect) const override {
        // The inner rect is clamped at zero size when the insets are larger than the rect.
        child->draw(context, {rect.x + insets.leading, rect.y + insets.top,
                              std::max(0.0, rect.width - insets.leading - insets.trailing),
                              std::max(0.0, rect.height - insets.top - insets.bottom)});
    }
};

// A set side is both offered to the child and answered whatever the child takes. An open side
// passes the proposal through and answers the child's size.
struct FixedFrameNode final : Node {
    std::shared_ptr<const Node> child;
    std::optional<double> width, height;
    Alignment alignment;

    FixedFrameNode(std::shared_ptr<const Node> c, std::optional<double> w, std::optional<double> h, Alignment a)
        : child(std::move(c)), width(w), height(h), alignment(a) {}
    double overflow() const override { return child->overflow(); }
    Size sizeThatFits(ProposedSize proposal) const override {
        const Size size = child->sizeThatFits({width ? width : proposal.width, height ? height : proposal.height});
        return {width.value_or(size.width), height.value_or(size.height)};
    }
    void draw(DrawingContext& context, const Rect& rect) const override {
        // The child is drawn at its own answer, aligned in the frame. A child larger than the
        // frame hangs over its edges.
        child->draw(context, placed(child->sizeThatFits({rect.width, rect.height}), rect, alignment));
    }
};

// An open bound takes the child's size: the frame answers the offer (the child's size when there
// is none) raised to its minimum and lowered to its maximum.
struct FlexibleFrameNode final : Node {
    // `bounds` may leave any of its four limits open.
    std::shared_ptr<const Node> child;
    FlexibleFrame bounds;
    Alignment alignment;

    FlexibleFrameNode(std::shared_ptr<const Node> c, FlexibleFrame b, Alignment a)
        : child(std::move(c)), bounds(b), alignment(a) {}

    // An open offer stays open. Otherwise it is clamped to the maximum and then raised to the
    // minimum, so the minimum wins when the two cross. Offered 500 with a maximum of 300, the
    // child is offered 300.
    static std::optional<double> offerToChild(std::optional<double> offered, std::optional<double> least,
                                              std::optional<double> most) {
        if (!offered) return std::nullopt;
        double value = *offered;
        if (most) value = std::min(value, *most);
        if (least) value = std::max(value, *least);
        return value;
    }
    // With FlexibleFrame::fill (maximum infinite, no minimum) and a child of 40, an offer of 500
    // gives low 40, high infinity and value 500, so the answer is 500. With no offer the value is
    // the child's 40, so the answer is 40.
    static double answer(std::optional<double> offered, double childSide, std::optional<double> least,
                         std::optional<double> most) {
        const double low = least.value_or(childSide);
        const double high = most.value_or(childSide);
        const double value = offered ? *offered : childSide;
        return std::max(low, std::min(high, value));
    }
    double overflow() const override { return child->overflow(); }
    Size sizeThatFits(ProposedSize proposal) const override {
        const Size size = child->sizeThatFits({offerToChild(proposal.width, bounds.minWidth, bounds.maxWidth),
                                               offerToChild(proposal.height, bounds.minHeight, bounds.maxHeight)});
        return {answer(proposal.width, size.width, bounds.minWidth, bounds.maxWidth),
                answer(proposal.height, size.height, bounds.minHeight, bounds.maxHeight)};
    }
    // The child gets the same clamped offer as in sizeThatFits and is aligned in the frame's rect.
    void draw(DrawingContext& context, const Rect& rect) const override {
        const Size size = child->sizeThatFits({offerToChild(rect.width, bounds.minWidth, bounds.maxWidth),
                                               offerToChild(rect.height, bounds.minHeight, bounds.maxHeight)});
        child->draw(context, placed(size, rect, alignment));
    }
};

// The size comes only from `child`. The layer is measured against that size, aligned, and drawn
// before the child or after it, depending on `isAbove`.
struct LayeredNode final : Node {
    std::shared_ptr<const Node> child;
    std::shared_ptr<const Node> layer;
    Alignment alignment;
    bool isAbove;

    LayeredNode(std::shared_ptr<const Node> c, std::shared_ptr<const Node> l, Alignment a, bool above)
        : child(std::move(c)), layer(std::move(l)), alignment(a), isAbove(above) {}
    double overflow() const override { return std::max(child->overflow(), layer->overflow()); }
    Size sizeThatFits(ProposedSize proposal) const override { return child->sizeThatFits(proposal); }
    void draw(DrawingContext& context, const Rect& rect) const override {
        const Rect layerRect = placed(layer->sizeThatFits({rect.width, rect.height}), rect, alignment);
        if (!isAbove) layer->draw(context, layerRect);
        child->draw(context, rect);
        if (isAbove) layer->draw(context, layerRect);
    }
};

struct ShadowNode final : Node {
    std::shared_ptr<const Node> child;
    Color color;
    double radius;
    Point offset;

    ShadowNode(std::shared_ptr<const Node> c, Color col, double r, Point o)
        : child(std::move(c)), color(col), radius(r), offset(o) {}
    // The blur reaches three deviations (1.5 radius) beyond what it blurs.
    double overflow() const override {
        // The larger offset component is added on top of the blur reach. A shadow on a shadow adds
        // both.
        return child->overflow() + 1.5 * radius + std::max(std::abs(offset.x), std::abs(offset.y));
    }
    Size sizeThatFits(ProposedSize proposal) const override { return child->sizeThatFits(proposal); }
    void draw(DrawingContext& context, const Rect& rect) const override {
        // The child's ink rect, which already includes its own overflow or a canvas's ink bounds,
        // is passed as the region the child may paint. The child is drawn through the layer
        // context that the callback receives.
        context.drawWithShadow(child->inkRect(rect), color, radius, offset,
                               [&](DrawingContext& layer) { child->draw(layer, rect); });
    }
};

// Clips the child to the shape's path in its rect. Save and restore limit the clip to this child.
struct ClipNode final : Node {
    std::shared_ptr<const Node> child;
    Shape shape;

    ClipNode(std::shared_ptr<const Node> c, Shape s) : child(std::move(c)), shape(s) {}
    double overflow() const override { return child->overflow(); }
    Size sizeThatFits(ProposedSize proposal) const override { return child->sizeThatFits(proposal); }
    void draw(DrawingContext& context, const Rect& rect) const override {
        context.save();
        context.clip(shape.pathIn(rect));
        child->draw(context, rect);
        context.restore();
    }
};

struct FixedSizeNode final : Node {
    std::shared_ptr<const Node> child;

    explicit FixedSizeNode(std::shared_ptr<const Node> c) : child(std::move(c)) {}
    double overflow() const override { return child->overflow(); }
    // The proposal is ignored, and the child is always asked for its ideal.
    Size sizeThatFits(ProposedSize) const override { return child->sizeThatFits({}); }
    void draw(DrawingContext& context, const Rect& rect) const override {
        // The child is drawn at its ideal size, centred in the rect, since an empty Alignment is
        // center on both axes.
        child->draw(context, placed(child->sizeThatFits({}), rect, {}));
    }
};

// A four-pointed star: its points on the axes at `outer`, its waist at `inner` on the diagonals.
void addLayoutStar(Path& path, Point c, double outer, double inner) {
    // The control points at (±w, ±w) lie at distance `inner` from the centre on the diagonals,
    // because w·√2 = inner. Each quadratic curve bends from one axis point towards the centre and
    // on to the next.
    const double w = inner / std::sqrt(2.0);
    path.moveTo({c.x, c.y - outer});
    path.quadTo({c.x + w, c.y - w}, {c.x + outer, c.y});
    path.quadTo({c.x + w, c.y + w}, {c.x, c.y + outer});
    path.quadTo({c.x - w, c.y + w}, {c.x - outer, c.y});
    path.quadTo({c.x - w, c.y - w}, {c.x, c.y - outer});
    path.close();
}

// The size follows the style alone, and every proposal is ignored. A regular style at 20 points
// gives 26 × 25, and semibold makes it 5% larger.
struct SparklesNode final : Node {
    Paint paint;
    Size size;

    SparklesNode(TextStyle style, Paint p) : paint(std::move(p)) {
        const double boldness = style.weight == TextStyle::Weight::semibold ? 1.05 : 1.0;
        size = {style.sizePoints * 1.3 * boldness, style.sizePoints * 1.25 * boldness};
    }
    Size sizeThatFits(ProposedSize) const override { return size; }
    void draw(DrawingContext& context, const Rect& rect) const override {
        // The smaller side scales the stars, so they keep their shape in a rect that is not
        // square.
        const double unit = std::min(rect.width, rect.height);
        Path path;
        // The big star low and left, two small ones up and right, as a glyph of this kind draws.
        addLayoutStar(path, {rect.x + rect.width * 0.42, rect.y + rect.height * 0.58}, unit * 0.40, unit * 0.13);
        addLayoutStar(path, {rect.x + rect.width * 0.80, rect.y + rect.height * 0.22}, unit * 0.19, unit * 0.06);
        addLayoutStar(path, {rect.x + rect.width * 0.86, rect.y + rect.height * 0.74}, unit * 0.12, unit * 0.04);
        // All three stars form one path and are filled in a single call, with the gradient mapped
        // over the whole rect.
        context.fill(path, paintInFrame(paint, rect));
    }
};

}  // namespace

// No minimum and an infinite maximum: the frame answers any definite offer in full, and the
// child's size when the offer is open.
FlexibleFrame FlexibleFrame::fill() { return {std::nullopt, layoutInfinity, std::nullopt, layoutInfinity}; }

// cornerRadius is used only for a rounded rectangle. A circle is inscribed in the rect.
Path Shape::pathIn(const Rect& rect) const {
    Path path;
    switch (kind) {
        case Kind::rectangle: path.addRect(rect); break;
        case Kind::roundedRectangle: path.addRoundedRect(rect, cornerRadius); break;
        case Kind::circle: path.addInscribedCircle(rect); break;
    }
    return path;
}

Size View::sizeThatFits(ProposedSize proposal) const { return node_->sizeThatFits(proposal); }
void View::draw(DrawingContext& context, const Rect& rect) const { node_->draw(context, rect); }

// Each modifier shares the receiver's node inside a new one, so the original View is unchanged and
// can still be used.
View View::padding(Insets insets) const { return View(std::make_shared<PaddingNode>(node_, insets)); }
View View::frame(std::optional<double> width, std::optional<double> height, Alignment alignment) const {
    return View(std::make_shared<FixedFrameNode>(node_, width, height, alignment));
}
View View::frame(FlexibleFrame bounds, Alignment alignment) const {
    return View(std::make_shared<FlexibleFrameNode>(node_, bounds, alignment));
}
// Behind and above both use LayeredNode, and only the last flag differs.
View View::background(View behind, Alignment alignment) const {
    return View(std::make_shared<LayeredNode>(node_, behind.node_, alignment, false));
}
View View::overlay(View above, Alignment alignment) const {
    return View(std::make_shared<LayeredNode>(node_, above.node_, alignment, true));
}
View View::shadow(Color color, double radius, Point offset) const {
    return View(std::make_shared<ShadowNode>(node_, color, radius, offset));
}
View View::clipped(Shape shape) const { return View(std::make_shared<ClipNode>(node_, shape)); }
View View::fixedSize() const { return View(std::make_shared<FixedSizeNode>(node_)); }

// The text is measured here, when the node is built, not when it is drawn.
View text(std::string text, TextStyle style, Paint paint) {
    return View(std::make_shared<TextNode>(std::move(text), style, std::move(paint)));
}
// A stroke width of 0 makes the ShapeNode fill.
View fill(Shape shape, Paint paint) { return View(std::make_shared<ShapeNode>(shape, std::move(paint), 0)); }
View strokeBorder(Shape shape, Paint paint, double lineWidth) {
    return View(std::make_shared<ShapeNode>(shape, std::move(paint), lineWidth));
}
View canvas(std::function<void(DrawingContext&, Size)> draw, std::function<Rect(Size)> inkBounds) {
    return View(std::make_shared<CanvasNode>(std::move(draw), std::move(inkBounds)));
}
View spacer(double minLength) { return View(std::make_shared<SpacerNode>(minLength)); }
View emptyView() { return View(std::make_shared<EmptyNode>()); }

namespace {

// Takes each view's node in order and shares it rather than rebuilding it.
std::vector<std::shared_ptr<const Node>> nodesOfViews(const std::vector<View>& views) {
    std::vector<std::shared_ptr<const Node>> nodes;
    for (const View& view : views) nodes.push_back(view.node());
    return nodes;
}

}  // namespace

// A horizontal stack aligns its children vertically, so its cross fraction comes from a
// VerticalAlignment.
View hstack(VerticalAlignment alignment, double spacing, std::vector<View> children) {
    return View(std::make_shared<StackNode>(true, spacing, verticalFraction(alignment), nodesOfViews(children)));
}
View vstack(HorizontalAlignment alignment, double spacing, std::vector<View> children) {
    return View(std::make_shared<StackNode>(false, spacing, horizontalFraction(alignment), nodesOfViews(children)));
}
View zstack(Alignment alignment, std::vector<View> children) {
    return View(std::make_shared<ZStackNode>(alignment, nodesOfViews(children)));
}

// "sparkles" is the only name accepted. Any other name throws before a node is built.
View symbol(const std::string& name, TextStyle style, Paint paint) {
    if (name != "sparkles") throw std::invalid_argument("no symbol named \"" + name + "\"");
    return View(std::make_shared<SparklesNode>(style, std::move(paint)));
}

// An infinite or zero ideal size is caught by the size check in the overload below, which returns
// nothing.
std::optional<ImageSurface> renderImage(const View& view, double scale) {
    return renderImage(view, view.idealSize(), scale);
}

namespace {

// The view offered `size`, drawn at what it answers, centred.
void drawCentred(const View& view, Size size, DrawingContext& context) {
    // Offers the view the whole area and centres whatever it answers, the same as a ZStack with
    // one child.
    const Size answered = view.sizeThatFits({size.width, size.height});
    view.draw(context, placed(answered, {0, 0, size.width, size.height}, {}));
}

}  // namespace

std::optional<ImageSurface> renderImage(const View& view, Size size, double scale) {
    // Sizes are rounded to whole pixels, so 100.4 points at scale 2 gives 200.8 and then 201. The
    // negated check also rejects NaN, because every comparison with NaN is false.
    const double widthPixels = std::round(size.width * scale), heightPixels = std::round(size.height * scale);
    if (!(widthPixels >= 1 && heightPixels >= 1 && widthPixels <= 16384 && heightPixels <= 16384)) return std::nullopt;
    ImageSurface image(static_cast<int>(widthPixels), static_cast<int>(heightPixels));
    {
        // The block ends the context's life before the image is moved out.
        DrawingContext context(image, scale);
        drawCentred(view, size, context);
    }
    return image;
}

void drawIntoPixels(const View& view, Size size, double scale, uint32_t* pixels, int widthPixels, int heightPixels,
                    int strideBytes, const PixelRect& area) {
    // The area is first cut to the buffer's bounds. If nothing is left, no pixel is touched and no
    // surface is built.
    const PixelRect clip = area.intersected({0, 0, widthPixels, heightPixels});
    if (clip.isEmpty()) return;
    // borrowing checks the stride before any row is cleared, so a bad stride throws with the
    // caller's pixels unchanged.
    ImageSurface image = ImageSurface::borrowing(pixels, widthPixels, heightPixels, strideBytes);
    // strideBytes / 4 is the number of pixels per row. Only the clipped span of each row is set to
    // 0, which is transparent.
    for (int y = clip.y; y < clip.maxY(); ++y)
        std::fill_n(pixels + static_cast<size_t>(y) * static_cast<size_t>(strideBytes / 4) + clip.x, clip.width, 0u);
    {
        DrawingContext context(image, scale);
        Path clipPath;
        // The context draws in points, so the pixel clip is divided by the scale: pixel x 40 at
        // scale 2 becomes 20 points.
        clipPath.addRect({clip.x / scale, clip.y / scale, clip.width / scale, clip.height / scale});
        context.clip(clipPath);
        // The view is laid out over the whole `size` exactly as renderImage would, and only the
        // clip limits which pixels change.
        drawCentred(view, size, context);
    }
    image.data();  // finishes the drawing into the caller's pixels
}

}  // namespace platform::drawing
