/*
 * Loads the offline diarizer's models into the manager and warms them up. prepareModels() returns
 * early when models are held and no reload is forced. Otherwise it loads from the models
 * directory; if that load fails, it purges the cached repository folder and loads again, and a
 * second failure reaches the caller. After either successful load, models_ is set before
 * prewarming runs one silent window through segmentation and through the embedding pipeline;
 * prewarm failures are only logged at debug level.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/concurrency/CancellationError.h"
#include "platform/foundation/PlatformError.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/MultiArray.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"
#include "speech/Repo.h"
#include "speech/Shared/Error.h"
#include "speech/Shared/MLModelExtensions.h"
#include "speech/Shared/MLMultiArrayExtensions.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace tessaro {

namespace {

using PreparationClock = std::chrono::steady_clock;

double preparationSecondsSince(PreparationClock::time_point start) {
    return std::chrono::duration<double>(PreparationClock::now() - start).count();
}

}  // namespace

void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>& directory,
                                           const std::optional<platform::ml::ModelConfiguration>& configuration,
                                           bool forceRedownload) {
    // A set models_ is the only sign of preparation; forceRedownload bypasses it even when models
    // exist.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    // lexically_normal gives the purge and both loads the same spelling of the root without
    // touching the filesystem.
    const std::filesystem::path root = (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    if (forceRedownload) {
        // A failed purge is only logged; the load below still runs against whatever remains on
        // disk.
        try {
            purgeDiarizerRepo(root);
        } catch (const std::exception& error) {
            logger_.warning("Failed to purge diarizer cache during forced reload: " + describeError(error));
        }
    }

    std::optional<OfflineDiarizerModels> loaded;
    try {
        loaded = OfflineDiarizerModels::load(root, configuration);
    } catch (const platform::concurrency::CancellationError&) {
        throw;  // a cancelled load says nothing about the cache
    } catch (const std::exception& error) {
        logger_.error("Initial offline diarizer model load failed: " + describeError(error));
        logger_.info("Attempting fallback download and compilation");
    }
    if (loaded) {
        models_ = *loaded;
        logger_.info("Offline diarizer models initialized");
        // models_ is assigned before prewarming, so the manager counts as prepared even if prewarm
        // fails.
        prewarmModelsIfNeeded(*loaded);
        logger_.info("Offline diarizer models loaded from " + root.string());
        return;
    }

    // Clears the cached repo folder so the second load cannot reuse its contents; a failed removal
    // is logged and the load still runs.
    try {
        purgeDiarizerRepo(root);
    } catch (const std::exception& error) {
        logger_.warning("Failed to remove cached diarizer repo before fallback: " + describeError(error));
    }
    try {
        loaded = OfflineDiarizerModels::load(root, configuration);
    } catch (const std::exception& error) {
        logger_.error("Fallback offline diarizer model load failed: " + describeError(error));
        // Unlike the first attempt, every failure here, cancellation included, is rethrown after
        // logging.
        throw;
    }
    models_ = *loaded;
    logger_.info("Offline diarizer models initialized");
    prewarmModelsIfNeeded(*loaded);
    logger_.info("Fallback download + compile completed in " + platform::foundation::formatC("%.2f", loaded->compilationDuration) +
                 "s at " + root.string());
}

void OfflineDiarizerManager::purgeDiarizerRepo(const std::filesystem::path& directory) {
    const std::filesystem::path folder = directory / Repo(Repo::diarizer).folderName();
    std::error_code error;
    // symlink_status does not follow links, so a link at the folder's path is found and removed
    // itself; a missing folder, or a status error, returns without doing anything.
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) return;
    std::filesystem::remove_all(folder, error);
    if (error) {
        // A removal error is rethrown as a PlatformException tagged "remove" with the folder's
        // path.
        throw platform::foundation::PlatformException(platform::foundation::PlatformError::posix("remove", error.value(), folder));
    }
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    using platform::foundation::formatC;
    // Each stage is timed and guarded on its own, so a failed segmentation prewarm does not stop
    // the embedding prewarm.
    auto start = PreparationClock::now();
    try {
        prewarmSegmentationModel(models.segmentationModel);
        logger_.debug("Segmentation model prewarmed in " + formatC("%.3f", preparationSecondsSince(start)) + "s");
    } catch (const std::exception& error) {
        logger_.debug("Segmentation prewarm skipped: " + describeError(error));
    }
    start = PreparationClock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + formatC("%.3f", preparationSecondsSince(start)) + "s");
    } catch (const std::exception& error) {
        logger_.debug("Embedding prewarm skipped: " + describeError(error));
    }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const platform::ml::Model& model) const {
    // Refuses a window that is no finite 64-bit sample count: preparation may run before any
    // run has validated the configuration.
    const int64_t samples = config_.samplesPerWindow();
    // Shape {1, 1, samples} holds one window of silence, for example {1, 1, 160000} with the
    // defaults.
    platform::ml::MultiArray audio({1, 1, samples}, platform::ml::MultiArrayDataType::float32);
    audio.fill(0.0);
    const ZeroCopyDiarizerFeatureProvider provider({{"audio", audio}});
    prefetchToNeuralEngine(audio);
    // The prediction's output is discarded; only the run itself is wanted.
    static_cast<void>(compatPrediction(model, provider, platform::ml::PredictionOptions{}));
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    const int64_t samples = config_.samplesPerWindow();
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                        PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    // Describes one chunk at offset 0 with a single frame and a single speaker of weight 1, paired
    // below with silent audio.
    SegmentationOutput oneWindow;
    oneWindow.logProbs = {{{0.0f}}};
    oneWindow.speakerWeights = {{{1.0f}}};
    oneWindow.numChunks = 1;
    oneWindow.numFrames = 1;
    oneWindow.numSpeakers = 1;
    oneWindow.chunkOffsets = {0.0};
    // Keeps frameDuration at least 0.001 for a zero or negative window duration.
    oneWindow.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    // The audio is one window of zeros sized by samplesPerWindow(); the returned embeddings are
    // discarded.
    static_cast<void>(extractor.extractEmbeddings(std::vector<float>(static_cast<size_t>(samples), 0.0f), oneWindow));
}

}  // namespace tessaro
