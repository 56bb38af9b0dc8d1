#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessaro {

// A float FIFO cut into fixed chunks with overlapping context: each emitted chunk is one chunk
// of rows plus its left and right context, and consuming it advances by the chunk alone, so the
// next chunk starts with this one's trailing context. Rows are `stride` floats. A returned slice
// stays valid until the next append or reset.
struct StreamingChunkQueue {
    int64_t stride = 1;
    int64_t contextFloats = 0;      // (left + right context rows) × stride
    int64_t chunkFloats = 0;        // consumed per emitted chunk
    int64_t paddedChunkFloats = 0;  // one emitted chunk with its context
    int64_t leftContextFloats = 0;  // zeros at the front after creation and reset
    int64_t head = 0;               // first unread float
    std::vector<float> buffer;

    // Lengths in rows. Starts holding the left context's zeros. Throws
    // LSEENDError::initializationFailed unless the chunk and the stride are at least 1, the left
    // context at least 0 and a chunk with its whole context at least one row. A whole context below
    // zero gives windows that end before the next one starts, each still a chunk apart.
    StreamingChunkQueue(int64_t chunkLength, int64_t leftContextLength, int64_t rightContextLength, int64_t stride);

    int64_t unreadFloats() const { return static_cast<int64_t>(buffer.size()) - head; }
    int64_t readyChunks() const;
    bool hasChunk() const { return readyChunks() > 0; }
    // Consumed floats not yet compacted still count as content.
    bool isEmpty() const { return buffer.empty(); }

    // Compacts the consumed prefix first when the storage would otherwise have to grow.
    void append(std::span<const float> values);
    // One chunk with its context, or nothing when not enough is queued: a pop needs the whole chunk
    // it moves past, so the read head never passes what is queued.
    std::optional<std::span<const float>> popNextChunk();
    // Every whole chunk that is ready, as one run with the context around it, or nothing. With a
    // whole context below zero the run also holds the rows between the windows.
    std::optional<std::span<const float>> popAllChunks();
    void reset();
};

}  // namespace tessaro
