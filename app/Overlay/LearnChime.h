#pragma once

#include <memory>

#include "platform/desktop/Sounds.h"

// The sound of a learned word.
namespace morvane::LearnChime {

// The system sound "Glass", made once for the process's sounds on first use; nothing when the
// desktop has none. Main thread only.
std::shared_ptr<platform::desktop::Sound> sound();

}  // namespace morvane::LearnChime
