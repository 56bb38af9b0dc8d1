/*
 * Checks that NamedThread::systemName cuts a name to at most fifteen bytes without splitting a
 * multibyte character, and that a NamedThread runs its body under that cut name and has finished
 * by the time its scope ends.
 */
#include "platform/concurrency/NamedThread.h"

#include <atomic>
#include <string>

#include <pthread.h>

#include <gtest/gtest.h>

namespace platform::concurrency {
namespace {

TEST(NamedThread, TheSystemKeepsAWholeCharacterPrefixOfFifteenBytes) {
    const struct {
        std::string name;
        std::string systemName;
    } cases[] = {
        {"morvane-ipc-reader", "morvane-ipc-rea"},
        {"short", "short"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"fourteen-bytes\xE2\x82\xAC", "fourteen-bytes"},  // the euro sign would be cut after its first byte
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NamedThread::systemName(c.name), c.systemName) << c.name;
}

TEST(NamedThread, RunsTheBodyUnderItsNameAndJoins) {
    std::string seen;
    std::atomic<bool> ran = false;
    {
        NamedThread thread("morvane-ipc-reader", 512 * 1024, [&] {
            // Sixteen bytes hold a fifteen-byte name plus its terminating zero.
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            seen = name;
            ran = true;
        });
    }
    // ran and seen are read only after the block closes, so these checks rely on the destructor
    // having joined the thread.
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen, "morvane-ipc-rea");
}

}  // namespace
}  // namespace platform::concurrency
