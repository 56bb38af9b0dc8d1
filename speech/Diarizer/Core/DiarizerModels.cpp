/*
 * Builds DiarizerModels in two ways. The entry points that take an optional directory all end in
 * download, which asks DownloadUtils::loadModels for the required names and picks the segmentation
 * and embedding bundles out of the returned map. The two-path load instead loads two given bundles
 * directly with the full configuration. Both time themselves on a steady clock and return the
 * elapsed seconds as compilationDuration.
 */
#include "speech/Diarizer/Core/DiarizerModels.h"

#include <chrono>
#include <string>
#include <vector>

#include "platform/system/Environment.h"
#include "speech/Diarizer/DiarizerError.h"
#include "speech/Repo.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

namespace {

// Elapsed seconds as a double, measured on the monotonic clock so that wall-clock changes cannot
// skew the duration.
double diarizerModelsSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const ModelNames::NameSet& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels; }

ModelConfiguration DiarizerModels::defaultConfiguration() {
    // Only the presence of CI matters, so a variable set to an empty value still selects the CI
    // compute units.
    const bool isCI = platform::system::environmentValue("CI").has_value();
    return MLModelConfigurationUtils::defaultConfiguration(isCI ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::all);
}

fs::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& to,
                                        const std::optional<ModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
    AppLogger("DiarizerModels").info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    fs::path folder = to.value_or(defaultModelsDirectory());
    // A path such as "/models/x/" has an empty filename, so this step first strips the trailing
    // separator. Without it, baseDirectory would become "/models/x" instead of "/models".
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing separator
    // loadModels is given the parent directory, so the last component of `to` is not itself used
    // as the model folder.
    const fs::path baseDirectory = folder.parent_path();
    // Only the compute units are taken from the configuration; its other settings are not passed
    // on to loadModels.
    const ComputeUnits computeUnits = configuration.value_or(defaultConfiguration()).computeUnits;
    const auto& names = requiredModelNames();
    // Copies the name set into the vector that loadModels takes.
    const std::vector<std::string> modelNames(names.begin(), names.end());

    auto models = DownloadUtils::loadModels(Repo::diarizer, modelNames, baseDirectory, computeUnits, std::nullopt,
                                            progressHandler);
    const auto segmentation = models.find(ModelNames::Diarizer::segmentationFile);
    const auto embedding = models.find(ModelNames::Diarizer::embeddingFile);
    // If either bundle is absent from the map, modelDownloadFailed is thrown, even when the other
    // one loaded.
    if (segmentation == models.end() || embedding == models.end()) throw DiarizerError::modelDownloadFailed();
    return {segmentation->second, embedding->second, diarizerModelsSecondsSince(start)};
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& from,
                                    const std::optional<ModelConfiguration>& configuration,
                                    const DownloadUtils::ProgressHandler& progressHandler) {
    // Resolves the default directory here; download would do the same with nullopt, so this
    // behaves exactly like download(from).
    return download(from.value_or(defaultModelsDirectory()), configuration, progressHandler);
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& to,
                                                const std::optional<ModelConfiguration>& configuration,
                                                const DownloadUtils::ProgressHandler& progressHandler) {
    // Identical to download; no separate existence check is made here.
    return download(to, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<ModelConfiguration>& configuration) {
    AppLogger("DiarizerModels").info("Loading predownloaded models");
    // Unlike download, the whole resolved configuration is passed to both model loads, not just
    // the compute units.
    const ModelConfiguration used = configuration.value_or(defaultConfiguration());
    // Timing starts after the configuration is resolved, so it covers only the two model loads.
    const auto start = std::chrono::steady_clock::now();
    auto segmentation = platform::ml::Model::load(localSegmentationModel, used);
    auto embedding = platform::ml::Model::load(localEmbeddingModel, used);
    return {std::move(segmentation), std::move(embedding), diarizerModelsSecondsSince(start)};
}

}  // namespace tessaro
