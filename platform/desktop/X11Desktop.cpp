#include "platform/desktop/X11Desktop.h"

#include <utility>

#include "platform/desktop/AtSpi/AtSpiAccessibility.h"
#include "platform/desktop/X11/X11KeyTaps.h"
#include "platform/desktop/X11/X11Pasteboard.h"
#include "platform/desktop/X11/X11SyntheticKeys.h"

namespace platform::desktop {
namespace {

// X11 has no permission for watching the keyboard: every client of the session may.
class X11Permissions final : public Permissions {
public:
    bool preflightListenEventAccess() override { return true; }
    void requestListenEventAccess() override {}
};

class X11Desktop final : public Desktop {
public:
    X11Desktop(const std::string& displayName, const std::shared_ptr<system::RunLoop>& loop)
        : pending_(std::make_shared<x11::PendingGrab>()),
          keyTaps_(displayName, loop, pending_),
          syntheticKeys_(displayName, loop, pending_),
          pasteboard_(displayName, loop),
          accessibility_(atspi::makeAtSpiAccessibility()) {}

    KeyTaps& keyTaps() override { return keyTaps_; }
    SyntheticKeys& syntheticKeys() override { return syntheticKeys_; }
    Pasteboard& pasteboard() override { return pasteboard_; }
    Accessibility& accessibility() override { return *accessibility_; }
    Permissions& permissions() override { return permissions_; }

private:
    std::shared_ptr<x11::PendingGrab> pending_;
    x11::X11KeyTaps keyTaps_;
    x11::X11SyntheticKeys syntheticKeys_;
    x11::X11Pasteboard pasteboard_;
    std::unique_ptr<Accessibility> accessibility_;
    X11Permissions permissions_;
};

}  // namespace

std::shared_ptr<Desktop> makeX11Desktop(std::string displayName, std::shared_ptr<system::RunLoop> loop) {
    return std::make_shared<X11Desktop>(displayName, loop);
}

}  // namespace platform::desktop
