#include "speech/ASR/Shared/StreamingAsrUtils.h"

#include "platform/audio/PCMBuffer.h"
#include "speech/ASR/Shared/Tokenizer.h"
#include "speech/Shared/AudioConverter.h"

namespace tessaro::StreamingAsrUtils {

void appendAudio(const platform::audio::PCMBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer) {
    const std::vector<float> samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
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
                              const std::function<void(std::span<const float>, size_t bufferedSamples)>& processChunk) {
    std::vector<float> remainder;
    {
        std::lock_guard lock(mutex);
        remainder = audioBuffer;
    }
    const size_t bufferedSamples = remainder.size();
    processRemainingAudio(remainder, chunkSamples,
                          [&](std::span<const float> chunk) { processChunk(chunk, bufferedSamples); });
}

std::string decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace tessaro::StreamingAsrUtils
