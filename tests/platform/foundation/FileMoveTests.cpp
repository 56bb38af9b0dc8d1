#include "platform/foundation/FileMove.h"

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/OtherFileSystemFolder.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/repo/FolderContents.h"

namespace platform::foundation {
namespace {

namespace fs = std::filesystem;
using tessaro::testing::readFileText;
using tessaro::testing::regularFilesUnder;
using tessaro::testing::writeFileContents;

std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Each row moves a bundle-like folder or a file onto a destination that is missing or taken,
// from the same file system and from another one: the destination holds exactly the source's
// contents, the source is gone, and nothing else is left beside the destination.
TEST(FileMove, MovesFilesAndFoldersOntoWhatIsThereAlsoAcrossFileSystems) {
    tessaro::testing::TemporaryHome home;
    const fs::path place = home.root() / "place";
    fs::create_directories(place);
    std::string why;
    const std::unique_ptr<tessaro::testing::OtherFileSystemFolder> other =
        tessaro::testing::OtherFileSystemFolder::make(place, why);
    if (!other) GTEST_SKIP() << why;

    const struct {
        const char* label;
        bool isFolder;
        bool crossesFileSystems;
        bool isDestinationTaken;
    } rows[] = {
        {"folder, same file system, free", true, false, false},
        {"folder, same file system, taken", true, false, true},
        {"folder, other file system, free", true, true, false},
        {"folder, other file system, taken", true, true, true},
        {"file, other file system, taken", false, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path source = (row.crossesFileSystems ? other->path() : home.root()) / "compiled";
        const fs::path destination = place / "Model.mlmodelc";
        fs::remove_all(destination);
        if (row.isDestinationTaken) {
            writeFileContents(destination / "stale.bin", "stale");
            writeFileContents(destination / "weights" / "old.bin", "old");
        }
        if (row.isFolder) {
            writeFileContents(source / "coremldata.bin", "marker");
            writeFileContents(source / "weights" / "weight.bin", std::string(100000, 'w'));
        } else {
            fs::remove_all(destination);
            writeFileContents(destination, "old file");
            writeFileContents(source, "new file");
        }
        moveItemReplacing(source, destination);
        EXPECT_FALSE(fs::exists(source));
        if (row.isFolder) {
            EXPECT_EQ(regularFilesUnder(destination), (std::set<std::string>{"coremldata.bin", "weights/weight.bin"}));
            EXPECT_EQ(readFileText(destination / "weights" / "weight.bin"), std::string(100000, 'w'));
        } else {
            EXPECT_EQ(readFileText(destination), "new file");
        }
        EXPECT_EQ(entriesOf(place), std::set<std::string>{"Model.mlmodelc"});
        EXPECT_TRUE(fs::is_empty(other->path()));
    }
}

// A copy that cannot be placed leaves the source and the destination as they were and nothing
// beside them.
TEST(FileMove, AFailedMoveChangesNothing) {
    tessaro::testing::TemporaryHome home;
    const fs::path source = home.root() / "compiled";
    writeFileContents(source / "coremldata.bin", "marker");
    const fs::path destination = home.root() / "missing folder" / "Model.mlmodelc";
    EXPECT_THAT([&] { moveItemReplacing(source, destination); },
                tessaro::testing::failsWith("rename: No such file or directory"));
    EXPECT_EQ(regularFilesUnder(source), std::set<std::string>{"coremldata.bin"});
    EXPECT_EQ(entriesOf(home.root()), (std::set<std::string>{"compiled", "home", "tmp"}));
    // Where a failed move is no error, the item is where it was.
    EXPECT_EQ(moveItemReplacingWherePossible(source, destination), source);
    EXPECT_EQ(regularFilesUnder(source), std::set<std::string>{"coremldata.bin"});
    EXPECT_EQ(moveItemReplacingWherePossible(source, home.root() / "Model.mlmodelc"), home.root() / "Model.mlmodelc");
    EXPECT_FALSE(fs::exists(source));
}

}  // namespace
}  // namespace platform::foundation
