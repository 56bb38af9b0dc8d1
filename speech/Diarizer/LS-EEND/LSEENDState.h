#pragma once

#include "platform/ml/MultiArray.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"

namespace tessaro {

// The six recurrent tensors an LS-EEND model carries from one chunk to the next, all 32-bit
// float. Copying the struct shares the arrays; copy() makes independent storage.
struct LSEENDState {
    platform::ml::MultiArray encRetKv;      // [encNLayers, 1, nHeads, headDim, headDim]
    platform::ml::MultiArray encRetScale;   // [encNLayers, 1]
    platform::ml::MultiArray encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
    platform::ml::MultiArray cnnWindow;     // [1, nUnits, 2 × convDelay]
    platform::ml::MultiArray decRetKv;      // [decNLayers, maxNspks, nHeads, headDim, headDim]
    platform::ml::MultiArray decRetScale;   // [decNLayers, 1]

    // Zero tensors over aligned memory, shaped from the metadata.
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(platform::ml::MultiArray encRetKv, platform::ml::MultiArray encRetScale,
                platform::ml::MultiArray encConvCache, platform::ml::MultiArray cnnWindow,
                platform::ml::MultiArray decRetKv, platform::ml::MultiArray decRetScale);

    // Every tensor filled with zeros in place.
    void reset();
    // New aligned tensors holding this state's values; no storage is shared.
    LSEENDState copy() const;
    // This state's values into the other state's tensors.
    void copy(LSEENDState& to) const;

    // The tensors in field order, with the model input and output names of each.
    template <typename Visit>
    void forEachTensor(Visit&& visit) {
        visit("enc_kv", encRetKv);
        visit("enc_scale", encRetScale);
        visit("enc_conv_cache", encConvCache);
        visit("cnn_window", cnnWindow);
        visit("dec_kv", decRetKv);
        visit("dec_scale", decRetScale);
    }
    template <typename Visit>
    void forEachTensor(Visit&& visit) const {
        const_cast<LSEENDState*>(this)->forEachTensor(
            [&](const char* name, const platform::ml::MultiArray& tensor) { visit(name, tensor); });
    }
};

}  // namespace tessaro
