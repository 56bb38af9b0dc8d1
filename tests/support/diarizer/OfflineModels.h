#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ModelDescription.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "tests/support/repo/FakeRepositoryService.h"

// Synthetic models of the offline diarizer for the synthetic backend. Audio scripts them: a
// window is cut into equal stretches, one per frame, and a stretch's mean level drives the frame.
//  Segmentation  "audio" [B, 1, N] → "segments" [B, frames, classes]: the class nearest the level
//                (clamped to the class range) scores 10, every other class 0. So a level of 1
//                is speaker 0 alone, 4 speakers 0 and 1 together, 0 silence.
//  FBank         "audio" [1, 1, N] → "fbank_features" [1, frames]: each frame's level.
//  Embedding     "fbank_features" + "weights" [1, frames] → "embedding" [1, 256]: the unit
//                direction of the voice nearest the weighted mean level (voice 0 when the weights
//                are all zero).
// Every call is recorded (SyntheticBackend::recordedCalls under the bundle's name).
namespace tessaro::testing::offline {

enum class SegmentationVariant {
    normal,
    logProbsOutput,    // the output is named "log_probs"
    otherOutputName,   // the output is named "scores"
    rank2,             // [frames, classes]: one window per prediction
    rank4,             // [B, frames, classes, 1]
    nineClasses,       // 9 classes: a level of 8 scores class 8
    noMultiArray,      // the only output is a text
    failingPrediction, // every prediction fails with "synthetic segmentation failure"
};

struct SegmentationOptions {
    SegmentationVariant variant = SegmentationVariant::normal;
    int64_t frames = 589;
    int64_t windowSamples = 160000;
};

enum class FbankInputDeclaration {
    fixed,            // [1, 1, N]
    flexibleLast,     // [1, N, 0]
    enumerated,       // declared none, enumerated [[1, 1, N]]
    ranged,           // declared none, ranges [1...1, 1...1, N...]
    none,             // no shape information
    noAudioInput,     // the input is named "samples"
};

struct FbankOptions {
    FbankInputDeclaration declaration = FbankInputDeclaration::fixed;
    int64_t windowSamples = 160000;
    int64_t frames = 589;
    bool dropOutput = false;        // no "fbank_features" in the result
    bool declaresOutput = true;     // "fbank_features" declared as an output
};

struct EmbeddingOptions {
    int64_t frames = 589;
    bool declaresWeights = true;
    bool declaresFbankInput = true;
    bool declaresOutput = true;
    bool dropOutput = false;           // no "embedding" in the result
    bool emptyOutput = false;          // "embedding" of shape [1, 0]
    bool float16Output = false;        // "embedding" as 16-bit floats
    bool weightsWithoutShape = false;  // "weights" declared with no shape information
    bool weightsFlexibleLast = false;  // "weights" declared [1, frames, 0]
};

// What every offline kind can do besides its work: recording, a thread probe, failures, NaN.
struct OfflineModelExtras {
    bool isRecorded = true;   // inputs copied into the call log (off for long recordings)
    int64_t threadProbe = 0;  // the id of a ThreadProbe each prediction touches
    // The prediction of this number (for the segmentation, 1 is its own warm-up) and every later
    // one fail with "synthetic <kind> failure" (segmentation, fbank, embedding); 0: none.
    int64_t failingFromPrediction = 0;
    int64_t nanVoice = -1;  // embedding only: this voice's embedding starts with a NaN; -1: none
    // Segmentation only: a frame follows the highest level of its stretch instead of the mean, so a
    // frame across a change of level never lands on a class in between (1 → 4 passes no 2 or 3).
    bool usesPeakLevels = false;
};

// Registers the three kinds with the synthetic backend (idempotent).
void registerOfflineKinds();

std::filesystem::path writeSegmentationBundle(const std::filesystem::path& folder, const SegmentationOptions& options = {},
                                              const OfflineModelExtras& extras = {});
std::filesystem::path writeFbankBundle(const std::filesystem::path& folder, const FbankOptions& options = {},
                                       const OfflineModelExtras& extras = {});
std::filesystem::path writeEmbeddingBundle(const std::filesystem::path& folder, const EmbeddingOptions& options = {},
                                           const OfflineModelExtras& extras = {});
platform::ml::Model loadSegmentationModel(const std::filesystem::path& folder, const SegmentationOptions& options = {});
platform::ml::Model loadFbankModel(const std::filesystem::path& folder, const FbankOptions& options = {});
platform::ml::Model loadEmbeddingModel(const std::filesystem::path& folder, const EmbeddingOptions& options = {});

// The embedding the synthetic model gives for a voice: a fixed unit vector of 256 values.
std::vector<float> voiceDirection(int64_t voice);

// A PLDA parameter file whose "data_base64" holds the text given.
std::string pldaParametersJson(const std::string& base64);
// The base64 text of the little-endian float32 values.
std::string base64OfFloats(const std::vector<float>& values);

// A PLDA rho model for whole runs: "embeddings" [n, 256] → "rho" [n, 128], the first 128 values
// of each row times `scale`.
std::filesystem::path writePldaRhoBundle(const std::filesystem::path& folder, double scale = 1.0);

// The four models from one folder (bundles written there).
struct OfflineModelSet {
    SegmentationOptions segmentation;
    FbankOptions fbank;
    EmbeddingOptions embedding;
    OfflineModelExtras segmentationExtras;
    OfflineModelExtras fbankExtras;
    OfflineModelExtras embeddingExtras;
    // Spreads the voices in the PLDA space far enough for VBx to keep them apart.
    double pldaScale = 100.0;
};

// Writes the four bundles into the folder and loads them, with the given psi and compilation time.
OfflineDiarizerModels loadOfflineModelSet(const std::filesystem::path& folder, const OfflineModelSet& models = {},
                                          std::vector<double> psi = std::vector<double>(128, 1.0),
                                          double compilationDuration = 0.0);

// Writes the four bundles (with writePldaRhoBundle) and "plda-parameters.json" (psi of `psi`)
// into folder, without the bundles named in `leftOut` (for example "FBank.mlmodelc").
void writeOfflineRepositoryFolder(const std::filesystem::path& folder, const std::vector<float>& psi,
                                  const std::vector<std::string>& leftOut = {}, const OfflineModelSet& models = {});
// Serves that folder as the diarizer repository of the fake service; `staging` is a scratch folder.
FakeRepository& publishOfflineRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                         const std::vector<float>& psi, const std::vector<std::string>& leftOut = {},
                                         const OfflineModelSet& models = {});

// Audio of `seconds` at 16 kHz whose level follows the script: (start second, end second, level)
// triples over silence.
struct LevelSpan {
    double start = 0;
    double end = 0;
    float level = 0;
};
std::vector<float> scriptedLevels(double seconds, const std::vector<LevelSpan>& spans, int64_t sampleRate = 16000);

}  // namespace tessaro::testing::offline
