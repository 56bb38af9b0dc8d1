#pragma once

#include <filesystem>
#include <optional>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/DownloadUtils.h"
#include "speech/ModelNames.h"

namespace tessaro {

// The segmentation and embedding models of the online diarizer and the seconds it took to get
// them. Copies share the loaded models.
struct DiarizerModels {
    platform::ml::Model segmentationModel;
    platform::ml::Model embeddingModel;
    double compilationDuration = 0;

    static const ModelNames::NameSet& requiredModelNames();

    // Loads from <parent of `to`>/"speaker-diarization", fetching the repository when a bundle is
    // missing, with one delete-and-retry. Only the configuration's compute units are used.
    static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});
    static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                               const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                               const DownloadUtils::ProgressHandler& progressHandler = {});
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& to = std::nullopt,
                                           const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                           const DownloadUtils::ProgressHandler& progressHandler = {});
    // Two compiled bundles as given, with the whole configuration; no cache, no download.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt);

    // All compute units, or CPU and Neural Engine when `CI` is set (even empty); low precision on.
    static platform::ml::ModelConfiguration defaultConfiguration();
    static std::filesystem::path defaultModelsDirectory();
};

}  // namespace tessaro
