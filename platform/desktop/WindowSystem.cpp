#include "platform/desktop/WindowSystem.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/desktop/Sounds.h"
#include "platform/desktop/X11/CanberraSounds.h"
#include "platform/desktop/X11/X11WindowSystem.h"
#include "platform/system/RunLoop.h"

namespace platform::desktop {
namespace {

// One installed service of the process, made on first use.
template <typename Service>
class Installed {
public:
    template <typename Make>
    std::shared_ptr<Service> get(Make make) {
        std::lock_guard lock(mutex_);
        if (!service_) service_ = make();
        return service_;
    }
    std::shared_ptr<Service> replace(std::shared_ptr<Service> replacement) {
        std::lock_guard lock(mutex_);
        return std::exchange(service_, std::move(replacement));
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Service> service_;
};

Installed<WindowSystem>& installedWindowSystem() {
    static Installed<WindowSystem> installed;
    return installed;
}

Installed<Sounds>& installedSounds() {
    static Installed<Sounds> installed;
    return installed;
}

}  // namespace

bool Rect::containsPoint(Point point) const {
    return point.x >= minX() && point.x < maxX() && point.y >= minY() && point.y < maxY();
}

bool Rect::containsMouse(Point point) const {
    return point.x >= minX() && point.x < maxX() && point.y > minY() && point.y <= maxY();
}

double Rect::intersectionArea(const Rect& other) const {
    const double w = std::min(maxX(), other.maxX()) - std::max(minX(), other.minX());
    const double h = std::min(maxY(), other.maxY()) - std::max(minY(), other.minY());
    return w > 0 && h > 0 ? w * h : 0;
}

std::shared_ptr<WindowSystem> windowSystem() {
    return installedWindowSystem().get([] { return x11::makeX11WindowSystem("", system::mainRunLoop()); });
}

std::shared_ptr<WindowSystem> setWindowSystem(std::shared_ptr<WindowSystem> replacement) {
    return installedWindowSystem().replace(std::move(replacement));
}

std::shared_ptr<Sounds> sounds() {
    return installedSounds().get([] { return x11::makeCanberraSounds(); });
}

std::shared_ptr<Sounds> setSounds(std::shared_ptr<Sounds> replacement) {
    return installedSounds().replace(std::move(replacement));
}

}  // namespace platform::desktop
