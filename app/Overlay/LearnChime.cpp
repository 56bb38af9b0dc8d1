#include "app/Overlay/LearnChime.h"

namespace morvane::LearnChime {

std::shared_ptr<platform::desktop::Sound> sound() {
    // Made again only when the process's sounds were replaced (tests install their own).
    static std::weak_ptr<platform::desktop::Sounds> madeFor;
    static std::shared_ptr<platform::desktop::Sound> glass;
    const auto sounds = platform::desktop::sounds();
    if (madeFor.lock() != sounds) {
        madeFor = sounds;
        glass = sounds ? sounds->systemSound("Glass") : nullptr;
    }
    return glass;
}

}  // namespace morvane::LearnChime
