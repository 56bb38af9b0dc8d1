/*
 * Tests reading a whole file with a byte limit, the errors given for paths that are missing, too
 * large or not regular files, and offset reads through an open RegularFile. readFailure turns the
 * thrown PlatformException into an optional, so each table row can compare the error's code,
 * description and path. The first test runs every error case through blocksOnNamedPipe, which must
 * report false for each row, the pipe included. The second test reads at offsets, then truncates
 * the file while it is still open.
 */
#include "platform/foundation/FileContents.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"

namespace platform::foundation {
namespace {

// The error reading the path gives, or nothing when it reads.
std::optional<PlatformError> readFailure(const std::filesystem::path& path, size_t maxBytes) {
    try {
        // The contents are discarded: only whether the call throws matters here.
        readFileContents(path, maxBytes);
    } catch (const PlatformException& error) {
        return error.error();
    }
    return std::nullopt;
}

TEST(FileContents, ReadsRegularFilesAndSaysWhatIsWrongWithAnythingElse) {
    tessaro::testing::TemporaryHome home;
    const auto file = home.root() / "file.txt";
    tessaro::testing::writeFileContents(file, "0123456789");
    const auto pipe = home.root() / "pipe";
    tessaro::testing::makeNamedPipe(pipe);
    // A limit equal to the size (10 bytes, limit 10) reads the file; the table row with limit 9
    // shows that one byte over is refused, and both numbers appear in its message.
    EXPECT_EQ(readFileContents(file, 10), "0123456789");

    struct Case {
        std::filesystem::path path;
        size_t maxBytes;
        int64_t code;
        std::string description;
    };
    const Case cases[] = {
        {home.root() / "missing.txt", 100, PlatformError::fileReadNoSuchFile,
         "The file \xE2\x80\x9Cmissing.txt\xE2\x80\x9D couldn\xE2\x80\x99t be opened because there is no such file."},
        {file, 9, PlatformError::fileReadTooLarge,
         "The file \xE2\x80\x9C" "file.txt\xE2\x80\x9D couldn\xE2\x80\x99t be opened because it is too large: 10 "
         "bytes, at most 9 are read."},
        {home.root(), 100, PlatformError::fileReadUnknown,
         "The file \xE2\x80\x9C" + home.root().filename().string() +
             "\xE2\x80\x9D couldn\xE2\x80\x99t be opened because it is a folder, not a regular file: " +
             home.root().string()},
        {pipe, 100, PlatformError::fileReadUnknown,
         "The file \xE2\x80\x9Cpipe\xE2\x80\x9D couldn\xE2\x80\x99t be opened because it is a named pipe (FIFO), not "
         "a regular file: " + pipe.string()},
        {"/dev/null", 100, PlatformError::fileReadUnknown,
         "The file \xE2\x80\x9Cnull\xE2\x80\x9D couldn\xE2\x80\x99t be opened because it is a character device, not "
         "a regular file: /dev/null"},
    };
    for (const Case& c : cases) {
        std::optional<PlatformError> error;
        EXPECT_FALSE(tessaro::testing::blocksOnNamedPipe(c.path, [&] { error = readFailure(c.path, c.maxBytes); }))
            << c.path;
        ASSERT_TRUE(error.has_value()) << c.path;
        EXPECT_EQ(error->code, c.code) << c.path;
        EXPECT_EQ(error->description, c.description);
        // The error keeps the path as it was passed, while the description quotes only its last
        // component.
        EXPECT_EQ(error->path, c.path);
    }
}

TEST(FileContents, RegularFileReadsAtOffsetsAndNoticesAFileCutShort) {
    tessaro::testing::TemporaryHome home;
    const auto path = home.root() / "data.bin";
    tessaro::testing::writeFileContents(path, "abcdefgh");
    RegularFile file = RegularFile::open(path);
    EXPECT_EQ(file.sizeBytes(), 8u);
    char bytes[4] = {};
    file.readAt(4, bytes, 4);
    EXPECT_EQ(std::string(bytes, 4), "efgh");
    // read starts at offset 0 even though readAt was called before it, so readAt does not move the
    // position that read uses.
    EXPECT_EQ(file.read(bytes, 3), 3u);
    EXPECT_EQ(std::string(bytes, 3), "abc");

    // The file shrinks from 8 to 5 bytes under the open handle, so reading 4 bytes from offset 2
    // needs bytes 2 to 5, past the new end; this throws fileReadCorruptFile instead of returning
    // fewer bytes.
    std::filesystem::resize_file(path, 5);
    try {
        file.readAt(2, bytes, 4);
        ADD_FAILURE() << "read past the end";
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.error().code, PlatformError::fileReadCorruptFile);
    }
}

}  // namespace
}  // namespace platform::foundation
