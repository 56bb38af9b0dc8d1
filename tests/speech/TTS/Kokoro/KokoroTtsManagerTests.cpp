/*
 * Drives KokoroTtsManager against a fake repository on a loopback server and a synthetic ML
 * backend that can record each prediction's inputs. The fixture resets the shared vocabulary,
 * voice embedding caches, G2P models and recorded calls around every test. It publishes a small
 * lexicon, three eight-wide voices and two recording models, then counts the requests made for
 * each file route. Tests cover initialization and voice downloads, voice choice by speaker id,
 * cleanup and reinitialization, custom lexicons and phoneme overrides, and writing a WAV file only
 * on success. They also cover chunking with voice vectors chosen by id count, and two managers
 * predicting at once.
 */
#include "speech/TTS/Kokoro/KokoroTtsManager.h"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/G2P/MultilingualG2PModel.h"
#include "speech/TTS/Kokoro/KokoroModelCache.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/TTS/Kokoro/KokoroVocabulary.h"
#include "speech/TTS/Kokoro/LexiconAssetManager.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TtsCustomLexicon.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/repo/FolderContents.h"
#include "tests/support/tts/KokoroModels.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Variant = ModelNames::TTS::Variant;
using testing::tts::KokoroModelSetOptions;

// An eight-wide voice vector (the synthetic models' "ref_s" width) whose first value is the
// tone's amplitude.
std::string eightWideVoice(double amplitude) { return "[" + std::to_string(amplitude) + ", 0, 0, 0, 0, 0, 0, 0]"; }

// Little-endian fields of a WAV header.
uint32_t wavField(const std::vector<uint8_t>& wav, size_t offset, size_t bytes) {
    // Byte i is shifted left by 8 × i and OR-ed in. For example, bytes C0 5D at the sample-rate
    // offset give 0x5DC0 = 24000. The result only fits when bytes is at most 4, and offset + bytes
    // must lie within the vector.
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(wav[offset + i]) << (8 * i);
    return value;
}

// The "input_ids" lookup is dereferenced directly, so the recorded call must carry that input.
// Elements are copied in flat order over the array's full count, padding included.
std::vector<int32_t> recordedInputIds(const testing::SyntheticBackend::RecordedCall& call) {
    const platform::ml::MultiArray ids = *call.inputs.multiArray("input_ids");
    std::vector<int32_t> values(static_cast<size_t>(ids.count()));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(ids.value(static_cast<int64_t>(i)));
    return values;
}

// Only element 0 is read; in the synthetic voices that element is the tone's amplitude.
float firstReferenceValue(const testing::SyntheticBackend::RecordedCall& call) {
    return static_cast<float>(call.inputs.multiArray("ref_s")->value(0));
}

// Recording is switched on for both variants so that tests can inspect the inputs of every
// prediction.
KokoroModelSetOptions recordingModels() {
    KokoroModelSetOptions models;
    models.fiveSecond.record = true;
    models.fifteenSecond.record = true;
    return models;
}

// The repository every manager test downloads from: the lexicon all Kokoro tests load (the shared
// lexicon is loaded once per process), three voices and the two synthetic models, recording
// their calls.
testing::tts::KokoroRepositoryContents managerRepository() {
    testing::tts::KokoroRepositoryContents contents;
    // The token expectations in later tests trace the lexicon's k æ b for "cab".
    contents.lexicon = R"({"lower": {"cab": ["k", "æ", "b"], "don't": ["b", "a"]}, "caseSensitive": {}})";
    // The three distinct first values let a test tell from "ref_s" which voice a prediction used.
    contents.voices = {{"af_heart", eightWideVoice(0.5)}, {"af_bella", eightWideVoice(0.75)}, {"af_sky", eightWideVoice(0.25)}};
    contents.kokoroModels = recordingModels();
    return contents;
}

// Holds one fake repository service per test; repository_ stays null until publish runs.
class KokoroTtsManagerTest : public ::testing::Test {
protected:
    // Resetting in both the constructor and the destructor keeps any test from seeing vocabulary,
    // G2P state, cached voice embeddings or recorded calls left behind by another test in the same
    // process.
    KokoroTtsManagerTest() { resetSharedState(); }
    ~KokoroTtsManagerTest() override { resetSharedState(); }

    static void resetSharedState() {
        KokoroVocabulary::shared().resetForTesting();
        KokoroSynthesizer::resetVoiceEmbeddingCachesForTesting();
        G2PModel::shared().resetForTesting();
        MultilingualG2PModel::shared().resetForTesting();
        testing::SyntheticBackend::install().clearRecordedCalls();
    }

    // The stored pointer is dereferenced by fetches, bundleFetches and voiceFetches, so publish
    // must run before any of them.
    void publish(const testing::tts::KokoroRepositoryContents& contents = managerRepository()) {
        repository_ = &testing::tts::publishKokoroRepository(service_, service_.home().root() / "staging", contents);
    }

    // Models written to a folder of their own and loaded, as a caller holding them would.
    TtsModels loadModels(const std::string& name, const KokoroModelSetOptions& options = recordingModels()) {
        const fs::path folder = service_.home().root() / "loaded" / name;
        testing::tts::writeKokoroModels(folder, options);
        // Each variant is loaded from the folder written just above, so every call with a new name
        // yields models independent of the repository's cache.
        return TtsModels(TtsModels::ModelMap{
            {Variant::fiveSecond, platform::ml::Model::load(folder / "kokoro_21_5s.mlmodelc")},
            {Variant::fifteenSecond, platform::ml::Model::load(folder / "kokoro_21_15s.mlmodelc")},
        });
    }

    // Counts every request for one file's route, repeats included, so a second download of the
    // same file shows up as 2.
    size_t fetches(const std::string& path) {
        return service_.server().requestCount(repository_->fileRoute(path));
    }
    // A path must contain both ".mlmodelc" and "kokoro_21_", so the G2P encoder and decoder
    // bundles are not counted.
    size_t bundleFetches() const {
        size_t count = 0;
        for (const std::string& path : repository_->fetchedFiles()) {
            if (path.find(".mlmodelc") != std::string::npos && path.find("kokoro_21_") != std::string::npos) ++count;
        }
        return count;
    }
    // Returns fetched paths containing "/voices/" in fetch order; tests compare the list whole, so
    // an extra voice download makes the comparison fail.
    std::vector<std::string> voiceFetches() const {
        std::vector<std::string> voices;
        for (const std::string& path : repository_->fetchedFiles()) {
            if (path.find("/voices/") != std::string::npos) voices.push_back(path);
        }
        return voices;
    }
    fs::path kokoro() const { return testing::tts::kokoroCacheFolder(service_.home()); }

    testing::FakeRepositoryService service_;
    testing::FakeRepository* repository_ = nullptr;
};

TTSError ttsErrorOf(const std::function<void()>& call) { return testing::errorThrownBy<TTSError>(call); }

// The zero request count shows the uninitialized failure is raised before any download is
// attempted.
TEST_F(KokoroTtsManagerTest, AnUninitializedManagerFailsWithoutAnyRequest) {
    publish();
    KokoroTtsManager manager;
    EXPECT_FALSE(manager.isAvailable());
    const TTSError error = ttsErrorOf([&] { manager.synthesize("cab"); });
    EXPECT_EQ(error.kind(), TTSError::Case::modelNotFound);
    EXPECT_EQ(std::string(error.what()), "Model Kokoro model not initialized not found");
    EXPECT_EQ(service_.server().requestCount(), 0u);
}

TEST_F(KokoroTtsManagerTest, InitializationMakesSureOfEachPreloadedAndDefaultVoiceOnce) {
    publish();
    // af_sky is the default here, and af_heart is fetched too even though neither list names it.
    // The preload set also carries a blank entry, which initialize accepts without failing.
    KokoroTtsManager manager("af_sky");
    const std::set<std::string> preload{"af_bella", " "};
    manager.initialize(loadModels("set"), preload);
    EXPECT_TRUE(manager.isAvailable());
    for (const char* voice : {"af_bella", "af_heart", "af_sky"}) {
        EXPECT_EQ(fetches(std::string("voices/") + voice + ".json"), 1u) << voice;
    }
    EXPECT_EQ(fetches("us_lexicon_cache.json"), 1u);

    // Initializing again sees to no voice already seen to, even with the files gone.
    fs::remove_all(kokoro() / "voices");
    // Fresh models from another folder give the second initialize a complete set, so only the
    // voice and lexicon handling is under test.
    manager.initialize(loadModels("again"), preload);
    EXPECT_EQ(fetches("voices/af_bella.json"), 1u);
    EXPECT_EQ(fetches("us_lexicon_cache.json"), 1u);
}

TEST_F(KokoroTtsManagerTest, TheDefaultVoiceIsTrimmedOrTheRecommendedOne) {
    publish();
    const struct {
        std::string given;
        std::string stored;
    } cases[] = {{"  ", "af_heart"}, {" af_bella\n", "af_bella"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Requests and voice files are cleared each round, so the voice fetch list holds only this
        // manager's single download. A blank default falls back to af_heart, while surrounding
        // spaces and a newline are trimmed away.
        service_.server().clearRequests();
        fs::remove_all(kokoro() / "voices");
        KokoroTtsManager manager(c.given);
        manager.initialize(loadModels(c.stored));
        EXPECT_EQ(voiceFetches(), std::vector<std::string>{repository_->fileRoute("voices/" + c.stored + ".json")});
    }
}

TEST_F(KokoroTtsManagerTest, RequestsResolveTheirVoice) {
    publish();
    KokoroTtsManager manager;  // "af_heart" for speaker 0
    manager.initialize(loadModels("set"));
    const struct {
        std::optional<std::string> voice;
        int speakerId;
        std::string expected;
    } cases[] = {
        {std::nullopt, 0, "af_heart"},  {std::string("  "), 0, "af_heart"}, {std::string(" bf_emma "), 0, "bf_emma"},
        {std::string(" bf_emma "), 7, "bf_emma"}, {std::nullopt, 3, "af_heart"},  {std::nullopt, 54, "af_alloy"},
        {std::nullopt, 53, "zm_yunyang"}, {std::nullopt, -1, "af_aoede"}, {std::nullopt, -55, "af_aoede"},
        {std::nullopt, INT_MIN, "jf_alpha"},  // 2147483648 mod 54 = 38
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected + " for speaker " + std::to_string(c.speakerId));
        if (c.expected == "af_heart") {
            // Made sure of at initialization; the others are not served, so their download names them.
            EXPECT_NO_THROW(manager.synthesize("cab", c.voice, 1, c.speakerId));
            continue;
        }
        const TTSError error = ttsErrorOf([&] { manager.synthesize("cab", c.voice, 1, c.speakerId); });
        // rfind from position 0 only matches at the start, so this checks the detail begins with
        // the prefix that names the expected voice.
        EXPECT_EQ(error.detail().rfind("Voice embedding JSON unavailable for " + c.expected + ": ", 0), 0u)
            << error.detail();
    }
}

TEST_F(KokoroTtsManagerTest, AVoiceIsMadeSureOfOnceAndAFailedOneIsTriedAgain) {
    publish();
    KokoroTtsManager manager;
    manager.initialize(loadModels("set"));
    manager.synthesize("cab", std::string("af_bella"));
    // Neither the manager nor the synthesizer looks for the file again once it was read.
    fs::remove(kokoro() / "voices" / "af_bella.json");
    const auto result = manager.synthesizeDetailed("cab", std::string("af_bella"), 1, 0, std::nullopt, false);
    // A single request for af_bella after two syntheses, with the file removed in between, shows
    // the embedding was kept in memory.
    EXPECT_EQ(fetches("voices/af_bella.json"), 1u);
    EXPECT_FALSE(result.chunks.empty());

    // A voice that cannot be had is not recorded, so the next request asks for it again.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const TTSError error = ttsErrorOf([&] { manager.synthesize("cab", std::string("bf_emma")); });
        EXPECT_EQ(error.kind(), TTSError::Case::modelNotFound);
        // The fetch count equals the attempt number: each failing synthesize makes exactly one new
        // request.
        EXPECT_EQ(fetches("voices/bf_emma.json"), static_cast<size_t>(attempt));
    }
}

TEST_F(KokoroTtsManagerTest, AModelSetWithoutVariantsLoadsBoth) {
    publish();
    auto cache = std::make_shared<KokoroModelCache>();
    KokoroTtsManager manager("af_heart", 0, std::nullopt, platform::ml::ComputeUnits::all, cache);
    // With an empty model set and a cache passed in, initialize downloads both bundles itself. The
    // 20 and 40 token lengths are the synthetic models' widths. The unchanged bundle count
    // afterwards shows that querying the cache fetches nothing more.
    manager.initialize(TtsModels{});
    EXPECT_TRUE(manager.isAvailable());
    const size_t fetched = bundleFetches();
    EXPECT_GT(fetched, 0u);
    EXPECT_EQ(cache->tokenLength(Variant::fiveSecond), 20);
    EXPECT_EQ(cache->tokenLength(Variant::fifteenSecond), 40);
    EXPECT_EQ(bundleFetches(), fetched);
}

TEST_F(KokoroTtsManagerTest, CleanupNeedsANewInitializationThatFindsTheModelsLoaded) {
    publish();
    KokoroTtsManager manager;
    manager.initialize(loadModels("set"));
    manager.synthesize("cab");
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(ttsErrorOf([&] { manager.synthesize("cab"); }).detail(), "Kokoro model not initialized");

    fs::remove(kokoro() / "us_lexicon_cache.json");
    fs::remove(kokoro() / "voices" / "af_heart.json");
    // The removed lexicon and default voice files are each downloaded a second time. No bundle is
    // fetched, because the manager's cache kept the models across cleanup.
    manager.initialize(TtsModels{});  // no models given: the cache still has both
    EXPECT_EQ(bundleFetches(), 0u);
    EXPECT_EQ(fetches("us_lexicon_cache.json"), 2u);
    EXPECT_EQ(fetches("voices/af_heart.json"), 2u);
    EXPECT_NO_THROW(manager.synthesize("cab"));
}

TEST_F(KokoroTtsManagerTest, AFailedDefaultVoiceChangeKeepsThePreviousVoice) {
    publish();
    KokoroTtsManager manager;
    manager.initialize(loadModels("set"));
    // Speaker 5 goes with the failed change. The two calls after it show that the failure left the
    // default as af_heart for speaker 0 and did not bind speaker 5 to anything.
    EXPECT_EQ(ttsErrorOf([&] { manager.setDefaultVoice("zz_missing", 5); }).kind(), TTSError::Case::modelNotFound);
    EXPECT_NO_THROW(manager.synthesize("cab", std::nullopt, 1, 0));  // still "af_heart" for speaker 0
    // Speaker 5 is not the default: the list's "af_kore", which is not served.
    EXPECT_NE(ttsErrorOf([&] { manager.synthesize("cab", std::nullopt, 1, 5); }).detail().find("af_kore"),
              std::string::npos);

    // After a successful, trimmed change, speaker 9 uses af_bella. Its vector begins with 0.75,
    // which is read back as element 0 of "ref_s" in the one five-second prediction.
    manager.setDefaultVoice(" af_bella ", 9);
    testing::SyntheticBackend::install().clearRecordedCalls();
    manager.synthesize("cab", std::nullopt, 1, 9);
    const auto calls = testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFiveSecondModel);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FLOAT_EQ(calls[0].inputs.multiArray("ref_s")->data<float>()[0], 0.75f);
}

TEST_F(KokoroTtsManagerTest, ACustomLexiconAppliesFromTheNextSynthesis) {
    publish();
    KokoroTtsManager manager;
    manager.initialize(loadModels("set"));
    EXPECT_EQ(manager.currentCustomLexicon(), nullptr);
    auto lexicon = std::make_shared<const TtsCustomLexicon>(TtsCustomLexicon::PhonemeMap{{"cab", {"a", "a"}}});
    manager.setCustomLexicon(lexicon);
    EXPECT_EQ(manager.currentCustomLexicon(), lexicon);
    const auto result = manager.synthesizeDetailed("cab", std::nullopt, 1, 0, std::nullopt, false);
    ASSERT_EQ(result.chunks.size(), 1u);
    // The custom lexicon's two phonemes plus the two boundary zeros give 4 ids. Once it is
    // cleared, the shared lexicon's three phonemes for cab give 5.
    EXPECT_EQ(result.chunks[0].tokenCount, 4);  // 0, a, a, 0
    manager.setCustomLexicon(nullptr);
    EXPECT_EQ(manager.synthesizeDetailed("cab", std::nullopt, 1, 0, std::nullopt, false).chunks[0].tokenCount, 5);
}

TEST_F(KokoroTtsManagerTest, AnOverrideFollowsItsWordWhenSanitizingJoinsTwoWords) {
    publish();
    KokoroTtsManager manager;
    manager.initialize(loadModels("set"));
    testing::SyntheticBackend::install().clearRecordedCalls();
    // "ca(b)" is two words where the override was counted and one ("cab") once sanitized.
    manager.synthesize("ca(b) <phoneme alphabet=\"ipa\" ph=\"\u00e6bk\">cab</phoneme>");
    const auto calls = testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFiveSecondModel);
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<int32_t> ids = recordedInputIds(calls[0]);
    ASSERT_GE(ids.size(), 10u);
    // The ids trace as: the boundary 0; cab from the lexicon as k æ b (3 4 2); a blank 5; the
    // override's æ b k (4 2 3) on the tagged word; then zeros. The override therefore lands on the
    // tag's own word and not on a neighbour shifted by the sanitizing.
    EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 10), (std::vector<int32_t>{0, 3, 4, 2, 5, 4, 2, 3, 0, 0}));
}

// A failing request leaves the caller's file as it was; a successful one replaces it whole.
TEST_F(KokoroTtsManagerTest, SynthesizeToFileReplacesTheFileOnlyOnSuccess) {
    publish();
    const fs::path folder = service_.home().root() / "out";
    const fs::path output = folder / "speech.wav";
    // Giving the file known contents lets each failure case prove the file was neither truncated
    // nor replaced.
    testing::writeFileContents(output, "the caller's file");

    KokoroTtsManager uninitialized;
    KokoroTtsManager working;
    working.initialize(loadModels("working"));
    KokoroModelSetOptions failing;
    failing.fiveSecond.output = testing::tts::KokoroOutput::failPrediction;
    failing.fifteenSecond.output = testing::tts::KokoroOutput::failPrediction;
    KokoroTtsManager broken;
    broken.initialize(loadModels("failing", failing));

    const struct {
        const char* label;
        KokoroTtsManager& manager;
        std::optional<std::string> voice;
    } failures[] = {
        {"uninitialized", uninitialized, std::nullopt},
        {"unknown voice", working, std::string("zz_missing")},
        {"model error", broken, std::nullopt},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.label);
        // Every failure must leave the file's contents and the folder's listing unchanged, so no
        // partial or temporary file remains beside it.
        EXPECT_ANY_THROW(f.manager.synthesizeToFile("cab", output, f.voice));
        EXPECT_TRUE(testing::readFileContents(output) == "the caller's file");
        EXPECT_EQ(testing::regularFilesUnder(folder), std::set<std::string>{"speech.wav"});
    }

    // Log entries are captured without being echoed to any stream, so the save message can be
    // checked below.
    testing::LogCapture log(testing::LogCapture::Streams::none);
    working.synthesizeToFile("cab", output);
    const std::string written = testing::readFileContents(output);
    EXPECT_EQ(written.substr(0, 4), "RIFF");
    // The file's length equals the bytes synthesize returns for the same text, so the file holds
    // one complete WAV.
    EXPECT_EQ(written.size(), working.synthesize("cab").size());
    EXPECT_EQ(testing::regularFilesUnder(folder), std::set<std::string>{"speech.wav"});
    std::vector<std::string> saved;
    for (const auto& entry : log.entriesContaining("Saved synthesized audio to: ")) {
        EXPECT_EQ(entry.category, "KokoroTtsManager");
        EXPECT_EQ(entry.subsystem, AppLogger::defaultSubsystem());
        saved.push_back(entry.message);
    }
    // Exactly one save entry is expected, in the manager's category and the default subsystem, and
    // it carries the file name without its folder.
    EXPECT_EQ(saved, std::vector<std::string>{"Saved synthesized audio to: speech.wav"});  // the name alone
}

// A models folder of the caller's: the grapheme-to-phoneme files come with the models into its
// Kokoro folder and are read from there, so words outside the lexicon are spoken.
TEST_F(KokoroTtsManagerTest, AManagerWithItsOwnFolderSpeaksWordsOutsideTheLexicon) {
    using testing::tts::G2PWordScript;
    testing::tts::KokoroRepositoryContents contents = managerRepository();
    contents.scriptedEnglishG2P = std::map<std::string, G2PWordScript>{
        {"hello", G2PWordScript::pronounced({"a", "b"})},
        {"zebra", G2PWordScript::pronounced({"b", "a", "k"})},
        {"world", G2PWordScript::pronounced({"k"})},
    };
    publish(contents);
    const fs::path directory = service_.home().root() / "my models";
    // The caller's own directory is given as the models folder, and initialize runs with no models
    // passed in.
    KokoroTtsManager manager("af_heart", 0, directory);
    manager.initialize();
    EXPECT_TRUE(testing::regularFilesUnder(directory / "kokoro").contains("g2p_vocab.json"));
    // The G2P vocabulary lands under the caller's folder and not in the default cache folder.
    EXPECT_FALSE(fs::exists(kokoro() / "g2p_vocab.json"));
    testing::SyntheticBackend::install().clearRecordedCalls();

    const auto result = manager.synthesizeDetailed("hello zebra world");
    ASSERT_EQ(result.chunks.size(), 1u);
    EXPECT_EQ(result.chunks[0].words, (std::vector<std::string>{"hello", "zebra", "world"}));
    const auto calls = testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFiveSecondModel);
    ASSERT_EQ(calls.size(), 1u);
    // Vocabulary ids a 1, b 2, k 3, blank 5, between the boundary zeros.
    const std::vector<int32_t> ids = recordedInputIds(calls[0]);
    ASSERT_GE(ids.size(), 11u);
    EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 11),
              (std::vector<int32_t>{0, 1, 2, 5, 2, 1, 3, 5, 3, 0, 0}));
}

// The output's folder is checked before anything else: a missing one is named, and no model ran.
TEST_F(KokoroTtsManagerTest, SynthesizeToFileNamesAMissingFolderBeforeSynthesizing) {
    publish();
    KokoroTtsManager manager;
    manager.initialize(loadModels("set"));
    testing::SyntheticBackend::install().clearRecordedCalls();
    const fs::path folder = service_.home().root() / "no such folder";
    const fs::path output = folder / "speech.wav";
    const auto error = testing::errorThrownBy<platform::foundation::PlatformException>(
        [&] { manager.synthesizeToFile("cab", output); });
    EXPECT_EQ(std::string(error.what()),
              "Cannot write " + output.string() + ": the folder " + folder.string() + " does not exist.");
    EXPECT_TRUE(testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFiveSecondModel).empty());
    EXPECT_TRUE(testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFifteenSecondModel).empty());
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(KokoroTtsManagerTest, FromAnEmptyCacheTextBecomesOneWavOfItsChunksInOrder) {
    using testing::tts::G2PWordScript;
    testing::tts::KokoroRepositoryContents contents = managerRepository();
    // Chunks of fewer than 20 ids get the quieter vector, longer ones the louder.
    contents.voices["af_heart"] = R"({"1": )" + eightWideVoice(0.25) + R"(, "20": )" + eightWideVoice(0.5) + "}";
    contents.scriptedEnglishG2P = std::map<std::string, G2PWordScript>{
        {"two", G2PWordScript::pronounced({"a", "b"})},
        {"for", G2PWordScript::pronounced({"b"})},
        {"dollars", G2PWordScript::pronounced({"a"})},
    };
    // A chunk capacity of 60 - 2 - 12 = 46 tokens holds each sentence but not both.
    contents.kokoroModels->fifteenSecond.tokenLength = 60;
    publish(contents);
    // Nothing is cached yet, so initialize must download every file listed below into the default
    // Kokoro folder.
    ASSERT_FALSE(fs::exists(kokoro()));

    KokoroTtsManager manager;
    manager.initialize();
    const auto files = testing::regularFilesUnder(kokoro());
    for (const char* expected : {"kokoro_21_5s.mlmodelc/coremldata.bin", "kokoro_21_15s.mlmodelc/coremldata.bin",
                                 "G2PEncoder.mlmodelc/coremldata.bin", "G2PDecoder.mlmodelc/coremldata.bin",
                                 "g2p_vocab.json", "us_lexicon_cache.json", "vocab_index.json",
                                 "voices/af_heart.json"}) {
        EXPECT_TRUE(files.contains(expected)) << expected;
    }
    testing::SyntheticBackend::install().clearRecordedCalls();

    // The override's word comes after "$2" became two words: its index is the normalizer's.
    const std::string text = "Cab cab cab cab cab cab cab cab cab. For $2 <say-as interpret-as=\"cardinal\">2</say-as> "
                             "<phoneme alphabet=\"ipa\" ph=\"\u00e6bk\">cab</phoneme> cab.";
    const auto result = manager.synthesizeDetailed(text, std::nullopt, 1, 0, std::nullopt, false);

    ASSERT_EQ(result.chunks.size(), 2u);
    const auto& first = result.chunks[0];
    const auto& second = result.chunks[1];
    EXPECT_EQ(first.wordCount, 9);
    EXPECT_EQ(first.variant, Variant::fifteenSecond);
    // The 37 ids do not fit the five-second model's 20-wide input, so this chunk runs on the
    // fifteen-second model, which is 60 wide here. The second chunk's 19 ids do fit within 20.
    EXPECT_EQ(first.tokenCount, 37);  // 9 × 3 phonemes, 8 blanks, 2 boundary ids
    EXPECT_EQ(second.words, (std::vector<std::string>{"For", "two", "dollars", "two", "cab", "cab"}));
    EXPECT_EQ(second.variant, Variant::fiveSecond);
    EXPECT_EQ(second.tokenCount, 19);

    // Each chunk is its tone (frequency from its first id), trimmed to one frame per spoken id (the
    // short model less its guard), and scaled by the joined output's peak, the louder chunk's 0.5.
    ASSERT_EQ(first.samples.size(), 35u * 600u);
    // 35 and 17 count the ids between the two boundary zeros, at 600 samples each. The five-second
    // chunk loses a further 2400 samples, giving 17 × 600 − 2400 = 7800.
    ASSERT_EQ(second.samples.size(), 17u * 600u - 2400u);
    for (size_t n = 0; n < first.samples.size(); ++n) {
        // The first chunk's tone starts from k (id 3) at amplitude 0.5, and the second's from b
        // (id 2) at 0.25. Dividing by the joined peak of 0.5 doubles both.
        ASSERT_NEAR(first.samples[n], testing::tts::kokoroToneSample(0.5f, 3, static_cast<int64_t>(n)) / 0.5f, 1e-5)
            << n;
    }
    for (size_t n = 0; n < second.samples.size(); ++n) {
        ASSERT_NEAR(second.samples[n], testing::tts::kokoroToneSample(0.25f, 2, static_cast<int64_t>(n)) / 0.5f, 1e-5)
            << n;
    }

    // One prediction per chunk, each with the voice's vector for its id count and the override's
    // phonemes (æ b k, not the lexicon's k æ b) at its word.
    const auto longCalls = testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFifteenSecondModel);
    const auto shortCalls = testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFiveSecondModel);
    ASSERT_EQ(longCalls.size(), 1u);
    ASSERT_EQ(shortCalls.size(), 1u);
    // The 37-id chunk takes the "20" entry's 0.5, and the 19-id chunk the "1" entry's 0.25.
    EXPECT_FLOAT_EQ(firstReferenceValue(longCalls[0]), 0.5f);
    EXPECT_FLOAT_EQ(firstReferenceValue(shortCalls[0]), 0.25f);
    EXPECT_EQ(recordedInputIds(shortCalls[0]),
              (std::vector<int32_t>{0, 2, 5, 1, 2, 5, 1, 5, 1, 2, 5, 4, 2, 3, 5, 3, 4, 2, 0, 0}));

    // The WAV: 24 kHz mono 16-bit, the two chunks in order overlapping by 192 samples.
    const std::vector<uint8_t>& wav = result.audio;
    ASSERT_GE(wav.size(), 44u);
    // These offsets follow the 44-byte canonical header: channels at 22, sample rate at 24, bits
    // per sample at 34 and data byte count at 40.
    EXPECT_EQ(wavField(wav, 22, 2), 1u);
    EXPECT_EQ(wavField(wav, 24, 4), 24000u);
    EXPECT_EQ(wavField(wav, 34, 2), 16u);
    // 21000 + 7800 − 192 gives 28608 samples, so the data chunk holds 57216 bytes after the
    // 44-byte header.
    const size_t count = first.samples.size() + second.samples.size() - 192;
    ASSERT_EQ(wavField(wav, 40, 4), 2 * count);
    ASSERT_EQ(wav.size(), 44 + 2 * count);
    const size_t fadeStart = first.samples.size() - 192;
    for (size_t i = 0; i < count; ++i) {
        float expected = 0;
        if (i < fadeStart) {
            expected = first.samples[i];
        } else if (i < first.samples.size()) {
            // Over the first chunk's last 192 samples the second chunk's weight rises linearly
            // from 0 to 1. Dividing by 191 makes the final overlap sample entirely second chunk.
            // After the overlap, the second chunk continues at index i − fadeStart.
            const float ramp = static_cast<float>(i - fadeStart) / 191.0f;
            expected = first.samples[i] * (1 - ramp) + second.samples[i - fadeStart] * ramp;
        } else {
            expected = second.samples[i - fadeStart];
        }
        const auto stored = static_cast<int16_t>(wavField(wav, 44 + 2 * i, 2));
        // Stored samples are read back as signed 16-bit values and compared with the float scaled
        // by 32767, allowing one step for rounding.
        ASSERT_NEAR(stored, expected * 32767.0f, 1.0f) << i;
    }
}

TEST_F(KokoroTtsManagerTest, TwoManagersSynthesizingAtOnceEachUseTheirOwnModels) {
    publish();
    KokoroModelSetOptions narrow;
    narrow.fiveSecond.record = true;
    KokoroModelSetOptions wide = narrow;
    // Only the token widths differ: the narrow set keeps 20, the wide set uses 24, and only the
    // five-second models record.
    wide.fiveSecond.tokenLength = 24;
    wide.fifteenSecond.tokenLength = 48;
    KokoroTtsManager first;
    KokoroTtsManager second;
    first.initialize(loadModels("narrow", narrow));
    second.initialize(loadModels("wide", wide));
    testing::SyntheticBackend::install().clearRecordedCalls();

    // The first manager's prediction waits inside its synthesis while the second one synthesizes.
    testing::Gate gate;
    const testing::ScopedPredictionHook hold(
        testing::tts::kokoroFiveSecondModel, [&gate](const platform::ml::FeatureProvider& input) {
            // Only a 20-wide input, which is the narrow set's, waits at the gate, so the first
            // manager blocks while the second manager's 24-wide prediction passes straight
            // through.
            if (input.multiArray("input_ids")->shape()[1] == 20) {
                EXPECT_TRUE(gate.pass());
            }
        });
    // The first synthesis runs on another thread. The wait confirms its prediction reached the
    // hook before the second manager starts, so the two syntheses overlap.
    auto held = std::async(std::launch::async, [&] { return first.synthesizeDetailed("cab"); });
    const bool arrived = gate.waitForArrivals(1);
    EXPECT_TRUE(arrived);
    std::optional<KokoroSynthesizer::SynthesisResult> meanwhile;
    // The second synthesis runs only after an arrival, so a missed arrival fails the expectation
    // instead of leaving the held thread waiting.
    if (arrived) meanwhile = second.synthesizeDetailed("cab cab");
    gate.open();
    // The deadline bounds the wait for the released thread, so a prediction that never finishes
    // fails the test instead of hanging it.
    ASSERT_EQ(held.wait_for(testing::eventDeadline), std::future_status::ready);
    const auto firstResult = held.get();
    ASSERT_TRUE(meanwhile.has_value());
    EXPECT_EQ(firstResult.chunks.at(0).tokenCount, 5);
    // cab gives 0 3 4 2 0, which is 5 ids; cab cab gives 0 3 4 2 5 3 4 2 0, which is 9.
    EXPECT_EQ(meanwhile->chunks.at(0).tokenCount, 9);

    std::map<int64_t, size_t> idCountByWidth;
    for (const auto& call : testing::SyntheticBackend::install().recordedCalls(testing::tts::kokoroFiveSecondModel)) {
        size_t spoken = 0;
        for (const int32_t id : recordedInputIds(call)) spoken += id != 0 ? 1 : 0;
        idCountByWidth[call.inputs.multiArray("input_ids")->shape()[1]] = spoken;
    }
    // Width 20 saw the three spoken ids of cab and width 24 the seven of cab cab. Each manager's
    // input therefore went to its own model and not to the other's.
    EXPECT_EQ(idCountByWidth, (std::map<int64_t, size_t>{{20, 3}, {24, 7}}));
}

// Through the synthesizer itself: a voice the repository does not have, and no "af_heart" to
// stand in, fails the synthesis; every request went to the loopback server.
TEST_F(KokoroTtsManagerTest, AVoiceWhoseEmbeddingCannotBeDownloadedFailsTheSynthesis) {
    testing::tts::KokoroRepositoryContents contents = managerRepository();
    contents.voices.clear();
    publish(contents);
    auto cache = std::make_shared<KokoroModelCache>();
    // The cache holds preloaded models, so the synthesizer needs no bundle download and reaches
    // the voice lookup directly.
    cache->registerPreloadedModels(loadModels("set"));
    // The static synthesis runs inside withLexiconAssets and withModelCache, which supply the
    // asset manager and the cache to the call.
    const auto synthesize = [&](const std::string& voice) {
        return KokoroSynthesizer::withLexiconAssets(std::make_shared<LexiconAssetManager>(), [&] {
            return KokoroSynthesizer::withModelCache(cache, [&] {
                return KokoroSynthesizer::synthesizeDetailed("cab", voice, 1, std::nullopt, {}, false);
            });
        });
    };
    const TTSError error = ttsErrorOf([&] { synthesize("bf_emma"); });
    EXPECT_EQ(error.kind(), TTSError::Case::modelNotFound);
    EXPECT_NE(error.detail().find("bf_emma"), std::string::npos) << error.detail();
    // One request went out for the missing voice, and no file was written for it in the cache's
    // voices folder.
    EXPECT_EQ(fetches("voices/bf_emma.json"), 1u);
    EXPECT_FALSE(fs::exists(kokoro() / "voices" / "bf_emma.json"));
}

}  // namespace
}  // namespace tessaro
