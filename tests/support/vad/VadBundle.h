#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "tests/support/repo/FakeRepositoryService.h"

// The synthetic voice activity model, as the bundle ModelNames::VAD::sileroVadFile of the "vad"
// repository. Its kind "vadUnified" takes "audio_input" [1, 4160], "hidden_state" [1, 128] and
// "cell_state" [1, 128] (float32, shapes checked by the runtime) and gives:
//  "vad_output"        the chunk's first new sample (element 64 of "audio_input"), so audio chooses
//                      the probability of each chunk
//  "new_hidden_state"  "hidden_state" + 1, and "new_cell_state" "cell_state" + 2, so the carried
//                      state shows in the next call's inputs
// With `record` the backend keeps every call's inputs (SyntheticBackend::recordedCalls under the
// name ModelNames::VAD::sileroVad).
namespace tessaro::testing::vad {

struct VadBundleOptions {
    // Output names as the model gives them.
    std::string probabilityOutput = "vad_output";
    std::string hiddenStateOutput = "new_hidden_state";
    std::string cellStateOutput = "new_cell_state";
    int64_t probabilityElements = 1;  // the probability fills every element; 0 gives an empty output
    int64_t stateOutputLength = 128;  // elements of each state output; past 128 they continue the rule
    std::vector<std::string> missingOutputs{};  // names left out of every result
    std::vector<std::string> textOutputs{};     // names given as a text instead of a multi-array
    bool record = true;
};

// Registers the kind with the synthetic backend (idempotent).
void registerVadKind();

// Writes folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc" and returns its path.
std::filesystem::path writeVadBundle(const std::filesystem::path& folder, const VadBundleOptions& options = {});
// Writes the bundle into the folder and loads it.
platform::ml::Model loadVadModel(const std::filesystem::path& folder, const VadBundleOptions& options = {});

// Serves the bundle from the fake repository service as the "vad" repository; `staging` is a
// scratch folder it is written to first.
FakeRepository& publishVadRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                     const VadBundleOptions& options = {});

// 16 kHz-timed audio at the rate whose chunk i (of 4096 samples at 16 kHz) the model reads as
// probability i: every sample holds the probability of the nearest chunk start, so the value at
// each chunk start lies 2048 samples from any step and survives resampling. Lasts
// probabilities.size() chunks.
std::vector<float> probabilityAudio(const std::vector<float>& probabilities, double sampleRate = 16000);

}  // namespace tessaro::testing::vad
