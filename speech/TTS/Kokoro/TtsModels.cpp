/*
 * Builds and serves the set of loaded Kokoro models. download resolves the models folder, turns
 * the requested variants into bundle names, has DownloadUtils::loadModels fetch and load them,
 * keeps one model per variant in kokoroModels, then runs warmUpModel on each and logs how long it
 * took. model and availableVariants only read that map afterwards. The cache-directory helpers
 * build paths under the home folder, and getCacheDirectory creates the root when nothing exists
 * there.
 */
#include "speech/TTS/Kokoro/TtsModels.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "platform/concurrency/CancellationError.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/system/SecureRandom.h"
#include "platform/system/UserFolders.h"
#include "speech/Repo.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Error.h"
#include "speech/TTS/Kokoro/KokoroCacheFiles.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+MultiArrayPool.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TtsConstants.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using Variant = TtsModels::Variant;

namespace {

// A function-local static, built on first use, so every call shares one logger.
const AppLogger& ttsModelsLogger() {
    static const AppLogger logger("TtsModels");
    return logger;
}

// Any variant other than fiveSecond is labelled "15s".
const char* variantLabel(Variant variant) { return variant == Variant::fiveSecond ? "5s" : "15s"; }

// Both requested: the 15-second model first, as their file names sort.
std::vector<Variant> requestedVariants(const std::optional<std::set<Variant>>& variants) {
    // A missing set and an empty set both mean every variant.
    if (!variants || variants->empty()) return {Variant::fiveSecond, Variant::fifteenSecond};
    std::vector<Variant> list(variants->begin(), variants->end());
    // This order decides the order in which bundles are named to the loader and in which warm-up
    // times are logged.
    std::sort(list.begin(), list.end(), [](Variant a, Variant b) { return a.fileName() < b.fileName(); });
    return list;
}

}  // namespace

// Exactly the variants that download loaded or the constructor was given; empty for a
// default-constructed value.
std::set<Variant> TtsModels::availableVariants() const {
    std::set<Variant> variants;
    for (const auto& entry : kokoroModels) variants.insert(entry.first);
    return variants;
}

std::optional<platform::ml::Model> TtsModels::model(Variant variant) const {
    const auto found = kokoroModels.find(variant);
    // A variant that was never loaded gives nothing rather than throwing.
    if (found == kokoroModels.end()) return std::nullopt;
    return found->second;
}

TtsModels TtsModels::download(const std::optional<std::set<Variant>>& variants, const std::string& /*from*/,
                              const std::optional<fs::path>& directory, platform::ml::ComputeUnits computeUnits,
                              const DownloadUtils::ProgressHandler& progressHandler) {
    // An explicit directory is used as given; otherwise the cache root joined with the default
    // models subdirectory.
    const fs::path modelsDirectory =
        directory ? *directory : cacheDirectoryURL() / std::string(TtsConstants::defaultModelsSubdirectory);
    const std::vector<Variant> list = requestedVariants(variants);
    std::vector<std::string> names;
    for (const Variant variant : list) names.push_back(variant.fileName());
    // A hint naming the bundle is passed to the loader only when exactly one bundle is requested;
    // with two it is nullopt.
    const std::optional<std::string> hint = names.size() == 1 ? std::optional(names.front()) : std::nullopt;

    std::map<std::string, platform::ml::Model> loaded =
        DownloadUtils::loadModels(Repo(Repo::kokoro), names, modelsDirectory, computeUnits, hint, progressHandler);

    TtsModels models;
    // Checked in request order, so the error names the first requested bundle the loader did not
    // return, and no models are returned when it throws.
    for (const Variant variant : list) {
        const auto found = loaded.find(variant.fileName());
        if (found == loaded.end()) throw TTSError::modelNotFound(variant.fileName());
        models.kokoroModels.insert_or_assign(variant, found->second);
    }

    std::map<Variant, double> warmUpSeconds;
    // Warm-ups run one after another, each timed with the monotonic steady clock so that a
    // wall-clock change cannot skew it.
    for (const auto& [variant, model] : models.kokoroModels) {
        const auto start = std::chrono::steady_clock::now();
        warmUpModel(model, variant);
        warmUpSeconds[variant] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Times are logged in request order with two decimals, as in "Warm-up completed for 5s in
    // 0.42s".
    for (const Variant variant : list) {
        const auto found = warmUpSeconds.find(variant);
        if (found == warmUpSeconds.end()) continue;
        ttsModelsLogger().info(std::string("Warm-up completed for ") + variantLabel(variant) + " in " +
                               platform::foundation::formatC("%.2f", found->second) + "s");
    }
    return models;
}

void TtsModels::warmUpModel(const platform::ml::Model& model, Variant variant) {
    try {
        using Pool = KokoroSynthesizer::MultiArrayPool;
        // Lengths are clamped to at least 1, so a model whose length or width is inferred below 1
        // still gets non-empty arrays.
        const auto tokenLength = static_cast<int64_t>(std::max(1, KokoroSynthesizer::inferTokenLength(model)));
        const MultiArray inputIds = Pool::makeArray({1, tokenLength}, MultiArrayDataType::int32);
        MultiArray attentionMask = Pool::makeArray({1, tokenLength}, MultiArrayDataType::int32);
        // Every token is marked as attended; the ids and the reference are left as makeArray
        // returns them.
        attentionMask.fill(1);
        const auto width = static_cast<int64_t>(std::max(1, KokoroSynthesizer::refDim(model)));
        const MultiArray reference = Pool::makeArray({1, width}, MultiArrayDataType::float32);

        const platform::ml::ModelDescription& description = model.modelDescription();
        // {1, 9} is used unless the model declares a multi-array shape for random_phases.
        std::vector<int64_t> phasesShape{1, 9};
        if (const auto* phases = description.input("random_phases"); phases && phases->multiArrayConstraint) {
            phasesShape = phases->multiArrayConstraint->shape;
        }
        platform::ml::DictionaryFeatureProvider features{
            {"input_ids", inputIds},
            {"attention_mask", attentionMask},
            {"ref_s", reference},
            {"random_phases", Pool::makeArray(phasesShape, MultiArrayDataType::float32)},
        };
        // Only models that take source_noise get it: frames are the variant's longest duration in
        // seconds times the output sample rate, stored as float16 in shape {1, frames, 9} and
        // filled uniformly from -1 to 1.
        if (description.input("source_noise") != nullptr) {
            const int64_t frames = int64_t{variant.maxDurationSeconds()} * TtsConstants::audioSampleRate;
            const MultiArray noise = Pool::makeArray({1, frames, 9}, MultiArrayDataType::float16);
            platform::system::fillSecureUniformFloat16(noise.data<platform::ml::Float16>(),
                                                       static_cast<size_t>(noise.count()), -1.0f, 1.0f);
            features.set("source_noise", noise);
        }
        // The prediction's output is discarded; only the run itself matters.
        model.prediction(features, optimizedPredictionOptions());
    } catch (const platform::concurrency::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        ttsModelsLogger().warning(std::string("Warm-up prediction failed for variant ") + variantLabel(variant) + ": " +
                                  describeError(error));
    }
}

fs::path TtsModels::cacheDirectoryURL() { return getCacheDirectory(); }

fs::path TtsModels::kokoroDirectory() {
    return cacheDirectoryURL() / TtsConstants::defaultModelsSubdirectory / "kokoro";
}

// The root is created only when nothing at all exists at the path; an existing entry of any kind
// is returned untouched.
fs::path TtsModels::getCacheDirectory() {
    const fs::path root = platform::system::homeDirectory() / ".cache" / "tessaro";
    if (!kokoro::existsAnything(root)) platform::foundation::createDirectories(root);
    return root;
}

}  // namespace tessaro
