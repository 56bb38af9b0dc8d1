/*
 * Registers a "kokoroTone" function kind with the synthetic backend and writes the five- and
 * fifteen-second Kokoro bundles that use it. writeKokoroModels registers the kind before writing
 * any bundle. Each writeModel call declares the inputs named by its options and stores the output
 * mode, padding, duration and flags as bundle parameters. At prediction time, predictKokoroTone
 * reads those parameters back. It counts the unmasked non-zero ids as frames, fills "pred_dur"
 * and, except in noAudio mode, builds an "audio" buffer whose amplitude is ref_s[0].
 */
#include "tests/support/tts/KokoroModels.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "platform/foundation/Json.h"
#include "platform/ml/MultiArray.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro::testing::tts {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

constexpr const char* kokoroToneKind = "kokoroTone";
constexpr int64_t kokoroFrameSamples = 600;
constexpr double kokoroSampleRate = 24000.0;

DictionaryFeatureProvider predictKokoroTone(const FeatureProvider& input, const Json& parameters) {
    const MultiArray ids = requireArrayInput(input, "input_ids");
    const MultiArray mask = requireArrayInput(input, "attention_mask");
    const MultiArray reference = requireArrayInput(input, "ref_s");
    const int64_t tokens = ids.count();
    MultiArray durations({1, tokens}, MultiArrayDataType::float32);
    const Json& declaredDuration = parameters.at("durations");
    // A null duration still leaves "pred_dur" built, filled with 0 at the counted positions, but
    // it is left out of the returned outputs below.
    const double durationValue = declaredDuration.is_null() ? 0.0 : declaredDuration.get<double>();
    int64_t frames = 0;
    int32_t firstId = 0;
    for (int64_t i = 0; i < tokens; ++i) {
        const auto id = static_cast<int32_t>(ids.value(i));
        // Positions whose mask is not 1, or whose id is 0, keep duration 0 and add no frame.
        // Frames are counted whatever the duration value is, so the audio length never depends on
        // it.
        if (mask.value(i) != 1 || id == 0) continue;
        durations.setValue(i, durationValue);
        frames += 1;
        if (firstId == 0) firstId = id;
    }
    const std::string output = parameters.at("output").get<std::string>();
    // Returns before the audio is sized, so ref_s is read but never used for audio.
    if (output == "noAudio") return {{"pred_dur", durations}};

    const auto amplitude = static_cast<float>(reference.value(0));
    // Three counted ids with padding 1200 give 3 · 600 + 1200 = 3000 samples.
    const int64_t length = frames * kokoroFrameSamples + parameters.at("padding").get<int64_t>();
    MultiArray audio({1, length}, MultiArrayDataType::float32);
    float* samples = audio.data<float>();
    if (output == "constant") {
        std::fill(samples, samples + length, amplitude);
    } else if (output == "ramp") {
        for (int64_t n = 0; n < length; ++n) {
            // Within each 600-sample frame the value rises from -amplitude at n = 0 to 0 at n =
            // 300 and stays just under +amplitude at n = 599.
            samples[n] = amplitude * (static_cast<float>(2 * (n % kokoroFrameSamples)) / kokoroFrameSamples - 1);
        }
    } else {
        // With no counted ids, firstId stays 0, every phase is 0 and the tone is silent.
        for (int64_t n = 0; n < length; ++n) samples[n] = kokoroToneSample(amplitude, firstId, n);
    }
    if (declaredDuration.is_null()) return {{"audio", audio}};
    return {{"audio", audio}, {"pred_dur", durations}};
}

void registerKokoroKind() {
    // call_once registers the kind a single time, however many times or threads call
    // writeKokoroModels.
    static std::once_flag once;
    std::call_once(once, [] { SyntheticBackend::install().registerFunctionKind(kokoroToneKind, predictKokoroTone); });
}

void writeModel(const fs::path& folder, const std::string& bundleName, int64_t noiseFrames,
                const KokoroModelOptions& options) {
    const auto array = [](const char* name, MultiArrayDataType type, std::vector<int64_t> shape) {
        return FeatureDescription::multiArray(name, type, std::move(shape));
    };
    std::vector<FeatureDescription> inputs{
        array("input_ids", MultiArrayDataType::int32, {1, options.tokenLength}),
        array("attention_mask", MultiArrayDataType::int32, {1, options.tokenLength}),
        array("ref_s", MultiArrayDataType::float32, {1, options.referenceWidth}),
    };
    // An empty optional leaves "random_phases" undeclared.
    if (options.randomPhasesShape) {
        inputs.push_back(array("random_phases", MultiArrayDataType::float32, *options.randomPhasesShape));
    }
    if (options.declaresSourceNoise) {
        // noiseFrames comes from the caller: 120000 for the five-second bundle, 360000 for the
        // fifteen-second one.
        inputs.push_back(array("source_noise", MultiArrayDataType::float16, {1, noiseFrames, 9}));
    }
    const std::vector<FeatureDescription> outputs{anyShapeArray("audio"), anyShapeArray("pred_dur")};

    // failPrediction falls through to "tone" here; the failure itself comes from the extra
    // parameter set below.
    const char* outputName = options.output == KokoroOutput::constant  ? "constant"
                             : options.output == KokoroOutput::ramp    ? "ramp"
                             : options.output == KokoroOutput::noAudio ? "noAudio"
                                                                       : "tone";
    Json parameters{{"output", outputName}, {"padding", options.paddingSamples}};
    // A null value is what makes the prediction drop "pred_dur" and write zeros into it.
    parameters["durations"] = options.durationValue ? Json(*options.durationValue) : Json(nullptr);
    if (options.record) parameters["record"] = true;
    if (options.output == KokoroOutput::failPrediction) parameters["failPrediction"] = "synthetic Kokoro failure";
    writeSyntheticBundle(folder, bundleName,
                         SyntheticModelDefinition{kokoroToneKind, modelDescription(inputs, outputs), parameters});
}

}  // namespace

float kokoroToneSample(float amplitude, int32_t firstId, int64_t n) {
    // For firstId 2 the frequency is 200 Hz, so one period takes 24000 / 200 = 120 samples.
    const double phase =
        2.0 * std::numbers::pi * kokoroToneStepHz * firstId * static_cast<double>(n) / kokoroSampleRate;
    return static_cast<float>(amplitude * std::sin(phase));
}

void writeKokoroModels(const fs::path& folder, const KokoroModelSetOptions& options) {
    registerKokoroKind();
    // The bundle names are what the synthetic backend records calls under, kokoroFiveSecondModel
    // and kokoroFifteenSecondModel.
    if (options.writeFiveSecond) writeModel(folder, "kokoro_21_5s.mlmodelc", 120000, options.fiveSecond);
    if (options.writeFifteenSecond) writeModel(folder, "kokoro_21_15s.mlmodelc", 360000, options.fifteenSecond);
}

}  // namespace tessaro::testing::tts
