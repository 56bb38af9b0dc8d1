/*
 * Keeps a decoder's per-layer key, value and position arrays outside the model and moves them
 * between predictions. The constructor builds a front set and a back set of equal shapes. Before
 * each step, addInputs puts the front set into the features. After it, one of two things happens.
 * Either the model writes into the back set handed over by addOutputBackings, and swapBackings
 * then makes that set the front. Or absorbOutputs moves the model's own returned arrays into the
 * front. seedFromPrefillOutputs instead fills the front from one batched prediction, and position
 * reads layer 0's counter.
 */
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.h"

#include <cstring>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Builds count float16 arrays of the given shape. A count of 0 yields an empty vector; the
// constructor never passes a negative count.
std::vector<MultiArray> zeroMagpieArrays(int count, const std::vector<int64_t>& shape) {
    std::vector<MultiArray> arrays;
    arrays.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) arrays.emplace_back(shape, MultiArrayDataType::float16);
    return arrays;
}

}  // namespace

MagpieKvCache::MagpieKvCache(int numLayers, int maxCacheLength, int numHeads, int headDim)
    : numLayers_(numLayers), maxCacheLength_(maxCacheLength), numHeads_(numHeads), headDim_(headDim) {
    // The check runs before any array is built, so the 12-entry key tables, which are indexed by
    // layer in every method below, are never read past their end.
    if (numLayers > maxNamedLayers) {
        throw MagpieError::inferenceFailed("decoder_step", "a cache of " + std::to_string(numLayers) +
                                                               " layers exceeds the " + std::to_string(maxNamedLayers) +
                                                               " the decoder models name");
    }
    // A negative layer count is treated as zero layers: all six vectors stay empty, every loop
    // below does nothing, and position() returns 0.
    const int layers = numLayers > 0 ? numLayers : 0;
    // With a cache length of 512, 16 heads and a head size of 64, each key or value array holds 1
    // × 512 × 16 × 64 = 524288 float16 values.
    const std::vector<int64_t> cacheShape{1, maxCacheLength, numHeads, headDim};
    cachesK_ = zeroMagpieArrays(layers, cacheShape);
    cachesV_ = zeroMagpieArrays(layers, cacheShape);
    positions_ = zeroMagpieArrays(layers, {1});
    // The back set mirrors the front shapes, so after a swap the model still gets arrays of the
    // sizes it expects.
    cachesKBack_ = zeroMagpieArrays(layers, cacheShape);
    cachesVBack_ = zeroMagpieArrays(layers, cacheShape);
    positionsBack_ = zeroMagpieArrays(layers, {1});
}

// Input names count from 0 ("cache_k0", …), while output names come from the fixed tables; the two
// schemes meet only through the shared index i.
void MagpieKvCache::addInputs(platform::ml::DictionaryFeatureProvider& features) const {
    for (size_t i = 0; i < cachesK_.size(); ++i) {
        const std::string index = std::to_string(i);
        features.set("cache_k" + index, cachesK_[i]);
        features.set("cache_v" + index, cachesV_[i]);
        features.set("position" + index, positions_[i]);
    }
}

// Only the back set is handed over, so the model writes its outputs while the front arrays it
// reads as inputs stay untouched. insert_or_assign replaces an existing entry under the same name.
void MagpieKvCache::addOutputBackings(std::map<std::string, MultiArray>& backings) const {
    for (size_t i = 0; i < cachesKBack_.size(); ++i) {
        backings.insert_or_assign(cacheKOutputKeys[i], cachesKBack_[i]);
        backings.insert_or_assign(cacheVOutputKeys[i], cachesVBack_[i]);
        backings.insert_or_assign(positionOutputKeys[i], positionsBack_[i]);
    }
}

// This is only correct right after a prediction that wrote into the backings; two swaps in a row
// restore the previous front.
void MagpieKvCache::swapBackings() {
    std::swap(cachesK_, cachesKBack_);
    std::swap(cachesV_, cachesVBack_);
    std::swap(positions_, positionsBack_);
}

// Each layer's three lookups all succeed before any of its arrays is replaced, so a layer is never
// left half-updated; the back set is not touched.
void MagpieKvCache::absorbOutputs(const platform::ml::FeatureProvider& outputs) {
    for (size_t i = 0; i < cachesK_.size(); ++i) {
        auto k = outputs.multiArray(cacheKOutputKeys[i]);
        if (!k) {
            throw MagpieError::inferenceFailed("decoder_step",
                                               std::string("missing K cache output key ") + cacheKOutputKeys[i]);
        }
        auto v = outputs.multiArray(cacheVOutputKeys[i]);
        if (!v) {
            throw MagpieError::inferenceFailed("decoder_step",
                                               std::string("missing V cache output key ") + cacheVOutputKeys[i]);
        }
        auto position = outputs.multiArray(positionOutputKeys[i]);
        if (!position) {
            throw MagpieError::inferenceFailed("decoder_step",
                                               std::string("missing position output key ") + positionOutputKeys[i]);
        }
        cachesK_[i] = std::move(*k);
        cachesV_[i] = std::move(*v);
        positions_[i] = std::move(*position);
    }
}

// The prefill output stacks key and value along the leading dimension of 2: the key half comes
// first, then the value half.
void MagpieKvCache::seedFromPrefillOutputs(const platform::ml::FeatureProvider& outputs, int prefillLength) {
    const std::vector<int64_t> expected{2, 1, maxCacheLength_, numHeads_, headDim_};
    // The elements in one key or value half; for example, 512 × 16 × 64 = 524288.
    const int64_t half = static_cast<int64_t>(maxCacheLength_) * numHeads_ * headDim_;
    for (size_t i = 0; i < cachesK_.size(); ++i) {
        const std::string name = prefillCacheOutputKeys[i];
        const auto output = outputs.multiArray(name);
        if (!output) throw MagpieError::inferenceFailed("decoder_prefill", "missing prefill output key " + name);
        if (output->dataType() != MultiArrayDataType::float16) {
            throw MagpieError::inferenceFailed("decoder_prefill",
                                               "prefill output " + name + " dtype is " +
                                                   std::to_string(static_cast<int>(output->dataType())) +
                                                   ", expected fp16");
        }
        if (output->shape() != expected) {
            throw MagpieError::inferenceFailed("decoder_prefill",
                                               "prefill output " + name + " has unexpected shape " +
                                                   platform::foundation::describeList(output->shape()));
        }
        // With dense strides, the key half is the first `bytes` bytes and the value half starts
        // right after it: 524288 elements × 2 bytes = 1048576 bytes each.
        if (output->hasDenseStrides()) {
            const auto* source = static_cast<const unsigned char*>(output->dataPointer());
            const size_t bytes = static_cast<size_t>(half) * sizeof(uint16_t);
            std::memcpy(cachesK_[i].dataPointer(), source, bytes);
            std::memcpy(cachesV_[i].dataPointer(), source + bytes, bytes);
        } else {
            // Without dense strides, values are moved one flat element index at a time through
            // value/setValue instead of raw memory.
            for (int64_t j = 0; j < half; ++j) {
                cachesK_[i].setValue(j, output->value(j));
                cachesV_[i].setValue(j, output->value(half + j));
            }
        }
        // Every layer gets a new position array set to prefillLength. With 40 context positions,
        // each layer reads 40, and synthesizeFrames later subtracts that from the cache length to
        // bound its steps.
        MultiArray position({1}, MultiArrayDataType::float16);
        position.setValue(0, prefillLength);
        positions_[i] = std::move(position);
    }
}

// The float16 counter is widened to float and then truncated to int.
int MagpieKvCache::position() const {
    if (numLayers_ <= 0 || positions_.empty()) return 0;
    return static_cast<int>(static_cast<float>(positions_[0].value(0)));
}

}  // namespace tessaro
