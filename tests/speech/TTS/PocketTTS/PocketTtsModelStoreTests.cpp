/*
 * Drives PocketTtsModelStore against a fake repository service whose home also holds the store's
 * default cache. loadIfNeeded fetches the language pack when it is not on disk and keeps only the
 * flowlm_step variant for the chosen precision. It then loads the models, constants and layer
 * keys, after which a repeat call sends no requests. Voice data is fetched and read on demand and
 * held per voice, and the Mimi encoder has its own load call. Accessors used before the matching
 * load throw a modelNotFound PocketTTSError, and a load that fails part way fails again on the
 * next call instead of counting as done.
 */
#include "speech/TTS/PocketTTS/Assets/PocketTtsModelStore.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/ModelConfiguration.h"
#include "speech/Shared/AssetDownloader.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/PocketTtsHostileVoices.h"
#include "tests/support/tts/PocketTtsRepository.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace pocket = testing::pocket_tts;
using LoadError = PocketTtsConstantsLoader::LoadError;

// Sorts the recursive listing so that two snapshots of a folder compare equal whatever order the
// iterator visits.
std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

class PocketTtsModelStoreTest : public ::testing::Test {
protected:
    testing::FakeRepositoryService service;

    // Publishes the default pack, or the given contents, to the fake repository, staging the files
    // under the service's home.
    testing::FakeRepository& publish(const pocket::PocketTtsRepositoryContents& contents = {}) {
        return pocket::publishPocketTtsRepository(service, service.home().root() / "staging", contents);
    }
    fs::path languageRoot() const { return pocket::pocketTtsLanguageRoot(service.home()); }
    fs::path voiceFile(const std::string& name) const {
        return languageRoot() / "constants_bin" / (name + ".safetensors");
    }
    std::string voiceRoute(const std::string& name) { return pocket::pocketTtsVoiceRoute(service, name); }
};

// fp16 keeps flowlm_step and removes flowlm_stepv2; int8 does the reverse.
TEST_F(PocketTtsModelStoreTest, FetchesThePackKeepsTheChosenVariantAndLoadsEverything) {
    const struct {
        PocketTtsPrecision precision;
        const char* kept;
        const char* removed;
    } cases[] = {{PocketTtsPrecision::fp16, "flowlm_step", "flowlm_stepv2"},
                 {PocketTtsPrecision::int8, "flowlm_stepv2", "flowlm_step"}};
    publish();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        // Removing the cache folder makes each case fetch the pack afresh instead of reusing the
        // files of the case before.
        fs::remove_all(pocket::pocketTtsCacheFolder(service.home()));
        const testing::LogCapture log;
        PocketTtsModelStore store(PocketTtsLanguage::english, std::nullopt, c.precision);
        store.loadIfNeeded();

        for (const char* name : {"cond_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc",
                                 "constants_bin/tokenizer.model", "constants_bin/mimi_init_state/conv0_prev.bin"}) {
            EXPECT_TRUE(fs::exists(languageRoot() / name)) << name;
        }
        EXPECT_TRUE(fs::exists(languageRoot() / (std::string(c.kept) + ".mlmodelc")));
        EXPECT_TRUE(fs::exists(languageRoot() / (std::string(c.kept) + ".mlpackage")));
        EXPECT_FALSE(fs::exists(languageRoot() / (std::string(c.removed) + ".mlmodelc")));
        EXPECT_FALSE(fs::exists(languageRoot() / (std::string(c.removed) + ".mlpackage")));
        // There is one log entry per removed path: the .mlmodelc and the .mlpackage.
        EXPECT_EQ(log.entriesContaining("Removed unused PocketTTS variant on disk: " + std::string(c.removed)).size(), 2u);

        EXPECT_EQ(store.repoDir(), languageRoot());
        // The published pack has six layers, so six cache keys and six position keys are found.
        EXPECT_EQ(store.condLayerKeys().cacheKeys.size(), 6u);
        EXPECT_EQ(store.flowlmLayerKeys().positionKeys.size(), 6u);
        EXPECT_TRUE(store.flowlmLayerKeys().eosLogit);
        EXPECT_EQ(store.mimiDecoderKeys().audioOutput, pocket::mimiAudioOutput(pocket::MimiOutputNames::byShape));
        EXPECT_EQ(store.constants()->bosEmbedding.size(), 32u);
        // The flowlm_step model is loaded from whichever variant was kept.
        EXPECT_EQ(store.flowlmStep().bundlePath(), languageRoot() / (std::string(c.kept) + ".mlmodelc"));
        EXPECT_EQ(store.condStep().configuration().computeUnits, platform::ml::ComputeUnits::cpuAndGPU);
        EXPECT_EQ(log.entriesContaining("Loading PocketTTS CoreML models (language=english, precision=" +
                                        std::string(c.precision == PocketTtsPrecision::fp16 ? "fp16" : "int8") + ")...")
                      .size(),
                  1u);
        EXPECT_EQ(log.entriesContaining("PocketTTS constants loaded").size(), 1u);

        // Held now: a second load touches nothing.
        service.server().clearRequests();
        store.loadIfNeeded();
        EXPECT_EQ(service.server().requestCount(), 0u);
    }
}

// The pack is already on disk, so the store makes no request, logs a cache hit and removes neither
// flowlm_step variant.
TEST_F(PocketTtsModelStoreTest, APackWithAllFivePathsIsNotFetchedAndKeepsBothVariants) {
    pocket::writePocketTtsPack(languageRoot());
    PocketTtsModelStore store(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::int8);
    const testing::LogCapture log;
    store.loadIfNeeded();
    EXPECT_EQ(service.server().requestCount(), 0u);
    EXPECT_EQ(log.entriesContaining("PocketTTS english (int8) models found in cache").size(), 1u);
    for (const char* name : {"flowlm_step.mlmodelc", "flowlm_step.mlpackage", "flowlm_stepv2.mlmodelc",
                             "flowlm_stepv2.mlpackage"}) {
        EXPECT_TRUE(fs::exists(languageRoot() / name)) << name;
    }
}

// A given base folder puts the cache at base/Models/pocket-tts/v2/english, and the default cache
// folder is never created.
TEST_F(PocketTtsModelStoreTest, AGivenBaseFolderHoldsTheCache) {
    publish();
    const fs::path base = service.home().root() / "elsewhere";
    PocketTtsModelStore store(PocketTtsLanguage::english, base, PocketTtsPrecision::fp16);
    store.loadIfNeeded();
    EXPECT_EQ(store.repoDir(), base / "Models" / "pocket-tts" / "v2" / "english");
    EXPECT_TRUE(fs::exists(store.repoDir() / "cond_step.mlmodelc"));
    EXPECT_FALSE(fs::exists(pocket::pocketTtsCacheFolder(service.home())));
}

// Voices are not part of the pack. loadIfNeeded leaves alba unfetched until voiceData asks for it,
// and that call downloads the file once and logs the download.
TEST_F(PocketTtsModelStoreTest, FetchesAVoiceOnceAndHoldsItOnceForEverySpelling) {
    publish();
    PocketTtsModelStore store(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16);
    store.loadIfNeeded();
    EXPECT_FALSE(fs::exists(voiceFile("alba")));

    const testing::LogCapture log;
    const PocketTtsVoiceData alba = store.voiceData("alba");
    ASSERT_TRUE(alba.cacheSnapshot);
    EXPECT_EQ(alba.cacheSnapshot->layers.size(), 6u);
    EXPECT_EQ(service.server().requestCount(voiceRoute("alba")), 1u);
    EXPECT_TRUE(fs::exists(voiceFile("alba")));
    EXPECT_EQ(log.entriesContaining("Downloading voice 'alba' for english from HuggingFace (alba.safetensors)...").size(),
              1u);

    // Other spellings of the same file come from the one entry: neither the file (gone now) nor
    // the repository is asked again, and the voice is read only the once.
    fs::remove(voiceFile("alba"));
    // Dashes, punctuation and spaces in these names do not make a different voice from alba.
    for (const char* spelling : {"a-lba", "alba!", " al ba"}) {
        SCOPED_TRACE(spelling);
        const PocketTtsVoiceData spelled = store.voiceData(spelling);
        ASSERT_TRUE(spelled.cacheSnapshot);
        EXPECT_EQ(spelled.cacheSnapshot->layers[5].cache, alba.cacheSnapshot->layers[5].cache);
    }
    EXPECT_EQ(service.server().requestCount(voiceRoute("alba")), 1u);
    EXPECT_EQ(log.entriesContaining("Loaded PocketTTS voice 'alba'").size(), 1u);
}

// Renaming alba's file to mine gives a voice that exists only on disk. It loads from there with no
// request, and its cache sequence length is 2.
TEST_F(PocketTtsModelStoreTest, AVoiceOnDiskNeedsNoNetwork) {
    pocket::writePocketTtsPack(languageRoot());
    fs::rename(voiceFile("alba"), voiceFile("mine"));
    PocketTtsModelStore store(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16);
    store.loadIfNeeded();
    EXPECT_EQ(store.voiceData("mine").cacheSnapshot->cacheSeqLen, 2);
    EXPECT_EQ(service.server().requestCount(), 0u);
}

TEST_F(PocketTtsModelStoreTest, AFailedVoiceFetchStoresAndCachesNothing) {
    // 2xx bodies that are no voice of this language: they get the errors of a file on disk.
    const struct {
        const char* name;
        std::vector<uint8_t> body;
        LoadError::Case kind;
        std::string text;
    } bodies[] = {
        {"garbled", {'<', 'h', 't', 'm', 'l', '>', ' ', ' ', ' ', ' '}, LoadError::Case::invalidSize,
         "garbled.safetensors: header overflow"},
        {"wrapping", testing::sharedRangeVoiceWriter(6, 600 - (int64_t{1} << 54), 16384).bytes(),
         LoadError::Case::malformed,
         "wrapping.safetensors: shape [2, 1, -18014398509481384, 16, 64] of tensor transformer.layers.0.self_attn/cache "
         "has a negative dimension"},
        // Six layers of 513 positions sharing one range: a voice the models' cache cannot hold.
        {"long", testing::sharedRangeVoiceWriter(6, 513, 513 * 8192).bytes(), LoadError::Case::invalidSize,
         "long.safetensors: sequence length 513 exceeds the 512 positions of the cache"},
        {"layered", testing::sharedRangeVoiceWriter(100, 1, 8192).bytes(), LoadError::Case::invalidSize,
         "layered.safetensors: layer count 100 != model layer count 6"},
    };
    // Each body is served under its own name although no voice list names it. In wrapping, 600 -
    // 2^54 = -18014398509481384, the negative dimension the error reports. In long, 513 positions
    // exceed the cache's 512. In layered, 100 layers are set against the models' 6.
    pocket::PocketTtsRepositoryContents contents;
    for (const auto& body : bodies) contents.unlistedVoices[body.name] = body.body;
    publish(contents);
    PocketTtsModelStore store(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16);
    store.loadIfNeeded();
    const auto filesBefore = filesIn(languageRoot() / "constants_bin");

    // An unknown voice gives the downloader's 404 error with its asset description and leaves no
    // file behind.
    const auto missing = testing::errorThrownBy<AssetDownloader::Error>([&] { store.voiceData("nobody"); });
    EXPECT_EQ(missing.statusCode(), 404);
    EXPECT_EQ(missing.assetDescription(), "nobody voice prompt (english)");
    EXPECT_FALSE(fs::exists(voiceFile("nobody")));

    // Refused before it reaches the cache, and asked for again.
    for (const auto& body : bodies) {
        // Each body is asked for twice. The request count rising from one to two shows the failure
        // was not held, and the unchanged listing shows nothing was written.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(std::string(body.name) + " attempt " + std::to_string(attempt));
            const auto error = testing::errorThrownBy<LoadError>([&] { store.voiceData(body.name); });
            EXPECT_EQ(error.kind(), body.kind);
            EXPECT_EQ(error.text(), body.text);
            EXPECT_FALSE(fs::exists(voiceFile(body.name)));
            EXPECT_EQ(filesIn(languageRoot() / "constants_bin"), filesBefore);
            EXPECT_EQ(service.server().requestCount(voiceRoute(body.name)), static_cast<size_t>(attempt));
        }
    }

    // Unlike the failures above, this name is refused with a PocketTTSError rather than a loader
    // or downloader error.
    const auto invalid = testing::errorThrownBy<PocketTTSError>([&] { store.voiceData("-!-"); });
    EXPECT_STREQ(invalid.what(), "Processing failed: Invalid voice name: -!-");
}

// Before any load, every accessor, voiceData and cloneVoice throws modelNotFound with a detail
// naming what is missing. voiceData reports the repository, and both encoder cases name the call
// that loads the encoder.
TEST_F(PocketTtsModelStoreTest, ReportsEachMissingPieceBeforeLoading) {
    PocketTtsModelStore store(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16);
    const struct {
        const char* detail;
        std::function<void()> read;
    } cases[] = {
        {"PocketTTS cond_step model not loaded", [&] { store.condStep(); }},
        {"PocketTTS flowlm_step model not loaded", [&] { store.flowlmStep(); }},
        {"PocketTTS flow_decoder model not loaded", [&] { store.flowDecoder(); }},
        {"PocketTTS mimi_decoder model not loaded", [&] { store.mimiDecoder(); }},
        {"PocketTTS constants not loaded", [&] { store.constants(); }},
        {"PocketTTS repository not loaded", [&] { store.repoDir(); }},
        {"PocketTTS cond_step layer keys not discovered", [&] { store.condLayerKeys(); }},
        {"PocketTTS flowlm_step layer keys not discovered", [&] { store.flowlmLayerKeys(); }},
        {"PocketTTS mimi_decoder keys not discovered", [&] { store.mimiDecoderKeys(); }},
        {"PocketTTS repository not loaded", [&] { store.voiceData("alba"); }},
        {"Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.", [&] { store.mimiEncoder(); }},
        {"Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.",
         [&] { store.cloneVoice(std::vector<float>(48000, 0.1f)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        const auto error = testing::errorThrownBy<PocketTTSError>(c.read);
        EXPECT_EQ(error.kind(), PocketTTSError::Case::modelNotFound);
        EXPECT_EQ(error.detail(), c.detail);
    }
    // Language and precision come from the constructor and need no load. No request reached the
    // server.
    EXPECT_EQ(store.language(), PocketTtsLanguage::english);
    EXPECT_EQ(store.precision(), PocketTtsPrecision::fp16);
    EXPECT_EQ(service.server().requestCount(), 0u);
}

// The encoder is fetched into the cache folder without the language pack being fetched.
TEST_F(PocketTtsModelStoreTest, LoadsTheMimiEncoderBeforeThePack) {
    publish();
    PocketTtsModelStore store(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16);
    store.loadMimiEncoderIfNeeded();
    const fs::path encoder = pocket::pocketTtsCacheFolder(service.home()) / "mimi_encoder.mlmodelc";
    EXPECT_TRUE(fs::exists(encoder));
    EXPECT_FALSE(fs::exists(languageRoot()));
    // On disk, but the store does not know its folder yet.
    EXPECT_FALSE(store.isMimiEncoderAvailable());

    // 24000 / 1920 = 12.5, so the prompt covers 13 frames. A cloned voice has a prompt length but
    // no cache snapshot.
    const PocketTtsVoiceData cloned = store.cloneVoice(testing::sineWave(440, 24000, 24000));
    // One second, padded to whole 1920-sample frames.
    EXPECT_EQ(cloned.promptLength, 13);
    EXPECT_FALSE(cloned.cacheSnapshot);

    store.loadIfNeeded();
    // Once the pack is loaded the store knows its folder and reports the encoder. Removing the
    // file turns that back off, so availability follows the file on disk.
    EXPECT_TRUE(store.isMimiEncoderAvailable());
    fs::remove_all(encoder);
    EXPECT_FALSE(store.isMimiEncoderAvailable());
    // Loaded once, held: no fetch again.
    service.server().clearRequests();
    store.loadMimiEncoderIfNeeded();
    EXPECT_EQ(service.server().requestCount(), 0u);
}

// Each pack is broken after it is written. bos_emb.bin gets 132 bytes, which is 33 floats where 32
// are expected. cond_step is rebuilt with 4 layers, so its key discovery fails.
TEST_F(PocketTtsModelStoreTest, AStoreThatCannotFinishLoadingFailsOnEveryLoad) {
    pocket::PocketTtsRepositoryContents badConstants;
    badConstants.alterPack = [](const fs::path& root) {
        testing::writeBytes(root / "constants_bin" / "bos_emb.bin", std::vector<uint8_t>(132));
    };
    pocket::PocketTtsRepositoryContents badKeys;
    badKeys.alterPack = [](const fs::path& root) {
        pocket::loadStepModel(root, {.kind = pocket::StepModelKind::condStep, .layers = 4});
    };
    const struct {
        const char* name;
        const pocket::PocketTtsRepositoryContents& contents;
        std::function<void(PocketTtsModelStore&)> expectFailure;
    } cases[] = {
        {"constants", badConstants,
         [](PocketTtsModelStore& store) {
             const auto error = testing::errorThrownBy<LoadError>([&] { store.loadIfNeeded(); });
             EXPECT_EQ(error.kind(), LoadError::Case::invalidSize);
             EXPECT_EQ(error.actual(), 33);
         }},
        {"cond_step keys", badKeys,
         [](PocketTtsModelStore& store) {
             const auto error =
                 testing::errorThrownBy<PocketTtsLayerKeys::DiscoveryError>([&] { store.loadIfNeeded(); });
             EXPECT_EQ(error.modelName(), "cond_step");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pocket::pocketTtsCacheFolder(service.home()));
        pocket::writePocketTtsPack(languageRoot(), c.contents);
        PocketTtsModelStore store(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16);
        // Calling twice shows that a failed load is not recorded as done. The models still load,
        // so condStep answers while constants stays unavailable.
        c.expectFailure(store);
        c.expectFailure(store);
        EXPECT_THROW(store.constants(), PocketTTSError);
        EXPECT_NO_THROW(store.condStep());
    }
}

}  // namespace
}  // namespace tessaro
