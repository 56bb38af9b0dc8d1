/*
 * Tests the system helpers. Environment lookup must tell an empty value from an unset one, and the
 * user folders must derive from the environment that TemporaryHome sets up. MappedFile must open
 * files, take snapshots and release pages, UUID strings must be well formed, and JSON must be
 * written, read and decoded by type. Failures are checked through errorThrownBy, which returns the
 * thrown exception so its code or kind can be compared.
 */
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "platform/system/Environment.h"
#include "platform/system/MappedFile.h"
#include "platform/system/SecureRandom.h"
#include "platform/system/UserFolders.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"

namespace platform {
namespace {

using tessaro::testing::errorThrownBy;
using tessaro::testing::ScopedEnvironment;
using tessaro::testing::TemporaryHome;

TEST(Environment, PresentEvenWhenEmpty) {
    ScopedEnvironment empty("TESSARO_TEST_EMPTY", "");
    ScopedEnvironment unset("TESSARO_TEST_UNSET", std::nullopt);
    // An empty value is still present: a std::optional holding "", unlike an unset variable, which
    // gives nullopt.
    EXPECT_EQ(system::environmentValue("TESSARO_TEST_EMPTY"), std::optional<std::string>(""));
    EXPECT_FALSE(system::environmentValue("TESSARO_TEST_UNSET"));
}

TEST(UserFolders, FollowTheEnvironment) {
    TemporaryHome home;
    EXPECT_EQ(system::homeDirectory(), home.home());
    EXPECT_EQ(system::applicationSupportDirectory(), home.home() / ".local/share");
    EXPECT_EQ(system::logsDirectory(), home.home() / ".local/state");
    EXPECT_EQ(system::cachesRootDirectory(), home.home() / ".cache");
    EXPECT_EQ(system::temporaryDirectory(), home.temporary());
    {
        // A relative XDG_DATA_HOME is ignored in favour of the default under home; with TMPDIR
        // unset, the temporary directory falls back to /tmp.
        ScopedEnvironment relative("XDG_DATA_HOME", "relative/path");
        ScopedEnvironment noTmp("TMPDIR", std::nullopt);
        EXPECT_EQ(system::applicationSupportDirectory(), home.home() / ".local/share");
        EXPECT_EQ(system::temporaryDirectory(), "/tmp");
    }
}

TEST(MappedFile, MapsWholeFileAndFailsCleanly) {
    TemporaryHome home;
    const auto path = home.root() / "data.bin";
    std::ofstream(path, std::ios::binary) << "abcdef";
    auto mapped = system::MappedFile::open(path);
    ASSERT_EQ(mapped.sizeBytes(), 6u);
    EXPECT_EQ(std::string(static_cast<const char*>(mapped.data()), 6), "abcdef");
    auto moved = std::move(mapped);
    // A moved-from MappedFile reports null data, while the moved-to one keeps the mapping and its
    // size.
    EXPECT_EQ(mapped.data(), nullptr);
    EXPECT_EQ(moved.sizeBytes(), 6u);

    std::ofstream(home.root() / "empty.bin").close();
    // An empty file opens with size 0 instead of failing.
    EXPECT_EQ(system::MappedFile::open(home.root() / "empty.bin").sizeBytes(), 0u);
    const auto missing = home.root() / "missing.bin";
    // A missing file is reported with the specific no-such-file code.
    EXPECT_EQ(errorThrownBy<foundation::PlatformException>([&] { system::MappedFile::open(missing); }).error().code,
              foundation::PlatformError::fileReadNoSuchFile);
}

// The resident kilobytes of the mapping that holds `address`, from /proc/self/smaps: a figure of
// that mapping alone, which nothing else in the process moves.
int64_t residentKilobytesOfMapping(const void* address) {
    // Each mapping in smaps starts with a "begin-end" line of hex addresses, followed by field
    // lines that include "Rss:" in kilobytes.
    std::ifstream smaps("/proc/self/smaps");
    const auto target = reinterpret_cast<uintptr_t>(address);
    bool isTarget = false;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream header(line);
        uintptr_t begin = 0;
        uintptr_t end = 0;
        char dash = 0;
        // Only header lines parse as hex, '-', hex; field lines such as "Rss:" fail at their first
        // letter and fall through to the else.
        if (header >> std::hex >> begin >> dash >> end && dash == '-') {
            // Set again at every header, so only the fields of the mapping that contains target
            // are read.
            isTarget = begin <= target && target < end;
        } else if (isTarget && line.rfind("Rss:", 0) == 0) {
            // stoll skips the leading spaces and stops at " kB".
            return std::stoll(line.substr(4));
        }
    }
    // -1 when no mapping contains the address.
    return -1;
}

TEST(MappedFile, RefusesWhatIsNoRegularFile) {
    TemporaryHome home;
    const auto pipe = home.root() / "pipe";
    tessaro::testing::makeNamedPipe(pipe);
    // A named pipe, a directory and a device file must each be refused with fileReadUnknown.
    for (const std::filesystem::path& path : {pipe, home.root(), std::filesystem::path("/dev/zero")}) {
        std::optional<int64_t> code;
        // The call is run through blocksOnNamedPipe, which must report false, so opening the pipe
        // is also checked not to hang.
        EXPECT_FALSE(tessaro::testing::blocksOnNamedPipe(path, [&] {
            try {
                system::MappedFile::open(path);
            } catch (const foundation::PlatformException& error) {
                code = error.error().code;
            }
        })) << path;
        // code stays nullopt if open throws nothing, which fails this comparison.
        EXPECT_EQ(code, foundation::PlatformError::fileReadUnknown) << path;
    }
}

// A snapshot keeps the bytes it was made of, whatever happens to the file; a sparse file's holes
// read as zeros.
TEST(MappedFile, SnapshotOutlivesTheFileBeingCutShortOrRewritten) {
    TemporaryHome home;
    const auto path = home.root() / "sparse.bin";
    // 64 MiB, written as "head", a seek and "tail", so everything in between is a hole.
    constexpr size_t size = size_t{64} << 20;
    {
        std::ofstream out(path, std::ios::binary);
        out << "head";
        out.seekp(static_cast<std::streamoff>(size - 4));
        out << "tail";
    }
    foundation::RegularFile file = foundation::RegularFile::open(path);
    const auto snapshot = system::MappedFile::snapshot(file);
    ASSERT_EQ(snapshot.sizeBytes(), size);
    // Truncating the file and then rewriting it must not change the bytes the snapshot already
    // holds.
    std::filesystem::resize_file(path, 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "other";
    const auto* bytes = static_cast<const char*>(snapshot.data());
    EXPECT_EQ(std::string(bytes, 4), "head");
    EXPECT_EQ(std::string(bytes + size - 4, 4), "tail");
    // The middle lies in the hole and reads as zero.
    EXPECT_EQ(bytes[size / 2], '\0');

    std::ofstream(home.root() / "empty.bin").close();
    foundation::RegularFile empty = foundation::RegularFile::open(home.root() / "empty.bin");
    EXPECT_EQ(system::MappedFile::snapshot(empty).sizeBytes(), 0u);
}

TEST(MappedFile, ReleasedPagesLeaveResidentMemoryAndReadBackUnchanged) {
    TemporaryHome home;
    const auto path = home.root() / "pages.bin";
    std::string bytes(size_t{1} << 20, '\0');
    // A repeating byte pattern, so any page read back wrongly shows up as a mismatch.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(path, std::ios::binary) << bytes;
    const auto mapped = system::MappedFile::open(path);
    const auto* data = static_cast<const char*>(mapped.data());
    ASSERT_EQ(std::string(data, bytes.size()), bytes);  // every page read once
    // After every page has been read once, the whole 1 MiB, that is 1024 kB, is resident.
    EXPECT_EQ(residentKilobytesOfMapping(data), 1024);

    // A stretch not on page boundaries: the pages it touches are released, rounded out.
    mapped.releasePages(4096 + 100, 512 * 1024);
    // Bytes 4196 up to 528484 touch 4 KiB pages 1 through 129, so 129 × 4 = 516 kB are released.
    EXPECT_EQ(residentKilobytesOfMapping(data), 1024 - 516);
    // Released pages fault back in from the file with their original contents.
    EXPECT_EQ(std::string(data, bytes.size()), bytes);  // and read back from the file
    mapped.releasePages(0, mapped.sizeBytes());
    EXPECT_EQ(residentKilobytesOfMapping(data), 0);
    // A stretch starting at the end releases nothing and does not throw.
    mapped.releasePages(mapped.sizeBytes(), 4096);  // past the end: nothing
}

TEST(SecureRandom, UuidsAreUpperCaseVersionFourAndDistinct) {
    // 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
    auto wellFormed = [](const std::string& uuid) {
        // Index 14 holds the version digit 4, and index 19 holds the variant digit, which must be
        // 8, 9, A or B.
        if (uuid.size() != 36 || uuid[14] != '4' || std::string("89AB").find(uuid[19]) == std::string::npos) return false;
        for (size_t i = 0; i < uuid.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? uuid[i] != '-' : std::string("0123456789ABCDEF").find(uuid[i]) == std::string::npos) return false;
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto uuid = system::makeUuidString();
        EXPECT_TRUE(wellFormed(uuid)) << uuid;
        seen.insert(uuid);
    }
    // All 64 strings differ.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Json, TopLevelAndNonFiniteRules) {
    using foundation::Json;
    using foundation::JsonError;
    EXPECT_EQ(foundation::writeJson(Json::array({1, 2})), "[1,2]");
    // Only an array or object may be written at the top level; a bare number throws.
    EXPECT_THROW(foundation::writeJson(Json(3)), JsonError);
    // NaN and infinity are rejected, even when nested inside an array.
    EXPECT_THROW(foundation::writeJson(Json{{"a", {1.0, std::nan("")}}}), JsonError);
    EXPECT_THROW(foundation::writeJson(Json{{"a", HUGE_VAL}}), JsonError);
    // Reading is just as strict: a bare top-level number and truncated text both throw.
    EXPECT_THROW(foundation::readJson("3"), JsonError);
    EXPECT_THROW(foundation::readJson("{\"a\":"), JsonError);
    EXPECT_EQ(foundation::readJson("{\"a\":[]}")["a"].size(), 0u);
}

TEST(Json, TypedDecodingErrors) {
    using foundation::decodeOptional;
    using foundation::decodeRequired;
    using Kind = foundation::DecodingError::Kind;
    // "whole" is 3.0, a number with no fraction, so it decodes as int 3, while "f" at 2.5 is a
    // type mismatch.
    auto object = foundation::readJson(R"({"i":2,"f":2.5,"whole":3.0,"s":"x","n":null})");
    EXPECT_EQ(decodeRequired<int>(object, "i"), 2);
    EXPECT_EQ(decodeRequired<int>(object, "whole"), 3);
    // A null or absent key gives nullopt when optional. When required, an absent key is
    // keyNotFound and a null value is valueNotFound.
    EXPECT_EQ(decodeOptional<std::string>(object, "n"), std::nullopt);
    EXPECT_EQ(decodeOptional<std::string>(object, "absent"), std::nullopt);
    const std::pair<std::function<void()>, Kind> failures[] = {
        {[&] { decodeRequired<int>(object, "absent"); }, Kind::keyNotFound},
        {[&] { decodeRequired<int>(object, "n"); }, Kind::valueNotFound},
        {[&] { decodeRequired<int>(object, "f"); }, Kind::typeMismatch},
        {[&] { decodeRequired<std::string>(object, "i"); }, Kind::typeMismatch},
        {[&] { decodeRequired<int>(foundation::Json::array(), "i"); }, Kind::typeMismatch},
    };
    for (const auto& [call, kind] : failures) {
        // Each call must throw a DecodingError of exactly the listed kind.
        EXPECT_EQ(errorThrownBy<foundation::DecodingError>(call).kind(), kind);
    }
}

}  // namespace
}  // namespace platform
