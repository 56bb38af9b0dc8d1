/*
 * Implements StreamingChunkQueue over one vector with a read head. append adds floats at the end.
 * The pops return spans into the vector and move the head by whole chunks only, so the context
 * behind the head is read again by the next window. Consumed floats are erased only by append,
 * when the storage would otherwise grow.
 */
#include "speech/Diarizer/LS-EEND/StreamingChunkQueue.h"

#include <algorithm>
#include <string>

#include "speech/Diarizer/LS-EEND/LSEENDError.h"

namespace tessaro {

StreamingChunkQueue::StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength,
                                         int64_t rowStride)
    : stride(rowStride),
      contextFloats((leftContextLength + rightContextLength) * rowStride),
      chunkFloats(chunkLength * rowStride),
      paddedChunkFloats(chunkFloats + contextFloats),
      leftContextFloats(leftContextLength * rowStride) {
    // The right context alone may be negative, provided a chunk with its whole context still spans
    // at least one row.
    if (chunkLength < 1 || rowStride < 1 || leftContextLength < 0 ||
        chunkLength + leftContextLength + rightContextLength < 1) {
        throw LSEENDError::initializationFailed(
            "A streaming chunk queue needs a chunk of at least one row of at least one float, a left context of at "
            "least zero rows and windows of at least one row; got chunk " +
            std::to_string(chunkLength) + ", left context " + std::to_string(leftContextLength) + ", right context " +
            std::to_string(rightContextLength) + ", stride " + std::to_string(rowStride));
    }
    // Room for two padded chunks lets append compact in place instead of reallocating in the usual
    // case. The left context's zeros come before the first real row.
    buffer.reserve(static_cast<size_t>(2 * paddedChunkFloats));
    buffer.assign(static_cast<size_t>(leftContextFloats), 0.0f);
}

// A pop moves past a whole chunk, so it needs that chunk queued even when its window, with a
// whole context below zero, is shorter.
int64_t StreamingChunkQueue::readyChunks() const {
    // With a chunk of 10 rows, a context of 4 rows, stride 1 and 27 unread floats, (27 − 4) / 10
    // gives 2 ready chunks.
    return std::max<int64_t>(0, (unreadFloats() - std::max<int64_t>(contextFloats, 0)) / chunkFloats);
}

void StreamingChunkQueue::append(std::span<const float> values) {
    // Erasing the consumed prefix frees capacity. insert can still reallocate when values exceed
    // what remains, and that also ends earlier spans.
    if (buffer.capacity() < buffer.size() + values.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + head);
        head = 0;
    }
    buffer.insert(buffer.end(), values.begin(), values.end());
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (!hasChunk()) return std::nullopt;
    const std::span<const float> chunk(buffer.data() + head, static_cast<size_t>(paddedChunkFloats));
    // The head moves only past the chunk, so the next window begins with this one's trailing
    // context.
    head += chunkFloats;
    return chunk;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    const int64_t chunks = readyChunks();
    if (chunks == 0) return std::nullopt;
    // With 2 ready chunks of 10 floats and a context of 4, the run is 24 floats and the head moves
    // 20.
    const std::span<const float> run(buffer.data() + head, static_cast<size_t>(chunks * chunkFloats + contextFloats));
    head += chunks * chunkFloats;
    return run;
}

void StreamingChunkQueue::reset() {
    // Back to the constructed state: only the left context's zeros, with the reserved capacity
    // kept.
    head = 0;
    buffer.clear();
    buffer.resize(static_cast<size_t>(leftContextFloats), 0.0f);
}

}  // namespace tessaro
