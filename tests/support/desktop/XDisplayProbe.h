#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::testing {

// Looks at a test X server from a connection of its own, in X11's coordinates (origin top-left
// of the root window, y down), and moves the pointer as the user would. Throws
// std::runtime_error when the server cannot be reached.
class XDisplayProbe {
public:
    struct TopLevelWindow {
        unsigned long id = 0;
        long x = 0;
        long y = 0;
        unsigned long width = 0;
        unsigned long height = 0;
        int depth = 0;
        bool isMapped = false;
        bool isOverrideRedirect = false;
    };

    explicit XDisplayProbe(const std::string& displayName);
    ~XDisplayProbe();
    XDisplayProbe(const XDisplayProbe&) = delete;
    XDisplayProbe& operator=(const XDisplayProbe&) = delete;

    // The top-level windows of other clients, topmost last.
    std::vector<TopLevelWindow> topLevelWindows();
    // Moves the pointer through XTest, so the server picks the window under it afresh.
    void movePointer(long x, long y);
    void pressButton(bool isPress);
    // The top-level window that takes the pointer where it is, 0 for the root.
    unsigned long windowUnderPointer();
    // Sets the window manager's work area property (one desktop) on the root window.
    void setWorkArea(long x, long y, long width, long height);
    // Adds a RandR monitor without outputs (a part of the root window shown as one display).
    void addMonitor(const std::string& name, long x, long y, long width, long height, bool isPrimary);
    // The window's pixel in its own coordinates, as the server holds it (ARGB for 32-bit windows).
    std::optional<uint32_t> pixel(unsigned long window, int x, int y);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro::testing
