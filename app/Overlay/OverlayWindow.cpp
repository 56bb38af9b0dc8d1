/*
 * Shows the overlay in a floating window and keeps it placed. set() records a state in the model,
 * flashes the orb or plays the chime, resizes the window about its centre, places it on a screen,
 * and schedules the return to idle. Placement tries the screen last used, then the screen of the
 * focused element, then the main screen, then the screen under the mouse; a drag release pins an
 * origin that later placements only clamp. Repeating main-run-loop timers follow the focused
 * screen, reload the config, switch mouse pass-through by cursor distance and, while the orb
 * shows, redraw its area about sixty times a second. Impl owns every timer, the screen observation
 * and the model observer, and clears the window's callbacks when destroyed.
 */
#include "app/Overlay/OverlayWindow.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/Accessibility/FocusLocator.h"
#include "app/AppLog.h"
#include "app/MainRunLoop.h"
#include "app/Overlay/LearnChime.h"
#include "app/Overlay/OverlayAnchor.h"
#include "app/Overlay/OverlayPhysics.h"
#include "app/Overlay/OverlayStateSize.h"
#include "app/Overlay/OverlayView.h"
#include "app/Overlay/SidecarConfig.h"
#include "app/Overlay/WaveOrb.h"
#include "platform/desktop/Drawing/Layout.h"
#include "platform/foundation/TextFormat.h"
#include "platform/system/RunLoop.h"

namespace morvane {
namespace {

using platform::desktop::MouseEventType;
using platform::desktop::Point;
using platform::desktop::Rect;
using platform::desktop::Screen;
using platform::desktop::Size;
using platform::foundation::describe;
using Kind = OverlayState::Kind;

// Points from the window's centre within which the window takes mouse events, so it can be
// dragged; farther away clicks pass through.
constexpr double cursorRange = 48;
// The mouse must move this far from the press before the window follows, so a plain click does not
// nudge it.
constexpr double dragDeadZone = 5;
// Only the latest six samples are kept, so the release velocity reflects the last part of the
// drag.
constexpr size_t maximumDragSamples = 6;
// A release flings when it reaches this speed in points per second, or when the origin lies within
// flingCornerReach of the chosen corner; otherwise the window snaps to an edge.
constexpr double flingSpeed = 150;
constexpr double flingCornerReach = 110;
constexpr auto screenFollowInterval = std::chrono::milliseconds(200);
constexpr auto configPollInterval = std::chrono::milliseconds(2000);
constexpr auto cursorProximityInterval = std::chrono::milliseconds(120);
constexpr auto resizeAnimationDuration = std::chrono::milliseconds(180);
// In seconds, the unit of uptime(): lookups of the focused element's screen within half a second
// reuse the last result.
constexpr double focusScreenCacheTTL = 0.5;
// The views animate the orb; its area is drawn again at this rate while it shows.
constexpr auto orbFrameInterval = std::chrono::nanoseconds(16'666'667);
// The orb's area is measured when a frame is asked for and drawn a moment later: room for the
// motion between the two, far more than the orb moves in a frame.
constexpr double orbAreaSlack = 2;

// Every kind but hidden and idle freezes placement: screen following stops, the window ignores the
// mouse, and set() keeps the window where it is from one frozen state to the next.
bool freezesPlacement(Kind kind) { return kind != Kind::hidden && kind != Kind::idle; }

// Straight-line distance in points.
double pointDistance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

std::string describePoint(Point point) {
    // Appended piece by piece: GCC 12 sees a false overlap in the chained form once it is inlined.
    std::string text = "(";
    text += describe(point.x);
    text += ", ";
    text += describe(point.y);
    text += ")";
    return text;
}

}  // namespace

// All mutable state of the window; every member function and timer callback works on it.
struct OverlayWindow::Impl {
    struct DragSample {
        Point location;
        double time = 0;
    };

    OverlayModel model;
    std::shared_ptr<platform::system::RunLoop> loop = platform::system::mainRunLoop();
    std::shared_ptr<platform::desktop::WindowSystem> windows = platform::desktop::windowSystem();
    std::shared_ptr<platform::desktop::FloatingWindow> window;
    SidecarConfig config;
    platform::system::RunLoopSource screenFollowTimer;
    platform::system::RunLoopSource configPollTimer;
    platform::system::RunLoopSource cursorProximityTimer;
    // Number of the screen the window was last placed on; currentScreen() tries it first, and
    // followActiveScreenIfNeeded() compares against it.
    std::optional<int64_t> activeScreenNumber;
    bool placementFrozen = false;
    platform::system::RunLoopSource returnToIdleTimer;
    platform::system::RunLoopSource finalizingTimeoutTimer;
    platform::system::RunLoopSource orbFrameTimer;
    platform::desktop::PixelRect lastOrbArea;  // of the orb's last frame
    bool orbOnScreen = false;
    // Set after the first failed chime, so the failure is logged once per window.
    bool isChimeFailureLogged = false;
    // One-shot timers from animateResize(); those no longer valid are dropped at each resize.
    std::vector<platform::system::RunLoopSource> resizeCompletions;
    std::unique_ptr<OverlayPhysicsRunner> physics;
    std::optional<Point> dragStartMouse;
    std::optional<Point> dragStartWindowOrigin;
    bool dragHasMoved = false;
    std::vector<DragSample> dragSamples;
    bool isDragging = false;
    bool inCursorRange = false;
    // Set by a drag release; while set, reposition() clamps it instead of anchoring, and screen
    // following stops.
    std::optional<Point> pinnedOrigin;
    std::optional<Screen> cachedFocusScreen;
    // uptime() at the last focused-screen lookup, in seconds.
    double cachedFocusScreenSampledAt = 0;
    std::unique_ptr<platform::desktop::Subscription> screenObservation;
    std::optional<OverlayModel::ObserverId> redrawObserver;

    // The config is loaded first so that the first placement uses its anchor. Without a window no
    // handlers are set, and frame() reports a 1 x 1 rectangle at the origin.
    Impl() {
        config.reloadIfChanged(true);
        window = windows->makeFloatingWindow();
        if (window) {
            // The window starts click-through; updateCursorProximity() enables mouse events only
            // when the cursor comes near.
            window->setIgnoresMouseEvents(true);
            window->setMouseHandler([this](MouseEventType type) {
                switch (type) {
                case MouseEventType::leftMouseDown: beginDrag(); break;
                case MouseEventType::leftMouseDragged: updateDrag(); break;
                case MouseEventType::leftMouseUp: endDrag(); break;
                }
            });
            window->setPainter(
                [this](uint32_t* pixels, int width, int height, int strideBytes, const platform::desktop::PixelRect& area) {
                    paintContent(pixels, width, height, strideBytes, area);
                });
            // The model notifies before it changes, so the window paints on the next turn.
            redrawObserver = model.addWillChangeObserver([this] { window->setNeedsDisplay(); });
        }
        // Placed once before any timer fires.
        repositionOnCurrentScreen();
        // The timers and the observation belong to this object and end with it.
        screenFollowTimer = loop->scheduleTimer(screenFollowInterval, true, [this] { followActiveScreenIfNeeded(); });
        configPollTimer = loop->scheduleTimer(configPollInterval, true, [this] {
            if (config.reloadIfChanged(false)) repositionOnCurrentScreen();
        });
        cursorProximityTimer = loop->scheduleTimer(cursorProximityInterval, true, [this] { updateCursorProximity(); });
        screenObservation =
            windows->observeScreenChanges([this] { MainRunLoop::perform([this] { repositionOnCurrentScreen(); }); });
    }

    ~Impl() {
        // Removed first, so a model change during teardown no longer asks this window to redraw.
        if (redrawObserver) model.removeWillChangeObserver(*redrawObserver);
        // The window system may keep the window a little longer; it must not call back.
        if (!window) return;
        window->setMouseHandler(nullptr);
        window->setPainter(nullptr);
        window->orderOut();
    }

    // Seconds since the run loop clock's epoch; used for drag sample times and the focused-screen
    // cache.
    double uptime() const {
        return std::chrono::duration<double>(loop->now().time_since_epoch()).count();
    }

    Rect frame() const { return window ? window->frame() : Rect{0, 0, 1, 1}; }

    void setOrigin(Point origin) {
        if (!window) return;
        const Rect current = window->frame();
        window->setFrame({origin.x, origin.y, current.width, current.height});
    }

    void set(const OverlayState& state) {
        // Pending return-to-idle and finalizing timeouts are cancelled first, so a timer from an
        // earlier state cannot replace this one.
        cancelScheduledReturnToIdle();
        // Read before the update: whether the window keeps its place depends on both the old state
        // and the new one.
        const bool wasFrozen = placementFrozen;
        placementFrozen = freezesPlacement(state.kind());
        model.setState(state);
        switch (state.kind()) {
        case Kind::inserted: model.triggerFlash(WaveOrbFlash::success); break;
        case Kind::error: model.triggerFlash(WaveOrbFlash::error); break;
        case Kind::learned: playChime(); break;
        case Kind::hidden:
            if (window) window->orderOut();
            orbFrameTimer.invalidate();
            noteOrbOnScreen(false);
            // Hidden stops here: no resize, placement, timers or log line.
            return;
        default: break;
        }
        // Resized before placement, so anchoring and clamping use the new size.
        animateResize(overlayStateSize(state));
        // Placed again unless both states freeze placement: listening to finalizing keeps the
        // window where it is, idle to listening places it anew.
        if (!(wasFrozen && placementFrozen)) repositionOnCurrentScreen();
        if (window) window->orderFront();
        animateOrbIfShown(state);
        scheduleReturnToIdleIfNeeded(state);
        scheduleFinalizingTimeoutIfNeeded(state);
        logOverlayState(state);
        noteOrbOnScreen(window && overlayShowsWaveOrb(state));
    }

    // The orb's own lines when it comes on screen or leaves it (for a strip, or hidden).
    void noteOrbOnScreen(bool shown) {
        // onAppear and onDisappear run only when visibility changes, not on every state.
        if (shown == orbOnScreen) return;
        orbOnScreen = shown;
        const WaveOrb orb(model);
        if (shown) {
            orb.onAppear();
        } else {
            orb.onDisappear();
        }
    }

    void animateOrbIfShown(const OverlayState& state) {
        if (!window || !overlayShowsWaveOrb(state)) {
            orbFrameTimer.invalidate();
            return;
        }
        // A running timer is kept, so moving between orb states does not restart the frames.
        if (orbFrameTimer.isValid()) return;
        // Cleared so the first frame does not also repaint an area from an earlier showing.
        lastOrbArea = {};
        orbFrameTimer = loop->scheduleTimer(orbFrameInterval, true, [this] { requestOrbFrame(); });
    }

    // A frame of the orb draws only the orb's own area, where it draws now and where it drew the
    // frame before (so nothing of that one stays); the rest of the window does not change.
    void requestOrbFrame() {
        // The ink bounds at the window's size, one point to a pixel, grown by orbAreaSlack, 2
        // points on each side, then rounded out to whole pixels.
        const auto bounds = WaveOrbFrame::of(model, OverlayModel::Clock::now()).inkBounds(frame().size(), 1);
        const auto area = platform::desktop::PixelRect::covering(bounds.insetBy(-orbAreaSlack, -orbAreaSlack), 1);
        // The union also repaints where the last frame drew, so nothing of it stays.
        window->setNeedsDisplay(area.united(lastOrbArea));
        lastOrbArea = area;
    }

    // Draws the views at the window's size, one point to a pixel, inside the area.
    void paintContent(uint32_t* pixels, int width, int height, int strideBytes,
                      const platform::desktop::PixelRect& area) {
        // The whole view tree is built again for each paint; only pixels inside the area are
        // drawn.
        platform::drawing::drawIntoPixels(OverlayView(model).body(OverlayModel::Clock::now()),
                                          {double(width), double(height)}, 1, pixels, width, height, strideBytes, area);
    }

    void playChime() {
        const auto sound = LearnChime::sound();
        if (!sound) return;
        // A sound still playing from a previous learned word is stopped so each new word plays it
        // from the start.
        if (sound->isPlaying()) sound->stop();
        if (sound->play()) return;
        // Said once: a machine without a sound device would otherwise say it at every learned word.
        if (std::exchange(isChimeFailureLogged, true)) return;
        logLine("overlay chime unavailable: no sound device could play it");
    }

    void animateResize(Size size) {
        if (!window) return;
        const Rect old = window->frame();
        // Keeps the centre: a 128-wide window at x 100 becoming 220 wide moves to x 100 + (128 -
        // 220) * 0.5 = 54, and its centre stays at 164.
        window->setFrame({old.x + (old.width - size.width) * 0.5, old.y + (old.height - size.height) * 0.5,
                          size.width, size.height});
        // When the resize has run, the window is placed again on the current screen.
        std::erase_if(resizeCompletions, [](const auto& timer) { return !timer.isValid(); });
        // Each resize adds its own timer and does not cancel earlier ones; each fires once, 180 ms
        // later, and places the window on a later main-run-loop turn.
        resizeCompletions.push_back(loop->scheduleTimer(resizeAnimationDuration, false, [this] {
            MainRunLoop::perform([this] { repositionOnCurrentScreen(); });
        }));
    }

    void cancelScheduledReturnToIdle() {
        returnToIdleTimer.invalidate();
        finalizingTimeoutTimer.invalidate();
    }

    // Only the four transient kinds get a delay; any other kind leaves no return timer.
    void scheduleReturnToIdleIfNeeded(const OverlayState& state) {
        std::chrono::milliseconds delay{};
        switch (state.kind()) {
        case Kind::inserted: delay = insertedFlashDuration; break;
        case Kind::savedForRecovery: delay = recoveryFlashDuration; break;
        case Kind::error: delay = errorFlashDuration; break;
        case Kind::learned: delay = learnedDwellDuration; break;
        default: return;
        }
        returnToIdleTimer = loop->scheduleTimer(delay, false, [this] {
            // Goes idle only if a transient state still shows; set() cancels this timer on every
            // change.
            if (model.state().isTransient()) set(OverlayState::idle());
        });
    }

    void scheduleFinalizingTimeoutIfNeeded(const OverlayState& state) {
        finalizingTimeoutTimer.invalidate();
        if (state.kind() != Kind::finalizing) return;
        // A finalizing state that lasts finalizingTimeout without a change falls back to idle.
        finalizingTimeoutTimer = loop->scheduleTimer(finalizingTimeout, false, [this] {
            if (model.state().kind() == Kind::finalizing) set(OverlayState::idle());
        });
    }

    // One log line: the state's description, the window's origin and size, the pinned origin or
    // nil, and the number and visible frame of the screen holding most of the window.
    void logOverlayState(const OverlayState& state) {
        const Rect current = frame();
        std::string line = "overlay " + state.description() + ": origin=" + describePoint(current.origin()) +
                           " size=(" + describe(current.width) + "x" + describe(current.height) + ") ";
        line += pinnedOrigin ? "pinned=" + describePoint(*pinnedOrigin) : std::string("pinned=nil");
        const auto screen = windowScreen();
        if (screen && screen->number) {
            const Rect& visible = screen->visibleFrame;
            line += " screen=" + std::to_string(*screen->number) + " visible=(" + describe(visible.x) + ", " +
                    describe(visible.y) + ", " + describe(visible.width) + ", " + describe(visible.height) + ")";
        } else {
            line += " screen=<none>";
        }
        logLine(line);
    }

    // The screen holding the largest part of the window, as the window's own screen.
    std::optional<Screen> windowScreen() const {
        if (!window) return std::nullopt;
        const Rect current = window->frame();
        std::optional<Screen> best;
        double bestArea = 0;
        // Comparison is strict, so on a tie the first screen listed wins; with no overlap at all
        // the result is empty.
        for (const auto& screen : windows->screens()) {
            const double area = screen.frame.intersectionArea(current);
            if (area > bestArea) {
                bestArea = area;
                best = screen;
            }
        }
        return best;
    }

    std::optional<Screen> currentScreen() {
        // A screen number no longer listed, as after a screen is removed, falls through to the
        // next choices.
        if (activeScreenNumber) {
            for (const auto& screen : windows->screens())
                if (screen.number == activeScreenNumber) return screen;
        }
        if (auto screen = focusedElementScreen()) return screen;
        if (auto screen = windows->mainScreen()) return screen;
        return screenContainingMouse();
    }

    // The horizontal centre of the focused element's top edge, in screen coordinates.
    std::optional<Point> focusedElementTopCentre(const std::vector<Screen>& screens) {
        if (screens.empty()) return std::nullopt;
        const auto element = FocusLocator::focusedElement();
        if (!element) return std::nullopt;
        const auto elementFrame = FocusLocator::elementFrame(*element);
        if (!elementFrame) return std::nullopt;
        // Accessibility coordinates run down from the top of the first screen.
        const double top = screens.front().frame.maxY();
        return Point{elementFrame->x + elementFrame->width / 2, top - elementFrame->y};
    }

    std::optional<Screen> focusedElementScreen() {
        const double now = uptime();
        // Results, empty ones included, are reused for half a second, so the repeating timers do
        // not query the focused element each time.
        if (now - cachedFocusScreenSampledAt < focusScreenCacheTTL) return cachedFocusScreen;
        cachedFocusScreenSampledAt = now;
        cachedFocusScreen = resolveFocusedElementScreen();
        return cachedFocusScreen;
    }

    std::optional<Screen> resolveFocusedElementScreen() {
        const auto screens = windows->screens();
        const auto point = focusedElementTopCentre(screens);
        if (!point) return std::nullopt;
        for (const auto& screen : screens)
            if (screen.frame.containsMouse(*point)) return screen;
        return std::nullopt;
    }

    std::optional<Screen> screenContainingMouse() {
        const Point mouse = windows->mouseLocation();
        const auto screens = windows->screens();
        for (const auto& screen : screens)
            if (screen.frame.containsMouse(mouse)) return screen;
        // With no screens listed the main screen is used; otherwise the screen whose visible
        // centre is horizontally nearest the mouse, the first on a tie.
        if (screens.empty()) return windows->mainScreen();
        const Screen* closest = &screens.front();
        for (const auto& screen : screens)
            if (std::abs(screen.visibleFrame.midX() - mouse.x) < std::abs(closest->visibleFrame.midX() - mouse.x))
                closest = &screen;
        return *closest;
    }

    void followActiveScreenIfNeeded() {
        // A frozen or pinned window stays where it is.
        if (placementFrozen || pinnedOrigin) return;
        auto screen = focusedElementScreen();
        if (!screen) screen = windows->mainScreen();
        if (!screen) screen = screenContainingMouse();
        if (!screen || !screen->number) return;
        // Placed again only when the chosen screen differs from the last one, so the window does
        // not move while the focus stays on one screen.
        if (activeScreenNumber != screen->number) reposition(*screen);
    }

    void repositionOnCurrentScreen() {
        if (const auto screen = currentScreen()) reposition(*screen);
    }

    void reposition(const Screen& screen) {
        const Size size = frame().size();
        if (pinnedOrigin) {
            // The pin's own screen is used when one contains it, otherwise the given screen.
            const Screen* holder = &screen;
            const auto screens = windows->screens();
            for (const auto& candidate : screens)
                if (candidate.frame.containsPoint(*pinnedOrigin)) {
                    holder = &candidate;
                    break;
                }
            const Point clamped = clampedIntoVisibleFrame(*pinnedOrigin, size, holder->visibleFrame);
            // The clamped point replaces the pin, so a pin left off a visible area is pulled back
            // onto it for good.
            pinnedOrigin = clamped;
            activeScreenNumber = holder->number;
            setOrigin(clamped);
            return;
        }
        std::optional<Point> caretPoint;
        // The focused element is queried only for the near-caret anchor.
        if (config.overlayAnchor == OverlayAnchor::nearCaret) caretPoint = focusedElementTopCentre(windows->screens());
        const Point anchored = origin(config.overlayAnchor, screen, size, caretPoint);
        const Point clamped = clampedIntoVisibleFrame(anchored, size, screen.visibleFrame);
        activeScreenNumber = screen.number;
        setOrigin(clamped);
    }

    void updateCursorProximity() {
        if (isDragging || !window) return;
        // While frozen the window always ignores the mouse, and inCursorRange is left as it was.
        if (placementFrozen) {
            if (!window->ignoresMouseEvents()) window->setIgnoresMouseEvents(true);
            return;
        }
        const Rect current = window->frame();
        const bool inRange = pointDistance(windows->mouseLocation(), {current.midX(), current.midY()}) < cursorRange;
        // Mouse pass-through changes only when the cursor crosses the 48-point range.
        if (inRange == inCursorRange) return;
        inCursorRange = inRange;
        window->setIgnoresMouseEvents(!inRange);
    }

    OverlayPhysicsRunner& physicsRunner() {
        // Created lazily with the window it moves.
        if (!physics) physics = std::make_unique<OverlayPhysicsRunner>(window);
        return *physics;
    }

    void beginDrag() {
        // Stops a fling still running, so the drag takes over from wherever the window is.
        physicsRunner().stop();
        const Point mouse = windows->mouseLocation();
        dragStartMouse = mouse;
        dragStartWindowOrigin = frame().origin();
        dragHasMoved = false;
        dragSamples = {{mouse, uptime()}};
        isDragging = true;
    }

    void updateDrag() {
        if (!dragStartMouse || !dragStartWindowOrigin) return;
        const Point mouse = windows->mouseLocation();
        if (!dragHasMoved) {
            // Once the dead zone is passed it is not checked again for this drag.
            if (pointDistance(*dragStartMouse, mouse) < dragDeadZone) return;
            dragHasMoved = true;
        }
        // The window keeps the offset it had from the mouse at the press.
        setOrigin({dragStartWindowOrigin->x + (mouse.x - dragStartMouse->x),
                   dragStartWindowOrigin->y + (mouse.y - dragStartMouse->y)});
        // The oldest sample makes room, keeping at most six.
        if (dragSamples.size() >= maximumDragSamples) dragSamples.erase(dragSamples.begin());
        dragSamples.push_back({mouse, uptime()});
    }

    // Points per second over the kept samples; the release itself adds none.
    Point computeReleaseVelocity() const {
        if (dragSamples.size() < 2) return {};
        const auto& oldest = dragSamples.front();
        const auto& newest = dragSamples.back();
        const double elapsed = newest.time - oldest.time;
        if (elapsed <= 0) return {};
        // Samples at (0, 0) at 1.0 s and (30, 0) at 1.1 s give 300 points per second across.
        return {(newest.location.x - oldest.location.x) / elapsed, (newest.location.y - oldest.location.y) / elapsed};
    }

    void endDrag() {
        // A press with no movement past the dead zone is a click: nothing is released or pinned.
        if (dragHasMoved) release();
        isDragging = false;
        dragStartMouse.reset();
        dragStartWindowOrigin.reset();
        dragSamples.clear();
    }

    void release() {
        const Point velocity = computeReleaseVelocity();
        const double speed = std::hypot(velocity.x, velocity.y);
        const Rect current = frame();
        // The screen holding most of the window, then the one under the mouse, then the main
        // screen.
        auto screen = windowScreen();
        if (!screen) screen = screenContainingMouse();
        if (!screen) screen = windows->mainScreen();
        if (!screen) return;
        activeScreenNumber = screen->number;
        const auto target = pickTargetCorner(current.origin(), velocity,
                                             overlayCornerTargets(screen->visibleFrame, current.size()));
        if (speed >= flingSpeed || pointDistance(current.origin(), target.origin) < flingCornerReach) {
            // The physics runner pins wherever the window comes to rest, which can differ from the
            // target corner.
            physicsRunner().fling(current.origin(), velocity, target.origin, *screen, [this](Point rest) { pin(rest); });
            return;
        }
        // A slow release far from the corner snaps to an edge of the visible frame and is pinned
        // there.
        const Point snapped = edgeSnap(current.origin(), current.size(), screen->visibleFrame);
        setOrigin(snapped);
        pin(snapped);
    }

    void pin(Point point) {
        pinnedOrigin = point;
        // When no screen contains the point, activeScreenNumber keeps its earlier value.
        for (const auto& screen : windows->screens())
            if (screen.frame.containsPoint(point)) {
                activeScreenNumber = screen.number;
                return;
            }
    }
};

OverlayWindow::OverlayWindow() : impl_(std::make_unique<Impl>()) {}

OverlayWindow::~OverlayWindow() = default;

void OverlayWindow::set(const OverlayState& state) { impl_->set(state); }

OverlayModel& OverlayWindow::model() { return impl_->model; }

std::optional<Point> OverlayWindow::pinnedOrigin() const { return impl_->pinnedOrigin; }

std::optional<int64_t> OverlayWindow::activeScreenNumber() const { return impl_->activeScreenNumber; }

const SidecarConfig& OverlayWindow::config() const { return impl_->config; }

}  // namespace morvane
