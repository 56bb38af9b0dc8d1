#include "speech/TTS/Kokoro/TtsModels.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/repo/FolderContents.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;

class TtsCacheRootTest : public ::testing::Test {
protected:
    fs::path cache() const { return home_.home() / ".cache"; }
    fs::path root() const { return cache() / "tessaro"; }

    testing::TemporaryHome home_;
};

TEST_F(TtsCacheRootTest, MissingRootIsMadeWithItsCacheFolder) {
    fs::remove_all(cache());
    EXPECT_EQ(TtsModels::cacheDirectoryURL(), root());
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_EQ(TtsModels::kokoroDirectory(), root() / "Models" / "kokoro");
    EXPECT_FALSE(fs::exists(root() / "Models"));  // only the root is made
}

TEST_F(TtsCacheRootTest, PresentRootOrPlainFileIsLeftAsItIs) {
    fs::create_directories(root());
    std::ofstream(root() / "kept") << "kept";
    fs::last_write_time(root(), fs::file_time_type{});
    EXPECT_EQ(TtsModels::cacheDirectoryURL(), root());
    EXPECT_EQ(fs::last_write_time(root()), fs::file_time_type{});
    EXPECT_EQ(testing::regularFilesUnder(root()), std::set<std::string>{"kept"});

    fs::remove_all(root());
    std::ofstream(root()) << "a file";
    EXPECT_EQ(TtsModels::cacheDirectoryURL(), root());
    EXPECT_TRUE(fs::is_regular_file(root()));
}

TEST_F(TtsCacheRootTest, FolderThatCannotBeMadeIsThePlatformError) {
    fs::remove_all(cache());
    std::ofstream(cache()) << "blocks the folder";
    EXPECT_THROW(TtsModels::cacheDirectoryURL(), platform::foundation::PlatformException);
}

}  // namespace
}  // namespace tessaro
