#include "platform/system/SystemLog.h"

#include <gtest/gtest.h>

namespace platform::system {
namespace {

TEST(SystemLogTest, AJournalSinkWithoutItsLibraryDropsEntriesQuietly) {
    // Logging is never a reason to fail: not at the first entry, which tries the library, nor after.
    const auto sink = makeJournalSink("libtessaro-absent.so.1");
    for (const LogType type : {LogType::error, LogType::fault}) {
        EXPECT_NO_THROW(sink->write({"tessaro.tests", "SystemLog", type, "dropped"}));
    }
}

}  // namespace
}  // namespace platform::system
