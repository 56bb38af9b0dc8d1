/*
 * Shared buffer helpers for the streaming recognizers. Audio enters through the live converter,
 * and whole chunks are read out under the caller's mutex. At the end of a stream,
 * processBufferedRemainder decodes a snapshot of the buffer in chunks and hands the leftover to
 * processRemainingAudio for zero padding. The caller owns the buffer, the lock and the token list.
 */
#include "speech/ASR/Shared/StreamingAsrUtils.h"

#include <stdexcept>

#include "platform/audio/PCMBuffer.h"
#include "speech/ASR/Shared/LiveAudioConverter.h"
#include "speech/ASR/Shared/Tokenizer.h"

namespace tessaro::StreamingAsrUtils {

void appendAudio(const platform::audio::PCMBuffer& buffer, LiveAudioConverter& converter,
                 std::vector<float>& audioBuffer) {
    converter.convert(buffer, audioBuffer);
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                      int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, size_t chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk) {
    if (audioBuffer.empty()) return false;
    // Example: 700 samples with chunkSamples 2000 get 1300 zeros appended before the chunk is
    // handed over.
    if (audioBuffer.size() < chunkSamples) audioBuffer.resize(chunkSamples, 0.0f);
    processChunk(std::span<const float>(audioBuffer.data(), chunkSamples));
    audioBuffer.clear();
    return true;
}

bool copyLeadingChunk(std::mutex& mutex, const std::vector<float>& audioBuffer, size_t chunkSamples,
                      std::vector<float>& chunk) {
    std::lock_guard lock(mutex);
    if (audioBuffer.size() < chunkSamples) return false;
    chunk.assign(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
    return true;
}

void processBufferedRemainder(std::mutex& mutex, const std::vector<float>& audioBuffer, size_t chunkSamples,
                              size_t shiftSamples,
                              const std::function<void(std::span<const float>, size_t consumedSamples)>& processChunk) {
    // A zero shift would never end the loop below, and a shift longer than the chunk would skip
    // samples between chunks.
    if (chunkSamples == 0 || shiftSamples == 0 || shiftSamples > chunkSamples) {
        throw std::invalid_argument("Streaming chunks must be longer than zero and advance by at most a chunk");
    }
    std::vector<float> copy;
    {
        std::lock_guard lock(mutex);
        copy = audioBuffer;
    }
    size_t offset = 0;
    // offset never passes copy.size(), so the unsigned subtraction cannot wrap. Example: 5000
    // samples, chunk 2000 and shift 1000 decode chunks at 0, 1000, 2000 and 3000, leaving 1000
    // samples from offset 4000.
    for (; copy.size() - offset >= chunkSamples; offset += shiftSamples) {
        processChunk(std::span<const float>(copy.data() + offset, chunkSamples), shiftSamples);
    }
    std::vector<float> rest(copy.begin() + static_cast<std::ptrdiff_t>(offset), copy.end());
    // Taken before padding, so the last chunk reports only its real samples as consumed; an empty
    // rest calls nothing.
    const size_t restSamples = rest.size();
    processRemainingAudio(rest, chunkSamples,
                          [&](std::span<const float> chunk) { processChunk(chunk, restSamples); });
}

std::string decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace tessaro::StreamingAsrUtils
