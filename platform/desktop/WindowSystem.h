#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop/Drawing/Geometry.h"

namespace platform::desktop {

// Screen coordinates: points, origin at the bottom-left corner of the first screen, y upward
// (unlike drawing, whose points run down). One point is one pixel.
using Point = drawing::Point;
using Size = drawing::Size;
using PixelRect = drawing::PixelRect;

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double midX() const { return x + width * 0.5; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midY() const { return y + height * 0.5; }
    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    // Left and bottom edges inside, right and top edges outside.
    bool containsPoint(Point point) const;
    // Left and top edges inside, right and bottom edges outside: where a mouse location lies.
    bool containsMouse(Point point) const;
    double intersectionArea(const Rect& other) const;
};

// One display of the session.
struct Screen {
    std::optional<int64_t> number;  // stable while the display stays attached; none when it has none
    Rect frame;
    Rect visibleFrame;              // the frame less panels and docks
    bool operator==(const Screen&) const = default;
};

enum class MouseEventType { leftMouseDown, leftMouseDragged, leftMouseUp };

// A borderless, transparent window above every other window on every workspace that never
// takes the keyboard focus. Made hidden, ignoring the mouse, at (0, 0, 1, 1). Main thread only.
class FloatingWindow {
public:
    // Paints `area` of the window's pixels: premultiplied ARGB, one 32-bit word per pixel in
    // native byte order, rows from the top, strideBytes apart. The window keeps its pixels from
    // one paint to the next: the painter draws the area afresh and leaves every pixel outside it
    // as it is. Called for the whole window whenever it is shown afresh, resized or exposed.
    using Painter =
        std::function<void(uint32_t* pixels, int width, int height, int strideBytes, const PixelRect& area)>;

    virtual ~FloatingWindow() = default;
    virtual Rect frame() const = 0;
    virtual void setFrame(const Rect& frame) = 0;
    // Shows the window above every other one without activating anything.
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    // While ignoring, the mouse reaches whatever lies below the window.
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    virtual bool ignoresMouseEvents() const = 0;
    // Called with the left button's presses, drags and releases on the window.
    virtual void setMouseHandler(std::function<void(MouseEventType)> handler) = 0;
    virtual void setPainter(Painter painter) = 0;
    // Paints the window again soon, once however often it is asked before that.
    virtual void setNeedsDisplay() = 0;
    // Paints only the area (pixels from the window's top-left corner) again soon; the areas asked
    // for before that paint are painted together.
    virtual void setNeedsDisplay(const PixelRect& area) = 0;
};

// Stops a notification when destroyed.
class Subscription {
public:
    virtual ~Subscription() = default;
};

// The session's displays, the pointer and floating windows, used on the main run loop.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // The primary display first; empty when none can be read.
    virtual std::vector<Screen> screens() = 0;
    // The display holding the window with the keyboard focus, else the primary one.
    virtual std::optional<Screen> mainScreen() = 0;
    virtual Point mouseLocation() = 0;
    // Nothing when no window can be made.
    virtual std::shared_ptr<FloatingWindow> makeFloatingWindow() = 0;
    // Calls the handler on the main run loop after displays come, go, move or resize, or their
    // visible frames change.
    virtual std::unique_ptr<Subscription> observeScreenChanges(std::function<void()> handler) = 0;
};

// The process's window system: on first use, the X11 session named by DISPLAY on the main run loop.
std::shared_ptr<WindowSystem> windowSystem();
// Replaces it (tests install a fake) and returns the one it replaced; nullptr makes the next
// windowSystem() open the X11 one afresh.
std::shared_ptr<WindowSystem> setWindowSystem(std::shared_ptr<WindowSystem> replacement);

}  // namespace platform::desktop
