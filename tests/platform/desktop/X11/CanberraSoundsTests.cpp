#include "platform/desktop/X11/CanberraSounds.h"

#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"

namespace platform::desktop {
namespace {

// The sound library on its ALSA backend with a configuration that names no device, as on a
// machine without a sound card (and no real speaker ever sounds).
TEST(CanberraSounds, WithoutASoundDeviceAPlayFailsAndTheLibraryStaysSilent) {
    tessaro::testing::TemporaryHome home;
    const auto configuration = home.root() / "asound.conf";
    tessaro::testing::writeFileContents(configuration, "");
    tessaro::testing::ScopedEnvironment driver("CANBERRA_DRIVER", "alsa");
    tessaro::testing::ScopedEnvironment devices("ALSA_CONFIG_PATH", configuration.string());
    tessaro::testing::LogCapture log;
    const auto glass = x11::makeCanberraSounds()->systemSound("Glass");
    if (!glass) GTEST_SKIP() << "the sound library has no ALSA backend here";
    EXPECT_FALSE(glass->play());
    EXPECT_FALSE(glass->play());
    EXPECT_FALSE(glass->isPlaying());
    EXPECT_EQ(log.standardErrorText(), "");
}

}  // namespace
}  // namespace platform::desktop
