#include "speech/Diarizer/LS-EEND/StreamingChunkQueue.h"

#include <algorithm>

namespace tessaro {

StreamingChunkQueue::StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength,
                                         int64_t rowStride)
    : stride(rowStride),
      contextFloats((leftContextLength + rightContextLength) * rowStride),
      chunkFloats(chunkLength * rowStride),
      paddedChunkFloats(chunkFloats + contextFloats),
      leftContextFloats(leftContextLength * rowStride) {
    buffer.reserve(static_cast<size_t>(2 * paddedChunkFloats));
    buffer.assign(static_cast<size_t>(leftContextFloats), 0.0f);
}

int64_t StreamingChunkQueue::readyChunks() const {
    if (chunkFloats <= 0) return 0;
    return std::max<int64_t>(0, (unreadFloats() - contextFloats) / chunkFloats);
}

void StreamingChunkQueue::append(std::span<const float> values) {
    if (buffer.capacity() < buffer.size() + values.size()) {
        buffer.erase(buffer.begin(), buffer.begin() + head);
        head = 0;
    }
    buffer.insert(buffer.end(), values.begin(), values.end());
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (chunkFloats <= 0 || unreadFloats() < paddedChunkFloats) return std::nullopt;
    const std::span<const float> chunk(buffer.data() + head, static_cast<size_t>(paddedChunkFloats));
    head += chunkFloats;
    return chunk;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (chunkFloats <= 0 || unreadFloats() < paddedChunkFloats) return std::nullopt;
    const int64_t chunks = (unreadFloats() - contextFloats) / chunkFloats;
    const std::span<const float> run(buffer.data() + head, static_cast<size_t>(chunks * chunkFloats + contextFloats));
    head += chunks * chunkFloats;
    return run;
}

void StreamingChunkQueue::reset() {
    head = 0;
    buffer.clear();
    buffer.resize(static_cast<size_t>(leftContextFloats), 0.0f);
}

}  // namespace tessaro
