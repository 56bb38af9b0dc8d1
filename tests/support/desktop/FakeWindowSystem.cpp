/*
 * Fake window system, floating windows and sounds that record each call made on them and let a
 * test drive what the platform would do, such as screen changes, mouse events and painting.
 * FakeWindowSystem keeps screen observers as shared handler pointers, and each Observation erases
 * its own pointer when destroyed, so dropping the returned Subscription unsubscribes.
 * ScopedFakeWindowSystem installs its fakes in the platform's global window system and sounds
 * slots and restores the earlier ones on destruction.
 */
#include "tests/support/desktop/FakeWindowSystem.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tessaro::testing {

using platform::desktop::Rect;
using platform::desktop::Screen;

void FakeFloatingWindow::orderFront() {
    visible = true;
    ++orderFrontCalls;
}

void FakeFloatingWindow::orderOut() {
    visible = false;
    ++orderOutCalls;
}

void FakeFloatingWindow::sendMouse(platform::desktop::MouseEventType type) {
    if (mouseHandler) mouseHandler(type);
}

class FakeWindowSystem::Observation final : public platform::desktop::Subscription {
public:
    Observation(FakeWindowSystem& owner, std::shared_ptr<std::function<void()>> handler)
        : owner_(owner), handler_(std::move(handler)) {}
    // Erases by pointer identity, so only this subscription's handler goes; owner_ is a reference,
    // so the window system must outlive the observation.
    ~Observation() override { std::erase(owner_.observers_, handler_); }

private:
    FakeWindowSystem& owner_;
    std::shared_ptr<std::function<void()>> handler_;
};

std::shared_ptr<platform::desktop::FloatingWindow> FakeWindowSystem::makeFloatingWindow() {
    // Returns null and records nothing, so window() still gives the previously made window.
    if (!canMakeWindows) return nullptr;
    windows.push_back(std::make_shared<FakeFloatingWindow>());
    return windows.back();
}

std::unique_ptr<platform::desktop::Subscription> FakeWindowSystem::observeScreenChanges(std::function<void()> handler) {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    observers_.push_back(shared);
    return std::make_unique<Observation>(*this, shared);
}

void FakeWindowSystem::setScreens(std::vector<Screen> screens) {
    screenList = std::move(screens);
    // main is a copy of the first screen, so later edits to screenList leave it alone until
    // setScreens runs again.
    main = screenList.empty() ? std::nullopt : std::optional<Screen>(screenList.front());
}

void FakeWindowSystem::changeScreens(std::vector<Screen> screens) {
    setScreens(std::move(screens));
    // Iterates over a copy, so a handler that drops its subscription and erases from observers_
    // does not break the loop.
    const auto observers = observers_;
    for (const auto& observer : observers) (*observer)();
}

FakeFloatingWindow& FakeWindowSystem::window() {
    if (windows.empty()) throw std::logic_error("no window was made");
    return *windows.back();
}

Screen fakeScreen(std::optional<int64_t> number, Rect frame, std::optional<Rect> visibleFrame) {
    return {number, frame, visibleFrame.value_or(frame)};
}

void FakeFloatingWindow::setPainter(Painter newPainter) {
    areaPainter = std::move(newPainter);
    painter = nullptr;
    if (!areaPainter) return;
    // Forwards to the area painter with an area covering every pixel, e.g. 200 by 100 gives {0, 0,
    // 200, 100}; it captures this, so it must not outlive the window.
    painter = [this](uint32_t* pixels, int width, int height, int strideBytes) {
        areaPainter(pixels, width, height, strideBytes, {0, 0, width, height});
    };
}

bool FakeSound::play() {
    ++plays;
    // playing follows canPlay, so a failed play leaves the sound not playing.
    playing = canPlay;
    calls.emplace_back("play");
    return canPlay;
}

void FakeSound::stop() {
    ++stops;
    playing = false;
    calls.emplace_back("stop");
}

std::shared_ptr<platform::desktop::Sound> FakeSounds::systemSound(std::string_view name) {
    // Logged before the lookup, so requests for unknown names are recorded too.
    requests.emplace_back(name);
    if (std::find(available.begin(), available.end(), name) == available.end()) return nullptr;
    return sound;
}

ScopedFakeWindowSystem::ScopedFakeWindowSystem()
    : windows_(std::make_shared<FakeWindowSystem>()), sounds_(std::make_shared<FakeSounds>()),
      previousWindows_(platform::desktop::setWindowSystem(windows_)),
      previousSounds_(platform::desktop::setSounds(sounds_)) {}

ScopedFakeWindowSystem::~ScopedFakeWindowSystem() {
    platform::desktop::setWindowSystem(std::move(previousWindows_));
    platform::desktop::setSounds(std::move(previousSounds_));
}

}  // namespace tessaro::testing
