#include "platform/foundation/AtomicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "platform/system/Environment.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/OrdinaryUserChild.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/Waiting.h"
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

mode_t permissionsOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Sets the process's umask for a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// Each row's temporary file is looked at right after it is made, before any byte is in it: it
// already has the mode the file will have, so new contents are never open to anyone the file keeps
// out. Then the whole write shows that mode on the file.
TEST(AtomicFile, AnExistingFileKeepsItsModeAndANewOneFollowsTheUmaskFromTheFirstByte) {
    const struct {
        const char* label;
        std::optional<mode_t> existingMode;  // none: no file there before
        mode_t umask;
        mode_t expected;
    } rows[] = {
        {"private file", 0600, 022, 0600},
        {"group-readable file", 0640, 077, 0640},
        {"read-only file", 0444, 022, 0444},
        {"set-id bits are not carried over", 04755, 022, 0755},
        {"new file, umask 022", std::nullopt, 022, 0644},
        {"new file, umask 077", std::nullopt, 077, 0600},
        {"new file, umask 002", std::nullopt, 002, 0664},
    };
    tessaro::testing::TemporaryHome home;
    const auto path = home.root() / "speech.wav";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::filesystem::remove(path);
        if (row.existingMode) {
            tessaro::testing::writeFileContents(path, "old");
            ASSERT_EQ(::chmod(path.c_str(), *row.existingMode), 0);
        }
        const ScopedUmask mask(row.umask);

        const detail::TemporaryFile file = detail::createTemporaryFileFor(path);
        struct stat status {};
        ASSERT_EQ(::fstat(file.descriptor, &status), 0);
        EXPECT_EQ(status.st_size, 0);
        EXPECT_EQ(status.st_mode & 07777, row.expected);
        EXPECT_EQ(file.target, path);
        EXPECT_EQ(file.temporary.parent_path(), home.root());
        // Open for writing whatever its mode.
        EXPECT_EQ(::write(file.descriptor, "new", 3), 3);
        ::close(file.descriptor);
        std::filesystem::remove(file.temporary);

        writeFileAtomically(path, "new", 3);
        EXPECT_EQ(readFileText(path), "new");
        EXPECT_EQ(permissionsOf(path), row.expected);
    }
}

// A group no test user belongs to.
constexpr gid_t otherGroup = 4242;
constexpr uid_t unprivilegedUser = 65534;  // "nobody"
constexpr const char* keptGroupFileVariable = "TESSARO_TEST_KEPT_GROUP_FILE";

// The temporary file right after it is made, before any byte is in it, and then the file after a
// whole write have this owner, group and mode.
void expectOwnerGroupAndModeFromTheFirstByte(const std::filesystem::path& path, uid_t owner, gid_t group,
                                             mode_t mode) {
    const detail::TemporaryFile file = detail::createTemporaryFileFor(path);
    struct stat temporary {};
    EXPECT_EQ(::fstat(file.descriptor, &temporary), 0);
    ::close(file.descriptor);
    std::filesystem::remove(file.temporary);
    EXPECT_EQ(temporary.st_size, 0);
    EXPECT_EQ(temporary.st_uid, owner);
    EXPECT_EQ(temporary.st_gid, group);
    EXPECT_EQ(temporary.st_mode & 07777, mode);

    writeFileAtomically(path, "new", 3);
    EXPECT_EQ(readFileText(path), "new");
    struct stat written {};
    ASSERT_EQ(::stat(path.c_str(), &written), 0);
    EXPECT_EQ(written.st_uid, owner);
    EXPECT_EQ(written.st_gid, group);
    EXPECT_EQ(written.st_mode & 07777, mode);
}

// Root may give the temporary file the replaced file's owner and group, so the file keeps both,
// as an in-place edit would: the group's readers keep their access and no one else gains it.
TEST(AtomicFile, AnExistingFileKeepsItsOwnerAndGroupWhereTheWriterMayGiveThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to a group it is not in";
    tessaro::testing::TemporaryHome home;
    const auto path = home.root() / "speech.wav";
    const struct {
        const char* label;
        uid_t owner;
    } rows[] = {{"root's own file", 0}, {"another user's file", unprivilegedUser}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        tessaro::testing::writeFileContents(path, "old");
        if (::chown(path.c_str(), row.owner, otherGroup) != 0) GTEST_SKIP() << "this root may not give files away";
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        expectOwnerGroupAndModeFromTheFirstByte(path, row.owner, otherGroup, 0640);
    }
}

// An ordinary user outside the file's group cannot give the temporary file that group, so the
// group's bits are cleared: its own group gains nothing the file kept from it. Run by the test below.
TEST(AtomicFileAsOrdinaryUser, ClearsTheBitsOfAGroupItCannotKeep) {
    const auto folders = tessaro::testing::foldersOfOrdinaryUserChild();
    if (!folders) GTEST_SKIP() << "runs only as the child process of another test";
    const auto path = platform::system::environmentValue(keptGroupFileVariable);
    ASSERT_TRUE(path.has_value());
    expectOwnerGroupAndModeFromTheFirstByte(*path, ::geteuid(), ::getegid(), 0600);
}

TEST(AtomicFile, AGroupTheWriterCannotKeepLosesItsBits) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to a group its writer is not in";
    tessaro::testing::TemporaryHome home;
    // The writer ("nobody", as the file's owner is) reaches the shared folder and may write there,
    // but is not in the file's group.
    const auto shared = home.root() / "shared";
    const auto writer = home.root() / "writer";
    std::filesystem::create_directories(shared);
    std::filesystem::create_directories(writer);
    ASSERT_EQ(::chmod(home.root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const auto path = shared / "speech.wav";
    tessaro::testing::writeFileContents(path, "old");
    if (::chown(path.c_str(), unprivilegedUser, otherGroup) != 0) GTEST_SKIP() << "this root may not give files away";
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (const auto skip = tessaro::testing::runTestAsOrdinaryUser(
            "AtomicFileAsOrdinaryUser.ClearsTheBitsOfAGroupItCannotKeep", {writer},
            {{keptGroupFileVariable, path.string()}})) {
        GTEST_SKIP() << *skip;
    }
}

// What the call throws ("" for nothing), run on a thread of its own so that a call that never
// returns, such as a link loop followed for ever, fails the test at the deadline instead of
// hanging it (the thread is then left behind); nothing when it is late.
std::optional<std::string> errorTextWithin(std::function<void()> call) {
    const auto outcome = std::make_shared<std::promise<std::string>>();
    std::future<std::string> text = outcome->get_future();
    std::thread([call = std::move(call), outcome] {
        try {
            call();
            outcome->set_value("");
        } catch (const std::exception& error) {
            outcome->set_value(error.what());
        }
    }).detach();
    if (text.wait_for(tessaro::testing::eventDeadline) != std::future_status::ready) return std::nullopt;
    return text.get();
}

TEST(AtomicFile, ALinkLoopIsRefusedAndFortyLinksAreFollowed) {
    namespace fs = std::filesystem;
    const std::string tooManyLinks = "open: Too many levels of symbolic links";
    // A chain of `count` links in the folder, each naming the next, the last naming `end`.
    const auto makeChain = [](const fs::path& folder, int count, const fs::path& end) {
        fs::create_directories(folder);
        for (int link = 0; link < count; ++link) {
            fs::create_symlink(link + 1 == count ? end : fs::path("link" + std::to_string(link + 1)),
                               folder / ("link" + std::to_string(link)));
        }
        return folder / "link0";
    };
    tessaro::testing::TemporaryHome home;
    const struct {
        const char* label;
        int linkCount;
        fs::path end;  // what the last link names
        bool isRefused;
    } rows[] = {
        {"a link to itself", 1, "link0", true},
        {"two links naming each other", 2, "link0", true},
        {"forty-one links to a file", 41, "file.json", true},
        {"forty links to a file, as many as the system follows", 40, "file.json", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path folder = home.root() / row.label;
        const fs::path path = makeChain(folder, row.linkCount, row.end);
        if (row.isRefused) {
            EXPECT_EQ(errorTextWithin([path] { checkFolderOfFileExists(path); }), tooManyLinks);
            EXPECT_EQ(errorTextWithin([path] { writeFileAtomically(path, "new", 3); }), tooManyLinks);
        } else {
            writeFileAtomically(path, "new", 3);
            EXPECT_EQ(readFileText(folder / row.end), "new");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / row.end)));
        }
        // The links, the file written through the last one, and no temporary file.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
                  row.linkCount + (row.isRefused ? 0 : 1));
    }
}

// A folder its user may write into but not read cannot be opened to be synced; the write still
// lands. Run as an ordinary user by the test below.
TEST(AtomicFileAsOrdinaryUser, WritesIntoAFolderItCannotRead) {
    const auto folders = tessaro::testing::foldersOfOrdinaryUserChild();
    if (!folders) GTEST_SKIP() << "runs only as the child process of another test";
    const auto folder = folders->front() / "drop box";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    writeFileAtomically(folder / "speech.wav", "new", 3);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(readFileText(folder / "speech.wav"), "new");
    EXPECT_EQ(regularFilesUnder(folder), std::set<std::string>{"speech.wav"});
}

TEST(AtomicFile, AFolderThatCannotBeReadIsWrittenIntoWithoutASync) {
    tessaro::testing::TemporaryHome home;
    if (const auto skip = tessaro::testing::runTestAsOrdinaryUser(
            "AtomicFileAsOrdinaryUser.WritesIntoAFolderItCannotRead", {home.root()})) {
        GTEST_SKIP() << *skip;
    }
}

// A link is written through: its target gets the bytes (in the target's folder, keeping its mode)
// and the link stays a link.
TEST(AtomicFile, ASymbolicLinkIsWrittenThroughToItsTarget) {
    namespace fs = std::filesystem;
    tessaro::testing::TemporaryHome home;
    const auto links = home.root() / "links";
    const auto files = home.root() / "files";
    fs::create_directories(links);
    fs::create_directories(files);
    tessaro::testing::writeFileContents(files / "real.wav", "old");
    ASSERT_EQ(::chmod((files / "real.wav").c_str(), 0600), 0);
    const struct {
        const char* label;
        fs::path link;
        fs::path pointsTo;
        fs::path target;
    } rows[] = {
        {"absolute link", links / "absolute.wav", files / "real.wav", files / "real.wav"},
        {"relative link", links / "relative.wav", "../files/real.wav", files / "real.wav"},
        {"link to a link", links / "chained.wav", "absolute.wav", files / "real.wav"},
        {"dangling link", links / "dangling.wav", "../files/new.wav", files / "new.wav"},
    };
    for (const auto& row : rows) fs::create_symlink(row.pointsTo, row.link);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string contents = std::string("written through the ") + row.label;
        writeFileAtomically(row.link, contents.data(), contents.size());
        EXPECT_TRUE(fs::is_symlink(row.link));
        EXPECT_EQ(fs::read_symlink(row.link), row.pointsTo);
        EXPECT_EQ(readFileText(row.target), contents);
    }
    EXPECT_EQ(permissionsOf(files / "real.wav"), 0600u);
    // Nothing temporary is left in either folder.
    EXPECT_EQ(regularFilesUnder(files), (std::set<std::string>{"new.wav", "real.wav"}));
    std::set<std::string> linkNames;
    for (const auto& entry : fs::directory_iterator(links)) linkNames.insert(entry.path().filename().string());
    EXPECT_EQ(linkNames, (std::set<std::string>{"absolute.wav", "chained.wav", "dangling.wav", "relative.wav"}));
}

TEST(AtomicFile, AMissingFolderIsNamedBeforeAnythingIsWritten) {
    tessaro::testing::TemporaryHome home;
    const auto missing = home.root() / "no such folder";
    const auto path = missing / "speech.wav";
    const std::string expected =
        "Cannot write " + path.string() + ": the folder " + missing.string() + " does not exist.";
    EXPECT_THAT([&] { checkFolderOfFileExists(path); }, tessaro::testing::failsWith(expected));
    EXPECT_THAT([&] { writeFileAtomically(path, "x", 1); }, tessaro::testing::failsWith(expected));
    const auto error = tessaro::testing::errorThrownBy<PlatformException>([&] { checkFolderOfFileExists(path); });
    EXPECT_EQ(error.error().path, path);

    // A file where the folder should be.
    tessaro::testing::writeFileContents(home.root() / "plain", "x");
    EXPECT_THAT([&] { checkFolderOfFileExists(home.root() / "plain" / "speech.wav"); },
                tessaro::testing::failsWith("Cannot write " + (home.root() / "plain" / "speech.wav").string() + ": " +
                                            (home.root() / "plain").string() + " is not a folder."));
    EXPECT_NO_THROW(checkFolderOfFileExists(home.root() / "speech.wav"));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace platform::foundation
