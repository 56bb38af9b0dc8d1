#include "speech/TTS/Magpie/Assets/MagpieLocalTransformerLoader.h"

#include <string>
#include <string_view>

#include "platform/foundation/TextFormat.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/Shared/NpyReader.h"

namespace tessaro {

namespace {

using Files = MagpieConstants::Files::LocalTransformer;

const AppLogger& localTransformerLogger() {
    static const AppLogger logger("MagpieLocalTransformerLoader");
    return logger;
}

NpyReader::Array readRequired(const std::filesystem::path& folder, std::string_view name) {
    const auto path = folder / name;
    if (!std::filesystem::exists(path)) {
        throw MagpieError::modelFileNotFound(std::string(MagpieConstants::Files::localTransformerDir) + "/" +
                                             std::string(name));
    }
    return NpyReader::read(path);
}

std::vector<float> loadExact(const std::filesystem::path& folder, std::string_view name,
                             const std::vector<int64_t>& shape) {
    auto array = readRequired(folder, name);
    array.assertShape(shape, std::string(name));
    return std::move(array.data);
}

// The feed-forward maps come as plain matrices or as one-wide convolution kernels; both hold the
// same numbers in the same order.
std::vector<float> loadFlexible(const std::filesystem::path& folder, std::string_view name,
                                const std::vector<int64_t>& primary, const std::vector<int64_t>& alternate) {
    auto array = readRequired(folder, name);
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
    if (!std::filesystem::exists(folder)) {
        throw MagpieError::modelFileNotFound(std::string(MagpieConstants::Files::localTransformerDir));
    }
    constexpr int64_t local = MagpieConstants::localTransformerDim;
    constexpr int64_t ffn = MagpieConstants::localTransformerFfnDim;
    constexpr int64_t positions = MagpieConstants::localTransformerMaxPositions;
    const int64_t codes = config.numCodesPerCodebook;

    MagpieLocalTransformerWeights weights;
    weights.inProjWeight = loadExact(folder, Files::inProjWeight, {local, config.dModel});
    weights.inProjBias = loadExact(folder, Files::inProjBias, {local});
    weights.posEmbedding = loadExact(folder, Files::posEmb, {positions, local});
    weights.norm1Weight = loadExact(folder, Files::norm1Weight, {local});
    weights.norm2Weight = loadExact(folder, Files::norm2Weight, {local});
    weights.saQkvWeight = loadExact(folder, Files::saQkvWeight, {3 * local, local});
    weights.saOWeight = loadExact(folder, Files::saOWeight, {local, local});
    weights.ffnConv1Weight = loadFlexible(folder, Files::ffnConv1Weight, {ffn, local}, {ffn, local, 1});
    weights.ffnConv2Weight = loadFlexible(folder, Files::ffnConv2Weight, {local, ffn}, {local, ffn, 1});
    for (int codebook = 0; codebook < config.numCodebooks; ++codebook) {
        weights.outProjWeights.push_back(loadExact(folder, Files::outProjWeight(codebook), {codes, local}));
        weights.outProjBiases.push_back(loadExact(folder, Files::outProjBias(codebook), {codes}));
    }
    weights.localDim = static_cast<int>(local);
    weights.dModel = config.dModel;
    weights.ffnDim = static_cast<int>(ffn);
    weights.maxPositions = static_cast<int>(positions);
    weights.numCodebooks = config.numCodebooks;
    weights.numCodesPerCodebook = config.numCodesPerCodebook;
    localTransformerLogger().info("Loaded local transformer weights: localDim=" + std::to_string(local) +
                                  ", ffnDim=" + std::to_string(ffn) + ", maxPositions=" +
                                  std::to_string(positions) + ", codebooks=" + std::to_string(config.numCodebooks));
    return weights;
}

}  // namespace tessaro
