/*
 * Checks that the support, socket, configuration and log paths sit under the temporary home's data
 * and state folders, and that XDG_DATA_HOME moves the support folder.
 */
#include "app/AppPaths.h"

#include <gtest/gtest.h>

#include "tests/support/TemporaryHome.h"

namespace morvane {
namespace {

TEST(AppPaths, FollowTheUserFolders) {
    tessaro::testing::TemporaryHome home;
    const auto support = home.home() / ".local/share/morvane";
    EXPECT_EQ(AppPaths::supportDirectory(), support);
    EXPECT_EQ(AppPaths::coreSocketPath(), support / "core.sock");
    EXPECT_EQ(AppPaths::configurationFile(), support / "config.toml");
    EXPECT_EQ(AppPaths::logsDirectory(), home.home() / ".local/state/morvane");

    // The socket path is read again after the variable changes, so it must be worked out on each
    // call rather than kept from the first one.
    tessaro::testing::ScopedEnvironment data("XDG_DATA_HOME", (home.root() / "data").string());
    EXPECT_EQ(AppPaths::coreSocketPath(), home.root() / "data/morvane/core.sock");
}

}  // namespace
}  // namespace morvane
