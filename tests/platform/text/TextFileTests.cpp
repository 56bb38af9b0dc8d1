/*
 * Checks that readUtf8File returns a file's bytes unchanged, CRLF included, when they are valid
 * UTF-8 within the byte limit, and throws PlatformException otherwise. Each kind of failure has
 * its own error code.
 */
#include "platform/text/TextFile.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"

namespace platform::text {
namespace {

using foundation::PlatformError;
using foundation::PlatformException;

// Runs a read that must fail and returns the error it carried; if nothing is thrown it records a
// test failure and returns a default error.
PlatformError readUtf8Failure(const std::filesystem::path& path, size_t maxBytes) {
    try {
        readUtf8File(path, maxBytes);
    } catch (const PlatformException& error) {
        return error.error();
    }
    ADD_FAILURE() << "no error for " << path;
    return {};
}

TEST(TextFile, ReadsWellFormedTextAndRejectsTheRest) {
    tessaro::testing::TemporaryHome home;
    const auto good = home.root() / "good.txt";
    tessaro::testing::writeFileContents(good, "térm\r\nline\n");
    EXPECT_EQ(readUtf8File(good), "térm\r\nline\n");
    // The content is 12 bytes, é counting two, so a limit of 12 passes and 11 fails below.
    EXPECT_EQ(readUtf8File(good, 12), "térm\r\nline\n");  // exactly the limit

    const auto latin1 = home.root() / "latin1.txt";
    tessaro::testing::writeFileContents(latin1, "t\xE9rm\n");
    // The lone byte before "rm" is not valid UTF-8, so the read fails with code 261, the path and
    // a message that names only the file.
    const PlatformError notUtf8 = readUtf8Failure(latin1, 1024);
    EXPECT_EQ(notUtf8.code, 261);
    EXPECT_EQ(notUtf8.path, latin1);
    EXPECT_EQ(notUtf8.description,
              "The file \xE2\x80\x9Clatin1.txt\xE2\x80\x9D couldn\xE2\x80\x99t be opened using text encoding "
              "Unicode (UTF-8).");

    // A missing file and one larger than the limit fail with distinct codes rather than with the
    // encoding error.
    EXPECT_EQ(readUtf8Failure(home.root() / "missing.txt", 1024).code, PlatformError::fileReadNoSuchFile);
    EXPECT_EQ(readUtf8Failure(good, 11).code, PlatformError::fileReadTooLarge);
}

}  // namespace
}  // namespace platform::text
