/*
 * Provides synthetic Parakeet TDT bundles that read a script hidden in the test audio itself.
 * scriptedAudio fills each frame's samples with a value built from a token id and a duration bin.
 * The preprocessor reads one code per frame, and either the encoder or the fused preprocessor puts
 * the code and the frame index into hidden slots 0 and 1. The joint then turns the code back into
 * a token, a duration bin and a probability, while the decoder only echoes its state. Preprocessor
 * calls are counted under a mutex so tests can wait for concurrent windows, and bundle parameters
 * can hold, fail, slow or reshape a window.
 */
#include "tests/support/parakeet/ParakeetBundles.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <time.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/TaskContext.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "tests/support/Files.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro::testing::parakeet {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::FeatureType;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Codes are stored in the audio as code / 256 and recovered by multiplying and rounding: code 9
// becomes sample 0.03515625, which reads back as 9.
constexpr double codeScale = 256.0;
constexpr int decoderWidth = ASRConstants::decoderHiddenSize;

// Only flat element 0 is set, so callers pass single-element shapes.
MultiArray scalar(MultiArrayDataType type, double value, std::vector<int64_t> shape = {1}) {
    MultiArray array(std::move(shape), type);
    array.setValue(0, value);
    return array;
}

// "encoder_length": the frame count, or the float32 values the parameters give as texts (so that
// NaN and values beyond any integer can be scripted).
MultiArray encoderLength(const Json& parameters, size_t frames) {
    // With no "encoderLength" parameter, the result is the int32 frame count. Each scripted text
    // is parsed with std::stod, so a text it cannot parse throws std::invalid_argument.
    const auto scripted = parameters.find("encoderLength");
    if (scripted == parameters.end()) return scalar(MultiArrayDataType::int32, static_cast<double>(frames));
    MultiArray length({static_cast<int64_t>(scripted->size())}, MultiArrayDataType::float32);
    for (size_t i = 0; i < scripted->size(); ++i) {
        length.setValue(static_cast<int64_t>(i), std::stod((*scripted)[i].get<std::string>()));
    }
    return length;
}

// Row 0: each frame's code read at its middle sample; row 1: the frame index.
std::vector<std::pair<int, int>> frameCodes(const MultiArray& audio) {
    // The frame count rounds up, so a partial last frame still counts. With n equal to 2.5 frames
    // of samples, there are 3 frames, and frame 2's middle sample falls at 2.5 frames, which is
    // not below n, so that frame reads 0 (code 0, silence).
    const int64_t n = audio.shape().back();
    const float* samples = audio.data<float>();
    const int64_t frames = (n + samplesPerFrame - 1) / samplesPerFrame;
    std::vector<std::pair<int, int>> codes;
    codes.reserve(static_cast<size_t>(frames));
    for (int64_t t = 0; t < frames; ++t) {
        const int64_t middle = t * samplesPerFrame + samplesPerFrame / 2;
        const double value = middle < n ? samples[middle] : 0.0;
        codes.emplace_back(static_cast<int>(std::lround(value * codeScale)), static_cast<int>(t));
    }
    return codes;
}

// The encoder output: hidden 0 the code, hidden 1 the frame index, the rest zero.
MultiArray encoderFrames(const std::vector<std::pair<int, int>>& codes, int64_t hidden, bool timeMajor) {
    // With timeMajor the shape is [1, T, hidden], and frame t's slots are at t * hidden and t *
    // hidden + 1. Otherwise the shape is [1, hidden, T], and slot 0's row starts at 0 while slot
    // 1's row starts at T. Either way hidden must be at least 2.
    const auto frames = static_cast<int64_t>(codes.size());
    MultiArray encoder(timeMajor ? std::vector<int64_t>{1, frames, hidden} : std::vector<int64_t>{1, hidden, frames},
                       MultiArrayDataType::float32);
    float* data = encoder.data<float>();
    for (int64_t t = 0; t < frames; ++t) {
        const auto [code, index] = codes[static_cast<size_t>(t)];
        data[timeMajor ? t * hidden : t] = static_cast<float>(code);
        data[timeMajor ? t * hidden + 1 : frames + t] = static_cast<float>(index);
    }
    return encoder;
}

// Preprocessor calls begun in this process.
std::mutex callsMutex;
std::condition_variable callsChanged;
int preprocessorCalls = 0;

// The counter is raised under the lock, and waiters are notified after the lock is released; each
// waiter rechecks its predicate in waitForPreprocessorCalls.
void beginPreprocessorCall() {
    {
        std::lock_guard guard(callsMutex);
        ++preprocessorCalls;
    }
    callsChanged.notify_all();
}

// Holds a window until its task is cancelled, or until enough preprocessor calls have begun when
// its frame 1 carries the code; fails the window when that does not come by the test deadline.
void waitAsScripted(const std::vector<std::pair<int, int>>& codes, const Json& parameters) {
    if (parameters.value("waitForCancellation", false)) {
        // Returns normally once cancelled, so the recognizer's own check before the encoder stops it.
        try {
            platform::concurrency::sleepFor(eventDeadline);
        } catch (const platform::concurrency::CancellationError&) {
            return;
        }
        // A full eventDeadline passing without cancellation is treated as a failed window.
        throw std::runtime_error("the window was never cancelled");
    }
    // Holding applies only when there are at least two frames and frame 1's code matches. The
    // count it waits for includes this call itself, because preprocess counts the call before it
    // waits.
    if (auto hold = parameters.find("holdWhenFrame1Code");
        hold != parameters.end() && codes.size() > 1 && codes[1].first == hold->get<int>()) {
        if (!waitForPreprocessorCalls(parameters.at("holdUntilCallsStarted").get<int>(), eventDeadline)) {
            throw std::runtime_error("the held window's other windows never began");
        }
    }
}

// Keeps the calling thread computing for the milliseconds of its own CPU time.
void computeFor(double milliseconds) {
    // The time is measured on the thread's own CPU clock, so time spent descheduled does not count
    // and the wall time is at least as long as asked. Zero or negative values return at once.
    if (milliseconds <= 0) return;
    const auto threadSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    };
    const double end = threadSeconds() + milliseconds * 1e-3;
    volatile double sink = 0;
    while (threadSeconds() < end) {
        // Writing to a volatile sink keeps the loop from being optimized away.
        for (int i = 0; i < 1000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
    }
}

// A window whose first frame carries the marked code fails, as a model that cannot take it.
void failWhenMarked(const std::vector<std::pair<int, int>>& codes, const Json& parameters) {
    const auto marked = parameters.find("failWhenFirstFrameCode");
    // Only the first frame is checked, so a window with no frames never fails here.
    if (marked != parameters.end() && !codes.empty() && codes.front().first == marked->get<int>()) {
        throw std::runtime_error("the window's first frame is marked to fail");
    }
}

DictionaryFeatureProvider preprocess(const FeatureProvider& input, const Json& parameters) {
    const auto codes = frameCodes(requireArrayInput(input, "audio_signal"));
    // The call is counted before the hold, the failure check and any delay, so other windows
    // waiting on the count see it even when this window is held or fails.
    beginPreprocessorCall();
    waitAsScripted(codes, parameters);
    failWhenMarked(codes, parameters);
    computeFor(parameters.value("busyMilliseconds", 0.0));
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(parameters.value("idleMilliseconds", 0.0)));
    const auto frames = static_cast<double>(codes.size());
    // A fused front end skips the mel and emits the encoder output and its length directly, laid
    // out as encode would.
    if (parameters.value("fused", false)) {
        return {{"encoder", encoderFrames(codes, parameters.at("hiddenSize").get<int64_t>(),
                                          parameters.value("timeMajor", false))},
                {"encoder_length", encoderLength(parameters, codes.size())}};
    }
    // The mel has shape [1, 2, T]: row 0 holds the codes and row 1 the frame indices, so encode
    // can rebuild the same pairs.
    MultiArray mel({1, 2, static_cast<int64_t>(codes.size())}, MultiArrayDataType::float32);
    for (size_t t = 0; t < codes.size(); ++t) {
        mel.setValue({0, 0, static_cast<int64_t>(t)}, codes[t].first);
        mel.setValue({0, 1, static_cast<int64_t>(t)}, codes[t].second);
    }
    return {{"mel", mel}, {"mel_length", scalar(MultiArrayDataType::int32, frames)}};
}

DictionaryFeatureProvider encode(const FeatureProvider& input, const Json& parameters) {
    const MultiArray mel = requireArrayInput(input, "mel");
    // The frame count comes from the mel's third dimension, not from "mel_length".
    const int64_t frames = mel.shape()[2];
    std::vector<std::pair<int, int>> codes;
    for (int64_t t = 0; t < frames; ++t) {
        codes.emplace_back(static_cast<int>(mel.value({0, 0, t})), static_cast<int>(mel.value({0, 1, t})));
    }
    return {{"encoder",
             encoderFrames(codes, parameters.at("hiddenSize").get<int64_t>(), parameters.value("timeMajor", false))},
            {"encoder_length", encoderLength(parameters, static_cast<size_t>(frames))}};
}

DictionaryFeatureProvider decode(const FeatureProvider& input, const Json&) {
    // The fed token id is copied into every slot of the projection, and the state is returned
    // unchanged, so the joint can read the last fed token from any element of decoder_step.
    const double token = requireArrayInput(input, "targets").value(0);
    MultiArray projection({1, decoderWidth, 1}, MultiArrayDataType::float32);
    projection.fill(token);
    const MultiArray h = requireArrayInput(input, "h_in");
    const MultiArray c = requireArrayInput(input, "c_in");
    MultiArray hOut(h.shape(), MultiArrayDataType::float32);
    MultiArray cOut(c.shape(), MultiArrayDataType::float32);
    platform::ml::copyElements(h, hOut);
    platform::ml::copyElements(c, cOut);
    return {{"decoder", projection}, {"h_out", hOut}, {"c_out", cOut}};
}

DictionaryFeatureProvider joint(const FeatureProvider& input, const Json& parameters) {
    const MultiArray step = requireArrayInput(input, "encoder_step");
    // Element [0, 0, 0] of the step is hidden slot 0, where encoderFrames put the code, whichever
    // layout was used.
    const int code = static_cast<int>(std::lround(step.value({0, 0, 0})));
    const int lastFed = static_cast<int>(requireArrayInput(input, "decoder_step").value(0));
    // The defaults are the version's blank id, bin 0 and probability 1.0, and code 0 (silence)
    // keeps them.
    int token = parameters.at("blankId").get<int>();
    int bin = 0;
    double probability = 1.0;
    // A frame's token is said once: after the decoder has been fed it, the frame reads as blank.
    if (code > 0 && (code - 1) / binsPerToken != lastFed) {
        // Example, with binsPerToken above 2: scriptCode(3, 2) gives code - 1 = 3 * binsPerToken +
        // 2, so the token is 3, the bin and duration are 2, and the probability is 0.7.
        token = (code - 1) / binsPerToken;
        bin = (code - 1) % binsPerToken;
        probability = jointProbability(bin);
    }
    return {{"token_id", scalar(MultiArrayDataType::int32, token, {1, 1, 1})},
            {"token_prob", scalar(MultiArrayDataType::float32, probability, {1, 1, 1})},
            {"duration", scalar(MultiArrayDataType::int32, bin, {1, 1, 1})}};
}

}  // namespace

int preprocessorCallsStarted() {
    // The counter lives only in this file and only grows, so the value is the total since the
    // process started.
    std::lock_guard guard(callsMutex);
    return preprocessorCalls;
}

bool waitForPreprocessorCalls(int count, std::chrono::milliseconds deadline) {
    std::unique_lock lock(callsMutex);
    // The predicate is checked before the first wait, so a count that is already reached returns
    // true at once; false means the deadline passed first.
    return callsChanged.wait_for(lock, deadline, [count] { return preprocessorCalls >= count; });
}

// The +1 keeps code 0 free for silence, which the joint reads as blank. Example: token 2 with bin
// 1 gives 2 * binsPerToken + 2.
int scriptCode(int tokenId, int durationBin) { return tokenId * binsPerToken + durationBin + 1; }

float scriptValue(int tokenId, int durationBin) {
    return static_cast<float>(scriptCode(tokenId, durationBin) / codeScale);
}

// Bin 0 gives 0.5 and bin 3 gives 0.8.
float jointProbability(int durationBin) { return 0.5f + 0.1f * static_cast<float>(durationBin); }

std::vector<float> scriptedAudio(size_t sampleCount, const std::vector<ScriptedToken>& tokens) {
    std::vector<float> samples(sampleCount, 0.0f);
    for (const auto& token : tokens) {
        // A token whose frame begins past sampleCount leaves end below begin, so the loop writes
        // nothing. When two tokens share a frame, the later one overwrites the earlier.
        const size_t begin = static_cast<size_t>(token.frame) * samplesPerFrame;
        const size_t end = std::min(sampleCount, begin + samplesPerFrame);
        for (size_t i = begin; i < end; ++i) samples[i] = scriptValue(token.tokenId, token.durationBin);
    }
    return samples;
}

std::vector<float> scriptedAudio(size_t sampleCount, const std::vector<ScriptedToken>& tokens, double sampleRate) {
    return scriptedAudioShifted(sampleCount, tokens, sampleRate, 0.0);
}

std::vector<float> scriptedAudioForHalfFrameStarts(size_t sampleCount, const std::vector<ScriptedToken>& tokens,
                                                   double sampleRate) {
    // A lead of a quarter frame, in model-rate samples, shifts every frame boundary a quarter
    // frame earlier in the produced audio.
    return scriptedAudioShifted(sampleCount, tokens, sampleRate, samplesPerFrame / 4.0);
}

std::vector<float> scriptedAudioShifted(size_t sampleCount, const std::vector<ScriptedToken>& tokens,
                                        double sampleRate, double leadSamples) {
    // Tokens are keyed by frame, so when two tokens name the same frame the last one wins.
    std::map<int, float> values;
    for (const auto& token : tokens) values[token.frame] = scriptValue(token.tokenId, token.durationBin);
    std::vector<float> samples(sampleCount, 0.0f);
    for (size_t i = 0; i < sampleCount; ++i) {
        // Each input sample is mapped to its position at the model's rate plus the lead. For
        // example, with input at half the model's rate, sample i lands at 2i and then at frame
        // floor(2i / samplesPerFrame).
        const double at = static_cast<double>(i) * ASRConstants::sampleRate / sampleRate + leadSamples;
        const auto frame = static_cast<int>(std::floor(at / samplesPerFrame));
        if (auto value = values.find(frame); value != values.end()) samples[i] = value->second;
    }
    return samples;
}

const AsrModels::Vocabulary& testVocabulary() {
    // The ids run 0 to 12 with no gaps, which the array layout in writeVocabularyFile depends on.
    static const AsrModels::Vocabulary vocabulary = {
        {0, "\xE2\x96\x81the"},
        {1, "\xE2\x96\x81quick"},
        {2,
         "\xE2\x96\x81"
         "brown"},
        {3,
         "\xE2\x96\x81"
         "fox"},
        {4, "\xE2\x96\x81jump"},
        {5, "s"},
        {6, "\xE2\x96\x81over"},
        {7, "\xE2\x96\x81lazy"},
        {8,
         "\xE2\x96\x81"
         "dog"},
        {9, "."},
        {10, "\xE2\x96\x81hello"},
        {11, "\xE2\x96\x81world"},
        {12, "\xE2\x96\x81" "cot"},  // a misreading of "cat", for vocabulary rescoring
    };
    return vocabulary;
}

void registerParakeetKinds() {
    static std::once_flag once;
    // Registration runs at most once per process; each writer and opener below calls this first so
    // the kinds exist before loading.
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        backend.registerFunctionKind("parakeetPreprocessor", preprocess);
        backend.registerFunctionKind("parakeetEncoder", encode);
        backend.registerFunctionKind("parakeetDecoder", decode);
        backend.registerFunctionKind("parakeetJoint", joint);
    });
}

void writeVocabularyFile(const fs::path& path, const AsrModels::Vocabulary& vocabulary, VocabularyLayout layout) {
    Json json;
    // The array layout writes the entries for ids 0 to size - 1 in order, so it relies on ids with
    // no gaps. The object layout keys each entry by its id written in decimal.
    if (layout == VocabularyLayout::array) {
        json = Json::array();
        for (size_t id = 0; id < vocabulary.size(); ++id) json.push_back(vocabulary.at(static_cast<int>(id)));
    } else {
        json = Json::object();
        for (const auto& [id, piece] : vocabulary) json[std::to_string(id)] = piece;
    }
    writeFileContents(path, platform::foundation::writeJson(json));
}

fs::path writeParakeetModelSet(const fs::path& folder, AsrModelVersion version, ParakeetEncoderPrecision precision,
                               const BundleOptions& options) {
    registerParakeetKinds();
    const auto files = AsrModels::fileNames(version, precision);
    const int64_t hidden = version.encoderHiddenSize();
    const bool fused = version.hasFusedEncoder();
    const auto i32 = MultiArrayDataType::int32;

    // The preprocessor and encoder share these parameters, so the fused and separate paths lay out
    // the encoder output in the same way.
    const Json frontEnd = {{"fused", fused}, {"hiddenSize", hidden}, {"timeMajor", options.timeMajorEncoder}};
    auto preprocessorOutputs = fused ? std::vector{anyShapeArray("encoder"), anyShapeArray("encoder_length", i32)}
                                     : std::vector{anyShapeArray("mel"), anyShapeArray("mel_length", i32)};
    writeSyntheticBundle(folder, files.preprocessor,
                         {"parakeetPreprocessor",
                          modelDescription({anyShapeArray("audio_signal"), anyShapeArray("audio_length", i32)}, preprocessorOutputs),
                          withBundleParameters(frontEnd, options.bundleParameters, files.preprocessor)});
    // Versions whose file names have no separate encoder get none, since the fused preprocessor
    // already emits "encoder".
    if (files.encoder) {
        std::vector<FeatureDescription> inputs;
        // Input names default to "mel" and "mel_length"; any name ending in "length" is declared
        // int32 and every other name float32.
        for (const auto& name : options.encoderInputs.value_or(std::vector<std::string>{"mel", "mel_length"})) {
            inputs.push_back(anyShapeArray(name, name.ends_with("length") ? i32 : MultiArrayDataType::float32));
        }
        writeSyntheticBundle(
            folder, *files.encoder,
            {"parakeetEncoder", modelDescription(std::move(inputs), {anyShapeArray("encoder"), anyShapeArray("encoder_length", i32)}),
             withBundleParameters(frontEnd, options.bundleParameters, *files.encoder)});
    }
    writeSyntheticBundle(
        folder, files.decoder,
        {"parakeetDecoder",
         modelDescription({anyShapeArray("targets", i32), anyShapeArray("target_length", i32), anyShapeArray("h_in"), anyShapeArray("c_in")},
                  {anyShapeArray("decoder"), anyShapeArray("h_out"), anyShapeArray("c_out")}),
         withBundleParameters(Json::object(), options.bundleParameters, files.decoder)});
    // The joint gets its version's blank id, which it returns for silent frames and for repeats of
    // the last fed token.
    writeSyntheticBundle(folder, files.joint,
                         {"parakeetJoint",
                          modelDescription({anyShapeArray("encoder_step"), anyShapeArray("decoder_step")},
                                   {anyShapeArray("token_id", i32), anyShapeArray("token_prob"), anyShapeArray("duration", i32)}),
                          withBundleParameters(Json{{"blankId", version.blankId()}}, options.bundleParameters, files.joint)});
    if (options.writeVocabulary)
        writeVocabularyFile(folder / files.vocabulary, testVocabulary(), options.vocabularyLayout);
    return folder;
}

AsrModels openParakeetModelSet(const fs::path& folder, AsrModelVersion version, ParakeetEncoderPrecision precision) {
    registerParakeetKinds();
    const auto files = AsrModels::fileNames(version, precision);
    const auto configuration = AsrModels::defaultConfiguration();
    const auto open = [&](const std::string& name) { return platform::ml::Model::load(folder / name, configuration); };
    std::optional<platform::ml::Model> encoder;
    // The encoder is loaded only when the version's file names include one. The vocabulary passed
    // in is testVocabulary, not the file on disk.
    if (files.encoder) encoder = open(*files.encoder);
    return AsrModels{encoder,
                     open(files.preprocessor),
                     open(files.decoder),
                     open(files.joint),
                     std::nullopt,
                     configuration,
                     testVocabulary(),
                     version};
}

}  // namespace tessaro::testing::parakeet
