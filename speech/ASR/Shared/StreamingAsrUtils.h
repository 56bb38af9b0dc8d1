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

class LiveAudioConverter;
class Tokenizer;

// Buffer and text steps the streaming recognizers share. Stateless.
namespace StreamingAsrUtils {

// Converts the buffer through the stream's converter and appends its samples; on a conversion
// error nothing is appended.
void appendAudio(const platform::audio::PCMBuffer& buffer, LiveAudioConverter& converter,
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

// The end of a stream over a copy of audioBuffer taken under mutex, so that only processChunk
// changes the buffer: every sample of the copy is decoded, in whole chunks that advance by
// shiftSamples (there are some only when audio came in after the caller's last chunk) and then
// processRemainingAudio on the rest. processChunk is told how many samples the chunk consumes from
// the front of the buffer: shiftSamples, and for the last chunk all of its real samples. Samples
// appended meanwhile are not in the copy and stay buffered.
void processBufferedRemainder(std::mutex& mutex, const std::vector<float>& audioBuffer, size_t chunkSamples,
                              size_t shiftSamples,
                              const std::function<void(std::span<const float>, size_t consumedSamples)>& processChunk);

std::string decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer);

}  // namespace StreamingAsrUtils

}  // namespace tessaro
