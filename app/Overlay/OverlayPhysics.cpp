/*
 * Chooses where a thrown overlay window ends up and animates it there. The free functions take the
 * corner origins and the edge snap from one set of insets (flingBounds) and pick a corner from the
 * release velocity. OverlayPhysicsRunner then steps a Motion on a repeating main-run-loop timer
 * through free flight, a spring and an optional hop. It moves the window on most ticks and calls
 * the completion once when the window comes to rest. minY is the bottom edge.
 */
#include "app/Overlay/OverlayPhysics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace morvane {
namespace {

using platform::desktop::Point;
using platform::desktop::Rect;
using platform::desktop::Size;

constexpr double flingSideInset = 24;
constexpr double flingBottomInset = 12;
constexpr double flingTopInset = 37;
constexpr double edgeSnapReach = 20;
// Release speed, in points per second, above which a throw aims at a corner instead of taking the
// nearest one.
constexpr double aimedThrowSpeed = 150;

double flingLength(double x, double y) { return std::hypot(x, y); }

double flingMix(double from, double to, double t) { return from + (to - from) * t; }

// Where the window's origin may rest within a visible frame, kept clear of its edges.
struct FlingBounds {
    double minX, maxX, minY, maxY;
};

FlingBounds flingBounds(const Rect& visibleFrame, Size windowSize) {
    return {visibleFrame.minX() + flingSideInset, visibleFrame.maxX() - windowSize.width - flingSideInset,
            visibleFrame.minY() + flingBottomInset, visibleFrame.maxY() - windowSize.height - flingTopInset};
}

}  // namespace

std::array<OverlayCornerTarget, 4> overlayCornerTargets(const Rect& visibleFrame, Size windowSize) {
    const auto [left, right, bottom, top] = flingBounds(visibleFrame, windowSize);
    return {{{OverlayCorner::topLeft, {left, top}},
             {OverlayCorner::topRight, {right, top}},
             {OverlayCorner::bottomLeft, {left, bottom}},
             {OverlayCorner::bottomRight, {right, bottom}}}};
}

OverlayCornerTarget pickTargetCorner(Point position, Point velocity, const std::array<OverlayCornerTarget, 4>& corners) {
    const double speed = flingLength(velocity.x, velocity.y);
    double bestScore = -std::numeric_limits<double>::infinity();
    OverlayCornerTarget best = corners.front();
    for (const auto& candidate : corners) {
        const double dx = candidate.origin.x - position.x;
        const double dy = candidate.origin.y - position.y;
        const double distance = flingLength(dx, dy);
        if (distance < 1) return candidate;
        // The aimed score is the velocity component toward the corner × 1.5, less 0.03 per point
        // of distance. Example: from (500, 100) at (400, 0), a corner at (1000, 100) scores 600 −
        // 15 = 585, and one at (0, 100) scores −615.
        const double score = speed > aimedThrowSpeed
                                 ? (velocity.x * dx + velocity.y * dy) / distance * 1.5 - 0.03 * distance
                                 : -distance;
        if (score > bestScore) {
            bestScore = score;
            best = candidate;
        }
    }
    return best;
}

Point edgeSnap(Point origin, Size windowSize, const Rect& visibleFrame) {
    const FlingBounds bounds = flingBounds(visibleFrame, windowSize);
    double x = origin.x;
    double y = origin.y;
    // The right check runs after the left, so a window too wide for both ends at the right inset.
    // Example: frame 0–1440 and width 300; x = 1130 is 10 points from the right and snaps to 1116.
    if (x - visibleFrame.minX() < edgeSnapReach) x = bounds.minX;
    if (visibleFrame.maxX() - (x + windowSize.width) < edgeSnapReach) x = bounds.maxX;
    if (y - visibleFrame.minY() < edgeSnapReach) y = bounds.minY;
    if (visibleFrame.maxY() - (y + windowSize.height) < edgeSnapReach) y = bounds.maxY;
    return {x, y};
}

double flingVigor(double speed) {
    if (speed <= 120) return 0;
    if (speed >= 800) return 1;
    // Example: 460 points per second gives t = 0.5 and vigor 0.5.
    const double t = (speed - 120) / 680;
    return t * t * (3 - 2 * t);
}

OverlayPhysicsRunner::OverlayPhysicsRunner(std::weak_ptr<platform::desktop::FloatingWindow> window)
    : window_(std::move(window)) {}

OverlayPhysicsRunner::~OverlayPhysicsRunner() = default;

void OverlayPhysicsRunner::fling(Point origin, Point velocity, Point target, const platform::desktop::Screen& screen,
                                 std::function<void(Point)> onComplete) {
    // Drops any running fling's completion before the new fling replaces its state.
    stop();
    const double vigor = flingVigor(flingLength(velocity.x, velocity.y));
    // Points per second to points per tick, scaled down for a soft throw.
    const double scale = 0.18 * vigor;
    motion_ = Motion{};
    motion_.px = origin.x;
    motion_.py = origin.y;
    motion_.pvx = velocity.x * scale;
    motion_.pvy = velocity.y * scale;
    motion_.targetX = target.x;
    motion_.targetY = target.y;
    motion_.screen = screen;
    motion_.vigor = vigor;
    onComplete_ = std::move(onComplete);
    // Only a throw above 0.3 vigor flies freely first, for at most vigor × 26 + 10 ticks,
    // truncated: 36 at vigor 1, 23 at 0.5.
    if (vigor > 0.3) {
        motion_.freePhase = true;
        motion_.maxFreeTicks = static_cast<int64_t>(vigor * 26 + 10);
    }
    startTimer();
}

void OverlayPhysicsRunner::stop() {
    timer_.invalidate();
    onComplete_ = nullptr;
}

void OverlayPhysicsRunner::startTimer() {
    timer_.invalidate();
    // The runner owns the timer, so the timer never outlives it.
    timer_ = platform::system::mainRunLoop()->scheduleTimer(tickInterval, true, [this] { tick(); });
}

void OverlayPhysicsRunner::tick() {
    const auto window = window_.lock();
    // A closed window or a missing screen ends the fling with no completion.
    if (!window || !motion_.screen) {
        stop();
        return;
    }
    auto& m = motion_;
    const Size size = window->frame().size();
    const auto [minX, maxX, minY, maxY] = flingBounds(m.screen->visibleFrame, size);
    const double vigor = m.vigor;
    double y = m.py;

    if (m.freePhase && m.freeTicks < m.maxFreeTicks) {
        // Friction runs from none at vigor 0 to 0.985 per tick at vigor 1. Gravity takes 0.08 ×
        // vigor off the vertical velocity each tick, and a bounce keeps at most half the speed.
        const double friction = flingMix(1, 0.985, vigor);
        m.pvx *= friction;
        m.pvy = m.pvy * friction - 0.08 * vigor;
        m.px += m.pvx;
        m.freeTicks += 1;
        const double bounce = 0.5 * vigor;
        if (m.px < minX) {
            m.px = minX;
            m.pvx = bounce * std::abs(m.pvx);
        }
        y = m.py + m.pvy;
        if (m.px > maxX) {
            m.px = maxX;
            m.pvx = -bounce * std::abs(m.pvx);
        }
        if (y < minY) {
            y = minY;
            m.pvy = bounce * std::abs(m.pvy);
        }
        if (y > maxY) {
            y = maxY;
            m.pvy = -bounce * std::abs(m.pvy);
        }
        // Free flight also ends within 120 points of the target, or when slower than 2 points per
        // tick. After maxFreeTicks the spring takes over regardless.
        if (flingLength(m.px - m.targetX, y - m.targetY) < 120 || flingLength(m.pvx, m.pvy) < 2) m.freePhase = false;
    } else if (m.didLand) {
        // The hop starts upward at 3 × vigor points per tick and loses 0.6 × vigor each tick. Each
        // landing rebounds at 0.4 of the impact speed until that rebound falls under 0.4.
        m.landingVelocity -= 0.6 * vigor;
        y = m.py + m.landingVelocity;
        if (y <= m.targetY) {
            m.py = m.targetY;
            m.landingVelocity = 0.4 * std::abs(m.landingVelocity);
            if (m.landingVelocity < 0.4) {
                snapAndFinish({m.targetX, m.targetY});
                return;
            }
            y = m.targetY;
        }
    } else {
        // A stronger throw gets a weaker pull (0.12 down to 0.045) and keeps more of its velocity
        // each tick (0.72 up to 0.82), so it settles more slowly.
        const double stiffness = flingMix(0.12, 0.045, vigor);
        const double damping = flingMix(0.72, 0.82, vigor);
        const double dx = m.targetX - m.px;
        const double dy = m.targetY - m.py;
        m.pvx = damping * (stiffness * dx + m.pvx);
        m.pvy = damping * (stiffness * dy + m.pvy);
        m.px += m.pvx;
        y = m.py + m.pvy;
        if (flingLength(dx, dy) < 0.3 && flingLength(m.pvx, m.pvy) < 0.3) {
            m.px = m.targetX;
            m.py = m.targetY;
            // A soft throw (vigor under 0.15) comes to rest without a hop.
            if (vigor < 0.15) {
                snapAndFinish({m.targetX, m.targetY});
                return;
            }
            m.didLand = true;
            m.landingVelocity = 3 * vigor;
            return;
        }
    }

    // A tick that moves the window clamps the origin to the bounds first.
    m.px = std::max(minX, std::min(m.px, maxX));
    m.py = std::max(minY, std::min(y, maxY));
    window->setFrame({m.px, m.py, size.width, size.height});
}

void OverlayPhysicsRunner::snapAndFinish(Point point) {
    if (const auto window = window_.lock()) {
        const Size size = window->frame().size();
        window->setFrame({point.x, point.y, size.width, size.height});
    }
    // The completion is taken before stop clears it and called after, so it may start a new fling
    // that this stop does not end.
    auto finish = std::move(onComplete_);
    stop();
    if (finish) finish(point);
}

}  // namespace morvane
