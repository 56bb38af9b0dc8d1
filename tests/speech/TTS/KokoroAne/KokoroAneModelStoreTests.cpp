/*
 * Tests for KokoroAneModelStore on the English and Mandarin variants, against a fake repository
 * published by the fixture. They check that nothing can be had before loadIfNeeded, and that
 * loading fetches the folder, loads the seven stage models with their compute units, the
 * vocabulary and the default voice pack. A second load is a no-op, while cleanup forces a full
 * fetch and reload. Failures are covered too: a bad vocabulary or bundle leaves the store
 * unloaded, a bad default voice leaves the models loaded, and voice packs are cached under the
 * name given, with failed names never cached.
 */
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"

#include <string>

#include <gtest/gtest.h>

#include "speech/Shared/AssetDownloader.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/KokoroAneModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using testing::errorThrownBy;
using testing::ScriptedResponse;

class KokoroAneModelStoreTest : public ::testing::Test {
protected:
    KokoroAneModelStoreTest() {
        // Published once per test, before any store exists; tests that want other files change the
        // folder on disk or the server routes afterwards.
        repository_ = &testing::tts::publishKokoroAneRepository(service_, service_.home().root() / "staging", contents_);
    }

    fs::path root() const { return service_.modelsDirectory(); }
    // The false argument selects the English variant's folder.
    fs::path english() const { return testing::tts::kokoroAneFolder(root(), false); }
    std::string route(const std::string& path) const { return repository_->fileRoute(path); }
    size_t requests() { return service_.server().requestCount(); }

    testing::tts::KokoroAneRepositoryContents contents_;
    testing::FakeRepositoryService service_;
    testing::FakeRepository* repository_ = nullptr;
};

TEST_F(KokoroAneModelStoreTest, NothingCanBeHadBeforeLoading) {
    KokoroAneModelStore store(root(), {}, KokoroAneVariant::english);
    EXPECT_FALSE(store.isLoaded());
    EXPECT_STREQ(errorThrownBy<KokoroAneError>([&] { store.model(KokoroAneStage::vocoder); }).what(),
                 "KokoroAne model 'KokoroVocoder.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_EQ(errorThrownBy<KokoroAneError>([&] { store.vocabulary(); }).detail(), "vocab.json");
    EXPECT_EQ(errorThrownBy<KokoroAneError>([&] { store.voicePack("af_heart"); }).detail(),
              "voice pack (repo not initialized)");
    EXPECT_EQ(requests(), 0u);
    // Failing lookups create no folder and send no request.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(KokoroAneModelStoreTest, LoadsOnceWithEachStagesComputeUnits) {
    KokoroAneModelStore store(root(), {}, KokoroAneVariant::english);
    testing::LogCapture capture;
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(store.repoDirectory(), english());
    EXPECT_EQ(store.vocabulary()->map.size(), 27u);
    // Listed in the order of KokoroAneStage::allCases, which the loop below walks by index.
    const std::vector<ComputeUnits> units{ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuAndNeuralEngine,
                                          ComputeUnits::cpuAndNeuralEngine, ComputeUnits::all,
                                          ComputeUnits::all,                ComputeUnits::cpuAndNeuralEngine,
                                          ComputeUnits::all};
    for (size_t i = 0; i < units.size(); ++i) {
        const KokoroAneStage stage = KokoroAneStage::allCases()[i];
        const auto model = store.model(stage);
        EXPECT_EQ(model.configuration().computeUnits, units[i]) << stage.rawValue();
        EXPECT_TRUE(model.configuration().allowLowPrecisionAccumulationOnGPU) << stage.rawValue();
        EXPECT_EQ(model.bundlePath(), english() / stage.bundleName());
    }
    EXPECT_EQ(capture.entriesContaining("Loading 7 KokoroAne CoreML models from " + english().string() + "...").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("  loaded KokoroTail.mlmodelc in ").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("All 7 KokoroAne models loaded in ").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Loaded vocab (27 entries)").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Loaded voice pack 'af_heart'").size(), 1u);

    // A second load touches no file: the whole cache may be gone.
    const size_t logged = capture.entries().size();
    const size_t requested = requests();
    // Kept to show that a second load returns the same object, and that a load after cleanup does
    // not.
    const auto albert = store.model(KokoroAneStage::albert);
    // With the whole cache gone, the second load can only pass by touching no file.
    fs::remove_all(root());
    store.loadIfNeeded();
    EXPECT_EQ(capture.entries().size(), logged);
    EXPECT_EQ(requests(), requested);
    EXPECT_TRUE(store.model(KokoroAneStage::albert).isSameObject(albert));
    // The default pack is cached, so it needs no file either.
    EXPECT_NO_THROW(store.voicePack("af_heart"));

    // After cleanup everything is tested, fetched and loaded again.
    store.cleanup();
    EXPECT_FALSE(store.isLoaded());
    EXPECT_FALSE(store.repoDirectory().has_value());
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_FALSE(store.model(KokoroAneStage::albert).isSameObject(albert));
    EXPECT_GT(requests(), requested);
    EXPECT_EQ(capture.entriesContaining("Loaded voice pack 'af_heart'").size(), 2u);
}

TEST_F(KokoroAneModelStoreTest, OwnFolderAndPresetUnits) {
    const fs::path own = service_.home().root() / "own";
    testing::tts::writeKokoroAneRepositoryFolder(testing::tts::kokoroAneFolder(own), false, contents_);
    // The preset overrides every stage's own compute units.
    KokoroAneModelStore store(own, KokoroAneComputeUnits::cpuAndGpu(), KokoroAneVariant::english);
    store.loadIfNeeded();
    // A complete folder already at the given root is used as it is, with no download.
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(store.repoDirectory(), testing::tts::kokoroAneFolder(own));
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        EXPECT_EQ(store.model(stage).configuration().computeUnits, ComputeUnits::cpuAndGPU);
    }
}

TEST_F(KokoroAneModelStoreTest, FailedLoadsLeaveTheStoreEmpty) {
    testing::tts::writeKokoroAneRepositoryFolder(english(), false, contents_);
    // A bundle gone after the download test cannot happen through ensureModels, but the vocabulary
    // and a bundle that does not load can.
    testing::writeFileContents(english() / "vocab.json", "[1]");
    KokoroAneModelStore store(root(), {}, KokoroAneVariant::english);
    EXPECT_EQ(errorThrownBy<KokoroAneError>([&] { store.loadIfNeeded(); }).kind(), KokoroAneError::Case::vocabParseFailed);
    EXPECT_FALSE(store.isLoaded());
    EXPECT_THROW(store.model(KokoroAneStage::albert), KokoroAneError);

    testing::writeFileContents(english() / "vocab.json", contents_.vocabulary);
    // One bundle without its manifest fails to load, and the store stays unloaded.
    fs::remove(english() / "KokoroNoise.mlmodelc" / "model.json");
    EXPECT_ANY_THROW(store.loadIfNeeded());
    EXPECT_FALSE(store.isLoaded());
    // Both failures come from files already on disk; nothing is downloaded.
    EXPECT_EQ(requests(), 0u);
}

TEST_F(KokoroAneModelStoreTest, ABrokenDefaultVoiceLeavesTheModelsLoadedAndIsTriedAgain) {
    testing::tts::writeKokoroAneRepositoryFolder(english(), false, contents_);
    // Too short for a voice pack.
    testing::writeFileContents(english() / "af_heart.bin", "short");
    KokoroAneModelStore store(root(), {}, KokoroAneVariant::english);
    EXPECT_EQ(errorThrownBy<KokoroAneError>([&] { store.loadIfNeeded(); }).kind(), KokoroAneError::Case::invalidVoicePack);
    // The models stay loaded even though the default voice failed.
    EXPECT_TRUE(store.isLoaded());
    // A second load does not throw, though the broken file is still on disk.
    EXPECT_NO_THROW(store.loadIfNeeded());

    fs::remove(english() / "af_heart.bin");
    const auto pack = store.voicePack("af_heart");
    // With the file gone, asking for the pack fetches it from the repository once.
    EXPECT_EQ(repository_->fetchedFiles(), (std::vector<std::string>{route("ANE/af_heart.bin")}));
    EXPECT_EQ(pack->storage[256], testing::tts::voicePackValue(1, 0));
    // A pack that loaded is cached: the same pointer comes back.
    EXPECT_EQ(store.voicePack("af_heart"), pack);
}

TEST_F(KokoroAneModelStoreTest, VoicePacksAreCachedUnderTheNameAsGiven) {
    KokoroAneModelStore store(root(), {}, KokoroAneVariant::english);
    store.loadIfNeeded();
    repository_->addFile("ANE/af_sky.bin", testing::tts::voicePackBytes(3.0f)).publish();
    service_.server().clearRequests();
    testing::LogCapture capture;
    // The file fetched is af_sky.bin, while the pack is cached under the name as given.
    const auto excited = store.voicePack("af_sky!");
    EXPECT_EQ(repository_->fetchedFiles(), (std::vector<std::string>{route("ANE/af_sky.bin")}));
    EXPECT_EQ(store.voicePack("af_sky!"), excited);
    const auto plain = store.voicePack("af_sky");
    // A different name gives a separate cached object with the same data.
    EXPECT_NE(plain, excited);
    EXPECT_EQ(plain->storage, excited->storage);
    // Only one request in all: the second name loads the file the first one downloaded.
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(capture.entriesContaining("Loaded voice pack 'af_sky!'").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Loaded voice pack 'af_sky'").size(), 1u);

    const auto invalid = errorThrownBy<KokoroAneError>([&] { store.voicePack("?!."); });
    EXPECT_STREQ(invalid.what(), "KokoroAne download failed: Invalid voice name: ?!.");
    // A 200 answer that is not a valid pack gives invalidVoicePack.
    service_.server().route(route("ANE/af_star.bin"), ScriptedResponse::text(200, "oops"));
    EXPECT_EQ(errorThrownBy<KokoroAneError>([&] { store.voicePack("af_star"); }).kind(),
              KokoroAneError::Case::invalidVoicePack);
    EXPECT_EQ(errorThrownBy<AssetDownloader::Error>([&] { store.voicePack("af_nobody"); }).statusCode(), 404);
    // Nothing was cached under the failed names: each asks again.
    EXPECT_THROW(store.voicePack("af_nobody"), AssetDownloader::Error);
    EXPECT_EQ(service_.server().requestCount(route("ANE/af_nobody.bin")), 2u);
}

TEST_F(KokoroAneModelStoreTest, MandarinStorePreloadsItsOwnDefaultVoice) {
    // allAne is given, yet the tail stage below still reports cpuAndNeuralEngine.
    KokoroAneModelStore store(root(), KokoroAneComputeUnits::allAne(), KokoroAneVariant::mandarin);
    store.loadIfNeeded();
    EXPECT_EQ(store.repoDirectory(), testing::tts::kokoroAneFolder(root(), true));
    // The Mandarin default voice is kept under voices in the Mandarin folder.
    EXPECT_TRUE(fs::exists(testing::tts::kokoroAneFolder(root(), true) / "voices" / "zf_001.bin"));
    EXPECT_EQ(store.model(KokoroAneStage::tail).configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    const size_t before = requests();
    store.voicePack("zf_001");
    // Preloaded at load time, so asking for it sends no request.
    EXPECT_EQ(requests(), before);
}

}  // namespace
}  // namespace tessaro
