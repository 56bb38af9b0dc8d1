/*
 * Builds a synthetic voice activity model for tests. writeVadBundle registers the "vadUnified"
 * function kind, declares three float32 inputs and three outputs named by the options, and stores
 * the options as bundle parameters; predictVad reads them back on every call. loadVadModel and
 * publishVadRepository both go through writeVadBundle, so the kind is registered before any load.
 * probabilityAudio builds audio whose chunk-start samples carry chosen probabilities, and
 * predictVad echoes that value as the chunk's probability.
 */
#include "tests/support/vad/VadBundle.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/foundation/Json.h"
#include "platform/ml/MultiArray.h"
#include "speech/ModelNames.h"
#include "speech/Repo.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::vad {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Each call sees 64 context samples followed by one 4096-sample chunk, so "audio_input" has 4160
// elements and element 64 is the chunk's first new sample.
constexpr int64_t vadContextSamples = 64;
constexpr int64_t vadChunkSamples = 4096;
constexpr int64_t vadStateSize = 128;

// The runtime checked the inputs against the declared ones before the call.
MultiArray vadInput(const FeatureProvider& input, const std::string& name) {
    return input.multiArray(name).value();
}

// The state plus the step, over as many elements as asked (the input's length, then the step alone).
MultiArray steppedState(const MultiArray& state, int64_t length, float step) {
    // The output takes its length from the caller, not from the input. Example: a 128-element
    // state stepped to length 130 with step 1 gives in[i] + 1 for i below 128, then 1 at 128 and
    // 129. A length under 128 drops the tail.
    MultiArray next({1, length}, MultiArrayDataType::float32);
    const float* in = state.data<float>();
    float* out = next.data<float>();
    const int64_t shared = std::min(length, state.count());
    for (int64_t i = 0; i < shared; ++i) out[i] = in[i] + step;
    std::fill(out + shared, out + length, step);
    return next;
}

DictionaryFeatureProvider predictVad(const FeatureProvider& input, const Json& parameters) {
    const MultiArray audio = vadInput(input, "audio_input");
    // The probability is read from the chunk's first new sample only, so the rest of the audio has
    // no effect on it.
    const float probability = audio.data<float>()[vadContextSamples];
    const int64_t stateLength = parameters.at("stateOutputLength").get<int64_t>();
    MultiArray output({1, parameters.at("probabilityElements").get<int64_t>()}, MultiArrayDataType::float32);
    // With "probabilityElements" set to 0 the array is empty and fill_n writes nothing.
    std::fill_n(output.data<float>(), output.count(), probability);
    // The output keys come from the parameters, so a test that renames an output sees its own name
    // here. The hidden state steps by 1 and the cell state by 2, so each can be told apart in the
    // next call's inputs.
    return {{parameters.at("probabilityOutput").get<std::string>(), output},
            {parameters.at("hiddenStateOutput").get<std::string>(),
             steppedState(vadInput(input, "hidden_state"), stateLength, 1.0f)},
            {parameters.at("cellStateOutput").get<std::string>(),
             steppedState(vadInput(input, "cell_state"), stateLength, 2.0f)}};
}

}  // namespace

void registerVadKind() {
    // The once_flag limits registerFunctionKind to one call, even when several tests register at
    // the same time.
    static std::once_flag once;
    std::call_once(once, [] { SyntheticBackend::install().registerFunctionKind("vadUnified", predictVad); });
    SyntheticBackend::install();  // registered again after a registry reset
}

fs::path writeVadBundle(const fs::path& folder, const VadBundleOptions& options) {
    registerVadKind();
    const auto f32 = MultiArrayDataType::float32;
    platform::ml::ModelDescription description;
    description.inputs = {FeatureDescription::multiArray("audio_input", f32, {1, vadContextSamples + vadChunkSamples}),
                          FeatureDescription::multiArray("hidden_state", f32, {1, vadStateSize}),
                          FeatureDescription::multiArray("cell_state", f32, {1, vadStateSize})};
    // Iterates over pointers to the three option strings, so each declared output carries the name
    // the test chose.
    for (const auto* name : {&options.probabilityOutput, &options.hiddenStateOutput, &options.cellStateOutput}) {
        description.outputs.push_back(FeatureDescription::multiArray(*name, f32, {}));
    }
    // predictVad reads only the first five entries. "dropOutputs", "retypeOutputs" and "record"
    // are left to the synthetic backend.
    const Json parameters = {{"probabilityOutput", options.probabilityOutput},
                             {"hiddenStateOutput", options.hiddenStateOutput},
                             {"cellStateOutput", options.cellStateOutput},
                             {"probabilityElements", options.probabilityElements},
                             {"stateOutputLength", options.stateOutputLength},
                             {"dropOutputs", options.missingOutputs},
                             {"retypeOutputs", options.textOutputs},
                             {"record", options.record}};
    return writeSyntheticBundle(folder, ModelNames::VAD::sileroVadFile, {"vadUnified", description, parameters});
}

platform::ml::Model loadVadModel(const fs::path& folder, const VadBundleOptions& options) {
    return platform::ml::Model::load(writeVadBundle(folder, options));
}

FakeRepository& publishVadRepository(FakeRepositoryService& service, const fs::path& staging,
                                     const VadBundleOptions& options) {
    // The bundle is staged under the repository's folder name, and the fake repository is keyed by
    // its remote path. These are the two names the download side looks up.
    const Repo repo = Repo::vad;
    const fs::path folder = staging / repo.folderName();
    writeVadBundle(folder, options);
    FakeRepository& repository = service.repository(repo.remotePath());
    parakeet::addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

std::vector<float> probabilityAudio(const std::vector<float>& probabilities, double sampleRate) {
    if (probabilities.empty()) return {};
    // Chunk length scaled to the target rate. Example: at 48000 Hz a chunk spans 4096 × 3 = 12288
    // samples, so three probabilities give 36864 samples.
    const double samplesPerChunk = static_cast<double>(vadChunkSamples) * sampleRate / 16000.0;
    const auto count = static_cast<size_t>(std::llround(static_cast<double>(probabilities.size()) * samplesPerChunk));
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        // Each sample takes the probability of the nearest chunk start, and llround rounds halves
        // up. At 48000 Hz, sample 6143 maps to chunk 0 and sample 6144 maps to chunk 1. The min
        // clamps the last half chunk, which would otherwise round to one past the end.
        const auto nearest = std::llround(static_cast<double>(i) / samplesPerChunk);
        samples[i] = probabilities[std::min(static_cast<size_t>(nearest), probabilities.size() - 1)];
    }
    return samples;
}

}  // namespace tessaro::testing::vad
