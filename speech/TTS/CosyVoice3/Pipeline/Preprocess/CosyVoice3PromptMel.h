#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace platform::dsp {
class RealFFT;
}

namespace tessaro {

// The 80-band log-mel spectrogram of a 24 kHz voice prompt recording, one frame per 480 samples,
// as the flow model takes its prompt features. compute() works in the object's scratch buffers:
// one computation at a time per object.
class CosyVoice3PromptMel {
public:
    static constexpr int64_t sampleRate = 24000;
    static constexpr int64_t nFFT = 1920;
    static constexpr int64_t hopSize = 480;
    static constexpr int64_t winSize = 1920;
    static constexpr int64_t numMels = 80;
    static constexpr float fMin = 0;
    static constexpr float fMax = 12000;
    static constexpr int64_t padLength = 720;
    static constexpr int64_t numFreqBins = nFFT / 2 + 1;

    struct Result {
        // frames x 80 values, frame-major.
        std::vector<float> mel;
        int64_t frames = 0;
    };

    CosyVoice3PromptMel();
    ~CosyVoice3PromptMel();
    CosyVoice3PromptMel(const CosyVoice3PromptMel&) = delete;
    CosyVoice3PromptMel& operator=(const CosyVoice3PromptMel&) = delete;

    // Empty audio gives no frames; audio of 1 to 720 samples is too short to be reflect-padded
    // and throws CosyVoice3Error::invalidShape; otherwise floor(n / 480) frames.
    Result compute(std::span<const float> audio);

    // Cuts the mel to exactly 2 frames per token; throws invalidShape when it has fewer.
    static std::pair<std::vector<float>, int64_t> trimToTokenRatio(std::vector<float> mel, int64_t frames,
                                                                   int64_t tokenCount);

private:
    std::vector<float> hannWindow_;
    // numMels x numFreqBins, band-major.
    std::vector<float> melBasis_;
    // A real transform of the full length 1920: never padded to a power of two, which would
    // change every value.
    std::unique_ptr<platform::dsp::RealFFT> fftSetup_;
    std::vector<float> frameBuf_;
    std::vector<float> realOut_;
    std::vector<float> imagOut_;
    std::vector<float> magnitude_;
};

}  // namespace tessaro
