/*
 * Checks that requesting the sidecar's permissions logs one standard-error line per permission,
 * requests listen access only when it is not yet granted, and makes one trust check without
 * waiting for the user to answer.
 */
#include "app/Accessibility/PermissionPrompts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/desktop/FakeDesktop.h"

namespace morvane {
namespace {

TEST(PermissionPrompts, LogsWhatWasFoundAndAsksForWhatIsMissingWithoutWaiting) {
    struct Case {
        bool listenGranted;
        bool trusted;
        std::string lines;
        int requests;
    };
    const std::vector<Case> cases{
        {true, true, "permissions: input-monitoring: already granted\npermissions: accessibility: already granted\n",
         0},
        {false, false,
         "permissions: input-monitoring: not granted — requesting (a system prompt may appear)\n"
         "permissions: accessibility: not granted — prompt requested\n",
         1},
    };
    for (const auto& c : cases) {
        // A fresh fake desktop for each case keeps the request count and the list of trust checks
        // from adding up across cases.
        tessaro::testing::ScopedFakeDesktop fake;
        fake.desktop().grants.isListenAccessGranted = c.listenGranted;
        fake.desktop().access.isTrusted = c.trusted;
        tessaro::testing::LogCapture logs;
        PermissionPrompts::requestSidecarPermissions();
        EXPECT_EQ(logs.standardErrorText(), c.lines);
        EXPECT_EQ(fake.desktop().grants.requests, c.requests);
        // Both cases expect one trust check with the flag true, so the check is made the same way
        // whether or not trust is already given.
        EXPECT_EQ(fake.desktop().access.trustChecks, std::vector<bool>{true});
    }
}

}  // namespace
}  // namespace morvane
