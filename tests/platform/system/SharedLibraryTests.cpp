/*
 * Checks that SharedLibrary loads a library by name, hands out routines as the function pointer
 * type the caller declares, and throws PlatformException naming the library or routine it could
 * not find.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "platform/system/SharedLibrary.h"
#include "tests/support/ThrownError.h"

namespace platform {
namespace {

using foundation::PlatformException;
using tessaro::testing::errorThrownBy;

TEST(SharedLibrary, RoutinesAreCalledThroughTheirDeclaredType) {
    const system::SharedLibrary c("libc.so.6");
    // The result of routine converts to whatever pointer type the variable declares, here the type
    // of strlen.
    const decltype(&std::strlen) length = c.routine("strlen");
    EXPECT_EQ(length("seven c"), 7u);
}

TEST(SharedLibrary, AMissingLibraryOrRoutineIsNamed) {
    const auto noLibrary =
        errorThrownBy<PlatformException>([] { system::SharedLibrary("libtessaro-absent.so.1"); });
    // Only the fixed prefix is checked, because the loader's own reason follows it.
    EXPECT_TRUE(std::string(noLibrary.what()).starts_with("could not load libtessaro-absent.so.1: "))
        << noLibrary.what();

    const system::SharedLibrary c("libc.so.6");
    const auto noRoutine = errorThrownBy<PlatformException>([&c] { c.routine("tessaro_absent_routine"); });
    EXPECT_TRUE(std::string(noRoutine.what()).starts_with("libc.so.6 has no routine tessaro_absent_routine"))
        << noRoutine.what();
}

}  // namespace
}  // namespace platform
