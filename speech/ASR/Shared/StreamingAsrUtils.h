#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace platform::audio {
class PCMBuffer;
}

namespace tessaro {

class AudioConverter;
class Tokenizer;

// Buffer and text steps the streaming recognizers share. Stateless.
namespace StreamingAsrUtils {

// Converts the buffer and appends its samples; on a conversion error nothing is appended.
void appendAudio(const platform::audio::PCMBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer);

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                      int64_t& processedChunks);

// The end-of-stream step: pads a non-empty buffer with zeros to one chunk, hands its first
// chunkSamples samples to processChunk once and empties it. Returns false, calling nothing, for
// an empty buffer. When processChunk throws, the error passes on and the buffer keeps its padded
// contents.
bool processRemainingAudio(std::vector<float>& audioBuffer, size_t chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk);

// Copies the first chunkSamples samples of audioBuffer, read under mutex, into chunk. Returns
// false, leaving chunk as it was, when fewer are buffered.
bool copyLeadingChunk(std::mutex& mutex, const std::vector<float>& audioBuffer, size_t chunkSamples,
                      std::vector<float>& chunk);

// processRemainingAudio on a copy of audioBuffer taken under mutex, so that the buffer itself is
// only changed by processChunk; it is also told how many of the chunk's samples were buffered.
void processBufferedRemainder(std::mutex& mutex, const std::vector<float>& audioBuffer, size_t chunkSamples,
                              const std::function<void(std::span<const float>, size_t bufferedSamples)>& processChunk);

std::string decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer);

}  // namespace StreamingAsrUtils

}  // namespace tessaro
