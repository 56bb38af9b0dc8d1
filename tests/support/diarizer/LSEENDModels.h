#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "speech/Diarizer/LS-EEND/LSEENDModel.h"
#include "speech/ModelNames.h"
#include "tests/support/repo/FakeRepositoryService.h"

// A synthetic LS-EEND model (kind "lseend") with tiny dimensions, driven by its features: output
// frame t of a chunk reads feature frame contextSize + (t − convDelay) × subsampling of the
// window (so it lags by convDelay frames, as the real convolution does); when the mean of one half
// of the mel bands is above `speechLevel` and above the other half's by more than that, the slot of the louder half (0: low bands, 1: high
// bands) gets 0.9 and every other slot 0.05. Every "…_new" state output is its input + 1, so
// enc_scale counts the predictions since the state was zero.
namespace tessaro::testing::lseend {

inline constexpr float speechLevel = 1.0f;
inline constexpr float activeProbability = 0.9f;
inline constexpr float silentProbability = 0.05f;

// 8000 Hz, hop 40, window 80 (FFT 128), 8 mel bands, chunks of 4 output frames of 2 feature frames
// (10 ms each), context 2, convolution delay 1, 2 speakers, width 4 in 2 heads, one layer each.
LSEENDMetadata tinyMetadata();
// The metadata as the bundles carry it: snake-case keys.
std::string snakeCaseConfig(const LSEENDMetadata& metadata);

struct LSEENDModelOptions {
    LSEENDMetadata metadata = tinyMetadata();
    // The "config" text; none: the snake-case form of metadata. hasConfig false: no "config" key.
    std::optional<std::string> config;
    bool hasConfig = true;
    std::vector<std::string> droppedOutputs{};
    int64_t probsRowStride = 0;        // 0: dense rows
    int64_t probsInnermostStride = 1;
    std::vector<int64_t> probsShape{};  // empty: [1, chunkSize, maxSpeakers]
    std::string failPrediction{};       // every prediction fails with this
    std::optional<int64_t> failFromStep;  // predictions fail once enc_scale reaches this
    bool record = false;
};

inline constexpr const char* bundleName = "ls_eend_test.mlmodelc";

std::filesystem::path writeLSEENDBundle(const std::filesystem::path& folder, const LSEENDModelOptions& options = {},
                                        const std::string& name = bundleName);
std::shared_ptr<LSEENDModel> loadLSEENDModel(const std::filesystem::path& folder,
                                             const LSEENDModelOptions& options = {});

// Serves the variant's bundle for the step at "optimized/<code>/<N>00ms/" of the LS-EEND repository.
FakeRepository& publishLSEENDRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize step);

// Tones at the model's rate: `lowHz` speaks for slot 0, `highHz` for slot 1.
inline constexpr double lowToneHz = 300.0;
inline constexpr double highToneHz = 3000.0;
struct ToneSpan {
    double frequencyHz;  // 0: silence
    double seconds;
};
// Tones fade in and out over 10 ms.
std::vector<float> toneSequence(const std::vector<ToneSpan>& spans, double sampleRate = 8000.0);

}  // namespace tessaro::testing::lseend
