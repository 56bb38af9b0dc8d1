/*
 * Implements the synthetic online-diarizer models: two function kinds registered once with the
 * synthetic backend, and helpers that script audio levels and write, load or publish the bundles.
 * Each bundle writer registers the kinds first, then stores its options as JSON parameters that
 * the matching predict function reads back on every prediction. A frame is samplesPerFrame
 * samples; the tenths digit of its mean level picks the segmentation class and the hundredths
 * digit picks the voice.
 */
#include "tests/support/diarizer/OnlineDiarizerModels.h"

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

namespace tessaro::testing::diarizer {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Mean level of frame f of a flat run of samples.
double scriptedFrameLevel(const float* samples, int64_t frame) {
    // The caller must keep (frame + 1) * samplesPerFrame within the samples; frame 2, for example,
    // averages samples 540 to 809.
    double sum = 0;
    for (int64_t i = 0; i < samplesPerFrame; ++i) sum += samples[frame * samplesPerFrame + i];
    return sum / samplesPerFrame;
}

// The tenths digit, clamped to the seven classes: 0.415 gives floor(4.15) = 4, 0.9 gives 6, and a
// negative level gives 0.
int powersetClassOfLevel(double level) { return std::clamp(static_cast<int>(std::floor(level * 10.0)), 0, 6); }

DictionaryFeatureProvider predictOnlineSegmentation(const FeatureProvider& input, const Json& parameters) {
    const MultiArray audio = requireArrayInput(input, "audio");
    const auto shape = parameters.at("outputShape").get<std::vector<int64_t>>();
    const auto tied = parameters.at("tiedClasses").get<std::vector<int64_t>>();
    // Frames come from the second-to-last dimension, so a rank below 2 gives 0 frames and nothing
    // is written.
    const int64_t frames = shape.size() >= 2 ? shape[shape.size() - 2] : 0;
    const int64_t classes = shape.back();
    std::vector<int64_t> strides = MultiArray::denseStrides(shape);
    int64_t reach = 1;
    // Padded layout: class stride 1, frame stride 16, and each outer stride the product of the
    // next stride and the next dimension, so [1, 589, 7] gets strides [9424, 16, 1].
    if (parameters.at("paddedStrides").get<bool>()) {
        strides.back() = 1;
        strides[strides.size() - 2] = 16;
        for (size_t i = strides.size() - 2; i-- > 0;) strides[i] = strides[i + 1] * shape[i + 1];
    }
    // Reach is one past the highest flat offset the view touches: 1 + 588 * 16 + 6 = 9415 padded,
    // or 1 + 588 * 7 + 6 = 4123 dense.
    for (size_t i = 0; i < shape.size(); ++i) reach += (shape[i] - 1) * strides[i];
    MultiArray storage({reach}, MultiArrayDataType::float32);
    // The -777 marks the padding columns and any frame left unwritten.
    storage.fill(-777.0);
    MultiArray segments = MultiArray::view(storage, 0, shape, strides);
    std::vector<int64_t> index(shape.size(), 0);
    const float* samples = audio.data<float>();
    // Stops at the declared frames or at the first frame that the audio does not fully cover.
    for (int64_t f = 0; f < frames && (f + 1) * samplesPerFrame <= audio.count(); ++f) {
        const int winner = powersetClassOfLevel(scriptedFrameLevel(samples, f));
        const bool isTied = std::find(tied.begin(), tied.end(), winner) != tied.end();
        index[index.size() - 2] = f;
        for (int64_t c = 0; c < classes; ++c) {
            index.back() = c;
            // When the winner is a tied class, every tied class scores 1, not just the winner.
            const bool top = c == winner || (isTied && std::find(tied.begin(), tied.end(), c) != tied.end());
            segments.setValue(index, top ? 1.0 : 0.0);
        }
    }
    return {{"segments", segments}};
}

DictionaryFeatureProvider predictOnlineEmbedding(const FeatureProvider& input, const Json& parameters) {
    const MultiArray waveform = requireArrayInput(input, "waveform");
    const MultiArray mask = requireArrayInput(input, "mask");
    // Only row 0 of the waveform and mask is read; the mask's second dimension gives the frame
    // count, and the loop also stops at 592 whole frames of the window.
    const int64_t frames = mask.shape().at(1);
    const float* row = waveform.data<float>();
    double weight = 0;
    double weighted = 0;
    for (int64_t f = 0; f < frames && (f + 1) * samplesPerFrame <= windowSamples; ++f) {
        const double value = mask.value({0, f});
        weight += value;
        weighted += value * scriptedFrameLevel(row, f);
    }
    const int64_t length = parameters.at("outputLength").get<int64_t>();
    // A length below 256 gives a [1, length] output of zeros; otherwise the output is [3, 256] and
    // only row 0 can be nonzero.
    MultiArray embedding({length < 256 ? 1 : 3, length < 256 ? length : 256}, MultiArrayDataType::float32);
    embedding.fill(0.0);
    if (weight > 0 && length >= 256) {
        const double level = weighted / weight;
        // Hundredths digit of the level, continuous between voices.
        const double voice = std::clamp(level * 100.0 - 10.0 * std::floor(level * 10.0) - 0.5, 0.0, 9.0);
        const auto axis = static_cast<int64_t>(std::floor(voice));
        const double angle = (voice - static_cast<double>(axis)) * M_PI / 2.0;
        embedding.setValue({0, 10 * axis}, std::cos(angle));
        embedding.setValue({0, 10 * (axis + 1)}, std::sin(angle));
    }
    return {{"embedding", embedding}};
}

}  // namespace

void registerOnlineDiarizerKinds() {
    // call_once registers the two kinds only once per process, while install() runs on every call.
    static std::once_flag once;
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        backend.registerFunctionKind("onlineSegmentation", predictOnlineSegmentation);
        backend.registerFunctionKind("onlineEmbedding", predictOnlineEmbedding);
    });
    SyntheticBackend::install();
}

float frameLevel(int slot, int voice) {
    // Slot 1 and voice 3 give 0.2 + 0.03 + 0.005 = 0.235, which is class 2 and voice 3.0; the
    // 0.005 keeps the level clear of digit boundaries.
    return static_cast<float>((slot + 1) / 10.0 + voice / 100.0 + 0.005);
}

// Class 5 gives 0.505, which is voice 0 for the embedding; class 0 is exact silence.
float classLevel(int powersetClass) { return powersetClass == 0 ? 0.0f : static_cast<float>(powersetClass / 10.0 + 0.005); }

void setFrames(std::vector<float>& audio, int64_t windowStart, int64_t firstFrame, int64_t endFrame, float level) {
    // Frames become sample offsets and the end is clipped to the audio, so an empty, reversed or
    // out-of-range span writes nothing; window start 16000 with frames 10 to 12 fills samples
    // 18700 to 19239.
    const auto begin = static_cast<size_t>(windowStart + firstFrame * samplesPerFrame);
    const auto end = std::min(audio.size(), static_cast<size_t>(windowStart + endFrame * samplesPerFrame));
    if (begin < end) std::fill(audio.begin() + static_cast<std::ptrdiff_t>(begin), audio.begin() + static_cast<std::ptrdiff_t>(end), level);
}

fs::path writeSegmentationBundle(const fs::path& folder, const SegmentationModelOptions& options) {
    registerOnlineDiarizerKinds();
    platform::ml::ModelDescription description;
    description.inputs = {FeatureDescription::multiArray("audio", MultiArrayDataType::float32, {1, 1, windowSamples})};
    description.outputs = {FeatureDescription::multiArray(
        "segments", MultiArrayDataType::float32, options.declareOutputShape ? options.outputShape : std::vector<int64_t>{})};
    Json parameters = {{"outputShape", options.outputShape},
                       {"tiedClasses", options.tiedClasses},
                       {"paddedStrides", options.paddedStrides},
                       {"record", options.record}};
    // These keys are added only when their option is set.
    if (options.missingOutput) parameters["dropOutputs"] = {"segments"};
    if (!options.failLoad.empty()) parameters["failLoad"] = options.failLoad;
    return writeSyntheticBundle(folder, ModelNames::Diarizer::segmentationFile,
                                {"onlineSegmentation", description, parameters});
}

fs::path writeEmbeddingBundle(const fs::path& folder, const EmbeddingModelOptions& options) {
    registerOnlineDiarizerKinds();
    platform::ml::ModelDescription description;
    description.inputs = {FeatureDescription::multiArray("waveform", MultiArrayDataType::float32, {3, windowSamples}),
                          anyShapeArray("mask")};
    description.outputs = {anyShapeArray("embedding")};
    Json parameters = {{"outputLength", options.outputLength}, {"record", options.record}};
    if (options.missingOutput) parameters["dropOutputs"] = {"embedding"};
    if (!options.failLoad.empty()) parameters["failLoad"] = options.failLoad;
    return writeSyntheticBundle(folder, ModelNames::Diarizer::embeddingFile, {"onlineEmbedding", description, parameters});
}

DiarizerModels loadOnlineDiarizerModels(const fs::path& folder, const SegmentationModelOptions& segmentation,
                                        const EmbeddingModelOptions& embedding) {
    // Both bundles are written into the same folder and then loaded from their paths.
    return DiarizerModels::load(writeSegmentationBundle(folder, segmentation), writeEmbeddingBundle(folder, embedding));
}

FakeRepository& publishOnlineDiarizerRepository(FakeRepositoryService& service, const fs::path& staging) {
    // The bundles use default options and go into the repository's folder under staging, which is
    // added to the fake repository at its remote path before it is published.
    const Repo repo = Repo::diarizer;
    const fs::path folder = staging / repo.folderName();
    writeSegmentationBundle(folder);
    writeEmbeddingBundle(folder);
    FakeRepository& repository = service.repository(repo.remotePath());
    parakeet::addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

}  // namespace tessaro::testing::diarizer
