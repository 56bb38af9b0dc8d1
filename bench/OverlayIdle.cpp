// The overlay while the application waits for a key: the resting orb animating in the real
// overlay window on a virtual X server of its own for 10 s, as CPU time of this process per
// second of wall time ("cpu %" of one core) with the frames drawn per second; beside it, the
// cost of one bare frame: the overlay's painter filling a 128 x 128 window once, without X.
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
#include "tests/support/TemporaryHome.h"
#include "tests/support/desktop/FakeDesktop.h"
#include "tests/support/desktop/FakeWindowSystem.h"
#include "tests/support/desktop/XvfbServer.h"

namespace {

using namespace std::chrono_literals;

constexpr auto restingDuration = 10s;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void BM_RestingOrbOnX11(benchmark::State& state) {
    tessaro::testing::TemporaryHome home;
    std::optional<tessaro::testing::XvfbServer> display;
    try {
        display.emplace();
    } catch (const std::exception& error) {
        state.SkipWithError((std::string("skipped, no virtual X server: ") + error.what()).c_str());
        for (auto _ : state) {
        }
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
        overlay.set(morvane::OverlayState::idle());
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
    tessaro::testing::ScopedFakeDesktop desktop;
    tessaro::testing::ScopedFakeWindowSystem windows;
    windows.windows().setScreens({tessaro::testing::fakeScreen(1, {0, 0, 1280, 800})});
    morvane::OverlayWindow overlay;
    overlay.set(morvane::OverlayState::idle());
    auto& window = windows.windows().window();
    std::vector<uint32_t> pixels(128 * 128);
    for (auto _ : state) {
        window.painter(pixels.data(), 128, 128, 128 * 4);
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RestingOrbOnX11)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RestingOrbBareFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
