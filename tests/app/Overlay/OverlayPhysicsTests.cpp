/*
 * Checks how the floating overlay is flung. flingVigor maps release speed onto 0..1, edgeSnap
 * pulls a dropped orb onto a nearby rest line, pickTargetCorner chooses where a throw heads, and
 * OverlayPhysicsRunner animates the window there on main-loop ticks. A vigorous throw first flies
 * free under gravity, bouncing off the bounds, and then springs to the corner, where it may hop. A
 * slow throw glides on the spring alone. The runner reports the rest point once, unless it is
 * stopped or its window is gone.
 */
#include "app/Overlay/OverlayPhysics.h"

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/desktop/FakeWindowSystem.h"
#include "tests/support/system/FakeRunLoop.h"

namespace morvane {
namespace {

using platform::desktop::Point;
using platform::desktop::Rect;
using platform::desktop::Screen;
using tessaro::testing::FakeFloatingWindow;

// A 1000 x 800 visible frame at the origin; a 128-point orb has its corner targets at
// x 24 or 848 and y 12 or 635.
const Rect physicsVisible{0, 0, 1000, 800};

// The speed whose vigor is the given one, by bisection of the smoothstep.
double speedForVigor(double vigor) {
    // Vigor is 0 at 120 and 1 at 800. Keeping the middle's side by vigor keeps high at or above
    // the requested vigor, and 100 halvings narrow the bracket beyond double precision.
    double low = 120, high = 800;
    for (int i = 0; i < 100; ++i) {
        const double middle = (low + high) / 2;
        (flingVigor(middle) < vigor ? low : high) = middle;
    }
    return high;
}

TEST(OverlayFlingVigor, FollowsTheSmoothstepBetween120And800) {
    struct Case {
        double speed;
        double vigor;
    };
    const Case cases[] = {{0, 0}, {120, 0}, {460, 0.5}, {800, 1}, {2000, 1},
                          {200, 0.0383}, {290, 0.1563}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        EXPECT_NEAR(flingVigor(c.speed), c.vigor, 1e-4);
    }
}

// Rest lines for a 128-point orb are 24 in from left and right, 12 up from the bottom, and at 800
// - 128 - 37 = 635 at the top. A drop whose edge is within 20 of a frame edge snaps on that axis
// only. In a 170-wide frame the left and right lines cross (24 versus 18), and the right one is
// used.
TEST(OverlayEdgeSnap, SnapsOnlyWithinTwentyPointsOfAnEdge) {
    struct Case {
        const char* name;
        Rect visible;
        Point dropped;
        Point expected;
    };
    const Case cases[] = {
        {"15 from the left", physicsVisible, {15, 300}, {24, 300}},
        {"15 from the right", physicsVisible, {857, 300}, {848, 300}},
        {"15 from the bottom", physicsVisible, {400, 15}, {400, 12}},
        {"15 from the top", physicsVisible, {400, 657}, {400, 635}},
        {"30 from every edge stays put", {0, 0, 188, 188}, {30, 30}, {30, 30}},
        {"far from the edges stays put", physicsVisible, {400, 300}, {400, 300}},
        {"in a corner", physicsVisible, {3, 5}, {24, 12}},
        {"narrow frame: the right edge wins", {0, 0, 170, 800}, {5, 300}, {18, 300}},
        {"frame with an offset", {100, 40, 1000, 800}, {110, 820}, {124, 675}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edgeSnap(c.dropped, {128, 128}, c.visible), c.expected);
    }
}

// Corners start with topLeft. With little speed, the nearest corner wins and a tie keeps the
// earlier entry; at speed 150 the choice is still nearest. At 600 the throw aims along the
// velocity. Being within one point of a corner picks it whatever the velocity.
TEST(OverlayCornerChoice, NearestWhenSlowAimedWhenFast) {
    const auto corners = overlayCornerTargets(physicsVisible, {128, 128});
    ASSERT_EQ(corners[0], (OverlayCornerTarget{OverlayCorner::topLeft, {24, 635}}));
    ASSERT_EQ(corners[3], (OverlayCornerTarget{OverlayCorner::bottomRight, {848, 12}}));
    struct Case {
        const char* name;
        Point position;
        Point velocity;
        OverlayCorner expected;
    };
    const Case cases[] = {
        {"slow: nearest", {700, 500}, {0, 0}, OverlayCorner::topRight},
        {"speed 150 still picks the nearest", {700, 500}, {-150, 0}, OverlayCorner::topRight},
        {"fast throw to the left", {700, 500}, {-600, 0}, OverlayCorner::topLeft},
        {"fast throw down and left", {700, 500}, {-400, -500}, OverlayCorner::bottomLeft},
        {"centre, no speed: tie keeps the first", {436, 323.5}, {0, 0}, OverlayCorner::topLeft},
        {"within one point wins at once", {847.5, 12.5}, {-2000, 2000}, OverlayCorner::bottomRight},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pickTargetCorner(c.position, c.velocity, corners).corner, c.expected);
    }
}

// Each test gets a fake main loop to step the runner's ticks, a fake window for the runner to
// move, and a list of reported rest points; the window is a shared_ptr so a test can drop it.
class OverlayPhysicsRunnerTest : public ::testing::Test {
protected:
    struct Result {
        std::vector<Point> completions;
    };

    // Steps the fling tick by tick until it rests, at most the given number of ticks.
    int runToRest(int maximumTicks = 2000) {
        // Returns the ticks used, so a test can see the runner end on its first tick.
        int ticks = 0;
        while (runner.isRunning() && ticks < maximumTicks) {
            loopScope.loop().advance(OverlayPhysicsRunner::tickInterval);
            ++ticks;
        }
        return ticks;
    }

    void fling(Point from, Point velocity, Point target) {
        // The frame is set to the start point before fling, so the window and the motion start
        // together.
        window->currentFrame = {from.x, from.y, 128, 128};
        runner.fling(from, velocity, target, screen, [this](Point rest) { completions.push_back(rest); });
    }

    tessaro::testing::ScopedFakeMainRunLoop loopScope;
    std::shared_ptr<FakeFloatingWindow> window = std::make_shared<FakeFloatingWindow>();
    Screen screen = tessaro::testing::fakeScreen(1, physicsVisible);
    OverlayPhysicsRunner runner{window};
    std::vector<Point> completions;
};

// At vigor 0.5 the free-flight limit is 23 ticks. Just above vigor 0.3 it is 0.31 x 26 + 10 =
// 18.06, so 18. Just below 0.3 there is no free flight and the limit is 0.
TEST_F(OverlayPhysicsRunnerTest, FreeFlightLimitFollowsTheVigor) {
    struct Case {
        double speed;
        int64_t maxFreeTicks;  // vigor x 26 + 10, truncated
        bool freePhase;
    };
    const Case cases[] = {{800, 36, true}, {460, 23, true}, {speedForVigor(0.31), 18, true}, {speedForVigor(0.29), 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        fling({400, 300}, {c.speed, 0}, {848, 12});
        EXPECT_EQ(runner.motion().maxFreeTicks, c.maxFreeTicks);
        EXPECT_EQ(runner.motion().freePhase, c.freePhase);
    }
}

TEST_F(OverlayPhysicsRunnerTest, ThrowAt460BouncesSpringsAndHopsIntoTheCorner) {
    const Point target{848, 12};
    // Starting 148 points short of the right bound at vigor 0.5, the free flight's horizontal
    // speed is 460 x 0.18 x 0.5 = 41.4.
    fling({700, 300}, {460, 0}, target);
    const auto& m = runner.motion();
    EXPECT_DOUBLE_EQ(m.vigor, 0.5);
    EXPECT_DOUBLE_EQ(m.pvx, 41.4);  // 460 x 0.18 x 0.5
    EXPECT_EQ(m.maxFreeTicks, 23);

    bool sawBounce = false;
    std::optional<double> firstLandingVelocity;
    int springTicks = 0;
    for (int tick = 0; runner.isRunning() && tick < 2000; ++tick) {
        // State is captured before each tick, so the tick can be classed as free, spring or
        // landing by how it began.
        const bool wasFree = m.freePhase && m.freeTicks < m.maxFreeTicks;
        const double pvxBefore = m.pvx;
        const bool hadLanded = m.didLand;
        loopScope.loop().advance(OverlayPhysicsRunner::tickInterval);
        if (!runner.isRunning()) break;
        if (wasFree) {
            EXPECT_LE(m.freeTicks, 23);
            if (pvxBefore > 0 && m.pvx < 0) {
                // Reversed at the right bound, keeping a quarter of the speed after friction.
                sawBounce = true;
                EXPECT_DOUBLE_EQ(m.px, 848);
                EXPECT_NEAR(m.pvx, -0.25 * pvxBefore * 0.9925, 1e-9);
            }
            if (!m.freePhase) {
                // Free flight hands over to the spring only within 120 points of the target or
                // below speed 2.
                EXPECT_TRUE(std::hypot(m.px - target.x, m.py - target.y) < 120 || std::hypot(m.pvx, m.pvy) < 2);
            }
        } else if (!hadLanded && !m.didLand) {
            ++springTicks;
        }
        if (!hadLanded && m.didLand) firstLandingVelocity = m.landingVelocity;
        // On every tick, bounces included, the window stays inside the box spanned by the corner
        // targets.
        const Rect frame = window->frame();
        EXPECT_GE(frame.x, 24);
        EXPECT_LE(frame.x, 848);
        EXPECT_GE(frame.y, 12);
        EXPECT_LE(frame.y, 635);
    }
    EXPECT_TRUE(sawBounce);
    EXPECT_GT(springTicks, 0);
    ASSERT_TRUE(firstLandingVelocity.has_value());
    EXPECT_DOUBLE_EQ(*firstLandingVelocity, 1.5);
    EXPECT_FALSE(runner.isRunning());
    // The run ends with exactly one completion, at the target, with the window resting there.
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], target);
    EXPECT_EQ(window->frame().origin(), target);
}

TEST_F(OverlayPhysicsRunnerTest, GravityPullsALevelThrowDownInFreeFlight) {
    // Full vigor, straight to the right: screen y grows upward, so falling is y getting smaller.
    fling({100, 400}, {800, 0}, {848, 12});
    const auto& m = runner.motion();
    ASSERT_TRUE(m.freePhase);
    double lastY = 400, lastFall = 0;
    for (int tick = 1; tick <= 10 && m.freePhase; ++tick) {
        SCOPED_TRACE(tick);
        loopScope.loop().advance(OverlayPhysicsRunner::tickInterval);
        const double y = window->frame().y;
        // The first tick falls by the gravity of one tick, 0.08 points; each later one by more.
        if (tick == 1) {
            EXPECT_DOUBLE_EQ(y, 400 - 0.08);
        }
        // Each fall is longer than the last, so gravity builds vertical speed rather than moving
        // the orb a fixed step.
        EXPECT_LT(y, lastY);
        EXPECT_GT(lastY - y, lastFall);
        lastFall = lastY - y;
        lastY = y;
    }
}

// At a vigor near 0.04 there is no free flight. The spring alone carries the orb, its distance to
// the corner never grows, and it never lands with a hop.
TEST_F(OverlayPhysicsRunnerTest, SlowThrowGlidesOnTheSpringWithoutHop) {
    const Point target{24, 12};
    fling({200, 100}, {-200, -40}, target);  // speed about 204: vigor about 0.04
    EXPECT_FALSE(runner.motion().freePhase);
    bool everLanded = false;
    double lastDistance = std::hypot(200 - 24, 100 - 12);
    for (int tick = 0; runner.isRunning() && tick < 2000; ++tick) {
        loopScope.loop().advance(OverlayPhysicsRunner::tickInterval);
        everLanded = everLanded || runner.motion().didLand;
        const double now = std::hypot(window->frame().x - 24, window->frame().y - 12);
        EXPECT_LE(now, lastDistance + 1e-9);  // damped: it never moves away from the corner
        lastDistance = now;
    }
    EXPECT_FALSE(everLanded);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], target);
}

TEST_F(OverlayPhysicsRunnerTest, HopAtATopCornerIsHeldAtTheUpperBound) {
    const Point target{24, 635};
    // The target sits on the upper y bound; every tick after landing keeps the window exactly on
    // it, so the hop never lifts it above 635.
    fling({300, 500}, {-300, 200}, target);  // vigor about 0.27: spring, then a hop
    ASSERT_GE(runner.motion().vigor, 0.15);
    bool sawHop = false;
    for (int tick = 0; runner.isRunning() && tick < 2000; ++tick) {
        const bool landed = runner.motion().didLand;
        loopScope.loop().advance(OverlayPhysicsRunner::tickInterval);
        if (landed && runner.isRunning()) {
            sawHop = true;
            EXPECT_EQ(window->frame().origin(), target);
        }
    }
    EXPECT_TRUE(sawHop);
    ASSERT_EQ(completions.size(), 1u);
}

// stop halts the motion and drops the completion, leaving the window where the third tick put it.
// Once the window is dropped, the next tick ends the run without reporting.
TEST_F(OverlayPhysicsRunnerTest, StoppingOrLosingTheWindowDropsTheCompletion) {
    fling({300, 300}, {600, 0}, {848, 12});
    loopScope.loop().advance(OverlayPhysicsRunner::tickInterval * 3);
    const Rect stoppedAt = window->frame();
    runner.stop();
    EXPECT_FALSE(runner.isRunning());
    loopScope.loop().advance(std::chrono::seconds(2));
    EXPECT_EQ(window->frame(), stoppedAt);

    fling({300, 300}, {600, 0}, {848, 12});
    window.reset();
    EXPECT_EQ(runToRest(), 1);
    EXPECT_FALSE(runner.isRunning());
    EXPECT_TRUE(completions.empty());
}

}  // namespace
}  // namespace morvane
