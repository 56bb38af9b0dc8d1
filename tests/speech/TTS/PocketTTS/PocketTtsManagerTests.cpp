/*
 * Tests the PocketTTS manager against a fake repository service. They cover initializing from an
 * empty cache and reinitializing after cleanup, refusing work before initialize, speaking with
 * default, named and cloned voices, sessions, writing WAV files, and cloning and saving voices.
 * Each test publishes the repository into the service's temporary home first. Request counts on
 * the fake server show which downloads happened. Short texts end after five frames of 1920
 * samples.
 */
#include "speech/TTS/PocketTTS/PocketTtsManager.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/AudioFile.h"
#include "platform/foundation/PlatformError.h"
#include "speech/Shared/AssetDownloader.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSession.h"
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

// Each test gets a fresh fake service whose home holds the staging folder, the cache and scratch
// files.
class PocketTtsManagerTest : public ::testing::Test {
protected:
    testing::FakeRepositoryService service;

    void publish(const pocket::PocketTtsRepositoryContents& contents = {}) {
        pocket::publishPocketTtsRepository(service, service.home().root() / "staging", contents);
    }
    fs::path scratch(const std::string& name) const { return service.home().root() / name; }
    // Publishes the repository, initializes the manager and leaves "earlier" in the file returned.
    fs::path initializeWithEarlierFile(PocketTtsManager& manager) {
        publish();
        manager.initialize();
        const fs::path output = scratch("spoken") / "speech.wav";
        testing::writeFileContents(output, "earlier");
        return output;
    }
    // The server route of the alba voice prompt, used to count how often that voice is fetched.
    std::string albaRoute() { return pocket::pocketTtsVoiceRoute(service, "alba"); }
};

// Drains the stream until next() returns nothing.
std::vector<PocketTtsSynthesizer::AudioFrame> readAll(PocketTtsManager::FrameStream stream) {
    std::vector<PocketTtsSynthesizer::AudioFrame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));
    return frames;
}

std::vector<std::string> folderContents(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// End of speech at the first step of a text of fewer than five words gives five frames.
constexpr size_t shortTextSamples = 5 * 1920;

// Nothing is requested before initialize. After cleanup, a second initialize neither logs loading
// nor sends any request.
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
    // The models have been placed under the language folder of the cache.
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
    // With the tokenizer removed, each initialize throws the constants loader's error, and
    // repeated attempts still leave the manager unavailable.
    contents.alterPack = [](const fs::path& root) { fs::remove(root / "constants_bin" / "tokenizer.model"); };
    publish(contents);
    PocketTtsManager manager;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(manager.initialize(), PocketTtsConstantsLoader::LoadError);
        EXPECT_FALSE(manager.isAvailable());
    }
}

TEST_F(PocketTtsManagerTest, EverySynthesisStreamAndFileOperationNeedsInitialize) {
    publish();
    PocketTtsManager manager;
    const fs::path output = scratch("speech.wav");
    testing::writeFileContents(output, "earlier");
    // One prompt row of 1024 values at 0.5, promptLength 1 and no snapshot.
    const PocketTtsVoiceData cloned{std::vector<float>(1024, 0.5f), 1, std::nullopt};
    const struct {
        const char* name;
        std::function<void()> call;
    } operations[] = {
        {"synthesize by name", [&] { manager.synthesize("Hello"); }},
        {"synthesize a voice", [&] { manager.synthesize("Hello", cloned); }},
        {"synthesizeDetailed", [&] { manager.synthesizeDetailed("Hello", "alba"); }},
        {"stream by name", [&] { manager.synthesizeStreaming("Hello"); }},
        {"stream a voice", [&] { manager.synthesizeStreaming("Hello", cloned); }},
        {"session by name", [&] { manager.makeSession(); }},
        {"session of a voice", [&] { manager.makeSession(cloned, 0.7f, 1); }},
        {"synthesizeToFile", [&] { manager.synthesizeToFile("Hello", output); }},
    };
    // Every operation must fail as modelNotFound with the same message before any work is done.
    const auto expectRefused = [&] {
        for (const auto& operation : operations) {
            SCOPED_TRACE(operation.name);
            const auto error = testing::errorThrownBy<PocketTTSError>(operation.call);
            EXPECT_EQ(error.kind(), PocketTTSError::Case::modelNotFound);
            EXPECT_STREQ(error.what(), "Model PocketTTS model not initialized not found");
        }
        // The earlier file is left as it was.
        EXPECT_EQ(testing::readFileContents(output), "earlier");
    };
    expectRefused();
    EXPECT_EQ(service.server().requestCount(), 0u);

    // After cleanup the manager refuses everything again, and the alba voice is never fetched.
    manager.initialize();
    manager.cleanup();
    expectRefused();
    EXPECT_EQ(service.server().requestCount(albaRoute()), 0u);
}

TEST_F(PocketTtsManagerTest, SpeaksInTheDefaultVoiceOfTheMomentOrTheGivenOne) {
    publish();
    PocketTtsManager manager("nobody");
    manager.initialize();
    // The name is resolved by the store, not checked by the manager.
    const auto missing = testing::errorThrownBy<AssetDownloader::Error>([&] { manager.synthesize("Hello"); });
    EXPECT_EQ(missing.assetDescription(), "nobody voice prompt (english)");
    EXPECT_EQ(missing.statusCode(), 404);

    // A named voice passed per call works while the default is still "nobody": 9,600 samples.
    EXPECT_EQ(manager.synthesizeDetailed("Hello", "alba", 0.7f, false).samples.size(), shortTextSamples);
    manager.setDefaultVoice("alba");
    const auto result = manager.synthesizeDetailed("Hello");
    EXPECT_EQ(result.frameCount, 5);
    EXPECT_EQ(result.samples.size(), shortTextSamples);
    EXPECT_FALSE(result.eosStep);
    // 44 + 2 * 9,600 = 19,244 bytes: a 44-byte WAV header followed by two bytes per sample.
    EXPECT_EQ(manager.synthesize("Hello", std::nullopt, 0.7f, false).size(), 44 + 2 * shortTextSamples);
    // Fetched once, then held by the store.
    EXPECT_EQ(service.server().requestCount(albaRoute()), 1u);

    const auto frames = readAll(manager.synthesizeStreaming("Hello"));
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].frameIndex, static_cast<int64_t>(i));
        EXPECT_EQ(frames[i].chunkCount, 1);
        // Streaming frames carry no utterance index, while session frames do.
        EXPECT_FALSE(frames[i].utteranceIndex);
        EXPECT_EQ(frames[i].samples.size(), 1920u);
    }
    const PocketTtsVoiceData cloned = manager.cloneVoice(testing::sineWave(220, 24000, 24000));
    EXPECT_EQ(readAll(manager.synthesizeStreaming("Hello", cloned)).size(), 5u);
    EXPECT_EQ(manager.synthesize("Hello", cloned).size(), 44 + 2 * shortTextSamples);
}

TEST_F(PocketTtsManagerTest, SessionsSpeakInTheDefaultVoiceFromTheGivenSeed) {
    publish();
    PocketTtsManager manager("nobody");
    manager.initialize();
    EXPECT_THROW(manager.makeSession(), AssetDownloader::Error);
    manager.setDefaultVoice("alba");
    // Each session takes one text, is finished, and is then drained of all its frames.
    const auto speak = [&](std::optional<uint64_t> seed) {
        const auto session = manager.makeSession(std::nullopt, 0.7f, seed);
        session->enqueue("Hello");
        session->finish();
        return readAll(session->frames());
    };
    const auto first = speak(7);
    const auto again = speak(7);
    const auto unseeded = speak(std::nullopt);
    ASSERT_EQ(first.size(), 5u);
    ASSERT_EQ(again.size(), 5u);
    ASSERT_EQ(unseeded.size(), 5u);
    EXPECT_EQ(first[0].utteranceIndex, 0);
    // The same seed gives the same last frame, and no seed gives a different one.
    EXPECT_EQ(first[4].samples, again[4].samples);
    EXPECT_NE(first[4].samples, unseeded[4].samples);
    EXPECT_EQ(service.server().requestCount(albaRoute()), 1u);
}

TEST_F(PocketTtsManagerTest, SynthesizesToAFileFromAnEmptyCache) {
    PocketTtsManager manager;
    const fs::path output = initializeWithEarlierFile(manager);
    const fs::path folder = output.parent_path();

    const testing::LogCapture log;
    // The result must be a 24 kHz mono file of 9,600 frames. The folder may contain only
    // speech.wav. The log names the file but not its folder.
    manager.synthesizeToFile("Hello there.", output);
    auto file = platform::audio::AudioFile::openForReading(output);
    EXPECT_EQ(file.processingFormat().sampleRate(), 24000.0);
    EXPECT_EQ(file.processingFormat().channelCount(), 1u);
    EXPECT_EQ(file.length(), static_cast<int64_t>(shortTextSamples));
    EXPECT_EQ(folderContents(folder), std::vector<std::string>{"speech.wav"});
    EXPECT_EQ(log.entriesContaining("Saved synthesized audio to: speech.wav").size(), 1u);
    EXPECT_TRUE(log.entriesContaining(folder.string()).empty());
}

TEST_F(PocketTtsManagerTest, AFailedSynthesisToFileLeavesTheEarlierFile) {
    PocketTtsManager manager;
    const fs::path output = initializeWithEarlierFile(manager);
    const fs::path folder = output.parent_path();
    // The unknown voice fails before the file is touched. The earlier contents and the folder's
    // single file remain.
    EXPECT_THROW(manager.synthesizeToFile("Hello", output, "nobody"), AssetDownloader::Error);
    EXPECT_EQ(testing::readFileContents(output), "earlier");
    EXPECT_EQ(folderContents(folder), std::vector<std::string>{"speech.wav"});
}

TEST_F(PocketTtsManagerTest, ClonesWithoutInitializeAndSavesTheVoice) {
    publish();
    PocketTtsManager manager;
    const fs::path reference = scratch("reference.wav");
    testing::writeWavFile(reference, testing::sineWave(220, 24000, 48000), 24000, 1, testing::WavEncoding::float32);

    // Cloning works without initialize and fetches the encoder into the cache folder.
    const PocketTtsVoiceData voice = manager.cloneVoice(reference);
    // The reference audio written above yields 25 prompt rows.
    EXPECT_EQ(voice.promptLength, 25);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_TRUE(fs::exists(pocket::pocketTtsCacheFolder(service.home()) / "mimi_encoder.mlmodelc"));

    const fs::path saved = scratch("voices") / "mine.bin";
    fs::create_directories(saved.parent_path());
    manager.saveClonedVoice(voice, saved);
    EXPECT_EQ(manager.loadClonedVoice(saved).audioPrompt, voice.audioPrompt);
    EXPECT_EQ(manager.cloneVoice(testing::sineWave(220, 24000, 48000)).promptLength, 25);
    // The saved file is removed first, so the load below reads what cloneVoiceToFile wrote.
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
    // No output appears, and the blocking file keeps its contents.
    EXPECT_FALSE(fs::exists(output));
    EXPECT_EQ(testing::readFileContents(scratch("not-a-folder")), "x");
}

}  // namespace
}  // namespace tessaro
