/*
 * Looks at a test X server through one private connection opened in the constructor: it lists the
 * root window's children, reads single pixels, fakes pointer motion and button presses through
 * XTest, and writes the work area property and RandR monitors. Most calls end with XSync, so the
 * server has handled the request before the test checks anything.
 */
#include "tests/support/desktop/XDisplayProbe.h"

#include <stdexcept>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include "platform/desktop/X11/X11Display.h"

namespace tessaro::testing {

struct XDisplayProbe::Impl {
    platform::desktop::x11::DisplayPtr display;
    Display* d() const { return display.get(); }
    Window root() const { return DefaultRootWindow(display.get()); }
};

XDisplayProbe::XDisplayProbe(const std::string& displayName) : impl_(std::make_unique<Impl>()) {
    impl_->display = platform::desktop::x11::openDisplay(displayName);
    if (!impl_->display) throw std::runtime_error("cannot reach X server " + displayName);
}

XDisplayProbe::~XDisplayProbe() = default;

std::vector<XDisplayProbe::TopLevelWindow> XDisplayProbe::topLevelWindows() {
    Display* d = impl_->d();
    // Syncs so this connection's earlier requests are handled before the tree is read.
    XSync(d, False);
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<TopLevelWindow> found;
    // XQueryTree lists children in stacking order, bottommost first, which gives the topmost-last
    // order; if the query fails the list is empty.
    if (!XQueryTree(d, impl_->root(), &rootReturn, &parent, &children, &count)) return found;
    // A listed window can be destroyed before its attributes are read; the trap catches that error
    // and the window is skipped.
    platform::desktop::x11::ErrorTrap trap(d);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, children[i], &attributes)) continue;
        // InputOnly windows hold no pixels and are left out.
        if (attributes.c_class == InputOnly) continue;
        found.push_back({children[i], attributes.x, attributes.y, static_cast<unsigned long>(attributes.width),
                         static_cast<unsigned long>(attributes.height), attributes.depth,
                         attributes.map_state == IsViewable, attributes.override_redirect != 0});
    }
    if (children) XFree(children);
    return found;
}

void XDisplayProbe::movePointer(long x, long y) {
    // Coordinates are relative to the default screen's root and narrowed to int.
    XTestFakeMotionEvent(impl_->d(), DefaultScreen(impl_->d()), int(x), int(y), CurrentTime);
    XSync(impl_->d(), False);
}

void XDisplayProbe::pressButton(bool isPress) {
    XTestFakeButtonEvent(impl_->d(), Button1, isPress ? True : False, CurrentTime);
    XSync(impl_->d(), False);
}

unsigned long XDisplayProbe::windowUnderPointer() {
    Window rootReturn = None, child = None;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    // child is the root's child containing the pointer, or None (0) when the pointer is over the
    // root itself.
    XQueryPointer(impl_->d(), impl_->root(), &rootReturn, &child, &rootX, &rootY, &x, &y, &mask);
    return child;
}

void XDisplayProbe::setWorkArea(long x, long y, long width, long height) {
    long values[4] = {x, y, width, height};
    // Format 32 data is passed to Xlib as longs, which is why values is a long array of four.
    XChangeProperty(impl_->d(), impl_->root(), XInternAtom(impl_->d(), "_NET_WORKAREA", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(values), 4);
    XSync(impl_->d(), False);
}

void XDisplayProbe::addMonitor(const std::string& name, long x, long y, long width, long height, bool isPrimary) {
    Display* d = impl_->d();
    // Allocates a monitor with zero outputs; the millimetre size is simply set to the pixel size.
    XRRMonitorInfo* info = XRRAllocateMonitor(d, 0);
    info->name = XInternAtom(d, name.c_str(), False);
    info->primary = isPrimary ? True : False;
    info->x = int(x);
    info->y = int(y);
    info->width = int(width);
    info->height = int(height);
    info->mwidth = int(width);
    info->mheight = int(height);
    XRRSetMonitor(d, impl_->root(), info);
    // The request is already queued, so the client-side info can be freed before the sync.
    XRRFreeMonitors(info);
    XSync(d, False);
}

std::optional<uint32_t> XDisplayProbe::pixel(unsigned long window, int x, int y) {
    // The trap turns errors, such as a gone window or a point outside it, into a nonzero sync
    // result, and the call then gives nothing.
    platform::desktop::x11::ErrorTrap trap(impl_->d());
    XImage* image = XGetImage(impl_->d(), window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (trap.sync() != 0 || !image) return std::nullopt;
    const uint32_t value = static_cast<uint32_t>(XGetPixel(image, 0, 0));
    XDestroyImage(image);
    return value;
}

}  // namespace tessaro::testing
