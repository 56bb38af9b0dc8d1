#include "platform/foundation/FileMove.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/OrdinaryUserChild.h"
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

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

enum class Item { none, file, folder };

// A bundle-like folder (with a file of its own mode and a link inside) or a file.
void makeNewItem(const fs::path& path, Item kind) {
    if (kind == Item::file) {
        writeFileContents(path, "new file");
        return;
    }
    writeFileContents(path / "coremldata.bin", "marker");
    writeFileContents(path / "weights" / "weight.bin", std::string(100000, 'w'));
    fs::permissions(path / "weights" / "weight.bin", fs::perms(0640));
    fs::create_symlink("weight.bin", path / "weights" / "alias");
}

void makeOldItem(const fs::path& path, Item kind) {
    if (kind == Item::file) writeFileContents(path, "old file");
    if (kind == Item::folder) {
        writeFileContents(path / "stale.bin", "stale");
        writeFileContents(path / "weights" / "old.bin", "old");
    }
}

void expectNewItemAt(const fs::path& path, Item kind) {
    if (kind == Item::file) {
        EXPECT_EQ(readFileText(path), "new file");
        return;
    }
    // The link is listed as what it names.
    EXPECT_EQ(regularFilesUnder(path),
              (std::set<std::string>{"coremldata.bin", "weights/alias", "weights/weight.bin"}));
    EXPECT_EQ(readFileText(path / "weights" / "weight.bin"), std::string(100000, 'w'));
    EXPECT_EQ(modeOf(path / "weights" / "weight.bin"), 0640u);
    EXPECT_TRUE(fs::is_symlink(path / "weights" / "alias"));
    EXPECT_EQ(fs::read_symlink(path / "weights" / "alias"), "weight.bin");
}

// Each row moves a bundle-like folder or a file from `from` onto a destination in `place` that is
// missing or taken by either kind: the destination holds exactly the source's contents, the
// source is gone, and nothing else is left beside either.
void expectMovesReplacing(const fs::path& from, const fs::path& place) {
    const struct {
        const char* label;
        Item source;
        Item destination;
    } rows[] = {
        {"folder onto nothing", Item::folder, Item::none},
        {"folder onto a folder", Item::folder, Item::folder},
        {"folder onto a file", Item::folder, Item::file},
        {"file onto nothing", Item::file, Item::none},
        {"file onto a file", Item::file, Item::file},
        {"file onto a folder", Item::file, Item::folder},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path source = from / "compiled";
        const fs::path destination = place / "Model.mlmodelc";
        fs::remove_all(destination);
        makeOldItem(destination, row.destination);
        makeNewItem(source, row.source);
        moveItemReplacing(source, destination);
        expectNewItemAt(destination, row.source);
        EXPECT_EQ(entriesOf(place), std::set<std::string>{"Model.mlmodelc"});
        EXPECT_TRUE(fs::is_empty(from));
    }
}

TEST(FileMove, MovesFilesAndFoldersOntoWhatIsThere) {
    tessaro::testing::TemporaryHome home;
    fs::create_directories(home.root() / "place");
    fs::create_directories(home.root() / "from");
    expectMovesReplacing(home.root() / "from", home.root() / "place");
}

// A destination folder `place` and a folder on another file system; skipped where there is none.
class FileMoveAcrossFileSystems : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(place);
        std::string why;
        other = tessaro::testing::OtherFileSystemFolder::make(place, why);
        if (!other) GTEST_SKIP() << why;
    }

    tessaro::testing::TemporaryHome home;
    const fs::path place = home.root() / "place";
    std::unique_ptr<tessaro::testing::OtherFileSystemFolder> other;
};

TEST_F(FileMoveAcrossFileSystems, MovesFilesAndFoldersOntoWhatIsThere) {
    expectMovesReplacing(other->path(), place);
}

// A socket file at the path, left when the socket is closed.
void makeSocketFile(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path.string());
    }
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool isBound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    if (!isBound) throw std::runtime_error("cannot make the socket " + path.string());
}

// A copy across file systems that meets an item it cannot copy, after ordinary files and the
// folder holding it are copied, leaves the destination as it was and no partial copy anywhere.
TEST_F(FileMoveAcrossFileSystems, ACopyThatFailsMidwayLeavesTheDestinationAndNoPartialCopy) {
    const struct {
        const char* label;
        const char* name;
        std::function<void(const fs::path&)> make;
    } rows[] = {
        {"named pipe", "pipe", tessaro::testing::makeNamedPipe},
        {"socket", "socket", makeSocketFile},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path source = other->path() / "compiled";
        const fs::path destination = place / "Model.mlmodelc";
        fs::remove_all(source);
        fs::remove_all(destination);
        makeOldItem(destination, Item::folder);
        makeNewItem(source, Item::folder);
        const fs::path uncopyable = source / "weights" / "deeper" / row.name;
        writeFileContents(source / "weights" / "deeper" / "before.bin", "ordinary");
        row.make(uncopyable);

        EXPECT_THAT([&] { moveItemReplacing(source, destination); },
                    tessaro::testing::failsWith("Cannot copy " + uncopyable.string() +
                                                ": it is not a file, a folder or a symbolic link."));
        EXPECT_EQ(regularFilesUnder(destination), (std::set<std::string>{"stale.bin", "weights/old.bin"}));
        EXPECT_EQ(readFileText(destination / "stale.bin"), "stale");
        EXPECT_EQ(entriesOf(place), std::set<std::string>{"Model.mlmodelc"});
        EXPECT_EQ(entriesOf(other->path()), std::set<std::string>{"compiled"});
        EXPECT_EQ(regularFilesUnder(source),
                  (std::set<std::string>{"coremldata.bin", "weights/alias", "weights/deeper/before.bin",
                                         "weights/weight.bin"}));
        EXPECT_TRUE(fs::exists(fs::symlink_status(uncopyable)));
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
}

// Run as an ordinary user by the test below, in the folders it hands over (the second, where
// there is one, on another file system). The moved tree and the one it replaces each hold a
// read-only folder of the user's own: the move copies the first across file systems with its
// mode, and removes the second and the moved source wholly.
TEST(FileMoveAsOrdinaryUser, MovesAndReplacesTreesHoldingReadOnlyFolders) {
    const auto folders = tessaro::testing::foldersOfOrdinaryUserChild();
    if (!folders) GTEST_SKIP() << "runs only as the child process of another test";
    const fs::path place = folders->front() / "place";
    fs::create_directories(place);
    std::vector<fs::path> sourceFolders{folders->front() / "from"};
    if (folders->size() > 1) sourceFolders.push_back(folders->at(1));
    for (const fs::path& from : sourceFolders) {
        SCOPED_TRACE(from.string());
        fs::create_directories(from);
        const fs::path source = from / "compiled";
        const fs::path destination = place / "Model.mlmodelc";
        writeFileContents(destination / "locked" / "old.bin", "old");
        fs::permissions(destination / "locked", fs::perms(0555));
        writeFileContents(source / "coremldata.bin", "marker");
        writeFileContents(source / "locked" / "weight.bin", "weights");
        fs::permissions(source / "locked", fs::perms(0555));

        moveItemReplacing(source, destination);
        EXPECT_EQ(regularFilesUnder(destination), (std::set<std::string>{"coremldata.bin", "locked/weight.bin"}));
        EXPECT_EQ(modeOf(destination / "locked"), 0555u);
        EXPECT_EQ(entriesOf(place), std::set<std::string>{"Model.mlmodelc"});
        EXPECT_TRUE(fs::is_empty(from));
        fs::permissions(destination / "locked", fs::perms(0755));
        fs::remove_all(destination);
    }
}

TEST(FileMove, ReadOnlyFoldersDoNotStopTheirOwner) {
    tessaro::testing::TemporaryHome home;
    std::vector<fs::path> folders{home.root()};
    std::string why;
    const std::unique_ptr<tessaro::testing::OtherFileSystemFolder> other =
        tessaro::testing::OtherFileSystemFolder::make(home.root(), why);
    if (other) folders.push_back(other->path());
    if (const auto skip = tessaro::testing::runTestAsOrdinaryUser(
            "FileMoveAsOrdinaryUser.MovesAndReplacesTreesHoldingReadOnlyFolders", folders)) {
        GTEST_SKIP() << *skip;
    }
    if (!other) GTEST_SKIP() << "moved on one file system only: " << why;
}

}  // namespace
}  // namespace platform::foundation
