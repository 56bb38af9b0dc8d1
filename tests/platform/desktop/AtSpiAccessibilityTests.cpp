#include "platform/desktop/AtSpi/AtSpiAccessibility.h"

#include <gtest/gtest.h>

#include "tests/support/TemporaryHome.h"

namespace platform::desktop::atspi {
namespace {

// Without a session bus the library would try to launch one; the layer must not get that far.
TEST(AtSpiAccessibility, WithoutASessionBusEverythingReadsNothing) {
    tessaro::testing::TemporaryHome home;
    tessaro::testing::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    tessaro::testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", home.temporary().string());
    const auto accessibility = makeAtSpiAccessibility();
    EXPECT_FALSE(accessibility->isProcessTrusted(true));
    EXPECT_EQ(accessibility->focusedElement(), nullptr);
}

}  // namespace
}  // namespace platform::desktop::atspi
