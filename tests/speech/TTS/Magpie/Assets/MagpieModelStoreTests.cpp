/*
 * Checks how MagpieModelStore loads the Magpie models from a magpie-tts folder under the fake
 * repository service's models directory. Each test writes the required assets plus chosen optional
 * bundles, some of them set up to fail on load. It then builds a store with compute units and a
 * nanocodec precision, calls loadIfNeeded, and checks the accessors, the captured log lines and
 * the kind of any MagpieError thrown. Covered cases are the nanocodec fallback order, the compute
 * units each model gets, the optional prefill, load-once and unload, missing or corrupt required
 * bundles, a load finished on a later call, and the precision raw-value round trip.
 */
#include "speech/TTS/Magpie/Assets/MagpieModelStore.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/Magpie/MagpieError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/MagpieModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::system::LogType;
using P = MagpieNanocodecPrecision;

// Pairs a log type with its message so that whole expected sequences compare with the defaulted
// ==. PrintTo makes gtest print a mismatch as "type: message", with the type shown as its integer
// value.
struct MagpieLogLine {
    LogType type;
    std::string message;
    friend bool operator==(const MagpieLogLine&, const MagpieLogLine&) = default;
};

void PrintTo(const MagpieLogLine& line, std::ostream* out) {
    *out << static_cast<int>(line.type) << ": " << line.message;
}

class MagpieModelStoreTest : public ::testing::Test {
protected:
    // The store is given this root, while assets are written into its magpie-tts subfolder
    // returned by repoDir.
    fs::path root() const { return service_.modelsDirectory(); }
    fs::path repoDir() const { return root() / "magpie-tts"; }
    // The required assets, plus the named optional bundles.
    void writeRepository(const std::vector<std::string>& optional = {"decoder_prefill.mlmodelc"},
                         const testing::tts::MagpieBundleOptions& options = {}) {
        // Required assets are always written. The default optional list holds only the prefill
        // bundle, so tests that pass no list get a prefill. Entries in options.failingLoads make
        // the named bundles throw when loaded.
        testing::tts::writeMagpieRequiredAssets(repoDir(), options);
        testing::tts::writeMagpieBundles(repoDir(), optional, options);
    }
    MagpieModelStore makeStore(ComputeUnits units = ComputeUnits::all, P precision = P::fp32) {
        // The third constructor argument is passed empty in every test.
        return MagpieModelStore(root(), units, {}, precision);
    }
    // Lines of the store's nanocodec choice, in order.
    static std::vector<MagpieLogLine> nanocodecLines(const testing::LogCapture& capture) {
        std::vector<MagpieLogLine> lines;
        for (const auto& entry : capture.entries()) {
            // Only MagpieModelStore-category lines that mention "nanocodec" are kept, so the
            // timing and "Loading…" lines stay out of the compared sequences.
            if (entry.category == "MagpieModelStore" && entry.message.find("nanocodec") != std::string::npos) {
                lines.push_back({entry.type, entry.message});
            }
        }
        return lines;
    }

    testing::FakeRepositoryService service_;
};

TEST_F(MagpieModelStoreTest, NanocodecFallsBackInTheRequestedOrder) {
    // Each case names the requested precision, the optional bundles to write, the exact nanocodec
    // log lines expected, and the bundle that ends up loaded.
    struct Case {
        P requested;
        std::vector<std::string> present;
        std::vector<MagpieLogLine> lines;
        std::string loaded;
    };
    const LogType notice = LogType::defaultType;
    const LogType info = LogType::info;
    // The store's fallback warnings are expected at LogType::error, and its skip notices at
    // defaultType.
    const LogType warning = LogType::error;
    // The traces show that fp32Pal (v4) is always tried right after the requested precision fails,
    // then the remaining one. fp16 goes v2→v4→v3, and fp32 goes v3→v4→v2→legacy. Only when all
    // three chunked codecs fail does the legacy monolithic decoder load.
    const std::vector<Case> cases{
        {P::fp16, {}, {
             {notice, "Optional model nanocodec_decoder_v2.mlmodelc not present; skipping"},
             {warning, "Requested fp16 nanocodec absent; trying fp32Pal (nanocodec_decoder_v4.mlmodelc)"},
             {notice, "Optional model nanocodec_decoder_v4.mlmodelc not present; skipping"},
             {warning, "Requested fp16 nanocodec absent; trying fp32 (nanocodec_decoder_v3.mlmodelc)"},
             {info, "Loaded nanocodec_decoder_v3.mlmodelc"},
         }, "nanocodec_decoder_v3.mlmodelc"},
        {P::fp32Pal, {"nanocodec_decoder_v4.mlmodelc"}, {
             {info, "Loaded nanocodec_decoder_v4.mlmodelc"},
         }, "nanocodec_decoder_v4.mlmodelc"},
        // The required v3 is on disk whenever the download succeeded, so "none present" is v3
        // failing to load.
        {P::fp32, {"nanocodec_decoder.mlmodelc", "broken-v3"}, {
             {warning, "Failed to load optional nanocodec_decoder_v3.mlmodelc: "},
             {warning, "Requested fp32 nanocodec absent; trying fp32Pal (nanocodec_decoder_v4.mlmodelc)"},
             {notice, "Optional model nanocodec_decoder_v4.mlmodelc not present; skipping"},
             {warning, "Requested fp32 nanocodec absent; trying fp16 (nanocodec_decoder_v2.mlmodelc)"},
             {notice, "Optional model nanocodec_decoder_v2.mlmodelc not present; skipping"},
             {notice, "No chunked nanocodec (v2/v3/v4) present; falling back to legacy monolithic CPU-only "
                      "nanocodec_decoder.mlmodelc (audibly noisy)"},
             {info, "Loaded nanocodec_decoder.mlmodelc"},
         }, "nanocodec_decoder.mlmodelc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loaded);
        // The repository is wiped so bundles written for one case can't leak into the next.
        fs::remove_all(repoDir());
        std::vector<std::string> optional;
        testing::tts::MagpieBundleOptions options;
        for (const auto& name : c.present) {
            // "broken-v3" is a marker, not a file. It marks the required v3 bundle to fail on load
            // instead of adding an optional bundle.
            if (name == "broken-v3") {
                options.failingLoads["nanocodec_decoder_v3.mlmodelc"] = "broken";
            } else {
                optional.push_back(name);
            }
        }
        writeRepository(optional, options);
        MagpieModelStore store = makeStore(ComputeUnits::cpuAndGPU, c.requested);
        testing::LogCapture capture;
        store.loadIfNeeded();
        // A line ending in ": " is matched as a prefix (the rest is the load error's text).
        auto lines = nanocodecLines(capture);
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            const MagpieLogLine& expected = c.lines[i];
            // Expected lines ending in ": " are compared as a prefix by cutting the actual message
            // to the expected length. For example, "Failed to load optional
            // nanocodec_decoder_v3.mlmodelc: broken" is cut to end at ": ". std::min keeps a
            // shorter actual line as it is, so it still fails the comparison.
            if (expected.message.ends_with(": ")) lines[i].message.resize(std::min(lines[i].message.size(), expected.message.size()));
            EXPECT_EQ(lines[i], expected) << i;
        }
        const auto model = store.nanocodecDecoder();
        EXPECT_EQ(model.bundlePath().filename(), c.loaded);
        EXPECT_EQ(model.configuration().computeUnits, ComputeUnits::cpuOnly);
    }
}

// An fp16 request whose v2 bundle throws logs an error-level line carrying the load error's text.
// It then falls through v4, which is not written, to the required v3.
TEST_F(MagpieModelStoreTest, NanocodecThatFailsToLoadIsSkippedWithAWarning) {
    testing::tts::MagpieBundleOptions options;
    options.failingLoads["nanocodec_decoder_v2.mlmodelc"] = "broken codec";
    writeRepository({"nanocodec_decoder_v2.mlmodelc"}, options);
    MagpieModelStore store = makeStore(ComputeUnits::all, P::fp16);
    testing::LogCapture capture;
    store.loadIfNeeded();
    const auto lines = nanocodecLines(capture);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].type, LogType::error);
    // rfind with position 0 returns 0 only when the message starts with the given text.
    EXPECT_EQ(lines[0].message.rfind("Failed to load optional nanocodec_decoder_v2.mlmodelc: ", 0), 0u) << lines[0].message;
    EXPECT_NE(lines[0].message.find("broken codec"), std::string::npos);
    EXPECT_EQ(store.nanocodecDecoder().bundlePath().filename(), "nanocodec_decoder_v3.mlmodelc");
}

// A cpuOnly request puts every model on the CPU. Under cpuAndGPU, the encoder and prefill follow
// the request, while the step model and the fp16 v2 codec are expected on cpuAndNeuralEngine
// instead.
TEST_F(MagpieModelStoreTest, EachModelLoadsWithItsComputeUnits) {
    struct Case {
        ComputeUnits requested;
        ComputeUnits encoderAndPrefill;
        ComputeUnits stepAndFp16Codec;
    };
    for (const Case& c : {Case{ComputeUnits::cpuOnly, ComputeUnits::cpuOnly, ComputeUnits::cpuOnly},
                          Case{ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndNeuralEngine}}) {
        SCOPED_TRACE(static_cast<int>(c.requested));
        fs::remove_all(repoDir());
        writeRepository({"decoder_prefill.mlmodelc", "nanocodec_decoder_v2.mlmodelc"});
        MagpieModelStore store = makeStore(c.requested, P::fp16);
        store.loadIfNeeded();
        EXPECT_EQ(store.textEncoder().configuration().computeUnits, c.encoderAndPrefill);
        EXPECT_EQ(store.decoderPrefill().configuration().computeUnits, c.encoderAndPrefill);
        EXPECT_EQ(store.decoderStep().configuration().computeUnits, c.stepAndFp16Codec);
        EXPECT_EQ(store.nanocodecDecoder().bundlePath().filename(), "nanocodec_decoder_v2.mlmodelc");
        EXPECT_EQ(store.nanocodecDecoder().configuration().computeUnits, c.stepAndFp16Codec);
    }
}

// For both cases the test checks that hasDecoderPrefill reflects the bundle and that exactly one
// timing line names prefill as present or absent. It also checks exactly one "Loading… from
// <repoDir>…" line, ending in U+2026. When prefill is absent, decoderPrefill throws
// notInitialized.
TEST_F(MagpieModelStoreTest, PrefillIsOptionalAndNamedInTheTimingLine) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present);
        fs::remove_all(repoDir());
        // An explicit empty list overrides the default, which would write the prefill bundle.
        writeRepository(present ? std::vector<std::string>{"decoder_prefill.mlmodelc"} : std::vector<std::string>{});
        MagpieModelStore store = makeStore();
        testing::LogCapture capture;
        store.loadIfNeeded();
        EXPECT_EQ(store.hasDecoderPrefill(), present);
        const auto timing = capture.entriesContaining("Magpie models loaded in ");
        ASSERT_EQ(timing.size(), 1u);
        EXPECT_NE(timing[0].message.find(present ? "s (prefill present)" : "s (prefill absent)"), std::string::npos)
            << timing[0].message;
        if (!present) {
            EXPECT_EQ(testing::errorThrownBy<MagpieError>([&] { store.decoderPrefill(); }).kind(),
                      MagpieError::Case::notInitialized);
        }
        EXPECT_EQ(capture.entriesContaining("Loading Magpie CoreML models from " + repoDir().string() + "\u2026").size(),
                  1u);
    }
}

TEST_F(MagpieModelStoreTest, LoadsTheConstantsAndWeightsOnceAndUnloadsEverything) {
    writeRepository();
    MagpieModelStore store = makeStore();
    EXPECT_EQ(testing::errorThrownBy<MagpieError>([&] { store.repoDir(); }).kind(), MagpieError::Case::notInitialized);
    store.loadIfNeeded();
    EXPECT_EQ(store.constants()->config, testing::smallMagpieConfig());
    EXPECT_NE(store.localTransformer(), nullptr);
    const auto encoder = store.textEncoder();
    {
        testing::LogCapture capture;
        // A second call logs no "Loading Magpie" line and returns the same encoder object, so
        // loaded models are kept rather than reloaded.
        store.loadIfNeeded();
        EXPECT_TRUE(capture.entriesContaining("Loading Magpie").empty());
        EXPECT_TRUE(store.textEncoder().isSameObject(encoder));
    }
    store.unload();
    // Every model, constants and localTransformer accessor must throw notInitialized after unload.
    // Reloading afterwards yields a new encoder object.
    const std::vector<std::function<void()>> accessors{
        [&] { store.textEncoder(); },   [&] { store.decoderStep(); }, [&] { store.nanocodecDecoder(); },
        [&] { store.decoderPrefill(); }, [&] { store.constants(); },  [&] { store.localTransformer(); },
    };
    for (const auto& accessor : accessors) {
        EXPECT_EQ(testing::errorThrownBy<MagpieError>(accessor).kind(), MagpieError::Case::notInitialized);
    }
    EXPECT_FALSE(store.hasDecoderPrefill());
    EXPECT_EQ(store.repoDir(), repoDir());
    store.loadIfNeeded();
    EXPECT_FALSE(store.textEncoder().isSameObject(encoder));
}

TEST_F(MagpieModelStoreTest, CorruptRequiredModelsFailWithTheirName) {
    // A failing required bundle yields corruptedModel, with the bundle's folder name as text() and
    // the load error inside what().
    for (const std::string name : {"text_encoder.mlmodelc", "decoder_step.mlmodelc"}) {
        SCOPED_TRACE(name);
        fs::remove_all(repoDir());
        testing::tts::MagpieBundleOptions options;
        options.failingLoads[name] = "bad weights";
        writeRepository({}, options);
        MagpieModelStore store = makeStore();
        const auto error = testing::errorThrownBy<MagpieError>([&] { store.loadIfNeeded(); });
        EXPECT_EQ(error.kind(), MagpieError::Case::corruptedModel);
        EXPECT_EQ(error.text(), name);
        EXPECT_NE(std::string(error.what()).find("bad weights"), std::string::npos) << error.what();
    }
}

TEST_F(MagpieModelStoreTest, MissingRequiredModelIsFetchedAndItsDownloadErrorPassedOn) {
    writeRepository({});
    fs::remove_all(repoDir() / "decoder_step.mlmodelc");
    MagpieModelStore store = makeStore();
    // Nothing is served: the repository download fails and its error comes through unchanged.
    try {
        store.loadIfNeeded();
        ADD_FAILURE() << "the load did not fail";
    } catch (const MagpieError& error) {
        ADD_FAILURE() << "the download's error was replaced: " << error.what();
    } catch (const std::exception&) {
    }
    // A failed fetch leaves nothing loaded.
    EXPECT_EQ(testing::errorThrownBy<MagpieError>([&] { store.textEncoder(); }).kind(),
              MagpieError::Case::notInitialized);
    // Once the repository is published, the same store's next load fetches the missing bundle and
    // succeeds.
    testing::tts::publishMagpieRepository(service_, service_.home().temporary());
    store.loadIfNeeded();
    EXPECT_NO_THROW(store.decoderStep());
}

TEST_F(MagpieModelStoreTest, NoWindowedNanocodecAndNoLegacyOneIsNotFound) {
    writeRepository({});
    // v3's folder exists (so no download) but holds no bundle: it fails to load with a warning,
    // the other two are absent, and the legacy decoder is then required.
    fs::remove_all(repoDir() / "nanocodec_decoder_v3.mlmodelc");
    fs::create_directories(repoDir() / "nanocodec_decoder_v3.mlmodelc");
    MagpieModelStore store = makeStore();
    const auto error = testing::errorThrownBy<MagpieError>([&] { store.loadIfNeeded(); });
    // The error names the legacy file, since that is the last codec required once the chunked ones
    // fail.
    EXPECT_EQ(error.kind(), MagpieError::Case::modelFileNotFound);
    EXPECT_EQ(error.text(), "nanocodec_decoder.mlmodelc");
    testing::tts::MagpieBundleOptions options;
    options.failingLoads["nanocodec_decoder.mlmodelc"] = "legacy broken";
    // With the legacy bundle now present but failing, the same store reports corruptedModel
    // instead of modelFileNotFound.
    testing::tts::writeMagpieBundles(repoDir(), {"nanocodec_decoder.mlmodelc"}, options);
    const auto corrupt = testing::errorThrownBy<MagpieError>([&] { store.loadIfNeeded(); });
    EXPECT_EQ(corrupt.kind(), MagpieError::Case::corruptedModel);
    EXPECT_EQ(corrupt.text(), "nanocodec_decoder.mlmodelc");
}

// The encoder that loaded before the failing step model stays loaded, while decoderStep stays
// uninitialized. Rewriting the step bundle without a failing load lets the next call finish the
// rest and keep that same encoder object.
TEST_F(MagpieModelStoreTest, LoadThatFailedPartWayIsCompletedByTheNextCall) {
    testing::tts::MagpieBundleOptions options;
    options.failingLoads["decoder_step.mlmodelc"] = "not yet";
    writeRepository({"decoder_prefill.mlmodelc"}, options);
    MagpieModelStore store = makeStore();
    EXPECT_EQ(testing::errorThrownBy<MagpieError>([&] { store.loadIfNeeded(); }).kind(),
              MagpieError::Case::corruptedModel);
    const auto encoder = store.textEncoder();
    EXPECT_EQ(testing::errorThrownBy<MagpieError>([&] { store.decoderStep(); }).kind(),
              MagpieError::Case::notInitialized);
    testing::tts::writeMagpieBundles(repoDir(), {"decoder_step.mlmodelc"});
    store.loadIfNeeded();
    EXPECT_NO_THROW(store.decoderStep());
    EXPECT_NO_THROW(store.nanocodecDecoder());
    EXPECT_TRUE(store.hasDecoderPrefill());
    EXPECT_NO_THROW(store.localTransformer());
    EXPECT_TRUE(store.textEncoder().isSameObject(encoder));
}

// Raw values must round-trip for all three precisions. fromRawValue is case-sensitive and rejects
// "FP16" and "fp32pal".
TEST(MagpieNanocodecPrecisionTest, RawValuesRoundTrip) {
    for (const P precision : {P::fp16, P::fp32, P::fp32Pal}) {
        EXPECT_EQ(MagpieNanocodecPrecisions::fromRawValue(rawValue(precision)), precision);
    }
    EXPECT_EQ(rawValue(P::fp32Pal), "fp32Pal");
    EXPECT_FALSE(MagpieNanocodecPrecisions::fromRawValue("FP16"));
    EXPECT_FALSE(MagpieNanocodecPrecisions::fromRawValue("fp32pal"));
}

}  // namespace
}  // namespace tessaro
