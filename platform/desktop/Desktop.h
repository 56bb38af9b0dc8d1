#pragma once

#include <memory>

#include "platform/desktop/Accessibility.h"
#include "platform/desktop/KeyTaps.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/desktop/Permissions.h"
#include "platform/desktop/SyntheticKeys.h"

namespace platform::desktop {

// The desktop services of the user's session, all used on one run loop.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual KeyTaps& keyTaps() = 0;
    virtual SyntheticKeys& syntheticKeys() = 0;
    virtual Pasteboard& pasteboard() = 0;
    virtual Accessibility& accessibility() = 0;
    virtual Permissions& permissions() = 0;
};

// The process's desktop: on first use, the X11 session named by DISPLAY on the main run loop.
// Any thread may call; the services themselves belong to the main thread.
std::shared_ptr<Desktop> desktop();
// Replaces the process's desktop (tests install a fake) and returns the one it replaced, nothing
// when none was made yet; nullptr makes the next desktop() open the X11 one afresh.
std::shared_ptr<Desktop> setDesktop(std::shared_ptr<Desktop> replacement);

}  // namespace platform::desktop
