#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/ModelConfiguration.h"
#include "platform/ml/MultiArray.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ParakeetLanguageModels.h"
#include "speech/DownloadUtils.h"

namespace tessaro {

// Mandarin Chinese (zh-CN) recognition with the Parakeet CTC models: preprocessor, encoder and CTC
// decoder run once over a fixed window of maxAudioSamples samples, and the per-frame scores are
// decoded greedily. Longer audio is cut, not chunked. Holds nothing a call changes, so calls from
// several threads may run at once; the loaded models live as long as the manager.
class CtcZhCnManager {
public:
    using Models = ParakeetLanguageModels<CtcZhCnConfig>;

    static constexpr int defaultMaxAudioSamples = 240000;  // 15 s at 16 kHz
    static constexpr int defaultSampleRate = 16000;

    CtcZhCnManager(Models models, int maxAudioSamples, int sampleRate);

    // Fetches the bundle into the default cache folder when it is missing and loads it (absent
    // configuration: the bundle's default); useInt8Encoder picks "Encoder-v2-int8.mlmodelc", else
    // "Encoder-v1-fp32.mlmodelc". The manager's window is 240000 samples at 16000 Hz.
    static CtcZhCnManager load(bool useInt8Encoder,
                               const std::optional<platform::ml::ModelConfiguration>& configuration,
                               const DownloadUtils::ProgressHandler& progressHandler);

    // Mono samples at sampleRate(), taken as they are; audioLength is the count of valid samples
    // (absent: all of them). Samples beyond the window are cut, a shorter input is padded with
    // zeros. Fails with ASRError::processingFailed when a model output is missing or the decoder's
    // "ctc_logits" is not [1, T, V]; model errors pass on unchanged.
    std::string transcribe(const std::vector<float>& audio, std::optional<size_t> audioLength) const;
    // Any audio file, converted to mono at sampleRate(); its converted sample count is the valid
    // length. Conversion and file errors pass on unchanged.
    std::string transcribe(const std::filesystem::path& audioURL) const;

    const Models& models() const noexcept { return models_; }
    int maxAudioSamples() const noexcept { return maxAudioSamples_; }
    int sampleRate() const noexcept { return sampleRate_; }

private:
    struct MelOutput {
        platform::ml::MultiArray mel;
        platform::ml::MultiArray melLength;
    };

    MelOutput runPreprocessor(const std::vector<float>& audio, size_t audioLength) const;
    platform::ml::MultiArray runEncoder(const MelOutput& mel) const;
    platform::ml::MultiArray runCtcDecoder(const platform::ml::MultiArray& encoderOutput) const;
    std::string greedyCtcDecode(const platform::ml::MultiArray& logits) const;

    Models models_;
    int maxAudioSamples_;
    int sampleRate_;
};

}  // namespace tessaro
