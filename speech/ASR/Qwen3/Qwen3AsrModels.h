#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/ASR/Qwen3/EmbeddingWeights.h"
#include "speech/DownloadUtils.h"
#include "speech/Repo.h"

namespace tessaro {

// The published bundles: 32-bit float and 8-bit integer weights.
enum class Qwen3AsrVariant { f32, int8 };
std::string rawValue(Qwen3AsrVariant variant);
Repo repo(Qwen3AsrVariant variant);

// A loaded Qwen3 bundle: the audio encoder, the stateful decoder (a fresh state per generation),
// the embedding table (shared by copies) and the id-to-piece vocabulary.
struct Qwen3AsrModels {
    platform::ml::Model audioEncoder;
    platform::ml::Model decoderStateful;
    std::shared_ptr<const EmbeddingWeights> embeddingWeights;
    std::unordered_map<int64_t, std::string> vocabulary;

    // Loads from a variant's folder; a model present only as ".mlpackage" is compiled and the
    // compiled form left beside it. Never fetches, deletes or retries.
    static Qwen3AsrModels load(const std::filesystem::path& directory, platform::ml::ComputeUnits computeUnits);
    // download() without force, then load() from the folder it returns.
    static Qwen3AsrModels downloadAndLoad(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& to,
                                          platform::ml::ComputeUnits computeUnits,
                                          const DownloadUtils::ProgressHandler& progressHandler = {});
    // Fetches the variant into the given folder (the default cache folder when none is given)
    // unless everything is there already; force removes the folder first. Returns the folder.
    static std::filesystem::path download(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& to,
                                          bool force, const DownloadUtils::ProgressHandler& progressHandler = {});
    static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant);
    // True when the folder holds both compiled models, the table and "vocab.json".
    static bool modelsExist(const std::filesystem::path& directory);
};

}  // namespace tessaro
