/*
 * Builds, clears and copies the six recurrent tensors of an LS-EEND stream. The metadata
 * constructor allocates zeroed, aligned float32 tensors in the shapes the header lists. The array
 * constructor takes over the arrays it is given, as predict does with model outputs. reset zeroes
 * in place, copy() detaches into new storage, and copy(to) writes values into tensors the other
 * state already owns.
 */
#include "speech/Diarizer/LS-EEND/LSEENDState.h"

#include <cstdint>
#include <vector>

#include "speech/Shared/ANEMemoryUtils.h"

namespace tessaro {

namespace {

using platform::ml::MultiArray;

MultiArray zeroTensor(const std::vector<int64_t>& shape) {
    MultiArray tensor =
        ANEMemoryUtils::createAlignedArray(shape, platform::ml::MultiArrayDataType::float32, /*zeroClear=*/true);
    tensor.fill(0.0);
    return tensor;
}

}  // namespace

// headDim is nUnits / nHeads by integer division. With nUnits 256 and nHeads 4 it is 64, so
// encRetKv is [encNLayers, 1, 4, 64, 64]. With nHeads 0, headDim is 0 and both kv tensors are
// empty.
LSEENDState::LSEENDState(const LSEENDMetadata& metadata)
    : encRetKv(zeroTensor({metadata.encNLayers, 1, metadata.nHeads, metadata.headDim(), metadata.headDim()})),
      encRetScale(zeroTensor({metadata.encNLayers, 1})),
      encConvCache(zeroTensor({metadata.encNLayers, 1, metadata.convKernelSize, metadata.nUnits})),
      cnnWindow(zeroTensor({1, metadata.nUnits, 2 * metadata.convDelay})),
      decRetKv(zeroTensor({metadata.decNLayers, metadata.maxNspks, metadata.nHeads, metadata.headDim(),
                           metadata.headDim()})),
      decRetScale(zeroTensor({metadata.decNLayers, 1})) {}

LSEENDState::LSEENDState(MultiArray encRetKv, MultiArray encRetScale, MultiArray encConvCache, MultiArray cnnWindow,
                         MultiArray decRetKv, MultiArray decRetScale)
    : encRetKv(std::move(encRetKv)),
      encRetScale(std::move(encRetScale)),
      encConvCache(std::move(encConvCache)),
      cnnWindow(std::move(cnnWindow)),
      decRetKv(std::move(decRetKv)),
      decRetScale(std::move(decRetScale)) {}

void LSEENDState::reset() {
    forEachTensor([](const char*, MultiArray& tensor) { tensor.fill(0.0); });
}

LSEENDState LSEENDState::copy() const {
    // The struct copy still shares every array with this state, so each tensor is replaced below
    // before the result is returned.
    LSEENDState result = *this;
    result.forEachTensor([](const char*, MultiArray& tensor) {
        // A fresh aligned array of the same shape and type. strideAwareCopy moves the values even
        // where the source's strides differ from the new layout.
        MultiArray fresh = ANEMemoryUtils::createAlignedArray(tensor.shape(), tensor.dataType(), /*zeroClear=*/true);
        ANEMemoryUtils::strideAwareCopy(tensor, fresh);
        tensor = std::move(fresh);
    });
    return result;
}

// The target keeps its own storage, so its tensors need the same shapes as this state's.
void LSEENDState::copy(LSEENDState& to) const {
    ANEMemoryUtils::strideAwareCopy(encRetKv, to.encRetKv);
    ANEMemoryUtils::strideAwareCopy(encRetScale, to.encRetScale);
    ANEMemoryUtils::strideAwareCopy(encConvCache, to.encConvCache);
    ANEMemoryUtils::strideAwareCopy(cnnWindow, to.cnnWindow);
    ANEMemoryUtils::strideAwareCopy(decRetKv, to.decRetKv);
    ANEMemoryUtils::strideAwareCopy(decRetScale, to.decRetScale);
}

}  // namespace tessaro
