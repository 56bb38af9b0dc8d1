#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "speech/TTS/Magpie/Assets/MagpieConstantsBundle.h"
#include "speech/TTS/Magpie/Assets/MagpieLocalTransformerWeights.h"

namespace tessaro::testing {

// A reduced geometry: d_model 16, 4 heads of 4, 2 layers, a cache of 32, a speaker context of 3,
// and 2 codebooks of the full 2024 codes (so the special ids exist). The local transformer's own
// sizes are fixed and stay at their built-in values.
MagpieModelConfig smallMagpieConfig();
// constants.json holding every key of the configuration.
std::string magpieConstantsJson(const MagpieModelConfig& config);

// Speaker i's embedding: value j is i * 1000 + j / 4 (exact in a float for these sizes).
std::vector<float> magpieSpeakerEmbedding(const MagpieModelConfig& config, int index);
// Codebook c's table: row k, channel j holds c * 10 + k / 4096 + j / 65536 (small, distinct).
std::vector<float> magpieAudioEmbedding(const MagpieModelConfig& config, int codebook);

// Weights of the configuration's sizes drawn from a fixed seed, scaled so that activations stay
// of order one: for the numeric tests and the benchmark.
MagpieLocalTransformerWeights randomMagpieLocalTransformerWeights(const MagpieModelConfig& config, uint32_t seed);

// Weights under which the decoder hidden state decides the codes of its frame. The hidden state
// is read as one-hot: when channel h (h < min(dModel, 256)) holds the largest value by a clear
// margin, codebook c draws codeForChannel[c][h] whatever the seed, temperature or top-k (its
// logit exceeds all others by thousands). Attention and the feed-forward add nothing position by
// position, so the audio embeddings must project to zero: pair these weights with zero
// embedding tables (zeroEmbeddings below). codeForChannel holds one list per codebook; a channel
// beyond a list reads no code.
MagpieLocalTransformerWeights scriptedMagpieLocalTransformerWeights(
    const MagpieModelConfig& config, const std::vector<std::vector<int32_t>>& codeForChannel);
// numCodebooks tables of zeros.
std::vector<std::vector<float>> zeroMagpieAudioEmbeddings(const MagpieModelConfig& config);
// A decoder hidden state of dModel values that is one-hot at the channel (value 1, others 0).
std::vector<float> oneHotMagpieHidden(const MagpieModelConfig& config, int channel);

// A repository "constants" folder. Absent parts take the defaults named on each field.
struct MagpieConstantsFolder {
    MagpieModelConfig config = smallMagpieConfig();
    bool hasConstantsJson = true;                                    // written from config
    std::optional<std::string> constantsJsonText;                    // written as it stands instead of config
    std::optional<std::string> tokenizerMetadataJson;                // not written when absent
    std::optional<std::vector<std::vector<float>>> audioEmbeddings;  // magpieAudioEmbedding per codebook
    bool hasLocalTransformer = true;                                 // local_transformer/ written
    std::optional<MagpieLocalTransformerWeights> localTransformer;   // random weights of seed 1
};

// Writes the folder's files (speaker_0..4.npy, audio_embedding_c.npy, local_transformer/...),
// creating folders; returns the folder.
std::filesystem::path writeMagpieConstantsFolder(const std::filesystem::path& folder,
                                                 const MagpieConstantsFolder& contents = {});
// Writes the weights' files into folder/"local_transformer", feed-forward maps as plain matrices.
void writeMagpieLocalTransformer(const std::filesystem::path& constantsFolder,
                                 const MagpieLocalTransformerWeights& weights);

}  // namespace tessaro::testing
