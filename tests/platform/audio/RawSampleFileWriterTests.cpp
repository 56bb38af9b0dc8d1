/*
 * Checks that RawSampleFileWriter creates only new files, with mode 0600, and writes floats as raw
 * native bytes in call order.
 */
#include "platform/audio/RawSampleFileWriter.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "tests/support/TemporaryHome.h"

namespace platform::audio {
namespace {

TEST(RawSampleFileWriterTest, WritesPrivateRawFloatsToANewFileOnly) {
    tessaro::testing::TemporaryHome home;
    const auto path = home.root() / "samples.raw";
    auto writer = RawSampleFileWriter::createExclusive(path);
    const std::vector<float> samples = {0.5f, -1.0f, 3.25f};
    writer.write(samples.data(), samples.size());
    // The second write appends one more float, so the file holds 4 floats in 16 bytes.
    writer.write(samples.data(), 1);
    writer.synchronizeAndClose();

    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Masking with 0777 drops the file type bits from st_mode, leaving only the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::vector<float> back(4);
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(back.data()), 16);
    EXPECT_EQ(back, (std::vector<float>{0.5f, -1.0f, 3.25f, 0.5f}));
    EXPECT_EQ(std::filesystem::file_size(path), 16u);

    // An existing file or a link is never opened.
    EXPECT_THROW(RawSampleFileWriter::createExclusive(path), foundation::PlatformException);
    const auto link = home.root() / "link.raw";
    std::filesystem::create_symlink(home.root() / "elsewhere.raw", link);
    EXPECT_THROW(RawSampleFileWriter::createExclusive(link), foundation::PlatformException);
    // The link's target must not be created through the link.
    EXPECT_FALSE(std::filesystem::exists(home.root() / "elsewhere.raw"));
}

}  // namespace
}  // namespace platform::audio
