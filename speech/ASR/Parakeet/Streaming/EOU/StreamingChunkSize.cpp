/*
 * Each chunk size's geometry is one row of a fixed table indexed by the enum's underlying value,
 * so every accessor is a single table read. Rows must stay in Case order, and at() throws
 * std::out_of_range for a value beyond the three rows.
 */
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"

#include <array>

namespace tessaro {

namespace {

struct ChunkGeometry {
    int64_t durationMs;
    int64_t chunkSamples;
    int64_t shiftSamples;
    int64_t melFrames;
    int64_t validOutputLen;
    int64_t preCacheSize;
    const char* modelSubdirectory;
    Repo::Case repo;
};

// In case order.
constexpr std::array<ChunkGeometry, 3> chunkGeometries{{
    {160, 2560, 1280, 17, 2, 16, "160ms", Repo::Case::parakeetEou160},
    {630, 10080, 5120, 64, 4, 9, "320ms", Repo::Case::parakeetEou320},
    {1280, 20480, 20480, 129, 16, 16, "1280ms", Repo::Case::parakeetEou1280},
}};

// ms320 has value 1 and reads the second row: 10080 samples per chunk, advancing by 5120. Since
// 2560 samples for 160 ms is 16 samples per millisecond, those are 630 ms and 320 ms. ms1280's
// shift equals its chunk, so its chunks do not overlap.
const ChunkGeometry& geometryOf(StreamingChunkSize size) { return chunkGeometries.at(static_cast<size_t>(size.value())); }

}  // namespace

int64_t StreamingChunkSize::durationMs() const { return geometryOf(*this).durationMs; }
int64_t StreamingChunkSize::chunkSamples() const { return geometryOf(*this).chunkSamples; }
int64_t StreamingChunkSize::shiftSamples() const { return geometryOf(*this).shiftSamples; }
int64_t StreamingChunkSize::melFrames() const { return geometryOf(*this).melFrames; }
int64_t StreamingChunkSize::validOutputLen() const { return geometryOf(*this).validOutputLen; }
int64_t StreamingChunkSize::preCacheSize() const { return geometryOf(*this).preCacheSize; }
std::string StreamingChunkSize::modelSubdirectory() const { return geometryOf(*this).modelSubdirectory; }
Repo StreamingChunkSize::repo() const { return geometryOf(*this).repo; }

}  // namespace tessaro
