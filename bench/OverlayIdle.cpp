// The overlay while the application waits for a key: the resting orb animating in the real
// overlay window on a virtual X server of its own for 10 s, as CPU time of this process per
// second of wall time ("cpu %" of one core) with the frames drawn per second, and the same for
// the hidden window (the placement timers alone, nothing drawn); beside them, the
// cost of one bare frame: the overlay's painter drawing what one frame of the resting orb asks
// for in its 128 x 128 window (the orb's own area, "area px" pixels), without X.
// Needs Xvfb (scripts/install-deps installs it); without it the X11 figure is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Overlay/OverlayState.h"
#include "app/Overlay/OverlayWindow.h"
#include "app/Overlay/WaveOrb.h"
#include "platform/desktop/Desktop.h"
#include "platform/desktop/WindowSystem.h"
#include "platform/system/RunLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/desktop/FakeDesktop.h"
#include "tests/support/desktop/FakeWindowSystem.h"
#include "tests/support/desktop/XvfbServer.h"
#include "tests/support/system/FakeRunLoop.h"

namespace {

using namespace std::chrono_literals;

constexpr auto restingDuration = 10s;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The overlay window in a state for 10 s after a second to settle; "hidden" is what the overlay's
// placement timers cost without any drawing.
void BM_OverlayOnX11(benchmark::State& state, const morvane::OverlayState& shown) {
    tessaro::testing::TemporaryHome home;
    tessaro::testing::LogCapture applicationLog;  // the overlay's lines stay out of the report
    std::optional<tessaro::testing::XvfbServer> display;
    try {
        display.emplace();
    } catch (const std::exception& error) {
        state.SkipWithError((std::string("skipped, no virtual X server: ") + error.what()).c_str());
        return;
    }
    // The process's own desktop and window system on that display, as run mode has them; no
    // session bus, so the accessibility queries of the placement find nothing quickly.
    tessaro::testing::ScopedEnvironment x11Display("DISPLAY", display->displayName());
    tessaro::testing::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "");
    platform::desktop::setDesktop(nullptr);
    platform::desktop::setWindowSystem(nullptr);
    const auto loop = platform::system::mainRunLoop();

    double cpuPercent = 0, framesPerSecond = 0;
    for (auto _ : state) {
        morvane::OverlayWindow overlay;
        overlay.set(shown);
        // One second to settle (placement, first paints), then the measured stretch.
        auto stopper = loop->scheduleTimer(1s, false, [&] { loop->stop(); });
        loop->run();
        const int64_t framesBefore = morvane::WaveOrbDiagnostics::sampleCounter();
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        stopper = loop->scheduleTimer(restingDuration, false, [&] { loop->stop(); });
        loop->run();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        cpuPercent = 100 * (processCpuSeconds() - cpuBefore) / wall;
        framesPerSecond = double(morvane::WaveOrbDiagnostics::sampleCounter() - framesBefore) / wall;
        overlay.set(morvane::OverlayState::hidden());
    }
    state.counters["cpu %"] = cpuPercent;
    state.counters["frames/s"] = framesPerSecond;
    platform::desktop::setWindowSystem(nullptr);
    platform::desktop::setDesktop(nullptr);
}

void BM_RestingOrbBareFrame(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    tessaro::testing::LogCapture applicationLog;
    tessaro::testing::ScopedFakeMainRunLoop loop;
    tessaro::testing::ScopedFakeDesktop desktop;
    tessaro::testing::ScopedFakeWindowSystem windows;
    windows.windows().setScreens({tessaro::testing::fakeScreen(1, {0, 0, 1280, 800})});
    morvane::OverlayWindow overlay;
    overlay.set(morvane::OverlayState::idle());
    auto& window = windows.windows().window();
    std::vector<uint32_t> pixels(128 * 128);
    window.painter(pixels.data(), 128, 128, 128 * 4);  // shown afresh: the whole window once
    // Two frames: the second asks for where the orb is and where it was.
    loop.loop().advance(40ms);
    if (window.displayAreas.empty()) {
        state.SkipWithError("the resting orb asked for no frame");
        return;
    }
    const platform::desktop::PixelRect area = window.displayAreas.back();
    for (auto _ : state) {
        window.areaPainter(pixels.data(), 128, 128, 128 * 4, area);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["area px"] = double(area.width) * double(area.height);
}

BENCHMARK_CAPTURE(BM_OverlayOnX11, resting, morvane::OverlayState::idle())->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_OverlayOnX11, hidden, morvane::OverlayState::hidden())->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RestingOrbBareFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
