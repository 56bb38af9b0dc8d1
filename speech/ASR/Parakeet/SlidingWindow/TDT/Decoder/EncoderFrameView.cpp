/*
 * Builds and serves the strided frame view over an encoder output. The constructor checks the
 * array and fixes which axis is time and which is hidden. Every frame accessor then goes through
 * checkedFrameOffset, so the index, stride and range checks live in one place. copyFrame copies a
 * frame's floats out. frameArray and moveFrameArray give the joint a view into the same storage,
 * which is moved from frame to frame instead of being copied.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "platform/dsp/Blas.h"
#include "platform/foundation/TextFormat.h"
#include "speech/ASR/Parakeet/ASRError.h"

namespace tessaro {

namespace {

using platform::foundation::describeList;
using platform::ml::MultiArrayDataType;

}  // namespace

EncoderFrameView::EncoderFrameView(platform::ml::MultiArray encoderOutput, int64_t validLength,
                                   int64_t expectedHiddenSize)
    : hiddenSize(expectedHiddenSize),
      count(0),
      array(std::move(encoderOutput)),
      timeAxis(2),
      hiddenAxis(1),
      timeStride(0),
      hiddenStride(0),
      timeBaseOffset(0),
      basePointer(nullptr) {
    const auto& shape = array.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + describeList(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // The expected size is tried first on axis 1, then on axis 2. For example, expected 1024 with
    // shape [1, 1024, 188] gives timeAxis 2, while [1, 188, 1024] gives timeAxis 1.
    if (shape[1] == expectedHiddenSize) {
        timeAxis = 2;
        hiddenAxis = 1;
    } else if (shape[2] == expectedHiddenSize) {
        timeAxis = 1;
        hiddenAxis = 2;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + describeList(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    const auto& strides = array.strides();
    timeStride = strides[static_cast<size_t>(timeAxis)];
    hiddenStride = strides[static_cast<size_t>(hiddenAxis)];
    const int64_t timeExtent = shape[static_cast<size_t>(timeAxis)];
    // Frames past validLength are hidden. For example, shape [1, 1024, 188] with validLength 150
    // exposes frames 0 to 149. A validLength of 0 or less throws on the next line.
    count = std::min(timeExtent, validLength);
    if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (array.dataType() != MultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(platform::ml::dataTypeName(array.dataType())));
    }
    basePointer = array.data<float>();
    // The runtime's strides are never negative; the offset keeps such a layout addressable anyway.
    timeBaseOffset = timeStride >= 0 ? 0 : (timeExtent - 1) * timeStride;
}

int64_t EncoderFrameView::checkedFrameOffset(int64_t index) const {
    if (index < 0 || index >= count) {
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    }
    // With contiguous strides for [1, H, T], timeStride is 1 and hiddenStride is T, so frame 5
    // starts at element 5 and its floats lie T apart.
    const int64_t offset = index * timeStride + timeBaseOffset;
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    // These checks run on every call, not in the constructor, so a layout they refuse is accepted
    // at construction and fails only when a frame is read.
    if (!std::in_range<int32_t>(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!std::in_range<int32_t>(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    return offset;
}

void EncoderFrameView::copyFrame(int64_t index, float* destination, int64_t destinationStride) const {
    const int64_t offset = checkedFrameOffset(index);
    if (!std::in_range<int32_t>(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    const float* source = basePointer + offset;
    // A single block copy is used only when both sides are contiguous. memmove tolerates
    // overlapping ranges, and a destination equal to the source skips the copy.
    if (hiddenStride == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, static_cast<size_t>(hiddenSize) * sizeof(float));
        return;
    }
    // Any other stride, such as a [1, H, T] source whose floats lie T apart, goes through the
    // strided copy.
    platform::dsp::copyStrided(static_cast<size_t>(hiddenSize), source, hiddenStride, destination, destinationStride);
}

platform::ml::MultiArray EncoderFrameView::frameArray(int64_t index) const {
    const auto& strides = array.strides();
    // The time stride is kept on the view's unit time axis, so the view has shape [1, hiddenSize,
    // 1] in either source layout.
    return platform::ml::MultiArray::view(array, checkedFrameOffset(index), {1, hiddenSize, 1},
                                          {strides[0], hiddenStride, timeStride});
}

void EncoderFrameView::moveFrameArray(platform::ml::MultiArray frame, int64_t index) const {
    frame.moveView(array, checkedFrameOffset(index));
}

}  // namespace tessaro
