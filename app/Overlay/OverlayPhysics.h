#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop/WindowSystem.h"
#include "platform/system/RunLoop.h"

namespace morvane {

enum class OverlayCorner { topLeft, topRight, bottomLeft, bottomRight };

struct OverlayCornerTarget {
    OverlayCorner corner = OverlayCorner::topLeft;
    platform::desktop::Point origin;
    bool operator==(const OverlayCornerTarget&) const = default;
};

// The window origins of the four corners of a visible frame, in the order of OverlayCorner:
// 24 points from the sides, 12 from the bottom, 37 from the top. The same insets bound a fling.
std::array<OverlayCornerTarget, 4> overlayCornerTargets(const platform::desktop::Rect& visibleFrame,
                                                        platform::desktop::Size windowSize);

// The corner a release at the position with the velocity (points per second) goes to: above
// 150 points per second the one the throw heads for most, less a distance penalty; otherwise the
// nearest. A corner within 1 point wins at once; ties keep the earlier corner. The list is not
// empty.
OverlayCornerTarget pickTargetCorner(platform::desktop::Point position, platform::desktop::Point velocity,
                                     const std::array<OverlayCornerTarget, 4>& corners);

// The origin of a window dropped within 20 points of an edge of the visible frame, moved to that
// edge's corner inset; elsewhere the origin unchanged.
platform::desktop::Point edgeSnap(platform::desktop::Point origin, platform::desktop::Size windowSize,
                                  const platform::desktop::Rect& visibleFrame);

// The strength of a throw from 0 (120 points per second or less) to 1 (800 or more), smoothstep
// between.
double flingVigor(double speed);

// Throws the window into a corner at 60 ticks per second on the main run loop: free flight with
// friction, gravity and bounces (for a vigorous throw), a damped spring into the corner, and a
// landing hop. Holds the window weakly. Main thread only.
class OverlayPhysicsRunner {
public:
    static constexpr std::chrono::nanoseconds tickInterval{16'666'667};

    // Everything the simulation carries from tick to tick; velocities in points per tick.
    struct Motion {
        double px = 0, py = 0;
        double pvx = 0, pvy = 0;
        double targetX = 0, targetY = 0;
        std::optional<platform::desktop::Screen> screen;
        double vigor = 0;
        bool freePhase = false;
        int64_t freeTicks = 0;
        int64_t maxFreeTicks = 0;
        bool didLand = false;
        double landingVelocity = 0;
    };

    explicit OverlayPhysicsRunner(std::weak_ptr<platform::desktop::FloatingWindow> window);
    ~OverlayPhysicsRunner();
    OverlayPhysicsRunner(const OverlayPhysicsRunner&) = delete;
    OverlayPhysicsRunner& operator=(const OverlayPhysicsRunner&) = delete;

    // Starts a fling from the origin with the release velocity (points per second) into the
    // target origin, bounded by the screen's visible frame; onComplete gets the resting point
    // once, unless the fling is stopped first.
    void fling(platform::desktop::Point origin, platform::desktop::Point velocity, platform::desktop::Point target,
               const platform::desktop::Screen& screen, std::function<void(platform::desktop::Point)> onComplete);
    // Ends a fling where it is, without its completion.
    void stop();
    bool isRunning() const { return timer_.isValid(); }
    const Motion& motion() const { return motion_; }

private:
    void startTimer();
    void tick();
    void snapAndFinish(platform::desktop::Point point);

    std::weak_ptr<platform::desktop::FloatingWindow> window_;
    platform::system::RunLoopSource timer_;
    Motion motion_;
    std::function<void(platform::desktop::Point)> onComplete_;
};

}  // namespace morvane
