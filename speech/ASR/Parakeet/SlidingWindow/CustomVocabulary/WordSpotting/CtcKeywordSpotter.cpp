/*
 * Turns 16 kHz audio into a matrix of per-frame CTC log-probabilities with two staged models, a
 * mel spectrogram model and an encoder with a CTC head, then spots each vocabulary term over that
 * matrix with CtcDPAlgorithm. Audio of at most maxModelSamples goes through
 * computeWithStagedModels as one window. Longer audio goes through computeLogProbsChunked, which
 * runs that same path per window and averages the frames two windows share. Within a window,
 * makeLogProbs reads either output layout, log-softmaxes each row at the temperature and lowers
 * the blank class, and trimLogProbs drops rows that only cover zero padding. spotTerms then
 * filters the terms, picks each one's threshold and turns frame spans into seconds.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/ModelError.h"
#include "platform/text/Graphemes.h"
#include "speech/ASR/Parakeet/ASRError.h"

namespace tessaro {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Lowers only the blank class's log-probability, after normalization, by blankBias. A zero bias, a
// negative id or an id past the end of the row leaves the row as it was.
void subtractBlankBias(std::vector<float>& row, int blankId, float blankBias) {
    if (blankBias != 0 && blankId >= 0 && static_cast<size_t>(blankId) < row.size()) {
        row[static_cast<size_t>(blankId)] -= blankBias;
    }
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : logger_("CtcKeywordSpotter"), models_(std::move(models)), blankId_(blankId) {}

// Audio above maxModelSamples (240000 samples, 15 s) is split into overlapping windows; anything
// up to it runs as one window, so 240000 samples take the single path and 240001 the chunked one.
// The matrix and frame duration are returned with the detections, so a caller can reuse them
// without another model run.
CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    CtcLogProbResult computed = audioSamples.size() > static_cast<size_t>(maxModelSamples)
                                    ? computeLogProbsChunked(audioSamples)
                                    : computeWithStagedModels(audioSamples);
    // The chunked path returns an empty result when its first window has no rows, and an empty
    // model output gives no rows either; in both cases no term is searched.
    if (computed.logProbs.empty()) return {};
    auto detections = spotTerms(computed.logProbs, computed.frameDuration, computed.totalFrames, computed.windowFrames,
                                customVocabulary, minScore);
    return {std::move(detections), std::move(computed.logProbs), computed.frameDuration, computed.totalFrames};
}

// Runs no model. The row count stands in for both the searched frames and the window length, so a
// term with more tokens than rows is skipped. The result holds its own copy of the matrix.
CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const CtcLogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    const int frames = static_cast<int>(logProbs.size());
    return {spotTerms(logProbs, frameDuration, frames, frames, customVocabulary, minScore), logProbs, frameDuration,
            frames};
}

// Terms are searched one at a time in vocabulary order, each over the whole matrix, so the result
// is grouped by term and then in frame order. A term's token list is its CTC ids when it has them,
// otherwise its ordinary token ids.
std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::spotTerms(
    const CtcLogProbMatrix& logProbs, double frameDuration, int totalFrames, int windowFrames,
    const CustomVocabularyContext& customVocabulary, std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        // Length counts graphemes, not bytes; a negative minTermLength counts as 0, which keeps
        // every term.
        if (platform::text::graphemeCount(term.text()) < static_cast<size_t>(std::max(0, customVocabulary.minTermLength))) {
            continue;
        }
        // An empty ctcTokenIds list does not fall back to tokenIds.
        const auto& tokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!tokens || tokens->empty()) continue;
        // Compared against one model window's frame count, not the total, so a term that would
        // only fit across the joined frames of several chunks is still skipped.
        if (tokens->size() > static_cast<size_t>(std::max(windowFrames, 0))) {
            logger_.warning("Term '" + term.text() + "' has " + std::to_string(tokens->size()) +
                            " CTC tokens, more than the " + std::to_string(windowFrames) +
                            " frames of one model window; skipping");
            continue;
        }
        // Without minScore every term uses the default threshold. With it, each token beyond
        // baselineTokenCountForThreshold lowers the threshold by thresholdRelaxationPerToken, so
        // longer terms pass at lower scores. Were those constants 3 and 1, minScore −6 and a
        // 5-token term would give −8.
        float threshold = ContextBiasingConstants::defaultMinSpotterScore;
        if (minScore) {
            const int extraTokens =
                std::max(0, static_cast<int>(tokens->size()) - ContextBiasingConstants::baselineTokenCountForThreshold);
            threshold = *minScore - ContextBiasingConstants::thresholdRelaxationPerToken * static_cast<float>(extraTokens);
        }
        // mergeOverlap is on, so touching spans of the same term come back as one detection. Times
        // are frames multiplied by frameDuration: frames 40 to 41 at 0.08 s give 3.2 s to 3.28 s.
        for (const auto& found : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, threshold, true)) {
            detections.push_back({term, found.score, totalFrames, found.startFrame, found.endFrame,
                                  static_cast<double>(found.startFrame) * frameDuration,
                                  static_cast<double>(found.endFrame) * frameDuration});
        }
    }
    return detections;
}

// Builds an array of exactly maxModelSamples elements. It is rank 1 unless the mel model's audio
// input declares rank 2, and float16 only when that input asks for it. At most maxModelSamples
// samples are copied: 100000 samples fill the first 100000 elements and return a count of 100000,
// which becomes audio_length.
std::pair<MultiArray, int> CtcKeywordSpotter::prepareAudioArray(const std::vector<float>& audioSamples) const {
    const int count = static_cast<int>(std::min<size_t>(audioSamples.size(), maxModelSamples));
    std::vector<int64_t> shape{maxModelSamples};
    MultiArrayDataType type = MultiArrayDataType::float32;
    if (const auto* audio = models_.melSpectrogram.modelDescription().input("audio");
        audio && audio->multiArrayConstraint) {
        if (audio->multiArrayConstraint->shape.size() == 2) shape = {1, maxModelSamples};
        if (audio->multiArrayConstraint->dataType == MultiArrayDataType::float16) type = MultiArrayDataType::float16;
    }
    // Fresh arrays are zero-filled, so a short window holds zeros after its samples.
    MultiArray array(shape, type);
    for (int i = 0; i < count; ++i) array.setValue(i, audioSamples[static_cast<size_t>(i)]);
    return {std::move(array), count};
}

// audio_length is a one-element int32 array holding the count of real samples, not the padded
// size.
DictionaryFeatureProvider CtcKeywordSpotter::makeAudioFeatureProvider(const MultiArray& array, int length) {
    MultiArray lengthArray({1}, MultiArrayDataType::int32);
    lengthArray.data<int32_t>()[0] = length;
    return {{"audio", array}, {"audio_length", lengthArray}};
}

// melLength falls back to the last dimension of the features when none is given; if it is then
// absent, below 1 or beyond int32, this throws processingFailed. The extra input_1, a float16
// [1,1,1,1] array holding 1, is added when the provider accepts it and left out when setting it
// raises ModelError.
DictionaryFeatureProvider CtcKeywordSpotter::makeEncoderInput(const MultiArray& melFeatures,
                                                              std::optional<int64_t> melLength) {
    const auto& shape = melFeatures.shape();
    if (!melLength && !shape.empty()) melLength = shape.back();
    if (!melLength || *melLength < 1 || *melLength > INT32_MAX) {
        throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    }
    MultiArray lengthArray({1}, MultiArrayDataType::int32);
    lengthArray.data<int32_t>()[0] = static_cast<int32_t>(*melLength);
    DictionaryFeatureProvider provider{{"melspectrogram_features", melFeatures}, {"mel_length", lengthArray}};
    try {
        MultiArray one({1, 1, 1, 1}, MultiArrayDataType::float16);
        one.setValue(0, 1.0);
        provider.set("input_1", one);
    } catch (const platform::ml::ModelError&) {
        // The encoder runs without it.
    }
    return provider;
}

// Takes one window through both models: audio to mel features, features to CTC head output, output
// to normalized rows, and rows trimmed to the real samples. windowFrames keeps the untrimmed row
// count, which is the frame capacity of a full window.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    const std::vector<float>& audioSamples) const {
    const auto [audio, sampleCount] = prepareAudioArray(audioSamples);
    const DictionaryFeatureProvider melOutput =
        models_.melSpectrogram.prediction(makeAudioFeatureProvider(audio, sampleCount));
    const auto features = melOutput.multiArray("melspectrogram_features");
    if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    std::optional<int64_t> melLength;
    if (const auto reported = melOutput.multiArray("mel_length"); reported && reported->count() > 0) {
        // Checked before it becomes an integer: NaN or a value beyond any length is as invalid as 0.
        const double value = reported->value(0);
        // A reported 1500.7 becomes 1500. A value of 0.5, NaN or anything above INT32_MAX becomes
        // 0, which makeEncoderInput then rejects.
        melLength = value >= 1.0 && value <= static_cast<double>(INT32_MAX) ? static_cast<int64_t>(value) : 0;
    } else if (!features->shape().empty()) {
        melLength = features->shape().back();
    }
    // For rank-4 features the third dimension replaces whatever length was reported or derived
    // above.
    if (features->shape().size() == 4) melLength = features->shape()[2];

    const DictionaryFeatureProvider encoderOutput = models_.encoder.prediction(makeEncoderInput(*features, melLength));
    auto ctcOutput = encoderOutput.multiArray("ctc_head_raw_output");
    // The raw head output is preferred; ctc_head_output is read only when it is absent. Either one
    // is normalized by makeLogProbs.
    if (!ctcOutput) ctcOutput = encoderOutput.multiArray("ctc_head_output");
    if (!ctcOutput) {
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    }
    CtcLogProbMatrix untrimmed = makeLogProbs(*ctcOutput, temperature, blankBias);
    const int windowFrames = static_cast<int>(untrimmed.size());
    CtcLogProbMatrix logProbs = trimLogProbs(std::move(untrimmed), sampleCount);
    const int frames = static_cast<int>(logProbs.size());
    // Seconds per kept row are measured over the real samples, not the padded window: 100000
    // samples kept as 79 rows give 100000 / 79 / 16000 ≈ 0.0791 s. No rows gives 0, which
    // computeLogProbsChunked treats as an empty first window.
    const double frameDuration =
        frames == 0 ? 0.0 : static_cast<double>(sampleCount) / static_cast<double>(frames) / sampleRate;
    return {std::move(logProbs), frameDuration, frames, sampleCount, windowFrames};
}

// Windows start every stride = 240000 − 32000 = 208000 samples and take up to 240000, so
// neighbours share 32000 samples (2 s). For 500000 samples the windows are [0, 240000), [208000,
// 448000) and [416000, 500000); the loop stops once a window reaches the end.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    const std::vector<float>& audioSamples) const {
    const size_t count = audioSamples.size();
    constexpr size_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<CtcLogProbResult> windows;
    for (size_t start = 0;;) {
        const size_t end = std::min(count, start + maxModelSamples);
        windows.push_back(computeWithStagedModels(std::vector<float>(audioSamples.begin() + static_cast<ptrdiff_t>(start),
                                                                     audioSamples.begin() + static_cast<ptrdiff_t>(end))));
        if (start + maxModelSamples >= count) break;
        start += stride;
        if (start >= count) break;
    }
    // The first window's frame duration is used for the whole joined matrix. The negated test also
    // catches NaN.
    if (windows.empty() || !(windows.front().frameDuration > 0)) return {};

    const double firstDuration = windows.front().frameDuration;
    // The number of frames in 2 s of overlap, truncated: at 240000 / 188 / 16000 ≈ 0.0798 s per
    // frame that is 25 frames.
    const auto overlapFrames =
        static_cast<size_t>(static_cast<double>(chunkOverlapSamples) / sampleRate / firstDuration);
    CtcLogProbMatrix joined;
    for (size_t w = 0; w < windows.size(); ++w) {
        CtcLogProbMatrix& rows = windows[w].logProbs;
        if (rows.empty()) continue;
        if (w == 0) {
            joined = std::move(rows);
            continue;
        }
        // The joined matrix's last averaged rows are averaged class by class with the window's
        // first rows, and the window's remaining rows are appended. A window no longer than the
        // overlap only takes part in the averaging.
        const size_t shared = std::min(overlapFrames, joined.size());
        const size_t averaged = std::min(shared, rows.size());
        for (size_t j = 0; j < averaged; ++j) {
            std::vector<float>& into = joined[joined.size() - averaged + j];
            const std::vector<float>& from = rows[j];
            // Over the joined row's length; a class the window lacks reads as its own value.
            for (size_t c = 0; c < into.size(); ++c) into[c] = (into[c] + (c < from.size() ? from[c] : into[c])) * 0.5f;
        }
        if (shared < rows.size()) {
            joined.insert(joined.end(), std::make_move_iterator(rows.begin() + static_cast<ptrdiff_t>(averaged)),
                          std::make_move_iterator(rows.end()));
        }
    }
    // totalFrames is the joined row count, audioSamplesUsed is the whole input, and windowFrames
    // comes from the first window, which is full whenever this path runs.
    const int frames = static_cast<int>(joined.size());
    return {std::move(joined), firstDuration, frames, static_cast<int>(count), windows.front().windowFrames};
}

// Row t, class c is read at t·V + c for [1, T, V], and at t + c·(shape[2]·shape[3]) for [1, V, 1,
// T]. For example, [1, 1025, 1, 188] reads frame 5, class 2 at 5 + 2·188 = 381. Only the first
// batch is read. Any other rank throws processingFailed; zero frames or classes give an empty
// matrix.
CtcLogProbMatrix CtcKeywordSpotter::makeLogProbs(const MultiArray& output, float temperatureValue,
                                                 float blankBiasValue) const {
    const auto& shape = output.shape();
    int64_t frames = 0;
    int64_t classes = 0;
    int64_t frameStep = 0;  // linear-index steps of one frame and one class
    int64_t classStep = 0;
    if (shape.size() == 3) {
        frames = shape[1];
        classes = shape[2];
        frameStep = classes;
        classStep = 1;
    } else if (shape.size() == 4) {
        classes = shape[1];
        frames = shape[3];
        frameStep = 1;
        classStep = shape[2] * shape[3];
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + platform::foundation::describeList(shape));
    }
    CtcLogProbMatrix logProbs;
    if (frames < 1 || classes < 1) return logProbs;
    logProbs.reserve(static_cast<size_t>(frames));
    std::vector<float> row(static_cast<size_t>(classes));
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t c = 0; c < classes; ++c) {
            row[static_cast<size_t>(c)] = static_cast<float>(output.value(t * frameStep + c * classStep));
        }
        logProbs.push_back(logSoftmax(row, temperatureValue));
        subtractBlankBias(logProbs.back(), blankId_, blankBiasValue);
    }
    return logProbs;
}

// A full window is kept whole. Otherwise the rows are taken to cover maxModelSamples evenly, and
// only those reaching into the real samples are kept, rounded up and at least one. With 188 rows,
// each row covers ≈ 1276.6 samples, so 100000 samples keep ceil(78.3) = 79 rows.
CtcLogProbMatrix CtcKeywordSpotter::trimLogProbs(CtcLogProbMatrix logProbs, int audioSampleCount) const {
    if (logProbs.empty() || audioSampleCount >= maxModelSamples) return logProbs;
    const double frames = static_cast<double>(logProbs.size());
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / frames;
    const auto validFrames = static_cast<int64_t>(std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame));
    const auto kept = static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(static_cast<int64_t>(frames), validFrames)));
    logProbs.resize(kept);
    return logProbs;
}

// Divides by the temperature (skipped at 1), subtracts the row maximum before exponentiating so no
// exp overflows, and returns x − max − log Σ exp(x − max). For example, [2, 1, 0] sums to 1 +
// 0.368 + 0.135 = 1.503, whose log is 0.408, giving [−0.408, −1.408, −2.408]. An empty row is
// returned unchanged.
std::vector<float> CtcKeywordSpotter::logSoftmax(std::vector<float> row, float temperatureValue) {
    if (row.empty()) return row;
    if (temperatureValue != 1.0f) {
        for (float& value : row) value /= temperatureValue;
    }
    const float maximum = *std::max_element(row.begin(), row.end());
    float sum = 0;
    for (const float value : row) sum += std::exp(value - maximum);
    const float logSum = std::log(sum);
    for (float& value : row) value = (value - maximum) - logSum;
    return row;
}

// Applies the same per-row normalization as makeLogProbs to rows already in memory, with the blank
// id passed in rather than taken from the spotter.
CtcLogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId,
                                                    float temperatureValue, float blankBiasValue) {
    CtcLogProbMatrix normalized;
    normalized.reserve(rawLogits.size());
    for (const auto& row : rawLogits) {
        normalized.push_back(logSoftmax(row, temperatureValue));
        subtractBlankBias(normalized.back(), blankId, blankBiasValue);
    }
    return normalized;
}

}  // namespace tessaro
