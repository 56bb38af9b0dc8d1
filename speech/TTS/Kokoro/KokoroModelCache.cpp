/*
 * Holds the Kokoro models for each variant for one directory and compute-unit setting, loading
 * them on demand. A mutex guards the shared state: downloaded models, ready models, per-variant
 * token lengths and the chosen reference embedding dimension. Downloads run without the lock, and
 * log messages are written only after it is released. model, tokenLength and
 * referenceEmbeddingDimension check their caches first and fall back to loadModelsIfNeeded;
 * registerPreloadedModels makes given models ready without downloading.
 */
#include "speech/TTS/Kokoro/KokoroModelCache.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TtsConstants.h"
#include "speech/TTS/Kokoro/TtsModels.h"

namespace tessaro {

using Variant = KokoroModelCache::Variant;

namespace {

const char* shortVariantName(Variant variant) { return variant == Variant::fiveSecond ? "5s" : "15s"; }

}  // namespace

KokoroModelCache::KokoroModelCache(std::optional<std::filesystem::path> directory,
                                   platform::ml::ComputeUnits computeUnits)
    : logger_("com.tessaro.tts", "KokoroModelCache"), directory_(std::move(directory)), computeUnits_(computeUnits) {}

void KokoroModelCache::loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants) {
    // An absent or empty set asks for both variants.
    const std::set<Variant> requested =
        variants && !variants->empty() ? *variants : std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond};
    std::vector<Variant> missing;
    std::set<Variant> toDownload;
    {
        std::lock_guard lock(mutex_);
        for (const Variant variant : requested) {
            // Variants already ready are skipped; a missing variant is downloaded only if no
            // earlier download of it is kept.
            if (kokoroModels_.contains(variant)) continue;
            missing.push_back(variant);
            if (!downloadedModels_.contains(variant)) toDownload.insert(variant);
        }
    }
    if (missing.empty()) return;

    if (!toDownload.empty()) {
        // The download runs outside the lock, so other cache calls are not held up while it runs.
        const TtsModels downloaded =
            TtsModels::download(toDownload, std::string(TtsConstants::defaultRepository), directory_, computeUnits_);
        std::lock_guard lock(mutex_);
        // A later download replaces an earlier entry for the same variant.
        for (const auto& [variant, model] : downloaded.kokoroModels) downloadedModels_.insert_or_assign(variant, model);
    }

    // Logged once the lock is let go: the log has locks of its own.
    std::vector<std::string> messages;
    std::optional<TTSError> failure;
    {
        std::lock_guard lock(mutex_);
        // Stops at the first variant the download did not provide; variants made ready before it
        // stay ready.
        for (const Variant variant : missing) {
            const auto found = downloadedModels_.find(variant);
            if (found == downloadedModels_.end()) {
                failure = TTSError::modelNotFound(variant.fileName());
                break;
            }
            makeReadyLocked(variant, found->second);
            messages.push_back(std::string("Loaded Kokoro ") + shortVariantName(variant) + " model from cache");
        }
        if (!failure) {
            // The reference dimension is chosen only when every missing variant was loaded.
            chooseReferenceDimensionLocked();
            std::vector<std::string> names;
            for (const auto& entry : kokoroModels_) names.emplace_back(shortVariantName(entry.first));
            std::sort(names.begin(), names.end());  // as text: "15s" before "5s"
            std::string list;
            for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
            messages.push_back("Kokoro models ready: [" + list + "]");
        }
    }
    for (const std::string& message : messages) logger_.info(message);
    // The failure is thrown only after the messages are logged, so the loads that succeeded are
    // still reported.
    if (failure) throw *failure;
}

platform::ml::Model KokoroModelCache::model(Variant variant) {
    {
        std::lock_guard lock(mutex_);
        const auto found = kokoroModels_.find(variant);
        if (found != kokoroModels_.end()) return found->second;
    }
    // Loading takes the lock itself, so the entry is looked up again afterwards.
    loadModelsIfNeeded(std::set<Variant>{variant});
    std::lock_guard lock(mutex_);
    const auto found = kokoroModels_.find(variant);
    if (found == kokoroModels_.end()) throw TTSError::modelNotFound(variant.fileName());
    return found->second;
}

int KokoroModelCache::tokenLength(Variant variant) {
    {
        std::lock_guard lock(mutex_);
        const auto found = tokenLengthCache_.find(variant);
        if (found != tokenLengthCache_.end()) return found->second;
    }
    const platform::ml::Model loaded = model(variant);
    // The length is computed outside the lock and floored at 1.
    const int length = std::max(1, KokoroSynthesizer::inferTokenLength(loaded));
    std::lock_guard lock(mutex_);
    tokenLengthCache_[variant] = length;
    return length;
}

int KokoroModelCache::referenceEmbeddingDimension() {
    {
        std::lock_guard lock(mutex_);
        // Choosing does nothing once a dimension is set, so the first dimension chosen stays.
        chooseReferenceDimensionLocked();
        if (referenceDimension_) return *referenceDimension_;
    }
    // With no ready model, the 15-second variant is loaded to supply the dimension.
    loadModelsIfNeeded(std::set<Variant>{Variant::fifteenSecond});
    std::lock_guard lock(mutex_);
    chooseReferenceDimensionLocked();
    if (!referenceDimension_) throw TTSError::modelNotFound("Kokoro reference embedding model not available");
    return *referenceDimension_;
}

void KokoroModelCache::registerPreloadedModels(const TtsModels& models) {
    std::lock_guard lock(mutex_);
    for (const auto& [variant, model] : models.kokoroModels) {
        downloadedModels_.insert_or_assign(variant, model);
        // Preloaded models replace any cached entries for their variant, and their token lengths
        // are computed again.
        makeReadyLocked(variant, model);
    }
    chooseReferenceDimensionLocked();
}

void KokoroModelCache::makeReadyLocked(Variant variant, const platform::ml::Model& model) {
    kokoroModels_.insert_or_assign(variant, model);
    // Filling the token length here lets tokenLength answer from its cache for every ready
    // variant.
    tokenLengthCache_[variant] = std::max(1, KokoroSynthesizer::inferTokenLength(model));
}

void KokoroModelCache::chooseReferenceDimensionLocked() {
    if (referenceDimension_) return;
    // Prefers the 15-second model, else the 5-second one; with neither ready the dimension stays
    // unset.
    for (const Variant variant : {Variant::fifteenSecond, Variant::fiveSecond}) {
        const auto found = kokoroModels_.find(variant);
        if (found == kokoroModels_.end()) continue;
        referenceDimension_ = KokoroSynthesizer::refDim(found->second);
        return;
    }
}

}  // namespace tessaro
