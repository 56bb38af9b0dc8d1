/*
 * Drives StyleTTS2Manager end to end against a fake repository service and a synthetic model
 * backend. It covers downloading into an empty cache, synthesis from text, IPA or token ids,
 * reading a reference mel, initialization state, fallbacks and refusals. The fixture publishes
 * both repositories and writes a stereo reference tone. It resets the shared grapheme-to-phoneme
 * model and the backend's recorded calls both on construction and on destruction, so nothing
 * carries from one test into the next. What reached the models is read back from recorded calls,
 * and log capture and the fake server's request list show what initialize loaded or fetched.
 */
#include "speech/TTS/StyleTTS2/StyleTTS2Manager.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Shared/AudioConverter.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/KokoroRepository.h"
#include "tests/support/tts/StyleTts2Models.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using StyleErrorCase = StyleTTS2Error::Case;

// An empty cache; the loopback service holds the StyleTTS2 repository (durations 1 and 2 frames in
// turn, 20 samples a frame) and the Kokoro repository with the lexicon ("cab" is "kæb") and the
// grapheme-to-phoneme models (which spell "cab" the same way).
class StyleTTS2ManagerTest : public ::testing::Test {
protected:
    // The grapheme-to-phoneme model is shared across the process, so it is reset before each test
    // as well as after.
    StyleTTS2ManagerTest() {
        G2PModel::shared().resetForTesting();
        testing::SyntheticBackend::install().clearRecordedCalls();
        // Both repositories are published on the loopback service before any manager exists, so
        // initialize can fetch from them.
        styleRepository_ = &testing::tts::publishStyleTts2Repository(service_, service_.home().temporary());
        kokoroRepository_ = &testing::tts::publishKokoroRepository(service_, service_.home().temporary());
        // 0.5 s of 44.1 kHz stereo: 12,000 samples once mono at 24 kHz.
        const auto tone = testing::sineWave(220.0, 44100.0, 22050);
        // Both channels carry the same tone, interleaved into 16-bit PCM, so reading the reference
        // has to downmix as well as resample.
        testing::writeWavFile(reference_, testing::interleave({tone, tone}), 44100, 2, testing::WavEncoding::pcm16);
    }
    ~StyleTTS2ManagerTest() override {
        G2PModel::shared().resetForTesting();
        testing::SyntheticBackend::install().clearRecordedCalls();
    }
    fs::path root() const { return service_.modelsDirectory(); }
    // The token ids of the text encoder's only call since the last clear.
    static std::vector<double> encodedTokens() {
        const auto calls = testing::SyntheticBackend::install().recordedCalls("text_encoder_fp16");
        EXPECT_EQ(calls.size(), 1u);
        testing::SyntheticBackend::install().clearRecordedCalls();
        return calls.empty() ? std::vector<double>{} : testing::multiArrayValues(*calls.back().inputs.multiArray("tokens"));
    }
    // Unlike encodedTokens, this accepts several calls, reads the latest, and leaves the record in
    // place.
    static std::vector<int64_t> referenceMelShape() {
        const auto calls = testing::SyntheticBackend::install().recordedCalls("ref_encoder_fp16");
        EXPECT_FALSE(calls.empty());
        return calls.empty() ? std::vector<int64_t>{} : calls.back().inputs.multiArray("mel")->shape();
    }
    // The id of a phoneme symbol in the text cleaner's dictionary, so expectations do not depend
    // on numeric values; at throws for a symbol that is not there.
    static double id(const char* symbol) { return StyleTTS2TextCleaner::dictionary().at(symbol); }

    testing::FakeRepositoryService service_;
    // Keeps the CI environment variable unset while the fixture lives.
    testing::ScopedEnvironment noCI_{"CI", std::nullopt};
    testing::FakeRepository* styleRepository_ = nullptr;
    testing::FakeRepository* kokoroRepository_ = nullptr;
    // Members are initialized in declaration order, so service_ exists before this path is formed
    // from its temporary folder.
    fs::path reference_ = service_.home().temporary() / "reference.wav";
};

// From an empty cache, initialize must fetch and load everything, log each step once, and leave
// every default bundle under styletts2.
TEST_F(StyleTTS2ManagerTest, TextIsSpokenFromAnEmptyCache) {
    StyleTTS2Manager manager(root(), platform::ml::ComputeUnits::cpuOnly);
    EXPECT_FALSE(manager.isAvailable());
    testing::LogCapture capture;
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(capture.entriesContaining("Loaded Misaki lexicon cache: 1 lower entries, 1 case-sensitive entries").size(),
              1u);
    EXPECT_EQ(capture.entriesContaining("StyleTTS2 ready (compute units: cpuOnly)").size(), 1u);
    for (const auto& name : testing::tts::styleTts2DefaultBundles()) {
        EXPECT_TRUE(fs::exists(root() / "styletts2" / name)) << name;
    }

    const std::vector<float> audio = manager.synthesizeText("cab", reference_);
    // The pad and "kæb": durations 1, 2, 1, 2 make 6 frames of 20 samples, less the 50-sample tail.
    EXPECT_EQ(audio.size(), 6u * 20u - 50u);
    // The reference was read as 24 kHz mono: 12,000 samples make 41 mel frames.
    EXPECT_EQ(referenceMelShape(), (std::vector<int64_t>{1, 1, 80, 41}));
    // The leading 0 is the pad; the three ids that follow are the phonemes of "kæb".
    EXPECT_EQ(encodedTokens(), (std::vector<double>{0, id("k"), id("\u00E6"), id("b")}));
    // referenceMel returns the 80-band mel, 80 x 41 values here, together with its frame count.
    const auto mel = manager.referenceMel(reference_);
    EXPECT_EQ(mel.frames, 41);
    EXPECT_EQ(mel.mel.size(), 80u * 41u);
    // A mel computed once gives the same audio as the recording.
    EXPECT_EQ(manager.synthesize(std::vector<int32_t>{0, 1, 2, 3}, mel.mel, mel.frames),
              manager.synthesize(std::vector<int32_t>{0, 1, 2, 3}, reference_));
}

TEST_F(StyleTTS2ManagerTest, IpaGetsThePadFirstAndTokenIdsPassUnchanged) {
    StyleTTS2Manager manager(root());
    manager.initialize();
    // Clears the record so that encodedTokens finds the single call made by synthesizeIpa.
    testing::SyntheticBackend::install().clearRecordedCalls();
    const std::string ipa = "k\u00E6b\u026Aat";
    const std::vector<double> six{id("k"), id("\u00E6"), id("b"), id("\u026A"), id("a"), id("t")};
    manager.synthesizeIpa(ipa, reference_);
    // The expected sequence is the pad followed by the six phoneme ids.
    std::vector<double> seven{0};
    seven.insert(seven.end(), six.begin(), six.end());
    EXPECT_EQ(encodedTokens(), seven);
    const std::vector<int32_t> ids(six.begin(), six.end());
    // encodedTokens cleared the record, so this read sees only the synthesis from token ids, which
    // gets no pad.
    manager.synthesize(ids, reference_);
    EXPECT_EQ(encodedTokens(), six);
}

// Each of the five operations must throw notInitialized before the first initialize and again
// after cleanup. Before the first initialize, no request may reach the server.
TEST_F(StyleTTS2ManagerTest, EveryOperationNeedsInitialize) {
    StyleTTS2Manager manager(root());
    const std::vector<int32_t> ids{0, 1, 2};
    const std::vector<float> mel(80, 0.0f);
    const std::vector<std::function<void()>> operations{
        [&] { manager.synthesizeText("cab", reference_); }, [&] { manager.synthesizeIpa("k\u00E6b", reference_); },
        [&] { manager.synthesize(ids, reference_); },        [&] { manager.synthesize(ids, mel, 1); },
        [&] { manager.referenceMel(reference_); },
    };
    // Run twice: before initialize and after cleanup.
    const auto expectNotInitialized = [&] {
        for (const auto& operation : operations) {
            const auto error = testing::errorThrownBy<StyleTTS2Error>(operation);
            EXPECT_EQ(error.kind(), StyleErrorCase::notInitialized);
            EXPECT_EQ(error.what(), std::string("StyleTTS2 manager has not been initialized. Call initialize() first."));
        }
    };
    expectNotInitialized();
    EXPECT_TRUE(service_.server().requests().empty());

    testing::LogCapture capture;
    manager.initialize();
    // A second call returns at once: nothing is loaded or asked for again.
    const size_t requests = service_.server().requests().size();
    manager.initialize();
    EXPECT_EQ(service_.server().requests().size(), requests);
    // Two initialize calls log the loading line only once.
    EXPECT_EQ(capture.entriesContaining("Loading StyleTTS2 CoreML models").size(), 1u);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    expectNotInitialized();
    // A fresh initialize loads the models again, from the cache.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(capture.entriesContaining("Loading StyleTTS2 CoreML models").size(), 2u);
    EXPECT_EQ(service_.server().requests().size(), requests);
    // 70 samples: the 6 frames of "cab" at 20 samples each, less the 50-sample tail, as in the
    // first test.
    EXPECT_EQ(manager.synthesizeText("cab", reference_).size(), 70u);
}

TEST_F(StyleTTS2ManagerTest, UnreadableLexiconLeavesTheGraphemeModelAlone) {
    // Replaces the lexicon cache with text that is not JSON before the manager is created.
    testing::writeFileContents(testing::tts::kokoroCacheFolder(service_.home()) / "us_lexicon_cache.json", "{ not json");
    StyleTTS2Manager manager(root());
    testing::LogCapture capture;
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    // The lexicon cache warns of the file itself; the manager then of its fallback.
    const auto warnings = capture.entriesContaining("Lexicon cache load failed (");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].type, platform::system::LogType::error);
    EXPECT_TRUE(warnings[0].message.ends_with("); falling back to G2P-only path")) << warnings[0].message;
    EXPECT_NE(capture.standardErrorText().find("falling back to G2P-only path"), std::string::npos);
    EXPECT_TRUE(capture.entriesContaining("Loaded Misaki lexicon cache").empty());

    // Without the lexicon, "cab" still reaches the encoder as the pad and "kæb", spelled by the
    // grapheme model alone.
    testing::SyntheticBackend::install().clearRecordedCalls();
    manager.synthesizeText("cab", reference_);
    EXPECT_EQ(encodedTokens(), (std::vector<double>{0, id("k"), id("\u00E6"), id("b")}));
}

TEST_F(StyleTTS2ManagerTest, UnreadableReferenceCarriesTheConverterText) {
    StyleTTS2Manager manager(root());
    manager.initialize();
    const fs::path broken = service_.home().temporary() / "broken.wav";
    testing::writeFileContents(broken, "this is not audio");
    std::string converterText;
    // The converter's own description of the same failure, from a direct call at 24 kHz, is what
    // each error's text must match.
    try {
        AudioConverter(24000.0).resampleAudioFile(broken);
    } catch (const std::exception& error) {
        converterText = describeError(error);
    }
    ASSERT_FALSE(converterText.empty());
    const std::vector<int32_t> ids{0, 1};
    const std::vector<std::function<void()>> operations{
        [&] { manager.synthesizeText("cab", broken); },
        [&] { manager.synthesizeIpa("k\u00E6b", broken); },
        [&] { manager.synthesize(ids, broken); },
        [&] { manager.referenceMel(broken); },
        [&] { manager.synthesize(ids, service_.home().temporary() / "missing.wav"); },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        const auto error = testing::errorThrownBy<StyleTTS2Error>(operations[i]);
        EXPECT_EQ(error.kind(), StyleErrorCase::unsupportedReferenceAudio) << i;
        // The last operation names a file that does not exist, so only its kind and message form
        // are checked, not the converter text.
        if (i + 1 < operations.size()) {
            EXPECT_EQ(error.text(), converterText) << i;
        }
        // Every message is the fixed prefix followed by the error's text.
        EXPECT_EQ(std::string(error.what()), "StyleTTS2 reference audio could not be loaded: " + error.text());
    }
}

// Samples that are not finite are refused by their own check, and finite samples of ±3e38 are
// refused because their mel is not finite. Squaring them exceeds float's range.
TEST_F(StyleTTS2ManagerTest, ReferenceWhoseSamplesOrMelAreNotFiniteIsRefused) {
    StyleTTS2Manager manager(root());
    manager.initialize();
    const std::vector<int32_t> ids{0, 1};
    const auto recording = [&](const std::string& name, float value) {
        // Mono float at the engine's rate: the samples reach the check as written.
        std::vector<float> samples(2400, 0.1f);
        samples[1000] = value;
        const fs::path path = service_.home().temporary() / name;
        testing::writeWavFile(path, samples, 24000, 1, testing::WavEncoding::float32);
        return path;
    };
    const std::string notFinite = "holds samples that are not finite numbers";
    const struct {
        float sample;
        std::string reason;
    } rows[] = {
        {std::numeric_limits<float>::quiet_NaN(), notFinite},
        {std::numeric_limits<float>::infinity(), notFinite},
        // Finite, but its power overflows the spectrum.
        {3e38f, "is too loud: its mel holds values that are not finite numbers"},
        {-3e38f, "is too loud: its mel holds values that are not finite numbers"},
    };
    for (const auto& [bad, reason] : rows) {
        // Each row rewrites the same bad.wav, and the expected message names the file by that name
        // alone.
        const fs::path path = recording("bad.wav", bad);
        const std::string message = "StyleTTS2 reference audio could not be loaded: reference audio at bad.wav " + reason;
        const std::vector<std::function<void()>> operations{
            [&] { manager.synthesize(ids, path); },
            [&] { manager.synthesizeIpa("k\u00E6b", path); },
            [&] { manager.referenceMel(path); },
        };
        for (size_t i = 0; i < operations.size(); ++i) {
            const auto error = testing::errorThrownBy<StyleTTS2Error>(operations[i]);
            EXPECT_EQ(error.kind(), StyleErrorCase::unsupportedReferenceAudio) << bad << " " << i;
            EXPECT_EQ(std::string(error.what()), message) << bad << " " << i;
        }
    }
    // No file in the table ever reaches the reference encoder.
    EXPECT_TRUE(testing::SyntheticBackend::install().recordedCalls("ref_encoder_fp16").empty());
}

// The grapheme-to-phoneme model reads only the synthesis cache's Kokoro folder: with a models
// root of the caller's own, its files are fetched there, beside the lexicon.
TEST_F(StyleTTS2ManagerTest, CustomRootFetchesGraphemeFilesWhereTheModelReadsThem) {
    // downloadAndCreate fetches what the given root needs and returns a manager that is already
    // available.
    const auto manager = StyleTTS2Manager::downloadAndCreate(root());
    EXPECT_TRUE(manager->isAvailable());
    const fs::path kokoro = testing::tts::kokoroCacheFolder(service_.home());
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json", "us_lexicon_cache.json"}) {
        EXPECT_TRUE(fs::exists(kokoro / name)) << name;
    }
    // The custom root gets no folder for the grapheme files; they went to the cache folder the
    // model reads.
    EXPECT_FALSE(fs::exists(root() / "kokoro"));
    EXPECT_TRUE(fs::exists(root() / "styletts2"));
}

// A default-constructed manager uses .cache/tessaro/Models under the home folder as its root, and
// both model folders are created there.
TEST_F(StyleTTS2ManagerTest, DefaultRootHoldsEverythingInTheSynthesisCache) {
    StyleTTS2Manager manager;
    manager.initialize();
    const fs::path cache = service_.home().home() / ".cache" / "tessaro" / "Models";
    EXPECT_TRUE(fs::exists(cache / "styletts2" / "decoder_upsample_fp16.mlmodelc"));
    EXPECT_TRUE(fs::exists(cache / "kokoro" / "G2PEncoder.mlmodelc"));
}

// Sixty ids call for the 64-token bucket, which is loaded on first use and logged once.
TEST_F(StyleTTS2ManagerTest, LongInputFetchesItsBucketOnFirstUse) {
    StyleTTS2Manager manager(root());
    manager.initialize();
    testing::LogCapture capture;
    const std::vector<int32_t> ids(60, 5);
    // Durations 1 and 2 in turn: 90 frames.
    EXPECT_EQ(manager.synthesize(ids, reference_).size(), 90u * 20u - 50u);
    EXPECT_EQ(capture.entriesContaining("Loaded bert_fp16_t64.mlmodelc").size(), 1u);
}

// A synthesis keeps the components it started with: a cleanup() while its reference encoder runs
// neither waits for it nor pulls the synthesizer away, but unloads the models, so the synthesis
// ends at its next default model.
TEST_F(StyleTTS2ManagerTest, CleanupDuringSynthesisUnloadsTheModelsUnderIt) {
    StyleTTS2Manager manager(root());
    manager.initialize();
    testing::Gate gate;
    // Every prediction of the reference encoder passes the gate, which holds the synthesis thread
    // inside the encoder until it is opened.
    const testing::ScopedPredictionHook hold("ref_encoder_fp16", [&](const auto&) { gate.pass(); });
    std::exception_ptr failure;
    std::thread synthesis([&] {
        try {
            manager.synthesize(std::vector<int32_t>{0, 1, 2}, reference_);
        } catch (...) {
            // The exception is carried out of the thread so that it can be checked after join.
            failure = std::current_exception();
        }
    });
    const bool arrived = gate.waitForArrivals(1);
    // cleanup runs only once the thread is held at the gate, so it lands while the reference
    // encoder is running.
    if (arrived) manager.cleanup();
    // The gate is opened even if the wait failed, so the thread can finish and join returns.
    gate.open();
    synthesis.join();
    ASSERT_TRUE(arrived);
    EXPECT_FALSE(manager.isAvailable());
    ASSERT_TRUE(failure);
    const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { std::rethrow_exception(failure); });
    // The synthesis fails as notInitialized, which it reaches at its next default model once the
    // models are unloaded.
    EXPECT_EQ(error.kind(), StyleErrorCase::notInitialized);
}

}  // namespace
}  // namespace tessaro
