#include "platform/foundation/AtomicFile.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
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

using tessaro::testing::entryNamesIn;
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
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        if (::chown(path.c_str(), row.owner, otherGroup) != 0) GTEST_SKIP() << "this root may not give files away";
        expectOwnerGroupAndModeFromTheFirstByte(path, row.owner, otherGroup, 0640);
    }
}

// A POSIX ACL as the system.posix_acl_* extended attributes hold it: a version, then entries of
// tag, permissions and id (named users and groups only), in the order the kernel requires.
struct AclEntry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id = ~uint32_t{0};
};
std::string aclAttribute(std::initializer_list<AclEntry> entries) {
    std::string bytes;
    const auto put = [&bytes](uint32_t value, int size) {
        for (int byte = 0; byte < size; ++byte) bytes += static_cast<char>(value >> (8 * byte) & 0xff);
    };
    put(2, 4);
    for (const auto& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return bytes;
}
constexpr uint16_t aclUserObject = 0x01, aclUser = 0x02, aclGroupObject = 0x04, aclGroup = 0x08, aclMask = 0x10,
                   aclOther = 0x20;
constexpr uint32_t aclNamedUser = 4243;  // a user no test runs as

// The file's access ACL as the kernel gives it; empty when it has none.
std::string accessAclOf(const std::filesystem::path& path) {
    std::string acl(1024, '\0');
    const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    EXPECT_TRUE(size >= 0 || errno == ENODATA) << path << ": " << std::strerror(errno);
    acl.resize(size < 0 ? 0 : static_cast<size_t>(size));
    return acl;
}

// A group the writer is not in, with the files' modes before and after: the group's bits are
// cleared, as they would grant the writer's own group what the file kept from it, and others keep
// only what the group had too, as its members are now others.
constexpr struct {
    const char* name;
    mode_t before;
    mode_t after;
    // An ACL that keeps the group out, its mask showing as the group's bits.
    bool groupKeptOutByAcl = false;
} groupNotKeptRows[] = {
    {"group-readable.wav", 0640, 0600},
    {"readable-by-others-not-its-group.wav", 0604, 0600},
    {"readable-by-group-and-others.wav", 0644, 0604},
    {"readable-by-others-its-group-kept-out-by-an-acl.wav", 0644, 0600, true},
};
constexpr const char* sharedFolderVariable = "TESSARO_TEST_SHARED_FOLDER";

// An ordinary user outside the files' group cannot give the temporary file that group. Run by the
// test below.
TEST(AtomicFileAsOrdinaryUser, GivesAGroupItCannotKeepAndOthersNoMoreThanTheGroupHad) {
    const auto folders = tessaro::testing::foldersOfOrdinaryUserChild();
    if (!folders) GTEST_SKIP() << "runs only as the child process of another test";
    const auto shared = platform::system::environmentValue(sharedFolderVariable);
    ASSERT_TRUE(shared.has_value());
    for (const auto& row : groupNotKeptRows) {
        SCOPED_TRACE(row.name);
        expectOwnerGroupAndModeFromTheFirstByte(std::filesystem::path(*shared) / row.name, ::geteuid(), ::getegid(),
                                                row.after);
    }
}

TEST(AtomicFile, AGroupTheWriterCannotKeepLosesItsBitsAndOthersGainNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to a group its writer is not in";
    tessaro::testing::TemporaryHome home;
    // The writer ("nobody", as the files' owner is) reaches the shared folder and may write there,
    // but is not in the files' group.
    const auto shared = home.root() / "shared";
    const auto writer = home.root() / "writer";
    std::filesystem::create_directories(shared);
    std::filesystem::create_directories(writer);
    ASSERT_EQ(::chmod(home.root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string groupKeptOut =
        aclAttribute({{aclUserObject, 6}, {aclGroupObject, 0}, {aclMask, 4}, {aclOther, 4}});
    for (const auto& row : groupNotKeptRows) {
        const auto path = shared / row.name;
        tessaro::testing::writeFileContents(path, "old");
        ASSERT_EQ(::chmod(path.c_str(), row.before), 0);
        if (row.groupKeptOutByAcl &&
            ::setxattr(path.c_str(), "system.posix_acl_access", groupKeptOut.data(), groupKeptOut.size(), 0) != 0) {
            GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
        }
        ASSERT_EQ(permissionsOf(path), row.before);
        if (::chown(path.c_str(), unprivilegedUser, otherGroup) != 0) GTEST_SKIP() << "this root may not give files away";
    }
    if (const auto skip = tessaro::testing::runTestAsOrdinaryUser(
            "AtomicFileAsOrdinaryUser.GivesAGroupItCannotKeepAndOthersNoMoreThanTheGroupHad", {writer},
            {{sharedFolderVariable, shared.string()}})) {
        GTEST_SKIP() << *skip;
    }
    // The ACL's mask would be the group's bits again, and others' with it.
    for (const auto& row : groupNotKeptRows) EXPECT_EQ(accessAclOf(shared / row.name), "") << row.name;
}

// Takes one capability out of the calling thread's effective set for a scope; it stays permitted,
// so it comes back at the end.
class ScopedWithoutCapability {
public:
    explicit ScopedWithoutCapability(int capability) {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[capability / 32].effective &= ~(uint32_t{1} << (capability % 32));
        dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~ScopedWithoutCapability() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    ScopedWithoutCapability(const ScopedWithoutCapability&) = delete;
    ScopedWithoutCapability& operator=(const ScopedWithoutCapability&) = delete;
    bool dropped() const { return dropped_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// A writer that may give files away but not override ownership (root without CAP_FOWNER) gives the
// temporary file to the owner of the file it replaces. In a sticky folder it does not own, the
// rename over that user's file is refused; the temporary, which only its owner could then remove,
// is taken back and removed, and the old file stays whole.
TEST(AtomicFile, ARefusedRenameLeavesNoTemporaryEvenOneGivenAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
    tessaro::testing::TemporaryHome home;
    const auto sticky = home.root() / "sticky";
    std::filesystem::create_directories(sticky);
    const auto path = sticky / "speech.wav";
    tessaro::testing::writeFileContents(path, "old");
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (::chown(sticky.c_str(), unprivilegedUser, unprivilegedUser) != 0 ||
        ::chown(path.c_str(), unprivilegedUser, otherGroup) != 0) {
        GTEST_SKIP() << "this root may not give files away";
    }
    {
        const ScopedWithoutCapability withoutFowner(CAP_FOWNER);
        if (!withoutFowner.dropped()) GTEST_SKIP() << "this root may not lower its capabilities";
        EXPECT_THAT([&] { writeFileAtomically(path, "new", 3); },
                    tessaro::testing::failsWith("rename: Operation not permitted"));
    }
    EXPECT_EQ(readFileText(path), "old");
    struct stat old {};
    ASSERT_EQ(::stat(path.c_str(), &old), 0);
    EXPECT_EQ(old.st_uid, unprivilegedUser);
    EXPECT_EQ(old.st_gid, otherGroup);
    EXPECT_EQ(old.st_mode & 07777, 0640u);
    EXPECT_EQ(entryNamesIn(sticky), std::set<std::string>{"speech.wav"});
}

// A replaced file keeps no ACL. Not what the folder's default ACL gives new files: a named user the
// old file did not let read the contents could read the new ones. Nor its own, whose entries then
// bound the mode: its group's bits were the mask, and users it kept out would be the group or
// others. A new file gets the default ACL as any new file does.
TEST(AtomicFile, AReplacedFileKeepsNoAclNeitherItsOwnNorTheFoldersDefault) {
    tessaro::testing::TemporaryHome home;
    const auto folder = home.root() / "shared";
    std::filesystem::create_directories(folder);
    const std::string grantsNamedUser = aclAttribute({{aclUserObject, 7},
                                                      {aclUser, 4, aclNamedUser},
                                                      {aclGroupObject, 5},
                                                      {aclMask, 5},
                                                      {aclOther, 0}});
    if (::setxattr(folder.c_str(), "system.posix_acl_default", grantsNamedUser.data(), grantsNamedUser.size(), 0) !=
        0) {
        GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    }
    // Each made outside the folder, so with no ACL but its own, and moved in.
    const struct {
        const char* name;
        std::string acl;  // none: mode 0640
        mode_t before;
        mode_t after;
    } rows[] = {
        {"plain.wav", "", 0640, 0640},
        {"group-kept-out.wav",
         aclAttribute({{aclUserObject, 6}, {aclUser, 6, aclNamedUser}, {aclGroupObject, 0}, {aclMask, 6}, {aclOther, 0}}),
         0660, 0600},
        {"named-user-kept-out.wav",
         aclAttribute({{aclUserObject, 6}, {aclUser, 0, aclNamedUser}, {aclGroupObject, 4}, {aclMask, 4}, {aclOther, 4}}),
         0644, 0600},
        {"named-group-kept-out.wav",
         aclAttribute({{aclUserObject, 6}, {aclGroupObject, 4}, {aclGroup, 0, aclNamedUser}, {aclMask, 4}, {aclOther, 4}}),
         0644, 0640},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto made = home.root() / row.name;
        tessaro::testing::writeFileContents(made, "old");
        ASSERT_EQ(::chmod(made.c_str(), 0640), 0);
        if (!row.acl.empty()) {
            ASSERT_EQ(::setxattr(made.c_str(), "system.posix_acl_access", row.acl.data(), row.acl.size(), 0), 0);
        }
        ASSERT_EQ(permissionsOf(made), row.before);
        const auto path = folder / row.name;
        std::filesystem::rename(made, path);

        const detail::TemporaryFile file = detail::createTemporaryFileFor(path);
        const std::string temporaryAcl = accessAclOf(file.temporary);
        const mode_t temporaryMode = permissionsOf(file.temporary);
        ::close(file.descriptor);
        std::filesystem::remove(file.temporary);
        EXPECT_EQ(temporaryAcl, "");
        EXPECT_EQ(temporaryMode, row.after);

        writeFileAtomically(path, "new", 3);
        EXPECT_EQ(readFileText(path), "new");
        EXPECT_EQ(accessAclOf(path), "");
        EXPECT_EQ(permissionsOf(path), row.after);
    }

    writeFileAtomically(folder / "new.wav", "new", 3);
    EXPECT_NE(accessAclOf(folder / "new.wav").find(aclAttribute({{aclUser, 4, aclNamedUser}}).substr(4)),
              std::string::npos);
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
