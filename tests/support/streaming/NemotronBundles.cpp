/*
 * Builds synthetic Nemotron streaming bundles for tests: four fake model engines register with the
 * synthetic backend, and writeNemotronModelFolder writes each bundle's parameters plus tokenizer
 * and metadata files into a folder. publishNemotronRepository serves that folder through a fake
 * repository. Each engine shares the call counting and optional failure in
 * NemotronEngine::predict. The encoder records whether cache arrays are fed back into a
 * process-wide counter. The joint tracks a per-frame step under the shared mutex, and its failure
 * hook resets that step.
 */
#include "tests/support/streaming/NemotronBundles.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/ml/ModelBackend.h"
#include "platform/ml/MultiArray.h"
#include "speech/ModelNames.h"
#include "platform/audio/AudioFormat.h"
#include "tests/support/Files.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::nemotron {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
namespace names = ModelNames::NemotronStreaming;

namespace {

// Process-wide, never reset; the encoder bumps it when its "cache_channel" input is the same
// object it last returned as "cache_channel_out", and cachesPassedOn() reads it.
std::atomic<int64_t> nemotronCachesPassedOn{0};

constexpr auto nemotronI32 = MultiArrayDataType::int32;

MultiArray nemotronPlusOne(const MultiArray& input) {
    // Works on a clone so the caller's array, which may be the very cache passed back in, stays
    // unchanged.
    MultiArray output = cloneMultiArray(input);
    // Dense float arrays are bumped in place through the raw pointer; any other type or layout
    // goes element by element through value()/setValue().
    if (output.dataType() == f32 && output.hasDenseStrides()) {
        float* data = output.data<float>();
        std::for_each(data, data + output.count(), [](float& value) { value += 1; });
    } else {
        for (int64_t i = 0; i < output.count(); ++i) output.setValue(i, output.value(i) + 1);
    }
    return output;
}

// The same values with every stride doubled, the gaps holding -777, when the parameters ask for it.
MultiArray nemotronLaidOut(MultiArray dense, const Json& parameters) {
    if (!parameters.value("strided", false)) return dense;
    // Example: shape [1, 2, 3] has dense strides {6, 3, 1}, doubled to {12, 6, 2}; the last
    // element lands at offset 6 + 4 = 10, inside the 12 floats of storage.
    std::vector<int64_t> strides = MultiArray::denseStrides(dense.shape());
    for (int64_t& stride : strides) stride *= 2;
    // At least one float, so an empty array still gets a real allocation.
    const int64_t storage = std::max<int64_t>(1, 2 * dense.count());
    auto* memory = new float[static_cast<size_t>(storage)];
    std::fill_n(memory, storage, -777.0f);
    // The deleter owns the new[] buffer, so the returned array frees it.
    MultiArray strided(memory, dense.shape(), f32, strides, [](void* pointer) { delete[] static_cast<float*>(pointer); },
                       storage);
    platform::ml::copyElements(dense, strided);
    return strided;
}

// Counts its calls since the load and fails the chosen one.
class NemotronEngine : public platform::ml::ModelEngine {
public:
    explicit NemotronEngine(const Json& parameters) : parameters_(parameters) {
        // 1-based, matching call + 1 in predict; a value of 0 never matches any call.
        if (parameters.contains("failingCall")) failingCall_ = parameters.at("failingCall").get<int64_t>();
    }

    DictionaryFeatureProvider predict(const FeatureProvider& input, const platform::ml::PredictionOptions&,
                                      platform::ml::ModelEngineState*) const override {
        int64_t call = 0;
        {
            // The call number is taken and bumped under the lock, so concurrent predictions get
            // distinct numbers. The failing call is counted too, so the call after a failure is
            // number failingCall + 1.
            std::lock_guard lock(mutex_);
            call = calls_++;
            if (failingCall_ && call + 1 == *failingCall_) {
                // Runs with mutex_ held, so an override must not lock mutex_ again.
                failed();
                throw std::runtime_error("synthetic failure on call " + std::to_string(call + 1));
            }
        }
        // Runs outside the lock; subclasses lock mutex_ themselves around their own state.
        return run(input, call);
    }

protected:
    // call: 0-based.
    virtual DictionaryFeatureProvider run(const FeatureProvider& input, int64_t call) const = 0;
    virtual void failed() const {}
    const Json& parameters() const { return parameters_; }
    mutable std::mutex mutex_;

private:
    Json parameters_;
    std::optional<int64_t> failingCall_;
    mutable int64_t calls_ = 0;
};

class NemotronPreprocessor final : public NemotronEngine {
public:
    using NemotronEngine::NemotronEngine;

private:
    DictionaryFeatureProvider run(const FeatureProvider&, int64_t call) const override {
        const int64_t bins = parameters().at("bins").get<int64_t>();
        const int64_t frames = parameters().at("frames").get<int64_t>();
        // Input is ignored; the values depend only on the call number and the position, with
        // row-major index bin * frames + frame.
        MultiArray mel({1, bins, frames}, f32);
        float* data = mel.data<float>();
        for (int64_t bin = 0; bin < bins; ++bin) {
            // Example: call 2, bin 1, frame 3 gives 2000000 + 1000 + 3 + 1 = 2001004.
            for (int64_t frame = 0; frame < frames; ++frame) data[bin * frames + frame] = melValue(call, bin, frame);
        }
        return {{"mel", nemotronLaidOut(mel, parameters())}};
    }
};

class NemotronEncoder final : public NemotronEngine {
public:
    using NemotronEngine::NemotronEngine;

private:
    DictionaryFeatureProvider run(const FeatureProvider& input, int64_t call) const override {
        const MultiArray length = requireArrayInput(input, "cache_len");
        // The chunk number is the first value of "cache_len", which the previous call returned as
        // chunk + 1, so chunks count up when the length is fed back.
        const auto chunk = static_cast<int64_t>(length.value(0));
        const int64_t frames = parameters().at("frames").get<int64_t>();
        MultiArray encoded({1, 3, frames}, f32);
        // Row 0 holds the chunk, row 1 the frame index, row 2 the call. Example: frames 2, chunk
        // 3, call 5 gives [3, 3, 0, 1, 5, 5].
        for (int64_t t = 0; t < frames; ++t) {
            encoded.setValue(t, static_cast<double>(chunk));
            encoded.setValue(frames + t, static_cast<double>(t));
            encoded.setValue(2 * frames + t, static_cast<double>(call));
        }
        MultiArray nextLength({1}, nemotronI32);
        nextLength.setValue(0, static_cast<double>(chunk + 1));
        const bool advances = parameters().at("advanceCaches").get<bool>();
        const MultiArray channel = requireArrayInput(input, "cache_channel");
        const MultiArray time = requireArrayInput(input, "cache_time");
        // Without advanceCaches the output is the input array itself, so feeding it back still
        // counts as passed on.
        const MultiArray channelOut = advances ? nemotronPlusOne(channel) : channel;
        {
            std::lock_guard lock(mutex_);
            // Compares object identity, not values: a copy with equal contents is not counted.
            if (lastChannelOut_ && lastChannelOut_->isSameObject(channel)) ++nemotronCachesPassedOn;
            lastChannelOut_ = channelOut;
        }
        return {{"encoded", nemotronLaidOut(encoded, parameters())},
                {"cache_channel_out", channelOut},
                {"cache_time_out", advances ? nemotronPlusOne(time) : time},
                {"cache_len_out", nextLength}};
    }

    mutable std::optional<MultiArray> lastChannelOut_;
};

class NemotronDecoder final : public NemotronEngine {
public:
    using NemotronEngine::NemotronEngine;

private:
    DictionaryFeatureProvider run(const FeatureProvider& input, int64_t) const override {
        MultiArray out({1, 2, 1}, f32);
        // Copies the token's first value into element 0; h and c come back plus one, so repeated
        // calls show how many updates the state went through.
        out.setValue(0, requireArrayInput(input, "token").value(0));
        return {{"decoder_out", nemotronLaidOut(out, parameters())},
                {"h_out", nemotronPlusOne(requireArrayInput(input, "h_in"))},
                {"c_out", nemotronPlusOne(requireArrayInput(input, "c_in"))}};
    }
};

class NemotronJoint final : public NemotronEngine {
public:
    explicit NemotronJoint(const Json& parameters) : NemotronEngine(parameters) {
        for (const Json& entry : parameters.at("script")) {
            // Keyed by (chunk, frame); a later entry with the same key replaces an earlier one.
            script_[{entry.at("chunk").get<int64_t>(), entry.at("frame").get<int64_t>()}] =
                entry.at("tokens").get<std::vector<int64_t>>();
        }
    }

private:
    DictionaryFeatureProvider run(const FeatureProvider& input, int64_t) const override {
        const int64_t blank = parameters().at("blank").get<int64_t>();
        const MultiArray frame = requireArrayInput(input, "encoder");
        // Reads the chunk and frame index from the first two values of the "encoder" input, as
        // laid out by the encoder's first two rows.
        const std::pair<int64_t, int64_t> key{static_cast<int64_t>(frame.value(0)), static_cast<int64_t>(frame.value(1))};
        // A chunk decoded again comes from another encoder call, so its steps start afresh.
        const std::array<int64_t, 3> frameOfCall{key.first, key.second, static_cast<int64_t>(frame.value(2))};
        int64_t step = 0;
        {
            std::lock_guard lock(mutex_);
            // Steps count only consecutive calls on the same (chunk, frame, encoder call).
            // Example: three calls on (0, 1, 4) give steps 0, 1, 2; a call on (0, 2, 4) resets to
            // 0, and going back to (0, 1, 4) starts at 0 again.
            step = lastFrame_ == frameOfCall ? ++step_ : (step_ = 0);
            lastFrame_ = frameOfCall;
        }
        int64_t winner = blank;
        // Relies on the enum's order, since the mode is written as
        // static_cast<int>(options.jointMode); alwaysBlank matches neither branch and keeps the
        // blank.
        const auto mode = static_cast<JointMode>(parameters().at("mode").get<int>());
        if (mode == JointMode::neverBlank) {
            winner = parameters().at("neverBlankToken").get<int64_t>();
        } else if (mode == JointMode::scripted) {
            // No entry for the frame, or a step past its tokens, leaves the blank as the winner.
            if (const auto found = script_.find(key); found != script_.end() && step < static_cast<int64_t>(found->second.size())) {
                winner = found->second[static_cast<size_t>(step)];
            }
        }
        // Checked after the step is counted, so empty logits still advance the step; this array
        // skips the strided layout.
        if (parameters().at("emptyLogits").get<bool>()) return {{"logits", MultiArray({1, 1, 1, 0}, f32)}};
        // Wide enough to index both blank and winner. Example: blank 5 and winner 2 give 6 logits
        // with index 2 set to 1; neverBlankToken 7 gives 8.
        MultiArray logits({1, 1, 1, std::max(blank, winner) + 1}, f32);
        logits.setValue(winner, 1.0);
        return {{"logits", nemotronLaidOut(logits, parameters())}};
    }
    // Called from predict with mutex_ already held, so it resets without locking; the call after a
    // failure starts at step 0.
    void failed() const override { lastFrame_.reset(); }

    std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> script_;
    mutable int64_t step_ = 0;
    mutable std::optional<std::array<int64_t, 3>> lastFrame_;
};

template <typename Engine>
void registerNemotronKind(const char* kind) {
    SyntheticBackend::install().registerKind(kind, [](const platform::ml::ModelLoadRequest& request) {
        // A fresh engine per load, so call counts, steps and the last cache start over with every
        // model load.
        return std::make_unique<Engine>(request.parameters);
    });
}

Json nemotronMetadata(const NemotronStreamingConfig& config) {
    return {{"sample_rate", config.sampleRate},
            {"mel_features", config.melFeatures},
            {"chunk_mel_frames", config.chunkMelFrames},
            {"chunk_ms", config.chunkMs},
            {"pre_encode_cache", config.preEncodeCache},
            {"total_mel_frames", config.totalMelFrames},
            {"vocab_size", config.vocabSize},
            {"blank_idx", config.blankIdx},
            {"encoder_dim", config.encoderDim},
            {"decoder_hidden", config.decoderHidden},
            {"decoder_layers", config.decoderLayers},
            {"cache_channel_shape", config.cacheChannelShape},
            {"cache_time_shape", config.cacheTimeShape}};
}

Json nemotronVocabulary(int64_t blank) {
    Json vocabulary = Json::object();
    // Ids 0 to blank - 1 get words; the blank itself gets no entry, and blank 0 yields an empty
    // object.
    for (int64_t id = 0; id < blank; ++id) vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    return vocabulary;
}

}  // namespace

NemotronStreamingConfig smallGeometry() {
    NemotronStreamingConfig config;
    config.melFeatures = 4;
    config.chunkMelFrames = 4;
    config.chunkMs = 40;
    config.preEncodeCache = 2;
    // Four new frames plus the two carried preEncodeCache frames.
    config.totalMelFrames = 6;
    config.vocabSize = 5;
    // The blank equals vocabSize, so ids 0 to 4 are words and 5 is the blank.
    config.blankIdx = 5;
    config.encoderDim = 2;
    config.decoderHidden = 3;
    config.decoderLayers = 2;
    config.cacheChannelShape = {1, 2, 3, 4};
    config.cacheTimeShape = {1, 2, 4, 2};
    return config;
}

float melValue(int64_t call, int64_t bin, int64_t frame) {
    return static_cast<float>(call * 1000000 + bin * 1000 + frame + 1);
}

void registerNemotronKinds() {
    static std::once_flag once;
    // call_once makes repeated calls from any test register each kind only once per process.
    std::call_once(once, [] {
        registerNemotronKind<NemotronPreprocessor>("nemotronPreprocessor");
        registerNemotronKind<NemotronEncoder>("nemotronEncoder");
        registerNemotronKind<NemotronDecoder>("nemotronDecoder");
        registerNemotronKind<NemotronJoint>("nemotronJoint");
    });
    SyntheticBackend::install();
}

void writeNemotronModelFolder(const fs::path& folder, const NemotronBundleOptions& options) {
    registerNemotronKinds();
    // Without a geometry the models use a default-constructed config; the metadata file is then
    // left out unless metadataText is given.
    const NemotronStreamingConfig geometry = options.geometry.value_or(NemotronStreamingConfig{});
    const auto write = [&](const char* file, const char* kind, std::vector<platform::ml::FeatureDescription> inputs,
                           std::vector<platform::ml::FeatureDescription> outputs, Json parameters) {
        // Every bundle gets record and strided before the per-file bundleParameters are merged in.
        parameters["record"] = options.record;
        parameters["strided"] = options.stridedOutputs;
        writeSyntheticBundle(folder, file,
                             {kind, modelDescription(std::move(inputs), std::move(outputs)),
                              withBundleParameters(std::move(parameters), options.bundleParameters, file)});
    };
    write(names::preprocessorFile, "nemotronPreprocessor", {anyShapeArray("audio"), anyShapeArray("audio_length", nemotronI32)},
          {anyShapeArray("mel")},
          {{"bins", options.melBins.value_or(geometry.melFeatures)},
           {"frames", options.melFrames.value_or(geometry.chunkMelFrames)}});
    write(names::encoderInt8File, "nemotronEncoder",
          {anyShapeArray("mel"), anyShapeArray("mel_length", nemotronI32), anyShapeArray("cache_channel"),
           anyShapeArray("cache_time"), anyShapeArray("cache_len", nemotronI32)},
          {anyShapeArray("encoded"), anyShapeArray("cache_channel_out"), anyShapeArray("cache_time_out"),
           anyShapeArray("cache_len_out", nemotronI32)},
          {{"frames", options.encodedFrames}, {"advanceCaches", options.advanceCaches}});
    write(names::decoderFile, "nemotronDecoder",
          {anyShapeArray("token", nemotronI32), anyShapeArray("token_length", nemotronI32), anyShapeArray("h_in"),
           anyShapeArray("c_in")},
          {anyShapeArray("decoder_out"), anyShapeArray("h_out"), anyShapeArray("c_out")}, Json::object());
    // Script entries become the JSON array that NemotronJoint's constructor reads back by the same
    // keys.
    Json script = Json::array();
    for (const JointScriptEntry& entry : options.script) {
        script.push_back({{"chunk", entry.chunk}, {"frame", entry.frame}, {"tokens", entry.tokens}});
    }
    write(names::jointFile, "nemotronJoint", {anyShapeArray("encoder"), anyShapeArray("decoder")},
          {anyShapeArray("logits")},
          {{"script", script},
           {"blank", geometry.blankIdx},
           {"mode", static_cast<int>(options.jointMode)},
           {"neverBlankToken", options.neverBlankToken},
           {"emptyLogits", options.emptyLogits}});
    writeFileContents(folder / names::tokenizer,
                      options.vocabulary.value_or(platform::foundation::writeJson(nemotronVocabulary(geometry.blankIdx))));
    // metadataText takes precedence over a geometry; with neither, no metadata file is written.
    if (options.metadataText) {
        writeFileContents(folder / names::metadata, *options.metadataText);
    } else if (options.geometry) {
        writeFileContents(folder / names::metadata, platform::foundation::writeJson(nemotronMetadata(*options.geometry)));
    }
}

FakeRepository& publishNemotronRepository(FakeRepositoryService& service, const fs::path& staging,
                                          const NemotronBundleOptions& options) {
    const Repo repo = options.chunkSize.repo();
    // A copy, so the caller's options stay as given while "{}" fills in the missing metadata.
    NemotronBundleOptions published = options;
    if (!published.geometry && !published.metadataText) published.metadataText = "{}";
    // Files lie under the chunk size's sub path of the shared remote repository.
    writeNemotronModelFolder(staging / repo.subPath().value(), published);
    FakeRepository& repository = service.repository(repo.remotePath());
    // The whole staging folder is added, so staging has to hold nothing else.
    parakeet::addFolderToRepository(repository, staging);
    repository.publish();
    return repository;
}

int64_t cachesPassedOn() { return nemotronCachesPassedOn.load(); }

platform::audio::PCMBuffer nemotronMonoBuffer(size_t sampleCount, float value) {
    return makePCMBuffer(platform::audio::AudioFormat::standard(16000, 1).value(),
                         {std::vector<float>(sampleCount, value)});
}

std::string nemotronWords(const std::vector<int64_t>& ids) {
    std::string text;
    // Example: ids {3, 0} give "w3 w0"; no ids give an empty string.
    for (const int64_t id : ids) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

}  // namespace tessaro::testing::nemotron
