#pragma once

#include <memory>
#include <string>

#include "platform/desktop/SyntheticKeys.h"
#include "platform/desktop/X11/X11KeyTaps.h"
#include "platform/system/RunLoop.h"

namespace platform::desktop::x11 {

// Keys posted through XTest. Text is typed on spare key codes (codes without symbols), each
// mapped for the moment to the character's key symbol, least recently used first, so that a
// client still reading earlier keys finds them unchanged; they are emptied again a second after
// the last use.
class X11SyntheticKeys final : public SyntheticKeys {
public:
    X11SyntheticKeys(std::string displayName, std::shared_ptr<system::RunLoop> loop,
                     std::shared_ptr<PendingGrab> pending);
    ~X11SyntheticKeys() override;

    std::optional<SyntheticKeyEvent> makeKeyEvent(uint16_t keyCode, bool isKeyDown) override;
    bool post(const SyntheticKeyEvent& event) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::desktop::x11
