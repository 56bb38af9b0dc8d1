/*
 * Loads the local-transformer parameters from one folder of .npy arrays, one file per tensor, and
 * fills a MagpieLocalTransformerWeights. load first checks that the folder exists. It then reads
 * each file through readLocalTransformerFile, which turns a missing file into modelFileNotFound,
 * and checks the array's shape against the fixed local sizes or against the configuration's dModel
 * and codebook sizes. The first missing or misshapen file throws, so partly filled weights are
 * never returned. Only each array's float data is kept; the sizes used in the checks are written
 * into the result's integer fields.
 */
#include "speech/TTS/Magpie/Assets/MagpieLocalTransformerLoader.h"

#include <string>
#include <string_view>

#include "platform/foundation/TextFormat.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/Shared/NpyReader.h"

namespace tessaro {

namespace {

using LocalTransformerFiles = MagpieConstants::Files::LocalTransformer;

const AppLogger& localTransformerLogger() {
    static const AppLogger logger("MagpieLocalTransformerLoader");
    return logger;
}

// The error names the file relative to the constants folder (the local-transformer folder, a
// slash, then the file name), not by its full path.
NpyReader::Array readLocalTransformerFile(const std::filesystem::path& folder, std::string_view name) {
    const auto path = folder / name;
    if (!std::filesystem::exists(path)) {
        throw MagpieError::modelFileNotFound(std::string(MagpieConstants::Files::localTransformerDir) + "/" +
                                             std::string(name));
    }
    return NpyReader::read(path);
}

// A wrong shape throws from assertShape with the file name as context; on success the data vector
// is moved out of the array rather than copied.
std::vector<float> loadExactShape(const std::filesystem::path& folder, std::string_view name,
                                  const std::vector<int64_t>& shape) {
    auto array = readLocalTransformerFile(folder, name);
    array.assertShape(shape, std::string(name));
    return std::move(array.data);
}

// The feed-forward maps come as plain matrices or as one-wide convolution kernels; both hold the
// same numbers in the same order.
std::vector<float> loadFlexibleShape(const std::filesystem::path& folder, std::string_view name,
                                     const std::vector<int64_t>& primary, const std::vector<int64_t>& alternate) {
    auto array = readLocalTransformerFile(folder, name);
    // Only the two listed shapes pass. For example, with ffn F and local L the first map accepts
    // [F, L] or [F, L, 1], but rejects [L, F] even though its element count is the same.
    if (array.shape == primary || array.shape == alternate) return std::move(array.data);
    using platform::foundation::describeList;
    throw MagpieError::invalidNpyFile(std::string(name), "expected shape " + describeList(primary) + " or " +
                                                             describeList(alternate) + ", got " +
                                                             describeList(array.shape));
}

}  // namespace

MagpieLocalTransformerWeights MagpieLocalTransformerLoader::load(const std::filesystem::path& directory,
                                                                 const MagpieModelConfig& config) {
    const auto folder = directory / MagpieConstants::Files::localTransformerDir;
    // The folder is checked on its own first, so a wholly absent folder is reported as that one
    // missing entry instead of as its first file.
    if (!std::filesystem::exists(folder)) {
        throw MagpieError::modelFileNotFound(std::string(MagpieConstants::Files::localTransformerDir));
    }
    constexpr int64_t local = MagpieConstants::localTransformerDim;
    constexpr int64_t ffn = MagpieConstants::localTransformerFfnDim;
    constexpr int64_t positions = MagpieConstants::localTransformerMaxPositions;
    const int64_t codes = config.numCodesPerCodebook;

    MagpieLocalTransformerWeights weights;
    // The input projection maps the model width down to the local width, so its columns follow
    // config.dModel while its rows follow the fixed local width.
    weights.inProjWeight = loadExactShape(folder, LocalTransformerFiles::inProjWeight, {local, config.dModel});
    weights.inProjBias = loadExactShape(folder, LocalTransformerFiles::inProjBias, {local});
    weights.posEmbedding = loadExactShape(folder, LocalTransformerFiles::posEmb, {positions, local});
    weights.norm1Weight = loadExactShape(folder, LocalTransformerFiles::norm1Weight, {local});
    weights.norm2Weight = loadExactShape(folder, LocalTransformerFiles::norm2Weight, {local});
    // The query, key and value matrices arrive stacked in one file, so it has 3 × local rows; for
    // a local width of 256 that is 768 rows.
    weights.saQkvWeight = loadExactShape(folder, LocalTransformerFiles::saQkvWeight, {3 * local, local});
    weights.saOWeight = loadExactShape(folder, LocalTransformerFiles::saOWeight, {local, local});
    weights.ffnConv1Weight =
        loadFlexibleShape(folder, LocalTransformerFiles::ffnConv1Weight, {ffn, local}, {ffn, local, 1});
    weights.ffnConv2Weight =
        loadFlexibleShape(folder, LocalTransformerFiles::ffnConv2Weight, {local, ffn}, {local, ffn, 1});
    // One output projection and one bias are read per codebook and pushed in codebook order, so
    // index i of both vectors belongs to codebook i. A configuration with zero codebooks leaves
    // both vectors empty.
    for (int codebook = 0; codebook < config.numCodebooks; ++codebook) {
        weights.outProjWeights.push_back(
            loadExactShape(folder, LocalTransformerFiles::outProjWeight(codebook), {codes, local}));
        weights.outProjBiases.push_back(loadExactShape(folder, LocalTransformerFiles::outProjBias(codebook), {codes}));
    }
    // These fields take the same values the shape checks used, so they match the loaded arrays
    // even when the configuration differs from the defaults in MagpieConstants.
    weights.localDim = static_cast<int>(local);
    weights.dModel = config.dModel;
    weights.ffnDim = static_cast<int>(ffn);
    weights.maxPositions = static_cast<int>(positions);
    weights.numCodebooks = config.numCodebooks;
    weights.numCodesPerCodebook = config.numCodesPerCodebook;
    localTransformerLogger().info("Loaded local transformer weights: localDim=" + std::to_string(local) +
                                  ", ffnDim=" + std::to_string(ffn) + ", maxPositions=" + std::to_string(positions) +
                                  ", codebooks=" + std::to_string(config.numCodebooks));
    return weights;
}

}  // namespace tessaro
