#include "platform/system/FileLock.h"

#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/ExpectErrorCase.h"
#include "tests/support/TemporaryHome.h"

namespace platform::system {
namespace {

TEST(FileLock, OneHolderAtATimeUntilItEnds) {
    tessaro::testing::TemporaryHome home;
    const auto path = home.root() / ".models.lock";
    {
        FileLock first(path);
        EXPECT_TRUE(std::filesystem::is_regular_file(path));  // made when missing
        ASSERT_TRUE(first.tryLock());
        EXPECT_TRUE(first.tryLock());  // the holder may ask again
        // Another lock object excludes it even in this process: each opens the file anew.
        FileLock second(path);
        EXPECT_FALSE(second.tryLock());
        FileLock moved(std::move(first));
        EXPECT_FALSE(second.tryLock());
    }
    FileLock later(path);
    EXPECT_TRUE(later.tryLock());
    EXPECT_TRUE(std::filesystem::exists(path));  // never removed

    // A link in its place is not followed.
    std::filesystem::create_symlink(home.root() / "elsewhere", home.root() / "link.lock");
    EXPECT_THAT([&] { FileLock linked(home.root() / "link.lock"); },
                tessaro::testing::failsWith("open: Too many levels of symbolic links"));
    EXPECT_FALSE(std::filesystem::exists(home.root() / "elsewhere"));
}

}  // namespace
}  // namespace platform::system
