#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/MultiArray.h"

namespace tessaro {

// The decoder's key/value cache for one decoding pass, kept outside the model: one float16 key
// and value array [1, maxCacheLength, numHeads, headDim] and one float16 position [1] per layer,
// plus a second set the model may write into (output backings) that then trades places with the
// first. Not thread-safe: it belongs to one pass.
class MagpieKvCache {
public:
    // The decoder models name the outputs of exactly this many layers.
    static constexpr int maxNamedLayers = 12;
    static constexpr std::array<const char*, maxNamedLayers> cacheKOutputKeys{
        "new_k_1",  "new_k_3",  "new_k_5",  "new_k_7",  "new_k_9",  "new_k_11",
        "new_k_13", "new_k_15", "new_k_17", "new_k_19", "new_k_21", "new_k"};
    static constexpr std::array<const char*, maxNamedLayers> cacheVOutputKeys{
        "new_v_1",  "new_v_3",  "new_v_5",  "new_v_7",  "new_v_9",  "new_v_11",
        "new_v_13", "new_v_15", "new_v_17", "new_v_19", "new_v_21", "new_v"};
    static constexpr std::array<const char*, maxNamedLayers> positionOutputKeys{
        "var_169",  "var_339",  "var_509",  "var_679",  "var_849",  "var_1019",
        "var_1189", "var_1359", "var_1529", "var_1699", "var_1869", "var_2039"};
    static constexpr std::array<const char*, maxNamedLayers> prefillCacheOutputKeys{
        "var_208",  "var_374",  "var_540",  "var_706",  "var_872",  "var_1038",
        "var_1204", "var_1370", "var_1536", "var_1702", "var_1868", "var_1958"};
    // The decoder step's hidden-state output.
    static constexpr const char* decoderHiddenKey = "input";

    // Zero-filled front and back arrays. More than 12 layers cannot be named for the models:
    // MagpieError::inferenceFailed (stage "decoder_step"). A negative size is the platform's error.
    MagpieKvCache(int numLayers, int maxCacheLength, int numHeads, int headDim);

    // "cache_k<i>", "cache_v<i>" and "position<i>" for every layer.
    void addInputs(platform::ml::DictionaryFeatureProvider& features) const;
    // The back buffers under the decoder step's output names.
    void addOutputBackings(std::map<std::string, platform::ml::MultiArray>& backings) const;
    // Front and back trade places; no data is copied.
    void swapBackings();
    // Makes the step's output arrays the front arrays, layer by layer; a layer is replaced only
    // once all three of its outputs were found (MagpieError::inferenceFailed otherwise, earlier
    // layers staying replaced).
    void absorbOutputs(const platform::ml::FeatureProvider& outputs);
    // Copies the batched prefill's per-layer [2, 1, cache, heads, headDim] float16 outputs into the
    // front key and value arrays and sets every position to prefillLength. Throws
    // MagpieError::inferenceFailed (stage "decoder_prefill"); layers before a failing one stay seeded.
    void seedFromPrefillOutputs(const platform::ml::FeatureProvider& outputs, int prefillLength);

    // Positions written so far (layer 0's); 0 without layers.
    int position() const;

    const std::vector<platform::ml::MultiArray>& cachesK() const { return cachesK_; }
    const std::vector<platform::ml::MultiArray>& cachesV() const { return cachesV_; }
    const std::vector<platform::ml::MultiArray>& positions() const { return positions_; }
    int numLayers() const { return numLayers_; }
    int maxCacheLength() const { return maxCacheLength_; }
    int numHeads() const { return numHeads_; }
    int headDim() const { return headDim_; }
    bool useOutputBackings = true;

private:
    std::vector<platform::ml::MultiArray> cachesK_;
    std::vector<platform::ml::MultiArray> cachesV_;
    std::vector<platform::ml::MultiArray> positions_;
    std::vector<platform::ml::MultiArray> cachesKBack_;
    std::vector<platform::ml::MultiArray> cachesVBack_;
    std::vector<platform::ml::MultiArray> positionsBack_;
    int numLayers_;
    int maxCacheLength_;
    int numHeads_;
    int headDim_;
};

}  // namespace tessaro
