#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "speech/Diarizer/Core/DiarizerModels.h"
#include "tests/support/repo/FakeRepositoryService.h"

// Synthetic models of the online diarizer, driven by the audio so that a test scripts who speaks
// when.
//
// Segmentation ("audio" [1, 1, 160000] → "segments" [1, 589, 7], kind "onlineSegmentation"): frame
// f gets score 1 for the powerset class that the mean level of samples [270 f, 270 f + 270) names
// (its tenths digit, see frameLevel) and 0 for the others.
//
// Embedding ("waveform" [3, 160000], "mask" [3, F] → "embedding" [3, 256], kind
// "onlineEmbedding"): the mask-weighted mean of row 0's frame levels names a voice (its hundredths
// digit); row 0 of the output is that voice's unit axis, turning towards the next axis for a
// mixed mean, so one voice gives distance near 0 and two voices distance near 1. A zero mask gives
// zeros.
//
// Both record their inputs (SyntheticBackend::recordedCalls under "pyannote_segmentation" and
// "wespeaker_v2").
namespace tessaro::testing::diarizer {

inline constexpr int64_t samplesPerFrame = 270;
inline constexpr int64_t framesPerWindow = 589;
inline constexpr int64_t windowSamples = 160000;
inline constexpr double frameStep = 0.016875;

struct SegmentationModelOptions {
    bool declareOutputShape = true;
    bool missingOutput = false;
    bool paddedStrides = false;  // the output's rows padded to 16 classes (padding -777)
    std::vector<int64_t> outputShape{1, framesPerWindow, 7};  // wrong rank or eight classes
    std::vector<int64_t> tiedClasses{};  // when the frame's class is one of these, all of them score 1
    std::string failLoad{};
    bool record = true;
};

struct EmbeddingModelOptions {
    bool missingOutput = false;
    int64_t outputLength = 256;  // values of row 0; fewer gives a short output
    std::string failLoad{};
    bool record = true;
};

void registerOnlineDiarizerKinds();

// Level of a frame where `voice` (1 to 9) is alone in local slot `slot` (0 to 2); class alone.
float frameLevel(int slot, int voice);
// Level of a frame of the powerset class (0 silence, 4 to 6 overlaps).
float classLevel(int powersetClass);

// Sets frames [firstFrame, endFrame) of the window starting at `windowStart` to the level.
void setFrames(std::vector<float>& audio, int64_t windowStart, int64_t firstFrame, int64_t endFrame, float level);

std::filesystem::path writeSegmentationBundle(const std::filesystem::path& folder,
                                              const SegmentationModelOptions& options = {});
std::filesystem::path writeEmbeddingBundle(const std::filesystem::path& folder,
                                           const EmbeddingModelOptions& options = {});
// Both bundles written to the folder and loaded through the local path.
DiarizerModels loadOnlineDiarizerModels(const std::filesystem::path& folder,
                                        const SegmentationModelOptions& segmentation = {},
                                        const EmbeddingModelOptions& embedding = {});
// Serves both bundles as the "speaker-diarization-coreml" repository.
FakeRepository& publishOnlineDiarizerRepository(FakeRepositoryService& service, const std::filesystem::path& staging);

}  // namespace tessaro::testing::diarizer
