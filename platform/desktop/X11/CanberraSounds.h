#pragma once

#include <memory>

#include "platform/desktop/Sounds.h"

namespace platform::desktop::x11 {

// The desktop's event sounds through libcanberra; the other platform's system-sound names map
// to sound-theme event ids.
std::shared_ptr<Sounds> makeCanberraSounds();

}  // namespace platform::desktop::x11
