/*
 * Builds Magpie test fixtures on disk: a small model config, its constants JSON, predictable
 * speaker and audio embeddings, and local-transformer weights. The weights can be all zero,
 * pseudo-random from a seed, or scripted to choose given codes. zeroMagpieWeights sizes every
 * matrix, and both the random and the scripted builders start from it and overwrite parts of it.
 * writeMagpieConstantsFolder writes the JSON and npy files, falling back to these generators
 * wherever MagpieConstantsFolder gives no override.
 */
#include "tests/support/tts/MagpieFixtures.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "speech/TTS/Magpie/MagpieConstants.h"
#include "tests/support/Files.h"
#include "tests/support/tts/NpyWriter.h"

namespace tessaro::testing {

namespace {

using MagpieFiles = MagpieConstants::Files;
constexpr int magpieLocalWidth = MagpieConstants::localTransformerDim;

// SplitMix64: fast and fixed, so the millions of weights of the built-in sizes cost little.
class MagpieWeightSource {
public:
    // The same seed always yields the same value sequence.
    explicit MagpieWeightSource(uint64_t seed) : state_(seed) {}
    // Uniform in [-bound, bound).
    float uniform(float bound) {
        // Each draw advances the state before mixing it, so every call changes the state.
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 53 bits, scaled by 2^-53, give a double in [0, 1).
        const double unit = static_cast<double>(z >> 11) * 0x1p-53;
        // Maps [0, 1) onto [-bound, bound).
        return static_cast<float>((2.0 * unit - 1.0) * bound);
    }
    std::vector<float> values(size_t count, float bound, float offset = 0.0f) {
        std::vector<float> out(count);
        // The offset moves the centre of the range; offset 1 with bound 0.2 gives values in [0.8,
        // 1.2).
        for (float& v : out) v = offset + uniform(bound);
        return out;
    }

private:
    uint64_t state_;
};

size_t magpieSize(int value) { return static_cast<size_t>(value); }

// The fixed local sizes with the configuration's model width and codebooks; every matrix zero.
MagpieLocalTransformerWeights zeroMagpieWeights(const MagpieModelConfig& config) {
    MagpieLocalTransformerWeights w;
    const size_t local = magpieLocalWidth;
    const size_t ffn = MagpieConstants::localTransformerFfnDim;
    w.dModel = config.dModel;
    w.numCodebooks = config.numCodebooks;
    w.numCodesPerCodebook = config.numCodesPerCodebook;
    // Row-major local × dModel, matching the {local, dModel} shape it is written with.
    w.inProjWeight.assign(local * magpieSize(config.dModel), 0.0f);
    w.inProjBias.assign(local, 0.0f);
    // maxPositions comes from the weights struct, not the config.
    w.posEmbedding.assign(magpieSize(w.maxPositions) * local, 0.0f);
    // Unit norm weights leave the normalised values unscaled.
    w.norm1Weight.assign(local, 1.0f);
    w.norm2Weight.assign(local, 1.0f);
    w.saQkvWeight.assign(3 * local * local, 0.0f);
    w.saOWeight.assign(local * local, 0.0f);
    w.ffnConv1Weight.assign(ffn * local, 0.0f);
    w.ffnConv2Weight.assign(local * ffn, 0.0f);
    const size_t codes = magpieSize(config.numCodesPerCodebook);
    // Holds one codes × local matrix and one bias vector per codebook.
    w.outProjWeights.assign(magpieSize(config.numCodebooks), std::vector<float>(codes * local, 0.0f));
    w.outProjBiases.assign(magpieSize(config.numCodebooks), std::vector<float>(codes, 0.0f));
    return w;
}

}  // namespace

MagpieModelConfig smallMagpieConfig() {
    MagpieModelConfig config;
    config.dModel = 16;
    config.numDecoderLayers = 2;
    config.numHeads = 4;
    config.headDim = 4;
    config.numCodebooks = 2;
    config.numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
    config.maxCacheLength = 32;
    config.maxTextLength = MagpieConstants::maxTextLength;
    config.speakerContextLength = 3;
    return config;
}

// The keys use snake_case, and the object is dumped compactly on one line.
std::string magpieConstantsJson(const MagpieModelConfig& config) {
    const nlohmann::json object = {
        {"d_model", config.dModel},
        {"num_decoder_layers", config.numDecoderLayers},
        {"num_heads", config.numHeads},
        {"head_dim", config.headDim},
        {"num_codebooks", config.numCodebooks},
        {"num_codes_per_codebook", config.numCodesPerCodebook},
        {"max_cache_length", config.maxCacheLength},
        {"max_text_length", config.maxTextLength},
        {"audio_bos_id", config.audioBosId},
        {"audio_eos_id", config.audioEosId},
        {"speaker_context_length", config.speakerContextLength},
    };
    return object.dump();
}

std::vector<float> magpieSpeakerEmbedding(const MagpieModelConfig& config, int index) {
    std::vector<float> values(magpieSize(config.speakerContextLength) * magpieSize(config.dModel));
    for (size_t j = 0; j < values.size(); ++j)
        values[j] = static_cast<float>(index) * 1000.0f + static_cast<float>(j) / 4;
    return values;
}

std::vector<float> magpieAudioEmbedding(const MagpieModelConfig& config, int codebook) {
    const size_t width = magpieSize(config.dModel);
    std::vector<float> values(magpieSize(config.numCodesPerCodebook) * width);
    for (size_t k = 0; k < magpieSize(config.numCodesPerCodebook); ++k) {
        for (size_t j = 0; j < width; ++j) {
            // Codebook 1, code 3, channel 2 gives 10 + 3/4096 + 2/65536.
            values[k * width + j] =
                static_cast<float>(codebook * 10) + static_cast<float>(k) / 4096.0f + static_cast<float>(j) / 65536.0f;
        }
    }
    return values;
}

MagpieLocalTransformerWeights randomMagpieLocalTransformerWeights(const MagpieModelConfig& config, uint32_t seed) {
    MagpieWeightSource source(seed);
    MagpieLocalTransformerWeights w = zeroMagpieWeights(config);
    const size_t local = magpieLocalWidth;
    // Bounds scale with one over the square root of the width, e.g. 0.125 for a width of 64.
    const float inverseRootLocal = 1.0f / std::sqrt(static_cast<float>(local));
    w.inProjWeight =
        source.values(w.inProjWeight.size(), 1.0f / std::sqrt(static_cast<float>(std::max(config.dModel, 1))));
    // Each draw advances the shared source, so reordering these lines changes every later value
    // for the same seed.
    w.inProjBias = source.values(local, 0.1f);
    w.posEmbedding = source.values(w.posEmbedding.size(), 0.5f);
    w.norm1Weight = source.values(local, 0.2f, 1.0f);
    w.norm2Weight = source.values(local, 0.2f, 1.0f);
    // Queries and keys large enough that the attention weights are far from uniform.
    w.saQkvWeight = source.values(w.saQkvWeight.size(), 2.0f * inverseRootLocal);
    w.saOWeight = source.values(w.saOWeight.size(), inverseRootLocal);
    w.ffnConv1Weight = source.values(w.ffnConv1Weight.size(), inverseRootLocal);
    w.ffnConv2Weight = source.values(w.ffnConv2Weight.size(), 1.0f / 32.0f);
    for (auto& weight : w.outProjWeights) weight = source.values(weight.size(), 2.0f * inverseRootLocal);
    for (auto& bias : w.outProjBiases) bias = source.values(bias.size(), 0.5f);
    return w;
}

MagpieLocalTransformerWeights scriptedMagpieLocalTransformerWeights(
    const MagpieModelConfig& config, const std::vector<std::vector<int32_t>>& codeForChannel) {
    MagpieLocalTransformerWeights w = zeroMagpieWeights(config);
    const size_t local = magpieLocalWidth;
    // Only channels present in both the hidden state and the local width can be routed.
    const size_t channels = std::min(magpieSize(config.dModel), local);
    // Hidden channel h lands on local channel h; the values pass through unchanged (attention
    // with zero queries and keys averages the positions, of which only position 0 is not zero).
    for (size_t h = 0; h < channels; ++h) w.inProjWeight[h * magpieSize(config.dModel) + h] = 1.0f;
    for (size_t i = 0; i < local; ++i) {
        // Rows from 2 · local onward form the value block, so values become the identity while
        // queries and keys stay zero.
        w.saQkvWeight[(2 * local + i) * local + i] = 1.0f;
        w.saOWeight[i * local + i] = 1.0f;
    }
    // Normalisation keeps the largest channel the largest; the gain makes its code certain.
    constexpr float gain = 1000.0f;
    // codeForChannel[c][h] is the code that codebook c picks when channel h is the largest; the
    // gain sits at row code, column h.
    for (size_t c = 0; c < codeForChannel.size() && c < w.outProjWeights.size(); ++c) {
        for (size_t h = 0; h < codeForChannel[c].size() && h < channels; ++h) {
            const auto code = static_cast<size_t>(codeForChannel[c][h]);
            w.outProjWeights[c][code * local + h] = gain;
        }
    }
    return w;
}

std::vector<std::vector<float>> zeroMagpieAudioEmbeddings(const MagpieModelConfig& config) {
    return std::vector<std::vector<float>>(
        magpieSize(config.numCodebooks),
        std::vector<float>(magpieSize(config.numCodesPerCodebook) * magpieSize(config.dModel), 0.0f));
}

std::vector<float> oneHotMagpieHidden(const MagpieModelConfig& config, int channel) {
    std::vector<float> hidden(magpieSize(config.dModel), 0.0f);
    // at() throws std::out_of_range when the channel is not below dModel.
    hidden.at(magpieSize(channel)) = 1.0f;
    return hidden;
}

void writeMagpieLocalTransformer(const std::filesystem::path& constantsFolder, const MagpieLocalTransformerWeights& w) {
    using LT = MagpieFiles::LocalTransformer;
    const auto folder = constantsFolder / MagpieFiles::localTransformerDir;
    const int64_t local = w.localDim;
    const int64_t ffn = w.ffnDim;
    const int64_t codes = w.numCodesPerCodebook;
    writeNpyFile(folder / LT::inProjWeight, {local, w.dModel}, w.inProjWeight);
    writeNpyFile(folder / LT::inProjBias, {local}, w.inProjBias);
    writeNpyFile(folder / LT::posEmb, {w.maxPositions, local}, w.posEmbedding);
    writeNpyFile(folder / LT::norm1Weight, {local}, w.norm1Weight);
    writeNpyFile(folder / LT::norm2Weight, {local}, w.norm2Weight);
    writeNpyFile(folder / LT::saQkvWeight, {3 * local, local}, w.saQkvWeight);
    writeNpyFile(folder / LT::saOWeight, {local, local}, w.saOWeight);
    writeNpyFile(folder / LT::ffnConv1Weight, {ffn, local}, w.ffnConv1Weight);
    writeNpyFile(folder / LT::ffnConv2Weight, {local, ffn}, w.ffnConv2Weight);
    // Writes one weight file and one bias file per codebook, numbered by its index.
    for (size_t c = 0; c < w.outProjWeights.size(); ++c) {
        const int codebook = static_cast<int>(c);
        writeNpyFile(folder / LT::outProjWeight(codebook), {codes, local}, w.outProjWeights[c]);
        writeNpyFile(folder / LT::outProjBias(codebook), {codes}, w.outProjBiases[c]);
    }
}

std::filesystem::path writeMagpieConstantsFolder(const std::filesystem::path& folder,
                                                 const MagpieConstantsFolder& contents) {
    const MagpieModelConfig& config = contents.config;
    std::filesystem::create_directories(folder);
    // Explicit JSON text wins over hasConstantsJson; when neither is set, no constants file is
    // written.
    if (contents.constantsJsonText) {
        writeFileContents(folder / MagpieFiles::constantsJson, *contents.constantsJsonText);
    } else if (contents.hasConstantsJson) {
        writeFileContents(folder / MagpieFiles::constantsJson, magpieConstantsJson(config));
    }
    if (contents.tokenizerMetadataJson) {
        writeFileContents(folder / MagpieFiles::tokenizerMetadataJson, *contents.tokenizerMetadataJson);
    }
    // Writes every speaker's embedding file, each the same size.
    for (int i = 0; i < MagpieConstants::numSpeakers; ++i) {
        writeNpyFile(folder / MagpieFiles::speakerEmbedding(i), {config.speakerContextLength, config.dModel},
                     magpieSpeakerEmbedding(config, i));
    }
    for (int c = 0; c < config.numCodebooks; ++c) {
        writeNpyFile(
            folder / MagpieFiles::audioEmbedding(c), {config.numCodesPerCodebook, config.dModel},
            contents.audioEmbeddings ? contents.audioEmbeddings->at(magpieSize(c)) : magpieAudioEmbedding(config, c));
    }
    if (contents.hasLocalTransformer) {
        // Without explicit weights, the weights are seeded with 1, so repeated writes give
        // identical files.
        writeMagpieLocalTransformer(folder, contents.localTransformer ? *contents.localTransformer
                                                                      : randomMagpieLocalTransformerWeights(config, 1));
    }
    return folder;
}

}  // namespace tessaro::testing
