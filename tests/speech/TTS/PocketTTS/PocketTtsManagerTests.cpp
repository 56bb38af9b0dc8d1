#include "speech/TTS/PocketTTS/PocketTtsManager.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/PocketTtsRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace pocket = testing::pocket_tts;

class PocketTtsManagerTest : public ::testing::Test {
protected:
    testing::FakeRepositoryService service;

    void publish(const pocket::PocketTtsRepositoryContents& contents = {}) {
        pocket::publishPocketTtsRepository(service, service.home().root() / "staging", contents);
    }
    fs::path scratch(const std::string& name) const { return service.home().root() / name; }
};

TEST_F(PocketTtsManagerTest, InitializesFromAnEmptyCacheAndAgainAfterCleanupWithoutLoading) {
    publish();
    PocketTtsManager manager;
    EXPECT_EQ(manager.language(), PocketTtsLanguage::english);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.isVoiceCloningAvailable());
    EXPECT_EQ(service.server().requestCount(), 0u);

    {
        const testing::LogCapture log;
        manager.initialize();
        EXPECT_TRUE(manager.isAvailable());
        EXPECT_EQ(log.entriesContaining("PocketTtsManager initialized").size(), 1u);
    }
    EXPECT_TRUE(fs::exists(pocket::pocketTtsLanguageRoot(service.home()) / "cond_step.mlmodelc"));
    // The encoder is not part of the pack.
    EXPECT_FALSE(manager.isVoiceCloningAvailable());

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    service.server().clearRequests();
    const testing::LogCapture log;
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(log.entriesContaining("Loading PocketTTS CoreML models").empty());
    EXPECT_EQ(service.server().requestCount(), 0u);
}

TEST_F(PocketTtsManagerTest, AFailedInitializeLeavesTheManagerUnavailable) {
    pocket::PocketTtsRepositoryContents contents;
    contents.constants.tokenizer.reset();
    publish(contents);
    PocketTtsManager manager;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(manager.initialize(), PocketTtsConstantsLoader::LoadError);
        EXPECT_FALSE(manager.isAvailable());
    }
}

TEST_F(PocketTtsManagerTest, ClonesWithoutInitializeAndSavesTheVoice) {
    publish();
    PocketTtsManager manager;
    const fs::path reference = scratch("reference.wav");
    testing::writeWavFile(reference, testing::sineWave(220, 24000, 48000), 24000, 1, testing::WavEncoding::float32);

    const PocketTtsVoiceData voice = manager.cloneVoice(reference);
    EXPECT_EQ(voice.promptLength, 25);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_TRUE(fs::exists(pocket::pocketTtsCacheFolder(service.home()) / "mimi_encoder.mlmodelc"));

    const fs::path saved = scratch("voices") / "mine.bin";
    fs::create_directories(saved.parent_path());
    manager.saveClonedVoice(voice, saved);
    EXPECT_EQ(manager.loadClonedVoice(saved).audioPrompt, voice.audioPrompt);
    EXPECT_EQ(manager.cloneVoice(testing::sineWave(220, 24000, 48000)).promptLength, 25);
    fs::remove(saved);
    EXPECT_EQ(manager.cloneVoiceToFile(reference, saved).audioPrompt, voice.audioPrompt);
    EXPECT_EQ(manager.loadClonedVoice(saved).audioPrompt, voice.audioPrompt);
}

TEST_F(PocketTtsManagerTest, CloneVoiceToFileThrowsWhenTheSaveFails) {
    publish();
    PocketTtsManager manager;
    const fs::path reference = scratch("reference.wav");
    testing::writeWavFile(reference, testing::sineWave(220, 24000, 48000), 24000, 1, testing::WavEncoding::float32);
    // The output's folder is a file: the cloning succeeds, the save cannot.
    testing::writeFileContents(scratch("not-a-folder"), "x");
    const fs::path output = scratch("not-a-folder") / "voice.bin";
    EXPECT_THROW(manager.cloneVoiceToFile(reference, output), platform::foundation::PlatformException);
    EXPECT_FALSE(fs::exists(output));
    EXPECT_EQ(testing::readFileContents(scratch("not-a-folder")), "x");
}

}  // namespace
}  // namespace tessaro
