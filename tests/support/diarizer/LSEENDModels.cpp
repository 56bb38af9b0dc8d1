/*
 * Provides a synthetic LS-EEND model for tests. A prediction function is registered once under
 * kind "lseend" with the synthetic backend, and bundles carry the metadata and the parameters that
 * function reads. predictLSEEND turns each chunk's log-mel features into per-speaker
 * probabilities, laid out in a strided view whose padding is easy to spot. It also advances every
 * state tensor by one. writeLSEENDBundle underlies both loadLSEENDModel and
 * publishLSEENDRepository. toneSequence makes audio whose low or high band energy drives the
 * speaker choice.
 */
#include "tests/support/diarizer/LSEENDModels.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "platform/foundation/Json.h"
#include "platform/ml/MultiArray.h"
#include "speech/Repo.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::lseend {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Each name is both a required input and, with "_new" appended, an output. The bundle description
// and predictLSEEND must stay in step.
const char* const stateNames[] = {"enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"};

// A dense copy of the state input with every value + 1.
MultiArray advancedState(const MultiArray& state) {
    // The copy is always dense float32, whatever the input's layout or type.
    MultiArray next(state.shape(), MultiArrayDataType::float32);
    for (int64_t i = 0; i < state.count(); ++i) next.setValue(i, state.value(i) + 1.0);
    return next;
}

DictionaryFeatureProvider predictLSEEND(const FeatureProvider& input, const Json& parameters) {
    const MultiArray features = requireArrayInput(input, "features");
    const MultiArray scale = requireArrayInput(input, "enc_scale");
    // enc_scale grows by 1 per prediction when the caller feeds the "_new" states back. With
    // failFromStep 3, the predictions seeing scales 0, 1 and 2 succeed, and the fourth from a zero
    // state throws.
    if (const auto failFrom = parameters.find("failFromStep"); failFrom != parameters.end()) {
        if (scale.value(0) >= failFrom->get<double>()) throw std::runtime_error("synthetic LS-EEND failure");
    }
    const auto chunkSize = parameters.at("chunkSize").get<int64_t>();
    const auto speakers = parameters.at("maxSpeakers").get<int64_t>();
    const auto context = parameters.at("contextSize").get<int64_t>();
    const auto subsampling = parameters.at("subsampling").get<int64_t>();
    const auto delay = parameters.at("convDelay").get<int64_t>();
    const int64_t frames = features.shape().at(1);
    const int64_t mels = features.shape().at(2);

    // With the tiny defaults, shape is {1, 4, 2}. With inner 1 the row stride is 2 and the strides
    // are {8, 2, 1}. A row stride of 5 gives strides {20, 5, 1} over 20 storage cells.
    auto shape = parameters.at("probsShape").get<std::vector<int64_t>>();
    if (shape.empty()) shape = {1, chunkSize, speakers};
    const auto inner = parameters.at("probsInnermostStride").get<int64_t>();
    int64_t rowStride = parameters.at("probsRowStride").get<int64_t>();
    if (rowStride == 0) rowStride = shape.back() * inner;
    const std::vector<int64_t> strides{shape[1] * rowStride, rowStride, inner};
    MultiArray storage({shape[0] * shape[1] * rowStride}, MultiArrayDataType::float32);
    // Cells outside the logical view keep -777, so a reader that ignores the strides picks up an
    // unmistakable value.
    storage.fill(-777.0);
    MultiArray probs = MultiArray::view(storage, 0, shape, strides);

    // Rows at or beyond chunkSize, when probsShape asks for more, stay at -777.
    for (int64_t t = 0; t < std::min(chunkSize, shape[1]); ++t) {
        // With context 2, delay 1 and subsampling 2, row 0 reads frame 0 and row 3 reads frame 6.
        // Indices outside the features are clamped to the first or last frame.
        const int64_t frame = std::clamp(context + (t - delay) * subsampling, int64_t{0}, frames - 1);
        double low = 0;
        double high = 0;
        for (int64_t m = 0; m < mels; ++m) (m < mels / 2 ? low : high) += features.value({0, frame, m});
        low /= static_cast<double>(mels / 2);
        high /= static_cast<double>(mels - mels / 2);
        // Both halves about as loud (a broadband click) is nobody.
        const bool isSpeech = std::max(low, high) > speechLevel && std::abs(low - high) > speechLevel;
        const int64_t speaking = isSpeech ? (low >= high ? 0 : 1) : -1;
        for (int64_t s = 0; s < shape[2]; ++s) {
            probs.setValue({0, t, s}, s == speaking ? activeProbability : silentProbability);
        }
    }
    DictionaryFeatureProvider outputs{{"probs", probs}};
    // Every state input must be present; requireArrayInput is called for each of the six.
    for (const char* name : stateNames) {
        outputs.set(std::string(name) + "_new", advancedState(requireArrayInput(input, name)));
    }
    return outputs;
}

void registerLSEENDKind() {
    // The kind is registered once per process, however many bundles a test writes.
    static std::once_flag once;
    std::call_once(once, [] { SyntheticBackend::install().registerFunctionKind("lseend", predictLSEEND); });
}

}  // namespace

// Each output frame covers 2 feature frames of 10 ms each (hop 40 at 8000 Hz). With 4 output
// frames per chunk, a chunk spans 80 ms.
LSEENDMetadata tinyMetadata() {
    LSEENDMetadata m;
    m.chunkSize = 4;
    m.frameDurationSeconds = 0.01f;
    m.maxSpeakers = 2;
    m.sampleRate = 8000;
    m.maxNspks = 2;
    m.hopLength = 40;
    m.winLength = 80;
    m.nMels = 8;
    m.contextSize = 2;
    m.subsampling = 2;
    m.convDelay = 1;
    m.nUnits = 4;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

std::string snakeCaseConfig(const LSEENDMetadata& m) {
    const Json object = {{"chunk_size", m.chunkSize},
                         {"frame_duration_seconds", platform::foundation::jsonNumber(m.frameDurationSeconds)},
                         {"max_speakers", m.maxSpeakers},
                         {"sample_rate", m.sampleRate},
                         {"max_nspks", m.maxNspks},
                         {"hop_length", m.hopLength},
                         {"win_length", m.winLength},
                         {"n_mels", m.nMels},
                         {"context_size", m.contextSize},
                         {"subsampling", m.subsampling},
                         {"conv_delay", m.convDelay},
                         {"n_units", m.nUnits},
                         {"n_heads", m.nHeads},
                         {"enc_n_layers", m.encNLayers},
                         {"dec_n_layers", m.decNLayers},
                         {"conv_kernel_size", m.convKernelSize}};
    // The keys match snakeCaseConfig's own naming and stand apart from the camelCase prediction
    // parameters.
    return platform::foundation::writeJson(object);
}

fs::path writeLSEENDBundle(const fs::path& folder, const LSEENDModelOptions& options, const std::string& name) {
    registerLSEENDKind();
    const LSEENDMetadata& m = options.metadata;
    platform::ml::ModelDescription description;
    // The declared shapes are unconstrained, so the model accepts whatever chunk geometry a test
    // sends.
    description.inputs = {anyShapeArray("features"), anyShapeArray("valid_mask")};
    for (const char* state : stateNames) description.inputs.push_back(anyShapeArray(state));
    description.outputs = {anyShapeArray("probs")};
    for (const char* state : stateNames) description.outputs.push_back(anyShapeArray(std::string(state) + "_new"));
    if (options.hasConfig) {
        // A custom config text goes in verbatim, which lets tests supply malformed or mismatching
        // metadata.
        description.metadata.creatorDefined =
            std::map<std::string, std::string>{{"config", options.config ? *options.config : snakeCaseConfig(m)}};
    }
    Json parameters = {{"chunkSize", m.chunkSize},
                       {"maxSpeakers", m.maxSpeakers},
                       {"contextSize", m.contextSize},
                       {"subsampling", m.subsampling},
                       {"convDelay", m.convDelay},
                       {"probsShape", options.probsShape},
                       {"probsRowStride", options.probsRowStride},
                       {"probsInnermostStride", options.probsInnermostStride},
                       {"record", options.record}};
    // These keys are added only when set, so a default bundle's parameters omit them entirely.
    if (!options.droppedOutputs.empty()) parameters["dropOutputs"] = options.droppedOutputs;
    if (!options.failPrediction.empty()) parameters["failPrediction"] = options.failPrediction;
    if (options.failFromStep) parameters["failFromStep"] = *options.failFromStep;
    return writeSyntheticBundle(folder, name, {"lseend", description, parameters});
}

std::shared_ptr<LSEENDModel> loadLSEENDModel(const fs::path& folder, const LSEENDModelOptions& options) {
    // The bundle is written under its default name in the folder, then loaded for CPU only.
    return std::make_shared<LSEENDModel>(writeLSEENDBundle(folder, options), platform::ml::ComputeUnits::cpuOnly);
}

FakeRepository& publishLSEENDRepository(FakeRepositoryService& service, const fs::path& staging,
                                        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize step) {
    const Repo repo = variant.repo();
    const std::string fileName = variant.fileName(step);
    const fs::path folder = staging / "lseend-remote";
    const fs::path bundle = folder / fileName;
    // The file name may contain directories. Writing into bundle.parent_path() keeps that nesting,
    // while the whole lseend-remote folder is added under the repo's sub-path. Default options
    // mean tiny metadata.
    writeLSEENDBundle(bundle.parent_path(), {}, bundle.filename().string());
    FakeRepository& repository = service.repository(repo.remotePath());
    parakeet::addFolderToRepository(repository, folder, repo.subPath().value_or(""));
    repository.publish();
    return repository;
}

std::vector<float> toneSequence(const std::vector<ToneSpan>& spans, double sampleRate) {
    std::vector<float> samples;
    for (const ToneSpan& span : spans) {
        // At 8000 Hz, a 0.25 s span gives 2000 samples.
        const auto count = static_cast<size_t>(std::lround(span.seconds * sampleRate));
        if (span.frequencyHz > 0) {
            std::vector<float> tone = sineWave(span.frequencyHz, sampleRate, count);
            // 10 ms raised-cosine edges, so a tone does not start or stop with a broadband click.
            const size_t edge = std::min(count / 2, static_cast<size_t>(sampleRate / 100));
            for (size_t i = 0; i < edge; ++i) {
                // The gain rises from 0 at the outermost sample towards 1 at the edge, mirrored at
                // the tone's end.
                const auto gain = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * static_cast<double>(i) / edge));
                tone[i] *= gain;
                tone[count - 1 - i] *= gain;
            }
            samples.insert(samples.end(), tone.begin(), tone.end());
        } else {
            // A zero frequency appends silence of the same length.
            samples.resize(samples.size() + count, 0.0f);
        }
    }
    return samples;
}

}  // namespace tessaro::testing::lseend
