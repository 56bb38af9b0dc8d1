#include "platform/foundation/AtomicFile.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/repo/FolderContents.h"

namespace platform::foundation {
namespace {

using tessaro::testing::readFileText;
using tessaro::testing::regularFilesUnder;

TEST(AtomicFile, ReplacesTheFileInOneStepAndLeavesNothingElse) {
    tessaro::testing::TemporaryHome home;
    const auto folder = home.root() / "data";
    const auto path = folder / "lexicon.json";
    tessaro::testing::writeFileContents(path, "old bytes");
    // A hard link still names the old file after a rename, but would see a write in place.
    std::filesystem::create_hard_link(path, folder / "link");

    const std::string contents(100000, 'n');
    writeFileAtomically(path, contents.data(), contents.size());
    EXPECT_EQ(readFileText(path), contents);
    EXPECT_EQ(readFileText(folder / "link"), "old bytes");
    EXPECT_EQ(regularFilesUnder(folder), (std::set<std::string>{"lexicon.json", "link"}));

    // A folder in the way cannot be replaced: it stays, and no temporary file is left.
    std::filesystem::create_directories(folder / "occupied");
    EXPECT_THAT([&] { writeFileAtomically(folder / "occupied", "x", 1); },
                tessaro::testing::failsWith("rename: Is a directory"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "occupied"));
    EXPECT_EQ(regularFilesUnder(folder), (std::set<std::string>{"lexicon.json", "link"}));
}

}  // namespace
}  // namespace platform::foundation
