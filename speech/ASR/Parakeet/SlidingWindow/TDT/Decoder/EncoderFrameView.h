#pragma once

#include <cstdint>

#include "platform/ml/MultiArray.h"

namespace tessaro {

// A read-only strided view over an encoder output, float32 [1, H, T] or [1, T, H], one frame at a
// time, without copying the output. The element of frame t at hidden index h lies at
// basePointer + timeBaseOffset + t * timeStride + h * hiddenStride. The view holds the array, so
// basePointer stays valid while the view lives. Fields are set once by the constructor.
struct EncoderFrameView {
    int64_t hiddenSize;      // floats per frame (the expected hidden size)
    int64_t count;           // frames exposed: min(time extent, valid length)
    platform::ml::MultiArray array;
    int timeAxis;            // 2 for [1, H, T], 1 for [1, T, H]
    int hiddenAxis;          // 1 for [1, H, T], 2 for [1, T, H]
    int64_t timeStride;      // in elements
    int64_t hiddenStride;    // in elements
    int64_t timeBaseOffset;  // element offset of frame 0 from basePointer
    const float* basePointer;

    // Checks rank, batch, hidden size (the [1, H, T] layout wins when both axes match), frame
    // count and element type; throws ASRError::processingFailed naming what is wrong.
    EncoderFrameView(platform::ml::MultiArray encoderOutput, int64_t validLength, int64_t expectedHiddenSize);

    // Copies the hiddenSize floats of frame `index` to destination, consecutive floats
    // destinationStride elements apart. Throws ASRError::processingFailed for an index outside
    // [0, count), a hidden stride of 0 or an extent beyond 32-bit range.
    void copyFrame(int64_t index, float* destination, int64_t destinationStride) const;

    // Frame `index` without copying it: a float32 [1, hiddenSize, 1] view into the encoder output
    // (strides: the output's batch stride, hiddenStride, timeStride) that keeps the output alive.
    // Refuses what copyFrame refuses, with the same texts, except the destination stride.
    platform::ml::MultiArray frameArray(int64_t index) const;
    // Moves a view made by frameArray to frame `index` in place, with frameArray's checks; every
    // handle of the view sees the move.
    void moveFrameArray(platform::ml::MultiArray frame, int64_t index) const;

private:
    // The element offset of frame `index` from basePointer, after copyFrame's checks of the index,
    // the hidden stride and the 32-bit ranges of the hidden size and stride.
    int64_t checkedFrameOffset(int64_t index) const;
};

}  // namespace tessaro
