#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"
#include "speech/DownloadUtils.h"
#include "speech/ModelNames.h"
#include "speech/Repo.h"

namespace tessaro {

// One loaded Parakeet version: its networks, vocabulary and the configuration it was loaded
// with. Immutable once made; copies share the loaded models, so any thread may use it.
struct AsrModels {
    using Vocabulary = std::unordered_map<int, std::string>;

    std::optional<platform::ml::Model> encoder;  // absent for the fused front end
    platform::ml::Model preprocessor;
    platform::ml::Model decoder;
    platform::ml::Model joint;
    std::optional<platform::ml::Model> ctcHead;  // tdtCtc110m only
    platform::ml::ModelConfiguration configuration;
    Vocabulary vocabulary;
    AsrModelVersion version;

    // The preprocessor and the encoder are two separate models (every version but tdtCtc110m).
    bool usesSplitFrontend() const;

    // The file names of a version's bundles and vocabulary; the precision matters for v3 only.
    struct FileNames {
        std::string preprocessor;
        std::optional<std::string> encoder;
        std::string decoder;
        std::string joint;
        std::string vocabulary;
    };
    static FileNames fileNames(AsrModelVersion version, ParakeetEncoderPrecision precision);
    // The repository a version is fetched from; its folder name is the version's cache folder.
    static Repo repo(AsrModelVersion version);

    static const ModelNames::NameSet& requiredModelNames();

    // CPU and Neural Engine, GPU low-precision accumulation allowed.
    static platform::ml::ModelConfiguration defaultConfiguration();
    // The CPU alone when the environment holds CI (even empty), else CPU and Neural Engine.
    static platform::ml::ModelConfiguration optimizedConfiguration(bool enableFP16);
    static platform::ml::PredictionOptions optimizedPredictionOptions();
    // The models root plus the version's cache folder.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    using ProgressHandler = DownloadUtils::ProgressHandler;

    // Fetches the version's bundles into the cache folder beside `directory` (by default the
    // version's default cache folder) and returns `directory`. With `force`, the cache folder is
    // removed first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                          const ProgressHandler& progressHandler = {});
    // Loads the version from the cache folder beside `directory`, each bundle with its compute
    // units (the preprocessor of a split front end on the CPU alone).
    static AsrModels load(const std::filesystem::path& directory,
                          const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          const ProgressHandler& progressHandler = {});
    static AsrModels downloadAndLoad(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        AsrModelVersion version = AsrModelVersion::v3,
        ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
        const ProgressHandler& progressHandler = {});
    static AsrModels loadFromCache(const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   const ProgressHandler& progressHandler = {});
    static AsrModels loadWithAutoRecovery(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const ProgressHandler& progressHandler = {});

    // Whether every required bundle and the vocabulary exist in the cache folder beside `directory`.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
    // The same with the version guessed from the folder's path (v3 when nothing matches).
    static bool modelsExist(const std::filesystem::path& directory);
    // Whether the version's files in the default cache folder exist and every bundle opens on the CPU.
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3,
                             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
};

}  // namespace tessaro
