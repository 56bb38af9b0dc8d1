/*
 * Tests a StyleTTS2 model store that loads eight default CoreML bundles from a cache folder and
 * fetches token-axis bucket bundles from a repository server on first use. Until loadIfNeeded
 * succeeds, every accessor, bucket lookup and repoDir throws notInitialized. A bucket lookup picks
 * the smallest of 64, 128 or 256 tokens and fetches that bucket's bert and sampler bundles
 * together. Concurrent first uses of one bucket share a single fetch. A load that fails part way
 * keeps the models loaded before the failure, and the next call completes the rest.
 */
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Model.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/StyleTts2Models.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;
using testing::tts::styleTts2BucketBundles;
using testing::tts::styleTts2DefaultBundles;
using StyleErrorCase = StyleTTS2Error::Case;

// The eight default bundles sit in the cache; the server holds all fourteen, so buckets are
// fetched on first use.
class StyleTTS2ModelStoreTest : public ::testing::Test {
protected:
    // The fake repository is kept so tests can inspect which files the store fetched from the
    // server.
    StyleTTS2ModelStoreTest() {
        repository_ = &testing::tts::publishStyleTts2Repository(service_, service_.home().temporary());
    }
    fs::path root() const { return service_.modelsDirectory(); }
    fs::path repoDir() const { return root() / "styletts2"; }
    void writeDefaults(const testing::tts::StyleTts2BundleOptions& options = {}) const {
        testing::tts::writeStyleTts2Bundles(repoDir(), styleTts2DefaultBundles(), options);
    }
    // Each call builds a new store over the models directory; the load test checks that its
    // repoDir resolves to the styletts2 subfolder.
    StyleTTS2ModelStore store(ComputeUnits units = ComputeUnits::all) const { return StyleTTS2ModelStore(root(), units); }

    testing::FakeRepositoryService service_;
    testing::FakeRepository* repository_ = nullptr;
};

// Order matters: entry i must return the bundle named styleTts2DefaultBundles()[i]. The
// partial-load test relies on fusedF0nHarSource being sixth and decoderPre seventh.
std::vector<std::function<Model(const StyleTTS2ModelStore&)>> styleDefaultAccessors() {
    return {
        [](const auto& s) { return s.textEncoder(); },       [](const auto& s) { return s.bert(); },
        [](const auto& s) { return s.refEncoder(); },        [](const auto& s) { return s.fusedDiffusionSampler(); },
        [](const auto& s) { return s.durationPredictor(); }, [](const auto& s) { return s.fusedF0nHarSource(); },
        [](const auto& s) { return s.decoderPre(); },        [](const auto& s) { return s.decoderUpsample(); },
    };
}

std::string loadedBundleName(const Model& model) { return model.bundlePath().filename().string(); }

// Every bucket is written locally, so nothing is fetched. cpuOnly forces every model onto the CPU.
// Each of the other three settings gives the default stages the fixed split (text encoder cpuOnly,
// bert all, and so on) and gives the bucket models all.
TEST_F(StyleTTS2ModelStoreTest, EachStageLoadsWithItsComputeUnits) {
    testing::tts::writeStyleTts2Bundles(repoDir(), styleTts2BucketBundles());
    writeDefaults();
    using U = ComputeUnits;
    const std::vector<U> split{U::cpuOnly, U::all, U::cpuAndGPU, U::all, U::cpuOnly, U::cpuOnly, U::cpuAndNeuralEngine,
                               U::cpuOnly};
    const struct {
        U configured;
        std::vector<U> defaults;
        U buckets;
    } cases[] = {
        {U::cpuOnly, std::vector<U>(8, U::cpuOnly), U::cpuOnly},
        {U::cpuAndGPU, split, U::all},
        {U::all, split, U::all},
        {U::cpuAndNeuralEngine, split, U::all},
    };
    for (const auto& c : cases) {
        StyleTTS2ModelStore s = store(c.configured);
        s.loadIfNeeded();
        const auto accessors = styleDefaultAccessors();
        for (size_t i = 0; i < accessors.size(); ++i) {
            const Model model = accessors[i](s);
            EXPECT_EQ(loadedBundleName(model), styleTts2DefaultBundles()[i]);
            EXPECT_EQ(model.configuration().computeUnits, c.defaults[i]) << styleTts2DefaultBundles()[i];
        }
        for (const int tokens : {64, 128, 256}) {
            // Each of the three bucket sizes is checked for both bucket kinds.
            for (const Model& model : {s.bertModel(tokens), s.samplerModel(tokens)}) {
                EXPECT_EQ(model.configuration().computeUnits, c.buckets) << loadedBundleName(model);
            }
        }
    }
    EXPECT_TRUE(repository_->fetchedFiles().empty());
}

// Up to 57 tokens the default bert and sampler are returned. From 58 the T=64 bucket is fetched
// once and shared by 58, 60 and 64, and 129 brings in T=256. The capture starts after the defaults
// loaded, so its three "Loaded " entries are bert t64, sampler t64 and sampler t256. 300 tokens
// fits no bucket.
TEST_F(StyleTTS2ModelStoreTest, BucketModelsLoadOnceOnFirstUse) {
    writeDefaults();
    StyleTTS2ModelStore s = store();
    s.loadIfNeeded();
    testing::LogCapture capture;
    EXPECT_TRUE(s.bertModel(57).isSameObject(s.bert()));
    EXPECT_TRUE(s.samplerModel(1).isSameObject(s.fusedDiffusionSampler()));
    EXPECT_TRUE(repository_->fetchedFiles().empty());

    const Model bucket = s.bertModel(58);
    EXPECT_EQ(loadedBundleName(bucket), "bert_fp16_t64.mlmodelc");
    EXPECT_TRUE(s.bertModel(60).isSameObject(bucket));
    EXPECT_TRUE(s.bertModel(64).isSameObject(bucket));
    EXPECT_EQ(capture.entriesContaining("Loaded bert_fp16_t64.mlmodelc").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Fetching StyleTTS2 bucket T=64 (2 bundles)").size(), 1u);
    EXPECT_EQ(repository_->fetchedFiles().size(), 2 * testing::tts::styleTts2FilesPerBundle);
    // The sampler's bundle came with the bucket: its first use loads it without fetching.
    EXPECT_EQ(loadedBundleName(s.samplerModel(63)), "fused_diffusion_sampler_fp16_t64.mlmodelc");
    EXPECT_EQ(repository_->fetchedFiles().size(), 2 * testing::tts::styleTts2FilesPerBundle);
    EXPECT_EQ(loadedBundleName(s.samplerModel(129)), "fused_diffusion_sampler_fp16_t256.mlmodelc");

    const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { s.samplerModel(300); });
    EXPECT_EQ(error.kind(), StyleErrorCase::noBucketAvailable);
    EXPECT_EQ(error.tokenCount(), 300);
    EXPECT_EQ(capture.entriesContaining("Loaded ").size(), 3u);
}

// Two first uses of one bucket at once: the first one's fetch is held inside its download while
// the second arrives, which waits for it and then uses the bundle it placed.
TEST_F(StyleTTS2ModelStoreTest, TwoFirstUsesOfOneBucketAtOnceBothSucceed) {
    writeDefaults();
    StyleTTS2ModelStore s = store();
    s.loadIfNeeded();
    // The server's thread shares the gate, as it may still run when the test ends.
    struct Held {
        std::atomic<int> requests{0};
        testing::Gate gate;
    };
    const auto held = std::make_shared<Held>();
    const std::string heldFile = "iteration_3/compiled/bert_fp16_t128.mlmodelc/coremldata.bin";
    const std::string heldBody = repository_->contents(heldFile);
    service_.server().route(repository_->fileRoute(heldFile),
                            testing::RouteHandler([held, heldBody](const testing::RecordedRequest&) {
                                // Only the first request for the held file blocks at the gate; the
                                // post-increment lets every later request through at once.
                                if (held->requests++ == 0) EXPECT_TRUE(held->gate.pass());
                                testing::ScriptedResponse response;
                                response.body = heldBody;
                                return response;
                            }));
    const testing::LogCapture capture;
    auto first = std::async(std::launch::async, [&] { return s.bertModel(100); });
    // The second call starts only after the first is inside its download, so it must find that
    // fetch in progress; 100 tokens puts both calls in the T=128 bucket.
    const bool isFirstHeld = held->gate.waitForArrivals(1);
    auto second = std::async(std::launch::async, [&] { return s.samplerModel(100); });
    // This log line naming the bert t128 folder shows that the second call waited instead of
    // fetching. The gate is opened before the checks, so neither thread stays blocked if they
    // fail.
    const bool isSecondWaiting =
        isFirstHeld && capture.waitForEntryContaining(
                           "Waiting for another fetch of " + (repoDir() / "bert_fp16_t128.mlmodelc").string(),
                           testing::eventDeadline);
    held->gate.open();
    EXPECT_TRUE(isFirstHeld);
    EXPECT_TRUE(isSecondWaiting);
    ASSERT_EQ(first.wait_for(testing::eventDeadline), std::future_status::ready);
    ASSERT_EQ(second.wait_for(testing::eventDeadline), std::future_status::ready);
    EXPECT_EQ(loadedBundleName(first.get()), "bert_fp16_t128.mlmodelc");
    EXPECT_EQ(loadedBundleName(second.get()), "fused_diffusion_sampler_fp16_t128.mlmodelc");
    // Each file of the bucket was fetched once.
    const auto fetched = repository_->fetchedFiles();
    EXPECT_EQ(fetched.size(), 2 * testing::tts::styleTts2FilesPerBundle);
    // Comparing against a set of the names catches any file fetched twice by the two callers.
    EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()).size(), fetched.size());
}

// No call before loadIfNeeded may reach the server or create a bucket folder.
TEST_F(StyleTTS2ModelStoreTest, NothingIsServedBeforeTheDefaultModelsAreEnsured) {
    writeDefaults();
    StyleTTS2ModelStore s = store();
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { s.bertModel(100); }, [&] { s.bertModel(57); }, [&] { s.samplerModel(58); }, [&] { s.repoDir(); },
             [&] { s.textEncoder(); }, [&] { s.decoderUpsample(); }}) {
        EXPECT_EQ(testing::errorThrownBy<StyleTTS2Error>(call).kind(), StyleErrorCase::notInitialized);
    }
    EXPECT_TRUE(service_.server().requests().empty());
    EXPECT_FALSE(fs::exists(repoDir() / "bert_fp16_t64.mlmodelc"));
}

// Tokens map to the smallest bucket at or above them, e.g. 57 → 64, 65 → 128, 129 → 256. 257 is
// past the largest and throws with both the count and the maximum in its message.
TEST_F(StyleTTS2ModelStoreTest, BucketsAreResolvedToTheSmallestThatFits) {
    const struct {
        int tokens;
        int bucket;
    } cases[] = {{1, 64}, {57, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 256}, {256, 256}};
    for (const auto& c : cases) EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(c.tokens), c.bucket) << c.tokens;
    const auto error = testing::errorThrownBy<StyleTTS2Error>([] { StyleTTS2ModelStore::resolveBucket(257); });
    EXPECT_EQ(error.what(), std::string("No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256)."));
}

TEST_F(StyleTTS2ModelStoreTest, LoadLogsTheFolderEachModelAndTheTime) {
    writeDefaults();
    StyleTTS2ModelStore s = store();
    testing::LogCapture capture;
    s.loadIfNeeded();
    EXPECT_EQ(s.repoDir(), repoDir());
    EXPECT_EQ(capture.entriesContaining("Loading StyleTTS2 CoreML models from " + repoDir().string() + "\u2026").size(),
              1u);
    for (const auto& name : styleTts2DefaultBundles()) {
        EXPECT_EQ(capture.entriesContaining("Loaded " + name).size(), 1u) << name;
    }
    const auto done = capture.entriesContaining("StyleTTS2 default models loaded in ");
    ASSERT_EQ(done.size(), 1u);
    // Seconds with two decimals: "<digits>.<two digits>s".
    const std::string seconds = done[0].message.substr(std::string("StyleTTS2 default models loaded in ").size());
    const size_t point = seconds.find('.');
    ASSERT_NE(point, std::string::npos) << seconds;
    EXPECT_EQ(seconds.size(), point + 4) << seconds;
    EXPECT_EQ(seconds.back(), 's');
    // Loaded: a second call does nothing.
    s.loadIfNeeded();
    EXPECT_EQ(capture.entriesContaining("Loading StyleTTS2").size(), 1u);

    // Unloaded, the models are gone but the folder is kept; the next call loads them again.
    const Model bucket = s.bertModel(100);
    s.unload();
    EXPECT_EQ(s.repoDir(), repoDir());
    EXPECT_EQ(testing::errorThrownBy<StyleTTS2Error>([&] { s.bert(); }).kind(), StyleErrorCase::notInitialized);
    s.loadIfNeeded();
    EXPECT_EQ(capture.entriesContaining("Loading StyleTTS2").size(), 2u);
    EXPECT_FALSE(s.bertModel(100).isSameObject(bucket));
}

// A bundle the backend cannot load raises corruptedModel, naming the bundle and keeping the
// backend's message as underlying text. bert, loaded before it, stays usable, while refEncoder
// stays uninitialized.
TEST_F(StyleTTS2ModelStoreTest, BundleThatFailsToLoadIsCorrupted) {
    testing::tts::StyleTts2BundleOptions options;
    options.failingLoads["ref_encoder_fp16.mlmodelc"] = "weights unreadable";
    writeDefaults(options);
    StyleTTS2ModelStore s = store();
    const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { s.loadIfNeeded(); });
    EXPECT_EQ(error.kind(), StyleErrorCase::corruptedModel);
    EXPECT_EQ(error.text(), "ref_encoder_fp16.mlmodelc");
    EXPECT_NE(error.underlying().find("weights unreadable"), std::string::npos) << error.underlying();
    EXPECT_NO_THROW(s.bert());
    EXPECT_EQ(testing::errorThrownBy<StyleTTS2Error>([&] { s.refEncoder(); }).kind(), StyleErrorCase::notInitialized);
}

// Loading the sixth bundle takes the seventh away, as another process clearing the cache would:
// the load stops there, and the next call, once the bundle is back, completes the store.
TEST_F(StyleTTS2ModelStoreTest, LoadThatStoppedPartWayIsCompletedByTheNextCall) {
    const fs::path decoderPre = repoDir() / "decoder_pre_fp16.mlmodelc";
    // The counter limits the removal to the first load, so the later call loads every bundle
    // normally.
    std::atomic<int> removals{0};
    auto& backend = testing::SyntheticBackend::install();
    backend.registerKind("styletts2-removes-decoder-pre", [&](const platform::ml::ModelLoadRequest& request) {
        if (removals++ == 0) fs::remove_all(decoderPre);
        return backend.factory("scripted")(request);
    });
    testing::tts::StyleTts2BundleOptions options;
    options.kinds["fused_f0n_har_source.mlmodelc"] = "styletts2-removes-decoder-pre";
    writeDefaults(options);

    StyleTTS2ModelStore s = store();
    testing::LogCapture capture;
    // The failure is modelFileNotFound for decoder_pre. The six models loaded before it stay
    // available, and the last two throw notInitialized.
    const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { s.loadIfNeeded(); });
    EXPECT_EQ(error.kind(), StyleErrorCase::modelFileNotFound);
    EXPECT_EQ(error.what(), std::string("StyleTTS2 model file not found: decoder_pre_fp16.mlmodelc"));
    const auto accessors = styleDefaultAccessors();
    for (size_t i = 0; i < 6; ++i) EXPECT_NO_THROW(accessors[i](s)) << i;
    for (size_t i = 6; i < 8; ++i) {
        EXPECT_EQ(testing::errorThrownBy<StyleTTS2Error>([&] { accessors[i](s); }).kind(), StyleErrorCase::notInitialized) << i;
    }

    // Restoring only the missing bundle is enough for the next call to complete the store.
    testing::tts::writeStyleTts2Bundles(repoDir(), {"decoder_pre_fp16.mlmodelc"});
    s.loadIfNeeded();
    for (const auto& accessor : accessors) EXPECT_NO_THROW(accessor(s));
    EXPECT_EQ(loadedBundleName(s.decoderPre()), "decoder_pre_fp16.mlmodelc");
    // Removes the kind registered above, whose factory captures this test's locals by reference.
    backend.unregisterKind("styletts2-removes-decoder-pre");
}

}  // namespace
}  // namespace tessaro
