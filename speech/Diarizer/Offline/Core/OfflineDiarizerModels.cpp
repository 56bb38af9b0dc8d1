/*
 * Loads the offline diarizer's models through DownloadUtils in two calls. The first call loads
 * segmentation, embedding and PLDA rho on all compute units; the second loads the filterbank on
 * the CPU only. Each model is taken from the returned map by file name. The PLDA psi vector is
 * then read from a JSON parameter file, base64-decoded and unpacked from little-endian floats. The
 * seconds spent on both loads and the psi read are stored as compilationDuration.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/TextFormat.h"
#include "platform/text/Base64.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/ModelNames.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

namespace {

const AppLogger& offlineModelsLogger() {
    // Built once, on first use, and shared by every load.
    static const AppLogger logger("OfflineDiarizerModels");
    return logger;
}

platform::ml::Model takeOfflineModel(std::map<std::string, platform::ml::Model>& models, const char* fileName,
                                     const char* name) {
    // A file name absent from the loader's map becomes modelNotLoaded carrying the model's display
    // name.
    const auto it = models.find(fileName);
    if (it == models.end()) throw OfflineDiarizationError::modelNotLoaded(name);
    return it->second;
}

}  // namespace

std::filesystem::path OfflineDiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                                  const std::optional<platform::ml::ModelConfiguration>&,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
    namespace names = ModelNames::OfflineDiarizer;
    // Without a directory the default models root is used.
    const std::filesystem::path root = directory ? *directory : defaultModelsDirectory();
    offlineModelsLogger().info("Loading offline diarization models from " + root.string());
    const auto start = std::chrono::steady_clock::now();

    // The compute units are fixed per model: the filterbank model only runs on the CPU.
    auto mainModels = DownloadUtils::loadModels(Repo::diarizer, {names::segmentationFile, names::embeddingFile, names::pldaRhoFile},
                                                root, platform::ml::ComputeUnits::all, "offline", progressHandler);
    auto segmentation = takeOfflineModel(mainModels, names::segmentationFile, names::segmentation);
    auto embedding = takeOfflineModel(mainModels, names::embeddingFile, names::embedding);
    auto pldaRho = takeOfflineModel(mainModels, names::pldaRhoFile, names::pldaRho);

    auto fbankModels = DownloadUtils::loadModels(Repo::diarizer, {names::fbankFile}, root,
                                                 platform::ml::ComputeUnits::cpuOnly, "offline", progressHandler);
    auto fbank = takeOfflineModel(fbankModels, names::fbankFile, names::fbank);

    auto psi = loadPLDAPsi(root);
    // Measured after the psi read, so the duration covers both loader calls and the parameter
    // file.
    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    offlineModelsLogger().info("Offline diarization models ready (compile: " + platform::foundation::formatC("%.3f", duration) +
                               "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
    return {std::move(segmentation), std::move(fbank), std::move(embedding), std::move(pldaRho), std::move(psi), duration};
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const std::filesystem::path& directory) {
    // Tried in this order; the first path that exists is used.
    static constexpr const char* candidates[] = {
        "plda-parameters.json",
        "speaker-diarization/plda-parameters.json",
        "speaker-diarization-coreml/plda-parameters.json",
        "speaker-diarization-offline/plda-parameters.json",
    };
    std::optional<std::filesystem::path> found;
    for (const char* candidate : candidates) {
        // The error_code overload makes a failed existence check count as absent instead of
        // throwing.
        std::error_code error;
        const auto path = directory / candidate;
        if (std::filesystem::exists(path, error)) {
            found = path;
            break;
        }
    }
    if (!found) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());

    // Outside data: the size is bounded before anything is read.
    const auto json = platform::foundation::readJson(platform::foundation::readFileContents(*found, maxPldaParametersBytes));
    const auto decodeFailure = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    // The path must be tensors.psi.data_base64 with object, object and string at each level; any
    // other shape or bad base64 gives the same decode error.
    if (!json.is_object()) throw decodeFailure();
    const auto tensors = json.find("tensors");
    if (tensors == json.end() || !tensors->is_object()) throw decodeFailure();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw decodeFailure();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw decodeFailure();
    const auto bytes = platform::text::decodeBase64(data->get_ref<const std::string&>());
    if (!bytes) throw decodeFailure();
    // Fewer than 4 bytes cannot hold one value.
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

    // Packed little-endian single-precision values; trailing bytes short of a value are ignored.
    std::vector<double> values(bytes->size() / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        const uint8_t* p = bytes->data() + i * 4;
        // The value is assembled byte by byte, so the result does not depend on the host's byte
        // order: bytes 00 00 80 3F give 0x3F800000, which is 1.0f.
        const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        // Each float is widened to double for the PLDA arithmetic.
        values[i] = static_cast<double>(std::bit_cast<float>(bits));
    }
    return values;
}

}  // namespace tessaro
