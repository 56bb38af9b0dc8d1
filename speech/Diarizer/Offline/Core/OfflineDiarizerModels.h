#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/DownloadUtils.h"

namespace tessaro {

// Everything the offline diarizer loads before it runs: the segmentation, filterbank, embedding
// and PLDA rho models and the PLDA psi vector, with the seconds it took to obtain them. Copies
// share the models.
struct OfflineDiarizerModels {
    platform::ml::Model segmentationModel;
    platform::ml::Model fbankModel;
    platform::ml::Model embeddingModel;
    platform::ml::Model pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0.0;

    // The PLDA parameter file is read up to this size; the real file is well under it.
    static constexpr size_t maxPldaParametersBytes = 4u << 20;

    // Loads the models from directory / "speaker-diarization" (fetching the repository when a file
    // is missing, with one delete-and-retry per load) and the PLDA parameters. The segmentation,
    // embedding and PLDA models run on all compute units and the filterbank model on the CPU only,
    // whatever configuration is passed. Throws the loader's error, OfflineDiarizationError, the
    // file's read error or the JSON parser's error.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                      const DownloadUtils::ProgressHandler& progressHandler = {});

    // The models root: "Models" inside "Tessaro" in the user's Application Support folder.
    static std::filesystem::path defaultModelsDirectory();

    // The psi vector from the first "plda-parameters.json" found under the directory (directly,
    // or in one of the repository folders). Throws OfflineDiarizationError, the read error or the
    // JSON parser's error.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
};

}  // namespace tessaro
