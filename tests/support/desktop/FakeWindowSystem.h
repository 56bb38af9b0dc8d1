#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/Sounds.h"
#include "platform/desktop/WindowSystem.h"

namespace tessaro::testing {

// A floating window that only records what is asked of it.
class FakeFloatingWindow final : public platform::desktop::FloatingWindow {
public:
    platform::desktop::Rect currentFrame{0, 0, 1, 1};
    bool visible = false;
    bool ignoresMouse = true;
    int orderFrontCalls = 0;
    int orderOutCalls = 0;
    int displayRequests = 0;                               // of the whole window or an area
    std::vector<platform::desktop::PixelRect> displayAreas;  // the areas asked for, in order
    std::function<void(platform::desktop::MouseEventType)> mouseHandler;
    Painter areaPainter;
    // The painter over the whole window, as a window shown afresh calls it.
    std::function<void(uint32_t* pixels, int width, int height, int strideBytes)> painter;

    platform::desktop::Rect frame() const override { return currentFrame; }
    void setFrame(const platform::desktop::Rect& frame) override { currentFrame = frame; }
    void orderFront() override;
    void orderOut() override;
    bool isVisible() const override { return visible; }
    void setIgnoresMouseEvents(bool ignores) override { ignoresMouse = ignores; }
    bool ignoresMouseEvents() const override { return ignoresMouse; }
    void setMouseHandler(std::function<void(platform::desktop::MouseEventType)> handler) override {
        mouseHandler = std::move(handler);
    }
    void setPainter(Painter newPainter) override;
    void setNeedsDisplay() override { ++displayRequests; }
    void setNeedsDisplay(const platform::desktop::PixelRect& area) override {
        ++displayRequests;
        displayAreas.push_back(area);
    }

    // Hands the event to the mouse handler, as a press, drag or release on the window would.
    void sendMouse(platform::desktop::MouseEventType type);
};

// Screens, a mouse and windows set by the test.
class FakeWindowSystem final : public platform::desktop::WindowSystem {
public:
    std::vector<platform::desktop::Screen> screenList;
    std::optional<platform::desktop::Screen> main;  // the main screen; none gives none
    platform::desktop::Point mouse;
    bool canMakeWindows = true;
    std::vector<std::shared_ptr<FakeFloatingWindow>> windows;  // every window made, in order

    std::vector<platform::desktop::Screen> screens() override { return screenList; }
    std::optional<platform::desktop::Screen> mainScreen() override { return main; }
    platform::desktop::Point mouseLocation() override { return mouse; }
    std::shared_ptr<platform::desktop::FloatingWindow> makeFloatingWindow() override;
    std::unique_ptr<platform::desktop::Subscription> observeScreenChanges(std::function<void()> handler) override;

    // Sets the screens, the first one as the main screen (none when empty).
    void setScreens(std::vector<platform::desktop::Screen> screens);
    // Sets the screens and notifies the live screen observers, as plugging a display in would.
    void changeScreens(std::vector<platform::desktop::Screen> screens);
    // The last window made.
    FakeFloatingWindow& window();

private:
    class Observation;
    std::vector<std::shared_ptr<std::function<void()>>> observers_;
};

// A screen whose frame and visible frame are given as x, y, width, height.
platform::desktop::Screen fakeScreen(std::optional<int64_t> number, platform::desktop::Rect frame,
                                     std::optional<platform::desktop::Rect> visibleFrame = std::nullopt);

class FakeSound final : public platform::desktop::Sound {
public:
    int plays = 0;
    int stops = 0;
    bool playing = false;
    bool canPlay = true;             // false: every play fails, as without a sound device
    std::vector<std::string> calls;  // "play", "stop", in order

    bool play() override;
    void stop() override;
    bool isPlaying() override { return playing; }
};

// Knows the sounds named in available; hands out the same sound for a name every time.
class FakeSounds final : public platform::desktop::Sounds {
public:
    std::vector<std::string> available{"Glass"};
    std::vector<std::string> requests;
    std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>();

    std::shared_ptr<platform::desktop::Sound> systemSound(std::string_view name) override;
};

// Installs a fresh fake window system and fake sounds for a scope; the ones before come back on
// destruction.
class ScopedFakeWindowSystem {
public:
    ScopedFakeWindowSystem();
    ~ScopedFakeWindowSystem();
    ScopedFakeWindowSystem(const ScopedFakeWindowSystem&) = delete;
    ScopedFakeWindowSystem& operator=(const ScopedFakeWindowSystem&) = delete;

    FakeWindowSystem& windows() { return *windows_; }
    FakeSounds& sounds() { return *sounds_; }

private:
    std::shared_ptr<FakeWindowSystem> windows_;
    std::shared_ptr<FakeSounds> sounds_;
    std::shared_ptr<platform::desktop::WindowSystem> previousWindows_;
    std::shared_ptr<platform::desktop::Sounds> previousSounds_;
};

}  // namespace tessaro::testing
