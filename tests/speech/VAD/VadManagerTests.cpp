/*
 * Drives VadManager against a synthetic model backend that records each call's inputs. A chunk of
 * one repeated value comes back as that probability, and each call adds 1 to the hidden state and
 * 2 to the cell state, so the tests can trace chunking, padding, state carry-over, thresholds and
 * output parsing exactly. The VadManagerTest fixture writes a fresh model bundle for each manager
 * under a temporary home. VadModelLoadingTest serves the bundle through a fake repository service
 * instead, covering download into a chosen or default folder, reuse without fetching, and recovery
 * from a bundle missing coremldata.bin.
 */
#include "speech/VAD/VadManager.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/audio/AudioFormat.h"
#include "platform/system/UserFolders.h"
#include "speech/ModelNames.h"
#include "speech/Repo.h"
#include "speech/VAD/VadError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/vad/VadBundle.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using testing::failsWith;
using testing::LogCapture;
using testing::SyntheticBackend;
using testing::vad::VadBundleOptions;

// The inputs of every recorded call of the synthetic model, as plain values.
struct ModelCall {
    // Each model call receives 64 context values followed by a 4096-sample chunk. Hidden and cell
    // each hold 128 values.
    std::vector<double> audio;
    std::vector<double> hidden;
    std::vector<double> cell;
};

// Reads the named multi-array inputs of every recorded call to the VAD model, in call order. The
// list accumulates until clearRecordedCalls() is called.
std::vector<ModelCall> recordedModelCalls() {
    std::vector<ModelCall> calls;
    for (const auto& call : SyntheticBackend::install().recordedCalls(ModelNames::VAD::sileroVad)) {
        const auto values = [&](const char* name) {
            return testing::multiArrayValues(*call.inputs.featureValue(name)->multiArrayValue());
        };
        calls.push_back({values("audio_input"), values("hidden_state"), values("cell_state")});
    }
    return calls;
}

// Widening float to double is exact, so float outputs can be compared with recorded double inputs
// using plain equality.
std::vector<double> asDoubles(std::span<const float> values) { return {values.begin(), values.end()}; }

// Distinct, exactly representable samples: 0, 1/8192, 2/8192, ...
std::vector<float> rampSamples(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i) / 8192.0f;
    return samples;
}

// SetUp and TearDown both clear the backend's recordings, because they persist across tests and
// would otherwise leak calls into the next test.
class VadManagerTest : public ::testing::Test {
protected:
    void SetUp() override { SyntheticBackend::install().clearRecordedCalls(); }
    void TearDown() override { SyntheticBackend::install().clearRecordedCalls(); }

    // Each call writes a new bundle folder (bundle1, bundle2, …), so managers within one test
    // never share model files.
    VadManager makeManager(const VadBundleOptions& options = {}, VadConfig config = VadConfig::defaultConfig()) {
        return VadManager(config, testing::vad::loadVadModel(home.root() / ("bundle" + std::to_string(++bundles)),
                                                             options));
    }

    testing::TemporaryHome home;
    int bundles = 0;
};

TEST_F(VadManagerTest, ChunksAreCutOrExtendedToOneModelInput) {
    // The capture is held in an optional so reset() can end it right after construction, which
    // limits the log check to the initialization line.
    std::optional<LogCapture> capture(std::in_place);
    auto manager = makeManager();
    EXPECT_EQ(capture->entriesContaining("VAD initialized with provided model").size(), 1u);
    capture.reset();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.currentConfig().defaultThreshold, manager.config().defaultThreshold);

    // 4097 samples: the second chunk is its one sample repeated, behind the first chunk's end.
    const auto samples = rampSamples(4097);
    const auto results = manager.processAudioSamples(samples);
    ASSERT_EQ(results.size(), 2u);
    auto calls = recordedModelCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The first call's input is 64 zeros of context followed by samples 0..4095, for 4160 values.
    std::vector<double> expected(64, 0.0);
    expected.insert(expected.end(), samples.begin(), samples.begin() + 4096);
    EXPECT_EQ(calls[0].audio, expected);
    // The second call's context is samples 4032..4095, the last 64 samples of the first chunk.
    // Sample 4096 alone is then repeated 4096 times to fill the chunk.
    expected.assign(samples.begin() + 4032, samples.begin() + 4096);
    expected.insert(expected.end(), 4096, samples[4096]);
    EXPECT_EQ(calls[1].audio, expected);
    // The padded chunk is entirely sample 4096, so the synthetic probability equals that sample,
    // and the new context is 64 copies of it.
    EXPECT_FLOAT_EQ(results[1].probability, samples[4096]);
    EXPECT_EQ(results[1].outputState.context, std::vector<float>(64, samples[4096]));

    // 5000 samples: only the first 4096 reach the model, and the context comes from them.
    SyntheticBackend::install().clearRecordedCalls();
    const auto longChunk = rampSamples(5000);
    const VadResult cut = manager.processChunk(longChunk);
    calls = recordedModelCalls();
    ASSERT_EQ(calls.size(), 1u);
    expected.assign(64, 0.0);
    expected.insert(expected.end(), longChunk.begin(), longChunk.begin() + 4096);
    EXPECT_EQ(calls[0].audio, expected);
    // The context is taken from samples 4032..4095 of the truncated input, not from the tail of
    // the 5000 samples.
    EXPECT_EQ(cut.outputState.context, std::vector<float>(longChunk.begin() + 4032, longChunk.begin() + 4096));

    // An empty chunk without a state: 4096 zeros behind 64 zeros, and zero states.
    SyntheticBackend::install().clearRecordedCalls();
    const VadResult empty = manager.processChunk({});
    calls = recordedModelCalls();
    ASSERT_EQ(calls.size(), 1u);
    // 4160 = 64 context + 4096 chunk, all zero. The states are 128 zeros each.
    EXPECT_EQ(calls[0].audio, std::vector<double>(4160, 0.0));
    EXPECT_EQ(calls[0].hidden, std::vector<double>(128, 0.0));
    EXPECT_EQ(calls[0].cell, std::vector<double>(128, 0.0));
    EXPECT_EQ(empty.outputState.context, std::vector<float>(64, 0.0f));

    // An empty recording runs nothing.
    SyntheticBackend::install().clearRecordedCalls();
    // processAudioSamples and process both return no results for an empty buffer and never call
    // the model.
    EXPECT_TRUE(manager.processAudioSamples({}).empty());
    EXPECT_TRUE(manager.process(std::vector<float>{}).empty());
    EXPECT_TRUE(recordedModelCalls().empty());
}

TEST_F(VadManagerTest, StateIsCarriedFromChunkToChunk) {
    auto manager = makeManager();
    // Three chunks whose synthetic probabilities are 0.2, 0.85 and 0.84.
    const auto results = manager.processAudioSamples(testing::vad::probabilityAudio({0.2f, 0.85f, 0.84f}));
    ASSERT_EQ(results.size(), 3u);
    const auto calls = recordedModelCalls();
    ASSERT_EQ(calls.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The synthetic model adds 1 to the hidden and 2 to the cell state on every call.
        EXPECT_EQ(calls[i].hidden, std::vector<double>(128, static_cast<double>(i)));
        EXPECT_EQ(calls[i].cell, std::vector<double>(128, 2.0 * static_cast<double>(i)));
        EXPECT_EQ(results[i].outputState.hiddenState, std::vector<float>(128, static_cast<float>(i + 1)));
        EXPECT_EQ(results[i].outputState.cellState, std::vector<float>(128, 2.0f * static_cast<float>(i + 1)));
        EXPECT_GE(results[i].processingTime, 0.0);
        if (i > 0) {
            // The context is the previous chunk's last 64 samples.
            EXPECT_EQ(std::vector<double>(calls[i].audio.begin(), calls[i].audio.begin() + 64),
                      asDoubles(results[i - 1].outputState.context));
        }
    }
    // A probability equal to the threshold counts as voice.
    EXPECT_FLOAT_EQ(results[1].probability, 0.85f);
    // 0.84 is below the threshold and 0.85 equals it, so the comparison is greater-or-equal.
    EXPECT_EQ((std::vector<bool>{results[0].isVoiceActive, results[1].isVoiceActive, results[2].isVoiceActive}),
              (std::vector<bool>{false, true, false}));

    // A caller's state goes into the model as it is; a short one fills the start of its input.
    SyntheticBackend::install().clearRecordedCalls();
    // The fields are hidden (128 × 5), cell (100 × 7) and context (10 × 0.5). The output hidden
    // state of 6 shows the caller's state was used instead of zeros.
    const VadState state{std::vector<float>(128, 5.0f), std::vector<float>(100, 7.0f), std::vector<float>(10, 0.5f)};
    const VadResult next = manager.processChunk(std::vector<float>(4096, 0.25f), state);
    const auto call = recordedModelCalls().at(0);
    EXPECT_EQ(next.outputState.hiddenState, std::vector<float>(128, 6.0f));
    std::vector<double> cell(128, 0.0);
    // The 100 given cell values fill the first 100 of 128 slots, and the remaining 28 stay zero.
    std::fill_n(cell.begin(), 100, 7.0);
    EXPECT_EQ(call.cell, cell);
    // The 10 context values occupy the first 10 of the 64 context slots, and the rest are zero.
    EXPECT_EQ(std::vector<double>(call.audio.begin(), call.audio.begin() + 12),
              (std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.0, 0.0}));
}

// The pooled inputs are shared by every call of one manager: callers on several threads each get
// their own chunk's answer.
TEST_F(VadManagerTest, CallersOnSeveralThreadsShareOneManager) {
    auto manager = makeManager({.record = false});
    constexpr int threadCount = 4;
    std::vector<std::vector<float>> probabilities(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Each thread and iteration gets a distinct multiple of 1/1024 below 1. These are
                // exact in float, so a result mixed up between callers would show up under exact
                // equality.
                const float value = static_cast<float>(t * 100 + i) / 1024.0f;
                probabilities[t].push_back(manager.processChunk(std::vector<float>(4096, value)).probability);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < threadCount; ++t) {
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(probabilities[t][i], static_cast<float>(t * 100 + i) / 1024.0f) << t << " " << i;
        }
    }
}

TEST_F(VadManagerTest, ManagerWithoutModelIsNotInitialized) {
    // true skips loading, so no model is present.
    VadManager manager(true, VadConfig::defaultConfig());
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.vadModel().has_value());
    const std::vector<float> audio(5000, 0.9f);
    const std::function<void()> operations[] = {
        [&] { manager.processChunk(audio); },
        [&] { manager.processChunk({}, VadState::initial()); },
        [&] { manager.processAudioSamples(audio); },
        [&] { manager.process(audio); },
        [&] { manager.segmentSpeech(audio); },
        [&] { manager.segmentSpeechAudio(audio); },
        [&] { manager.processStreamingChunk(audio, manager.makeStreamState()); },
    };
    for (const auto& operation : operations) {
        // Every model-dependent operation throws notInitialized with the same message.
        testing::expectErrorCase<VadError>(VadError::Case::notInitialized, operation);
        EXPECT_THAT(operation, failsWith("VAD system not initialized"));
    }
    // Work that needs no model still answers.
    EXPECT_TRUE(manager.segmentSpeech(std::vector<VadResult>{}, 100).empty());
}

TEST_F(VadManagerTest, OutputsAreFoundByNameInAnyCaseOrInsideALongerName) {
    const struct {
        const char* name;
        VadBundleOptions options;
    } cases[] = {
        {"upper case", {.probabilityOutput = "VAD_OUTPUT", .hiddenStateOutput = "New_Hidden_State",
                        .cellStateOutput = "NEW_CELL_STATE"}},
        {"prefix and suffix", {.probabilityOutput = "model/vad_output:0", .hiddenStateOutput = "out_new_hidden_state",
                               .cellStateOutput = "new_cell_state_1"}},
        {"longer outputs", {.probabilityElements = 3, .stateOutputLength = 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager(c.options);
        // Each case must still yield the probability 0.625 and states of 1 and 2, so names are
        // matched case-insensitively and as substrings.
        const VadResult result = manager.processChunk(std::vector<float>(4096, 0.625f));
        EXPECT_FLOAT_EQ(result.probability, 0.625f);
        // A 200-value state output still produces exactly 128 values, and a three-element
        // probability output is read as a single probability.
        EXPECT_EQ(result.outputState.hiddenState, std::vector<float>(128, 1.0f));
        EXPECT_EQ(result.outputState.cellState, std::vector<float>(128, 2.0f));
    }
}

// Model outputs are outside input: a missing, empty or short output fails the chunk, after an
// error line, and nothing is read past its end.
TEST_F(VadManagerTest, MissingOrShortOutputsFailTheChunk) {
    const struct {
        const char* name;
        VadBundleOptions options;
        const char* logged;  // the specific error line, if any
        const char* description;
    } cases[] = {
        {"no probability", {.missingOutputs = {"vad_output"}}, "No vad output found",
         "Model processing failed: Model processing failed: No VAD output"},
        {"probability as text", {.textOutputs = {"vad_output"}}, "No vad output found",
         "Model processing failed: Model processing failed: No VAD output"},
        {"no hidden state", {.missingOutputs = {"new_hidden_state"}}, "No new hidden state output found",
         "Model processing failed: Model processing failed: No new hidden state output"},
        {"no cell state", {.missingOutputs = {"new_cell_state"}}, "No new cell state output found",
         "Model processing failed: Model processing failed: No new cell state output"},
        {"empty probability", {.probabilityElements = 0}, nullptr,
         "Model processing failed: Model processing failed: VAD output has no elements"},
        {"short states", {.stateOutputLength = 127}, nullptr,
         "Model processing failed: Model processing failed: New hidden state output has 127 values; 128 are "
         "needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager(c.options);
        LogCapture capture;
        // The thrown description repeats the "Model processing failed: " prefix.
        EXPECT_THAT([&] { manager.processChunk(std::vector<float>(4096, 0.5f)); }, failsWith(c.description));
        // 9000 samples would make three chunks, but the first failure ends the run with
        // modelProcessingFailed.
        testing::expectErrorCase<VadError>(VadError::Case::modelProcessingFailed,
                                           [&] { manager.processAudioSamples(std::vector<float>(9000, 0.5f)); });
        if (c.logged) {
            // There are two entries, one per failing call, so processAudioSamples logs only once
            // before it stops.
            EXPECT_EQ(capture.entriesContaining(c.logged).size(), 2u);
        }
        // Stripping the prefix and adding it back yields the full description, so each failing
        // call must log the whole message once.
        const std::string rendered = std::string(c.description).substr(std::string("Model processing failed: ").size());
        EXPECT_EQ(capture.entriesContaining("Model processing failed: " + rendered).size(), 2u);
    }
}

TEST_F(VadManagerTest, ProcessesAudioFilesAndBuffersAtOtherRates) {
    auto manager = makeManager();
    // Zero at both ends, so the converter's edges carry no probability.
    const std::vector<float> probabilities{0.0f, 0.9f, 0.3f, 0.95f, 0.0f};
    // Resampling blurs values slightly, so probabilities are compared within 2e-3. Voice activity
    // is expected exactly where the probability reaches 0.85.
    const auto check = [&](const std::vector<VadResult>& results) {
        ASSERT_EQ(results.size(), probabilities.size());
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_NEAR(results[i].probability, probabilities[i], 2e-3) << "chunk " << i;
            EXPECT_EQ(results[i].isVoiceActive, probabilities[i] >= 0.85f) << "chunk " << i;
        }
    };

    const fs::path wav = home.root() / "speech.wav";
    // A 44.1 kHz mono 16-bit file must be converted to the model's rate before it is chunked.
    testing::writeWavFile(wav, testing::vad::probabilityAudio(probabilities, 44100), 44100, 1,
                          testing::WavEncoding::pcm16);
    check(manager.process(wav));

    const auto stereo = testing::vad::probabilityAudio(probabilities, 48000);
    const auto format = platform::audio::AudioFormat::standard(48000, 2);
    // A 48 kHz stereo buffer with identical channels must give the same five results as the file.
    check(manager.process(testing::makePCMBuffer(*format, {stereo, stereo})));

    // A file that does not exist makes process throw instead of returning empty results.
    EXPECT_ANY_THROW(manager.process(home.root() / "missing.wav"));
}

// Every load goes through the loopback repository service, so nothing reaches the network.
class VadModelLoadingTest : public ::testing::Test {
protected:
    void SetUp() override { SyntheticBackend::install().clearRecordedCalls(); }

    // The repository's files are written under staging before they are published to the fake
    // service.
    fs::path staging() const { return service.home().root() / "staging"; }
    // The expected bundle location is base/Models/<repository folder>/<model file>.
    static fs::path bundleUnder(const fs::path& base) {
        return base / "Models" / Repo(Repo::vad).folderName() / ModelNames::VAD::sileroVadFile;
    }

    testing::FakeRepositoryService service;
};

TEST_F(VadModelLoadingTest, LoadsFromAnEmptyFolderUnderTheCallersFolder) {
    // The service starts with a published VAD repository, and the base folder does not exist yet.
    auto& repository = testing::vad::publishVadRepository(service, staging());
    const fs::path base = service.home().root() / "mine";
    std::vector<DownloadUtils::DownloadProgress> progress;
    VadConfig config;
    config.computeUnits = ComputeUnits::cpuOnly;

    LogCapture capture;
    // The progress callback receives every download update, and the final one must report
    // completion as 1.0.
    VadManager manager(config, base, [&](const DownloadUtils::DownloadProgress& p) { progress.push_back(p); });
    ASSERT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.vadModel()->bundlePath(), bundleUnder(base));
    EXPECT_TRUE(fs::exists(bundleUnder(base) / "coremldata.bin"));
    // The compute units from the caller's config reach the loaded model's configuration.
    EXPECT_EQ(manager.vadModel()->configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_FALSE(repository.fetchedFiles().empty());
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 1.0);
    EXPECT_EQ(capture.entriesContaining("VAD model loaded successfully").size(), 1u);
    // The initialization time is logged in seconds with exactly two decimals.
    EXPECT_THAT(capture.entriesContaining("VAD system initialized in ").at(0).message,
                ::testing::MatchesRegex("VAD system initialized in [0-9]+\\.[0-9][0-9]s"));

    // The loaded model is the served one.
    EXPECT_FLOAT_EQ(manager.processChunk(std::vector<float>(4096, 0.375f)).probability, 0.375f);
}

TEST_F(VadModelLoadingTest, DefaultFolderAndTheLoadingSwitch) {
    testing::vad::publishVadRepository(service, staging());
    const fs::path base = platform::system::applicationSupportDirectory() / "Tessaro";
    {
        // The default constructor loads into the application-support Tessaro folder using
        // cpuAndNeuralEngine.
        const VadManager manager;
        ASSERT_TRUE(manager.isAvailable());
        EXPECT_EQ(manager.vadModel()->bundlePath(), bundleUnder(base));
        EXPECT_EQ(manager.vadModel()->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    }
    // Not skipping loads from the same place, now without fetching anything.
    service.server().clearRequests();
    // false means do not skip loading. The bundle already on disk is reused, so the server sees
    // zero requests.
    const VadManager loading(false, VadConfig::defaultConfig());
    ASSERT_TRUE(loading.isAvailable());
    EXPECT_EQ(loading.vadModel()->bundlePath(), bundleUnder(base));
    EXPECT_EQ(service.server().requestCount(), 0u);
}

TEST_F(VadModelLoadingTest, BundleWithoutMarkerIsDeletedAndFetchedAgain) {
    auto& repository = testing::vad::publishVadRepository(service, staging());
    const fs::path base = service.home().root() / "mine";
    // A bundle that exists but lacks coremldata.bin, plus a stray file in its folder, makes the
    // first load fail.
    testing::vad::writeVadBundle(bundleUnder(base).parent_path());
    fs::remove(bundleUnder(base) / "coremldata.bin");
    testing::writeFileContents(bundleUnder(base).parent_path() / "stale.txt", "left over");

    LogCapture capture;
    const VadManager manager(VadConfig::defaultConfig(), base);
    ASSERT_TRUE(manager.isAvailable());
    // The first failure is logged once, after which the whole folder is deleted (stale.txt
    // disappears) and fetched again.
    EXPECT_EQ(capture.entriesContaining("First load failed: ").size(), 1u);
    EXPECT_TRUE(fs::exists(bundleUnder(base) / "coremldata.bin"));
    EXPECT_FALSE(fs::exists(bundleUnder(base).parent_path() / "stale.txt"));
    EXPECT_FALSE(repository.fetchedFiles().empty());
}

TEST_F(VadModelLoadingTest, FailedLoadProducesNoManager) {
    // The service's bundle lacks its marker too, so the retry fails as well; its error comes through.
    const fs::path served = staging() / Repo(Repo::vad).folderName();
    // The served copy also lacks the marker, so the refetched bundle fails its second load too.
    fs::remove(testing::vad::writeVadBundle(served) / "coremldata.bin");
    auto& repository = service.repository(Repo(Repo::vad).remotePath());
    testing::parakeet::addFolderToRepository(repository, served);
    repository.publish();

    LogCapture capture;
    // The second failure propagates out of the constructor with the missing-marker message.
    EXPECT_THAT([&] { VadManager(VadConfig::defaultConfig(), service.home().root() / "mine"); },
                failsWith("Missing coremldata.bin in model: silero-vad-unified-256ms-v6.0.0.mlmodelc"));
    EXPECT_EQ(capture.entriesContaining("First load failed: ").size(), 1u);
    // No initialization line is logged, because no manager was constructed.
    EXPECT_TRUE(capture.entriesContaining("VAD system initialized").empty());
}

}  // namespace
}  // namespace tessaro
