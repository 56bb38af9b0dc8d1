/*
 * Keeps the process's single Desktop behind a mutex. desktop() makes the X11 desktop on the main
 * run loop on first use, and setDesktop() swaps in another and returns the old one.
 */
#include "platform/desktop/Desktop.h"

#include <mutex>
#include <utility>

#include "platform/desktop/X11Desktop.h"
#include "platform/system/RunLoop.h"

namespace platform::desktop {
namespace {

std::mutex& desktopMutex() {
    // Function-local statics are made on first use, whatever the order of static initialisation.
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Desktop>& installedDesktop() {
    static std::shared_ptr<Desktop> installed;
    return installed;
}

}  // namespace

std::shared_ptr<Desktop> desktop() {
    std::lock_guard lock(desktopMutex());
    auto& installed = installedDesktop();
    // This also runs again after setDesktop(nullptr).
    if (!installed) installed = makeX11Desktop("", system::mainRunLoop());
    return installed;
}

std::shared_ptr<Desktop> setDesktop(std::shared_ptr<Desktop> replacement) {
    std::lock_guard lock(desktopMutex());
    return std::exchange(installedDesktop(), std::move(replacement));
}

}  // namespace platform::desktop
