#include "speech/TTS/PocketTTS/PocketTtsManager.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ExpectErrorCase.h"
#include "tests/support/TemporaryHome.h"

namespace tessaro {
namespace {

// The folder is checked first: even a manager that was never initialized names the missing folder
// rather than its own state, so no synthesis can have run.
TEST(PocketTtsOutputFile, AMissingFolderIsNamedBeforeAnythingElse) {
    testing::TemporaryHome home;
    const std::filesystem::path folder = home.root() / "no such folder";
    const std::filesystem::path output = folder / "speech.wav";
    PocketTtsManager manager;
    EXPECT_THAT([&] { manager.synthesizeToFile("Hello", output); },
                testing::failsWith("Cannot write " + output.string() + ": the folder " + folder.string() +
                                   " does not exist."));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace tessaro
