/*
 * Runs one request through the store's seven stage models in a fixed order: albert, postAlbert,
 * alignment, prosody, noise, vocoder, tail. Each stage gets named arrays built from the token ids,
 * the two style vectors, the speed and earlier stages' outputs, which are rebuilt as float16 or
 * float32 arrays of the same shape before being passed on. Durations become whole frame counts
 * that are summed and capped, and the tail's audio must be finite. Each prediction's time lands in
 * the result's per-stage timings, and nothing is kept between calls.
 */
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "platform/concurrency/CancellationError.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneArrays.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"

namespace tessaro {

namespace {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using Inputs = std::vector<std::pair<std::string, MultiArray>>;

// Wraps the named inputs in a dictionary provider, runs the prediction and writes its elapsed
// milliseconds into timing, which is written only on success. Cancellation is rethrown unchanged
// so callers can tell it from failure. Any other error becomes predictionFailed naming the stage,
// with the caught exception attached.
DictionaryFeatureProvider predictStage(KokoroAneStage stage, const platform::ml::Model& model, const Inputs& inputs,
                                       double& timing) {
    std::vector<DictionaryFeatureProvider::Entry> entries;
    entries.reserve(inputs.size());
    for (const auto& [name, array] : inputs) entries.emplace_back(name, array);
    const DictionaryFeatureProvider provider(std::move(entries));

    // The clock starts after the provider is built, so the timing covers the prediction alone.
    const auto start = std::chrono::steady_clock::now();
    DictionaryFeatureProvider output;
    try {
        output = model.prediction(provider);
    } catch (const platform::concurrency::CancellationError&) {
        throw;
    } catch (...) {
        throw KokoroAneError::predictionFailed(stage.rawValue(), std::current_exception());
    }
    timing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return output;
}

// When the output holds no multi-array under key, this is reported as unexpectedOutputShape for
// the given stage, with "nil" as what was found.
MultiArray outputArray(const DictionaryFeatureProvider& output, const std::string& key, KokoroAneStage stage) {
    if (const MultiArray* array = output.multiArrayPointer(key)) return *array;
    throw KokoroAneError::unexpectedOutputShape(stage.rawValue(), "MLMultiArray for '" + key + "'", "nil");
}

// The named output, rebuilt with its own shape as a float16 array, the form in which it is fed to
// the next stage.
MultiArray rebuild16(const DictionaryFeatureProvider& output, const std::string& key, KokoroAneStage stage) {
    const MultiArray array = outputArray(output, key, stage);
    return KokoroAneArrays::float16Array(array.shape(), array);
}

// Same as rebuild16 but float32; used only for the vocoder's x_pre going into the tail.
MultiArray rebuild32(const DictionaryFeatureProvider& output, const std::string& key, KokoroAneStage stage) {
    const MultiArray array = outputArray(output, key, stage);
    return KokoroAneArrays::float32Array(array.shape(), array);
}

// Rounded half away from zero and raised to at least one frame. A NaN has no frame count; other
// values are clamped to 32 bits first, so an infinite duration fails the frame cap instead of
// overflowing.
std::vector<int32_t> frameCounts(const std::vector<float>& durations) {
    std::vector<int32_t> frames;
    frames.reserve(durations.size());
    for (const float duration : durations) {
        if (std::isnan(duration)) {
            throw KokoroAneError::unexpectedOutputShape(KokoroAneStage(KokoroAneStage::postAlbert).rawValue(),
                                                        "finite durations", "NaN");
        }
        // Rounding and clamping happen in double before the int cast, so no value is out of range
        // for int32. Examples: 2.5 gives 3, 0.4 gives 0 then 1, -2.5 gives -3 then 1, and
        // +infinity gives 2147483647, which the caller's cap then rejects.
        const double rounded = std::clamp(std::round(static_cast<double>(duration)),
                                          static_cast<double>(std::numeric_limits<int32_t>::min()),
                                          static_cast<double>(std::numeric_limits<int32_t>::max()));
        frames.push_back(std::max<int32_t>(1, static_cast<int32_t>(rounded)));
    }
    return frames;
}

}  // namespace

// Returns a reference to the member matching the stage, through stageField, so a caller can write
// that stage's time in place.
double& KokoroAneStageTimings::field(KokoroAneStage stage) { return stageField(*this, stage); }

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(const std::vector<int32_t>& inputIds,
                                                          const std::vector<float>& styleS,
                                                          const std::vector<float>& styleTimbre, float speed,
                                                          KokoroAneModelStore& store) {
    using Stage = KokoroAneStage;
    // T, the length of every [1, T] input, including whatever framing ids the caller added.
    const auto tokenCount = static_cast<int64_t>(inputIds.size());
    const int64_t styleDimension = KokoroAneConstants::styleDimension;
    const MultiArray ids = KokoroAneArrays::int32Array({1, tokenCount}, inputIds);
    // All ones, so every token is attended.
    const MultiArray mask =
        KokoroAneArrays::int32Array({1, tokenCount}, std::vector<int32_t>(static_cast<size_t>(tokenCount), 1));
    const MultiArray style16 = KokoroAneArrays::float16Array({1, styleDimension}, styleS);
    const MultiArray timbre32 = KokoroAneArrays::float32Array({1, styleDimension}, styleTimbre);
    const MultiArray timbre16 = KokoroAneArrays::float16Array({1, styleDimension}, styleTimbre);
    const MultiArray speed16 = KokoroAneArrays::float16Array({1}, std::vector<float>{speed});
    KokoroAneStageTimings timings;

    // Each stage's model is taken from the store just before it runs.
    const auto run = [&](Stage stage, const Inputs& inputs) {
        // store.model throws modelNotLoaded for a stage that is not loaded. The timings reference
        // lets predictStage write straight into that stage's member.
        return predictStage(stage, store.model(stage), inputs, timings.field(stage));
    };

    // albert sees only the ids and the mask; its bert_dur feeds postAlbert alongside the style and
    // speed.
    const auto albert = run(Stage::albert, {{"input_ids", ids}, {"attention_mask", mask}});
    const MultiArray bertDur = rebuild16(albert, "bert_dur", Stage::albert);

    const auto postAlbert = run(Stage::postAlbert, {{"bert_dur", bertDur},
                                                    {"input_ids", ids},
                                                    {"style_s", style16},
                                                    {"speed", speed16},
                                                    {"attention_mask", mask}});
    // Each float duration becomes a whole frame count of at least 1; a NaN fails here.
    const std::vector<int32_t> frames =
        frameCounts(KokoroAneArrays::readFloats(outputArray(postAlbert, "duration", Stage::postAlbert)));
    // Summed in 64 bits, so many counts near the int32 limit cannot overflow. Example: frames {3,
    // 1, 5} give 9 acoustic frames.
    int64_t acousticFrames = 0;
    for (const int32_t count : frames) acousticFrames += count;
    // Checked before alignment runs, so an oversized request fails before any later stage does
    // work.
    if (acousticFrames > KokoroAneConstants::maxAcousticFrames) {
        throw KokoroAneError::acousticFramesExceedCap(acousticFrames, KokoroAneConstants::maxAcousticFrames);
    }
    const MultiArray predDur = KokoroAneArrays::int32Array({1, static_cast<int64_t>(frames.size())}, frames);
    const MultiArray d = rebuild16(postAlbert, "d", Stage::postAlbert);
    const MultiArray tEn = rebuild16(postAlbert, "t_en", Stage::postAlbert);

    // alignment takes the integer durations with postAlbert's d and t_en. Its en goes to prosody,
    // while asr is held back for the vocoder.
    const auto alignment = run(Stage::alignment, {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}});
    const MultiArray en = rebuild16(alignment, "en", Stage::alignment);
    const MultiArray asr = rebuild16(alignment, "asr", Stage::alignment);

    const auto prosody = run(Stage::prosody, {{"en", en}, {"style_s", style16}});
    const MultiArray f0 = outputArray(prosody, "F0", Stage::prosody);
    const MultiArray n = outputArray(prosody, "N", Stage::prosody);
    // F0 is needed twice: as float32 for the noise stage and as float16 for the vocoder. N is
    // needed only as float16.
    const MultiArray f0Curve32 = KokoroAneArrays::float32Array(f0.shape(), f0);

    // The noise stage takes the float32 timbre and the vocoder the float16 one, which is why both
    // were built up front.
    const auto noise = run(Stage::noise, {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}});
    const MultiArray xSource0 = rebuild16(noise, "x_source_0", Stage::noise);
    const MultiArray xSource1 = rebuild16(noise, "x_source_1", Stage::noise);
    const MultiArray f0Curve16 = KokoroAneArrays::float16Array(f0.shape(), f0);
    const MultiArray nPred = KokoroAneArrays::float16Array(n.shape(), n);

    const auto vocoder = run(Stage::vocoder, {{"asr", asr},
                                              {"F0_curve", f0Curve16},
                                              {"N_pred", nPred},
                                              {"x_source_0", xSource0},
                                              {"x_source_1", xSource1},
                                              {"style_timbre", timbre16}});
    const MultiArray xPre = rebuild32(vocoder, "x_pre", Stage::vocoder);

    // The tail's only input is x_pre, and its audio output becomes the samples.
    const auto tail = run(Stage::tail, {{"x_pre", xPre}});

    KokoroAneSynthesisResult result;
    result.samples = KokoroAneArrays::readFloats(outputArray(tail, "audio", Stage::tail));
    // The WAV encoder scales by the peak, so one NaN or infinity would make the whole clip noise.
    if (!std::all_of(result.samples.begin(), result.samples.end(), [](float sample) { return std::isfinite(sample); })) {
        throw KokoroAneError::unexpectedOutputShape(KokoroAneStage(Stage::tail).rawValue(), "finite audio samples",
                                                    "NaN or infinity");
    }
    // The rate is a fixed constant, not read from any model output.
    result.sampleRate = KokoroAneConstants::sampleRate;
    result.encoderTokens = tokenCount;
    result.acousticFrames = acousticFrames;
    result.timings = timings;
    return result;
}

}  // namespace tessaro
