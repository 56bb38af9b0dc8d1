/*
 * Registers three synthetic model kinds and writes an end-of-utterance model folder that uses
 * them. The encoder and decoder are stateless functions of their inputs and bundle parameters. The
 * joint is an engine object holding a script and a call counter. Key names written into each
 * bundle's parameters are the ones the predict code reads back, so both sides must change
 * together. publishEouRepository writes the folder into a staging area and serves it through a
 * fake repository.
 */
#include "tests/support/streaming/EouBundles.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/foundation/Json.h"
#include "platform/ml/ModelBackend.h"
#include "platform/ml/MultiArray.h"
#include "speech/ModelNames.h"
#include "tests/support/Files.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::eou {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

constexpr auto eouF32 = MultiArrayDataType::float32;
constexpr auto eouI32 = MultiArrayDataType::int32;

// This adds 1 to every element of a clone, leaving the input untouched, so a test can see that a
// state came back through the model.
MultiArray eouPlusOne(const MultiArray& input) {
    MultiArray output = cloneMultiArray(input);
    for (int64_t i = 0; i < output.count(); ++i) output.setValue(i, output.value(i) + 1);
    return output;
}

DictionaryFeatureProvider predictEouEncoder(const FeatureProvider& input, const Json& parameters) {
    const MultiArray length = requireArrayInput(input, "cache_last_channel_len");
    // The encoder returns chunk + 1 as the next length. A caller that feeds that length back
    // therefore sees the chunk number advance by one per call.
    const auto chunk = static_cast<int64_t>(length.value(0));
    // Records only when the bundle's "recordCalls" parameter is true, under the model name
    // "streaming_encoder".
    if (parameters.at("recordCalls").get<bool>()) SyntheticBackend::install().record(
        {"streaming_encoder",
         DictionaryFeatureProvider{{"audio_signal", cloneMultiArray(requireArrayInput(input, "audio_signal"))},
                                   {"audio_length", cloneMultiArray(requireArrayInput(input, "audio_length"))},
                                   {"pre_cache", cloneMultiArray(requireArrayInput(input, "pre_cache"))},
                                   {"cache_last_channel_len", cloneMultiArray(length)}},
         {},
         false});
    const int64_t frames = parameters.at("frames").get<int64_t>();
    const bool isRank3 = parameters.at("rank").get<int64_t>() == 3;
    MultiArray encoded(isRank3 ? std::vector<int64_t>{1, 2, frames} : std::vector<int64_t>{2, frames}, eouF32);
    // Both ranks share the same flat layout: row 0 holds the chunk and row 1 the frame index. With
    // chunk 2 and 3 frames, the values are 2,2,2,0,1,2.
    for (int64_t t = 0; t < frames; ++t) {
        encoded.setValue(t, static_cast<double>(chunk));
        encoded.setValue(frames + t, static_cast<double>(t));
    }
    MultiArray nextLength({1}, eouI32);
    nextLength.setValue(0, static_cast<double>(chunk + 1));
    // The channel and time caches are passed back unchanged.
    return {{"encoded_output", encoded},
            {"new_pre_cache", eouPlusOne(requireArrayInput(input, "pre_cache"))},
            {"new_cache_last_channel", requireArrayInput(input, "cache_last_channel")},
            {"new_cache_last_time", requireArrayInput(input, "cache_last_time")},
            {"new_cache_last_channel_len", nextLength}};
}

DictionaryFeatureProvider predictEouDecoder(const FeatureProvider& input, const Json& parameters) {
    // Only the first element of "targets" is read. With target 7, every element of the output is
    // 7.
    const double target = requireArrayInput(input, "targets").value(0);
    const int64_t steps = parameters.at("steps").get<int64_t>();
    MultiArray decoder(parameters.at("rank").get<int64_t>() == 3 ? std::vector<int64_t>{1, 4, steps}
                                                                 : std::vector<int64_t>{1, 4},
                       eouF32);
    decoder.fill(target);
    return {{"decoder", decoder},
            {"h_out", eouPlusOne(requireArrayInput(input, "h_in"))},
            {"c_out", eouPlusOne(requireArrayInput(input, "c_in"))}};
}

// Stateful only in its step count, so one engine serves one loaded joint.
class EouJointEngine final : public platform::ml::ModelEngine {
public:
    // A later script entry for the same (chunk, frame) replaces an earlier one. Recording is on
    // unless "recordCalls" is false.
    explicit EouJointEngine(const Json& parameters) {
        for (const Json& entry : parameters.at("script")) {
            script_[{entry.at("chunk").get<int64_t>(), entry.at("frame").get<int64_t>()}] =
                entry.at("tokens").get<std::vector<int64_t>>();
        }
        if (parameters.contains("failingCall")) failingCall_ = parameters.at("failingCall").get<int64_t>();
        isTokenOutputEmpty_ = parameters.value("emptyTokenOutput", false);
        isRecording_ = parameters.value("recordCalls", true);
    }

    DictionaryFeatureProvider predict(const FeatureProvider& input, const platform::ml::PredictionOptions&,
                                      platform::ml::ModelEngineState*) const override {
        const MultiArray frame = requireArrayInput(input, "encoder_step");
        if (isRecording_) SyntheticBackend::install().record(
            {"joint_decision",
             DictionaryFeatureProvider{{"encoder_step", cloneMultiArray(frame)},
                                       {"decoder_step", cloneMultiArray(requireArrayInput(input, "decoder_step"))}},
             {},
             false});
        // The key is the first two values of the step, which for one encoder frame are its chunk
        // and frame index.
        const std::pair<int64_t, int64_t> key{static_cast<int64_t>(frame.value(0)), static_cast<int64_t>(frame.value(1))};
        int64_t step = 0;
        {
            std::lock_guard lock(mutex_);
            ++calls_;
            // calls_ counts from 1 and keeps counting past the failure, so only that one call
            // throws. Clearing lastKey_ makes the next call start at step 0, even on the same
            // frame.
            if (failingCall_ && calls_ == *failingCall_) {
                lastKey_.reset();
                throw std::runtime_error("joint failed on call " + std::to_string(calls_));
            }
            // For calls on (0,2), (0,2) and then (0,3), the steps are 0, 1, 0.
            step = lastKey_ == key ? ++step_ : (step_ = 0);
            lastKey_ = key;
        }
        int64_t token = blank;
        // With tokens {5, 1024} on (1,0), steps 0, 1 and 2 give 5, 1024 and blank 1026.
        if (const auto found = script_.find(key); found != script_.end() && step < static_cast<int64_t>(found->second.size())) {
            token = found->second[static_cast<size_t>(step)];
        }
        // In the empty variant the output has shape [0] and no value is written.
        MultiArray tokenId(isTokenOutputEmpty_ ? std::vector<int64_t>{0} : std::vector<int64_t>{1}, eouI32);
        if (!isTokenOutputEmpty_) tokenId.setValue(0, static_cast<double>(token));
        return {{"token_id", tokenId}};
    }

private:
    std::map<std::pair<int64_t, int64_t>, std::vector<int64_t>> script_;
    std::optional<int64_t> failingCall_;
    bool isTokenOutputEmpty_ = false;
    bool isRecording_ = true;
    mutable std::mutex mutex_;
    mutable int64_t calls_ = 0;
    mutable int64_t step_ = 0;
    mutable std::optional<std::pair<int64_t, int64_t>> lastKey_;
};

Json eouVocabulary() {
    Json vocabulary = Json::object();
    // Covers ids 0 to 1023. The end-of-utterance id 1024 and blank have no piece.
    for (int64_t id = 0; id < endOfUtterance; ++id) vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    return vocabulary;
}

}  // namespace

void registerEouKinds() {
    static std::once_flag once;
    // call_once registers the kinds a single time per process, even when tests call this
    // concurrently.
    std::call_once(once, [] {
        SyntheticBackend& backend = SyntheticBackend::install();
        backend.registerFunctionKind("eouEncoder", predictEouEncoder);
        backend.registerFunctionKind("eouDecoder", predictEouDecoder);
        backend.registerKind("eouJoint", [](const platform::ml::ModelLoadRequest& request) {
            return std::make_unique<EouJointEngine>(request.parameters);
        });
    });
    SyntheticBackend::install();
}

void writeEouModelFolder(const fs::path& folder, const EouBundleOptions& options) {
    registerEouKinds();
    // The encoder's mel and pre-cache input widths follow the chunk size.
    const StreamingChunkSize size = options.chunkSize;
    platform::ml::ModelDescription encoder;
    encoder.inputs = {FeatureDescription::multiArray("audio_signal", eouF32, {1, 128, size.melFrames()}),
                      FeatureDescription::multiArray("audio_length", eouI32, {1}),
                      FeatureDescription::multiArray("pre_cache", eouF32, {1, 128, size.preCacheSize()}),
                      FeatureDescription::multiArray("cache_last_channel", eouF32, {17, 1, 70, 512}),
                      FeatureDescription::multiArray("cache_last_time", eouF32, {17, 1, 512, 8}),
                      FeatureDescription::multiArray("cache_last_channel_len", eouI32, {1})};
    // Outputs accept any shape, so encoder output of either rank fits the description.
    for (const char* name : {"encoded_output", "new_pre_cache", "new_cache_last_channel", "new_cache_last_time"}) {
        encoder.outputs.push_back(anyShapeArray(name));
    }
    encoder.outputs.push_back(anyShapeArray("new_cache_last_channel_len", eouI32));
    writeSyntheticBundle(folder, ModelNames::ParakeetEOU::encoderFile,
                         {"eouEncoder", encoder,
                          {{"frames", options.encodedFrames.value_or(size.validOutputLen())},
                           {"rank", options.encodedRank},
                           {"recordCalls", options.record},
                           {"dropOutputs", options.droppedEncoderOutputs}}});

    platform::ml::ModelDescription decoder;
    decoder.inputs = {FeatureDescription::multiArray("targets", eouI32, {1, 1}),
                      FeatureDescription::multiArray("target_length", eouI32, {1}),
                      FeatureDescription::multiArray("h_in", eouF32, {1, 1, 640}),
                      FeatureDescription::multiArray("c_in", eouF32, {1, 1, 640})};
    decoder.outputs = {anyShapeArray("decoder"), anyShapeArray("h_out"), anyShapeArray("c_out")};
    writeSyntheticBundle(folder, ModelNames::ParakeetEOU::decoderFile,
                         {"eouDecoder", decoder,
                          {{"steps", options.decoderSteps},
                           {"rank", options.decoderRank},
                           {"dropOutputs", options.droppedDecoderOutputs},
                           {"record", options.record}}});

    Json script = Json::array();
    // The script is stored as the JSON array of chunk, frame and tokens that the joint constructor
    // parses.
    for (const JointScriptEntry& entry : options.script) {
        script.push_back({{"chunk", entry.chunk}, {"frame", entry.frame}, {"tokens", entry.tokens}});
    }
    Json jointParameters = {
        {"script", script}, {"emptyTokenOutput", options.emptyTokenOutput}, {"recordCalls", options.record}};
    // The key is written only when a failing call is set, which matches the constructor's
    // contains() check.
    if (options.failingJointCall) jointParameters["failingCall"] = *options.failingJointCall;
    writeSyntheticBundle(folder, ModelNames::ParakeetEOU::jointFile,
                         {"eouJoint",
                          modelDescription({anyShapeArray("encoder_step"), anyShapeArray("decoder_step")},
                                           {anyShapeArray("token_id", eouI32)}),
                          jointParameters});
    // A supplied vocabulary is written verbatim; otherwise the default pieces are serialised.
    writeFileContents(folder / ModelNames::ParakeetEOU::vocab,
                      options.vocabulary.value_or(platform::foundation::writeJson(eouVocabulary())));
}

FakeRepository& publishEouRepository(FakeRepositoryService& service, const fs::path& staging,
                                     const EouBundleOptions& options) {
    const Repo repo = options.chunkSize.repo();
    // Files lie under the chunk size's sub path of the shared remote repository.
    writeEouModelFolder(staging / repo.subPath().value(), options);
    FakeRepository& repository = service.repository(repo.remotePath());
    parakeet::addFolderToRepository(repository, staging);
    repository.publish();
    return repository;
}

std::string eouWords(const std::vector<int64_t>& ids) {
    std::string text;
    // For example, {3, 7} gives "w3 w7", and no ids gives "".
    for (const int64_t id : ids) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

}  // namespace tessaro::testing::eou
