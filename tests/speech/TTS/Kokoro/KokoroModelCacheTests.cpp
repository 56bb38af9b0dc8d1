/*
 * Checks how KokoroModelCache loads, registers and serves the 5-second and 15-second Kokoro
 * models. The fixture publishes a fake repository whose two model bundles have different
 * voice-vector widths (8 and 16), so referenceEmbeddingDimension reveals which model supplied it.
 * The server's request count and the bundle files in the cache folder show whether a download
 * happened, and messages under the KokoroModelCache log category tell which variants a call
 * loaded. Models handed over through registerPreloadedModels count as ready and are not fetched
 * again; loadModelsIfNeeded, tokenLength, model and the dimension load only what is still missing.
 */
#include "speech/TTS/Kokoro/KokoroModelCache.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Model.h"
#include "speech/DownloadUtils.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/TTS/Kokoro/TtsModels.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/repo/FolderContents.h"
#include "tests/support/tts/KokoroRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using Variant = KokoroModelCache::Variant;

// The 15-second model's voice vector is wider than the 5-second one's, so the width shows which
// model it was read from.
testing::tts::KokoroModelSetOptions distinctWidths() {
    testing::tts::KokoroModelSetOptions options;
    options.fiveSecond.referenceWidth = 8;
    options.fifteenSecond.referenceWidth = 16;
    return options;
}

class KokoroModelCacheTest : public ::testing::Test {
protected:
    KokoroModelCacheTest() {
        contents_.kokoroModels = distinctWidths();
        // Published before any cache exists in the test, so caches created afterwards can fetch
        // both bundles from this repository.
        testing::tts::publishKokoroRepository(service_, service_.home().root() / "staging", contents_);
    }

    // Tests read this count before and after a call; an unchanged count means the call reached no
    // server.
    size_t requests() { return service_.server().requestCount(); }
    bool downloaded(const char* bundle) const {
        // A bundle counts as downloaded only once its coremldata.bin sits in the home's Kokoro
        // cache folder; registered models are loaded from elsewhere, so they never make this true.
        return fs::exists(testing::tts::kokoroCacheFolder(service_.home()) / bundle / "coremldata.bin");
    }
    // A model set loaded from bundles written straight to disk, without the repository.
    TtsModels localModels(std::set<Variant> variants) const {
        // Both bundles are written to a separate "local" folder each time, but only the listed
        // variants are loaded into the returned set, and nothing here touches the server.
        const fs::path folder = service_.home().root() / "local";
        testing::tts::writeKokoroModels(folder, distinctWidths());
        TtsModels models;
        for (const Variant variant : variants) {
            models.kokoroModels.emplace(variant, platform::ml::Model::load(folder / variant.fileName()));
        }
        return models;
    }
    static std::vector<std::string> cacheMessages(const testing::LogCapture& capture) {
        // Keeps only the cache's own messages, in order, and checks that each one is filed under
        // the TTS subsystem.
        std::vector<std::string> messages;
        for (const auto& entry : capture.entries()) {
            if (entry.category == "KokoroModelCache") {
                EXPECT_EQ(entry.subsystem, "com.tessaro.tts");
                messages.push_back(entry.message);
            }
        }
        return messages;
    }

    testing::tts::KokoroRepositoryContents contents_;
    testing::FakeRepositoryService service_;
};

TEST_F(KokoroModelCacheTest, NoneAndAnEmptySetBothLoadBothVariants) {
    // A missing set and an empty set must mean the same thing: load every variant.
    const std::optional<std::set<Variant>> requests[] = {std::nullopt, std::set<Variant>{}};
    int index = 0;
    for (const auto& variants : requests) {
        // Each pass gets its own folder (models0, then models1), so the second pass cannot reuse
        // the first pass's downloads and must load both models again.
        KokoroModelCache cache(service_.home().root() / ("models" + std::to_string(index++)));
        testing::LogCapture capture;
        cache.loadModelsIfNeeded(variants);
        // Loading runs 5s before 15s, while the ready list is printed as [15s, 5s].
        EXPECT_EQ(cacheMessages(capture),
                  (std::vector<std::string>{"Loaded Kokoro 5s model from cache", "Loaded Kokoro 15s model from cache",
                                            "Kokoro models ready: [15s, 5s]"}));
        EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 20);
        EXPECT_EQ(cache.tokenLength(Variant::fifteenSecond), 40);
        // With both models loaded from nothing, the dimension is the 15-second model's width, 16.
        EXPECT_EQ(cache.referenceEmbeddingDimension(), 16);
    }
}

TEST_F(KokoroModelCacheTest, ReadyVariantsAreServedWithoutDownloadOrLog) {
    KokoroModelCache cache;
    cache.loadModelsIfNeeded();
    // Counted after the first full load, so any later request would have to come from the calls
    // below.
    const size_t before = requests();
    const platform::ml::Model fifteen = cache.model(Variant::fifteenSecond);

    testing::LogCapture capture;
    // A missing set, an empty set and a set naming a ready variant must all be no-ops once both
    // variants are ready.
    for (const auto& variants : {std::optional<std::set<Variant>>{}, std::optional(std::set<Variant>{}),
                                 std::optional(std::set<Variant>{Variant::fiveSecond})}) {
        cache.loadModelsIfNeeded(variants);
    }
    // The same model object is kept rather than reloaded.
    EXPECT_TRUE(cache.model(Variant::fifteenSecond).isSameObject(fifteen));
    EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 20);
    EXPECT_EQ(cache.referenceEmbeddingDimension(), 16);
    EXPECT_EQ(requests(), before);
    EXPECT_TRUE(capture.entries().empty());
}

TEST_F(KokoroModelCacheTest, TheDimensionOfTheFiveSecondModelIsKeptOnceTaken) {
    KokoroModelCache cache;
    cache.registerPreloadedModels(localModels({Variant::fiveSecond}));
    // The width 8 shows the dimension was taken from the registered 5-second model, with no
    // download.
    EXPECT_EQ(cache.referenceEmbeddingDimension(), 8);
    EXPECT_EQ(requests(), 0u);

    testing::LogCapture capture;
    cache.loadModelsIfNeeded(std::set<Variant>{Variant::fifteenSecond});
    EXPECT_EQ(cacheMessages(capture),
              (std::vector<std::string>{"Loaded Kokoro 15s model from cache", "Kokoro models ready: [15s, 5s]"}));
    EXPECT_EQ(cache.referenceEmbeddingDimension(), 8);  // not read again from the 15-second model
    EXPECT_EQ(cache.tokenLength(Variant::fifteenSecond), 40);
    EXPECT_FALSE(downloaded("kokoro_21_5s.mlmodelc"));  // registered, never fetched
}

TEST_F(KokoroModelCacheTest, AnEmptyCacheLoadsOnlyTheVariantAskedFor) {
    {
        // The dimension loads the 15-second model alone.
        KokoroModelCache cache;
        testing::LogCapture capture;
        // Asking an empty cache for the dimension loads the 15-second model alone, whose width is
        // 16.
        EXPECT_EQ(cache.referenceEmbeddingDimension(), 16);
        EXPECT_EQ(cacheMessages(capture),
                  (std::vector<std::string>{"Loaded Kokoro 15s model from cache", "Kokoro models ready: [15s]"}));
        EXPECT_FALSE(downloaded("kokoro_21_5s.mlmodelc"));
    }
    {
        // A token length loads its own variant alone.
        KokoroModelCache cache(service_.home().root() / "other");
        testing::LogCapture capture;
        EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 20);
        EXPECT_EQ(cacheMessages(capture),
                  (std::vector<std::string>{"Loaded Kokoro 5s model from cache", "Kokoro models ready: [5s]"}));
        // The 15-second bundle's file must be absent from this cache's own folder.
        EXPECT_EQ(testing::regularFilesUnder(service_.home().root() / "other" / "kokoro")
                      .count("kokoro_21_15s.mlmodelc/coremldata.bin"),
                  0u);
        // The dimension now comes from the model that is ready.
        EXPECT_EQ(cache.referenceEmbeddingDimension(), 8);
    }
}

TEST_F(KokoroModelCacheTest, RegisteringTheFifteenSecondModelLeavesOnlyTheOtherToLoad) {
    KokoroModelCache cache;
    const TtsModels registered = localModels({Variant::fifteenSecond});
    testing::LogCapture capture;
    // Registration itself logs nothing.
    cache.registerPreloadedModels(registered);
    cache.registerPreloadedModels(TtsModels{});  // an empty set changes nothing
    EXPECT_TRUE(cacheMessages(capture).empty());
    // The registered object itself is served, not a copy loaded again.
    EXPECT_TRUE(cache.model(Variant::fifteenSecond).isSameObject(registered.kokoroModels.at(Variant::fifteenSecond)));
    EXPECT_EQ(cache.tokenLength(Variant::fifteenSecond), 40);
    EXPECT_EQ(cache.referenceEmbeddingDimension(), 16);
    EXPECT_EQ(requests(), 0u);

    // Only the 5-second model is missing, so only it is fetched and logged; the 15-second bundle
    // never lands in the cache folder.
    cache.loadModelsIfNeeded();
    EXPECT_EQ(cacheMessages(capture),
              (std::vector<std::string>{"Loaded Kokoro 5s model from cache", "Kokoro models ready: [15s, 5s]"}));
    EXPECT_TRUE(downloaded("kokoro_21_5s.mlmodelc"));
    EXPECT_FALSE(downloaded("kokoro_21_15s.mlmodelc"));
    EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 20);
}

TEST_F(KokoroModelCacheTest, AFailedDownloadLeavesTheCacheAsItWas) {
    testing::tts::KokoroRepositoryContents withoutModels;
    testing::FakeRepositoryService emptyService;
    // A second repository published without model bundles; the error below shows the 15-second
    // fetch finds no such file.
    testing::tts::publishKokoroRepository(emptyService, emptyService.home().root() / "staging", withoutModels);
    KokoroModelCache cache;
    cache.registerPreloadedModels(localModels({Variant::fiveSecond}));
    testing::LogCapture capture;
    const auto error =
        testing::errorThrownBy<DownloadUtils::HuggingFaceDownloadError>([&] { cache.model(Variant::fifteenSecond); });
    EXPECT_EQ(std::string(error.what()), "Model file not found: kokoro_21_15s.mlmodelc");
    EXPECT_TRUE(cacheMessages(capture).empty());
    EXPECT_EQ(cache.tokenLength(Variant::fiveSecond), 20);
    EXPECT_EQ(cache.referenceEmbeddingDimension(), 8);
}

}  // namespace
}  // namespace tessaro
