/*
 * Greedily decodes one window of encoder output with a token-and-duration transducer. At each
 * frame pointer it prepares the predictor output for the last token and asks the joint network for
 * a token, a probability and a duration bin. It then skips ahead on blanks, or emits the token and
 * advances by the mapped duration. The decoder state carries the recurrent arrays, last token,
 * cached predictor output and overshoot into the next window, so the windows of one recording are
 * decoded in order on one state. A given language swaps tokens outside its script for a top-k
 * candidate, and the last chunk adds a flush pass.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/concurrency/TaskContext.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TokenLanguageFilter.h"

namespace tessaro {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// A probability limited to [0, 1]; anything not finite counts as 0.
float clampProbability(float probability) {
    if (!std::isfinite(probability)) return 0.0f;
    return std::clamp(probability, 0.0f, 1.0f);
}

bool isPunctuation(int token) {
    const auto& tokens = ASRConstants::punctuationTokens;
    // A linear search over the punctuation list. Its only use is to drop the cached predictor
    // output after a window ends on punctuation.
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

}  // namespace

// Everything the model calls of one window write into or read from: made once per call, reused
// for every frame. The joint's encoder step is a view of the window's encoder output moved from
// frame to frame, so no frame is copied; its decoder step is a dense array, so the predictor
// output arrives in one block.
struct TdtDecoderV3::WindowBuffers {
    MultiArray targets{{1, 1}, MultiArrayDataType::int32};
    MultiArray targetLength{{1}, MultiArrayDataType::int32};
    ReusableJointInputProvider jointInput;
    MultiArray tokenId{{1, 1, 1}, MultiArrayDataType::int32};
    MultiArray tokenProb{{1, 1, 1}, MultiArrayDataType::float32};
    MultiArray duration{{1, 1, 1}, MultiArrayDataType::int32};

    explicit WindowBuffers(const EncoderFrameView& frames)
        : jointInput(frames.frameArray(0),
                     MultiArray({1, ASRConstants::decoderHiddenSize, 1}, MultiArrayDataType::float32)) {
        // Each decoder step feeds exactly one token, so the target length is 1 for the whole
        // window.
        targetLength.setValue(0, 1);
    }
};

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

MultiArray TdtDecoderV3::extractFeatureValue(const platform::ml::FeatureProvider& output, const std::string& key,
                                             const std::string& errorMessage) {
    std::optional<MultiArray> array = output.multiArray(key);
    // A missing or non-array output throws with the caller's message instead of returning an empty
    // array.
    if (!array) throw ASRError::processingFailed(errorMessage);
    return *array;
}

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language, const Vocabulary* vocabulary, int blankId) {
    // The label and score are left as they are for a blank, no language, no vocabulary, no top-k
    // lists, empty lists, a token not in the vocabulary, empty text once word boundaries are
    // removed, or text already in the language's script.
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    const auto piece = vocabulary->find(label);
    if (piece == vocabulary->end()) return;
    const std::string text = TokenLanguageFilter::withoutWordBoundaries(piece->second);
    const Script preferred = script(*language);
    if (text.empty() || TokenLanguageFilter::matches(text, preferred)) return;
    const auto candidate = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, preferred);
    // The token changes only when filterTopK finds a candidate in the preferred script; its
    // probability is clamped like the joint's.
    if (!candidate) return;
    label = candidate->tokenId;
    score = clampProbability(candidate->probability);
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MultiArray& encoderOutput, int64_t encoderSequenceLength,
                                              int64_t actualAudioFrames, const platform::ml::Model& decoderModel,
                                              const platform::ml::Model& jointModel, TdtDecoderState& decoderState,
                                              int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                              std::optional<Language> language, const Vocabulary* vocabulary) {
    const TdtConfig& tdt = config_.tdtConfig;
    const int blankId = tdt.blankId;
    // Each early exit returns no tokens and a copy of the incoming state; decoderState itself is
    // not modified before these exits.
    const auto emptyHypothesis = [&decoderState] {
        TdtHypothesis empty;
        empty.decState = decoderState;
        return empty;
    };
    if (encoderSequenceLength < 2) return emptyHypothesis();

    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);
    // Padding past the real audio is not decoded. For example, a sequence length of 188 with 150
    // audio frames decodes frames 0 to 149 only.
    const int64_t effectiveLength = std::min(encoderSequenceLength, actualAudioFrames);
    const int64_t lastFrame = effectiveLength - 1;

    TdtHypothesis hypothesis;
    hypothesis.decState = decoderState;
    hypothesis.lastToken = decoderState.lastToken;

    // A first window starts after its context frames. A zero jump with no context starts at the
    // standard overlap. Otherwise the previous window's overshoot is shifted by the context: jump
    // 2 with adjustment 25 starts at frame 27, and jump -3 with adjustment 0 clamps to 0.
    int64_t t = 0;
    if (!decoderState.timeJump) {
        t = contextFrameAdjustment;
    } else if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) {
        t = ASRConstants::standardOverlapFrames;
    } else {
        t = std::max<int64_t>(0, int64_t{*decoderState.timeJump} + contextFrameAdjustment);
    }
    // A start at or past the decodable end, such as a jump that overshoots the whole window,
    // produces no tokens.
    if (t >= effectiveLength) return emptyHypothesis();

    WindowBuffers buffers(frames);
    const MultiArray& decoderStepBuffer = buffers.jointInput.decoderStep();
    const bool needsTopK = language.has_value();
    // Room for the token limit plus one frame's symbols; the max with 0 keeps negative settings
    // from wrapping to a huge size.
    const size_t expectedTokens = static_cast<size_t>(std::max(0, tdt.maxTokensPerChunk + tdt.maxSymbolsPerStep));
    hypothesis.ySequence.reserve(expectedTokens);
    hypothesis.timestamps.reserve(expectedTokens);
    hypothesis.tokenDurations.reserve(expectedTokens);
    hypothesis.tokenConfidences.reserve(expectedTokens);

    const auto runDecoderStep = [&](int token, TdtDecoderState& state) {
        // Made once, so a step builds no texts.
        static const std::string decoderKey = "decoder", invalidDecoderOutput = "Invalid decoder output";
        const auto output = decoderInference_.runDecoder(token, state, decoderModel, buffers.targets,
                                                       buffers.targetLength);
        return extractFeatureValue(output, decoderKey, invalidDecoderOutput);
    };
    // The cached predictor output, else one decoder step for `token` that advances the working
    // state but is not cached.
    const auto preparePredictor = [&](int token) {
        const MultiArray predictor =
            decoderState.predictorOutput ? *decoderState.predictorOutput : runDecoderStep(token, *hypothesis.decState);
        // The predictor output is written into the joint's decoder-step array, which the next
        // joint evaluation reads.
        TdtModelInference::normalizeDecoderProjection(predictor, decoderStepBuffer);
    };
    const auto evaluateJoint = [&](int64_t frame) {
        return jointInference_.runJointOnFrame(frames, frame, jointModel, buffers.jointInput, buffers.tokenId,
                                               buffers.tokenProb, buffers.duration, needsTopK);
    };
    std::optional<int> currentLastToken = decoderState.lastToken;
    // Each emission stamps the token on the recording's time line (frame 12 with offset 300 is
    // stamped 312). It then runs the decoder on the new token and caches the output, so the next
    // preparePredictor needs no decoder call.
    const auto emit = [&](int label, float score, int64_t frame, int duration) {
        hypothesis.ySequence.push_back(label);
        hypothesis.score += score;
        hypothesis.timestamps.push_back(static_cast<int>(frame + globalFrameOffset));
        hypothesis.tokenConfidences.push_back(score);
        hypothesis.tokenDurations.push_back(duration);
        hypothesis.lastToken = label;
        currentLastToken = label;
        decoderState.predictorOutput = runDecoderStep(label, *hypothesis.decState);
    };

    // A fresh state starts from the blank; a state with a cached predictor output is used as is.
    if (!decoderState.lastToken && !decoderState.predictorOutput) {
        // A reused state may hold old values, so the arrays are zeroed before priming with the
        // blank. The hypothesis shares the primed arrays, but its copy carries no cached output.
        decoderState.hiddenState.fill(0.0);
        decoderState.cellState.fill(0.0);
        decoderState.predictorOutput = runDecoderStep(blankId, decoderState);
        hypothesis.decState = decoderState;
        hypothesis.decState->predictorOutput.reset();
    }

    int tokensEmitted = 0;
    int symbolsAtFrame = 0;
    int64_t lastEmissionFrame = -1;
    while (t < effectiveLength) {
        platform::concurrency::checkCancellation();
        preparePredictor(currentLastToken.value_or(blankId));
        auto decision = evaluateJoint(std::min(t, lastFrame));
        int label = decision.token;
        float score = clampProbability(decision.probability);
        tokenLanguageFilter(label, score, decision.topKIds, decision.topKLogits, language, vocabulary, blankId);
        int duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);

        // The first token at a frame may keep a zero duration; a further one moves on a frame.
        if (label != blankId && duration == 0 && t == lastEmissionFrame && symbolsAtFrame >= 1) duration = 1;
        // A blank always moves at least one frame, so the pointer cannot stall. For example, a
        // blank with duration 0 at frame 10 next evaluates frame 11.
        if (label == blankId && (duration == 0 || duration == 1)) duration = 1;
        int64_t next = t + duration;

        // Blanks re-evaluate the joint at later frames with the same predictor output.
        while (next < effectiveLength && label == blankId) {
            platform::concurrency::checkCancellation();
            t = next;
            decision = evaluateJoint(std::min(t, lastFrame));
            label = decision.token;
            score = clampProbability(decision.probability);
            tokenLanguageFilter(label, score, decision.topKIds, decision.topKLogits, language, vocabulary, blankId);
            duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            if (label == blankId && (duration == 0 || duration == 1)) duration = 1;
            next = t + duration;
        }
        // A token whose advance reaches the end belongs to the next window.
        if (next >= effectiveLength || label == blankId) {
            t = next;
            break;
        }
        // The token past maxTokensPerChunk is counted but not emitted, and the window ends there.
        // With a limit of 2, the third token stops decoding.
        if (++tokensEmitted > tdt.maxTokensPerChunk) {
            t = next;
            break;
        }
        emit(label, score, t, duration);

        // With maxSymbolsPerStep 2, a first token at frame 10 with duration 0 stays at 10. A
        // second token there is given duration 1 and reaches the limit, which forces the pointer
        // to min(12, lastFrame). With a limit of 1, every emission forces an advance.
        bool forceAdvance = false;
        if (t == lastEmissionFrame) {
            forceAdvance = ++symbolsAtFrame >= tdt.maxSymbolsPerStep;
        } else if (tdt.maxSymbolsPerStep <= 1) {
            forceAdvance = true;
        } else {
            symbolsAtFrame = 1;
            lastEmissionFrame = t;
        }
        if (forceAdvance) {
            const int64_t forced = std::min(next + 1, lastFrame);
            // At the last frame the pointer cannot move: the frame is done all the same, or the
            // same token would come back until the token limit.
            t = forced == t ? t + 1 : forced;
            symbolsAtFrame = 0;
            lastEmissionFrame = -1;
        } else {
            t = next;
        }
    }

    // Only the last chunk flushes. The joint is evaluated up to maxSymbolsPerStep more times and
    // stops after consecutiveBlankLimit blanks in a row, so tokens that the main loop would leave
    // to a next window are still emitted.
    if (isLastChunk) {
        if (tdt.maxSymbolsPerStep >= 1) {
            // Cycles over the frame reached, the last frame and the one before it.
            const int64_t lastViewFrame = frames.count - 1;
            int64_t flushFrame = t;
            int consecutiveBlanks = 0;
            int token = currentLastToken.value_or(blankId);
            for (int step = 0; step < tdt.maxSymbolsPerStep && consecutiveBlanks < tdt.consecutiveBlankLimit;
                 ++step) {
                platform::concurrency::checkCancellation();
                preparePredictor(token);
                const std::array<int64_t, 3> candidates = {
                    std::min(flushFrame, lastViewFrame), std::min(lastFrame, lastViewFrame),
                    std::min(std::max<int64_t>(0, effectiveLength - 2), lastViewFrame)};
                const auto decision = evaluateJoint(candidates[static_cast<size_t>(step % 3)]);
                const float score = clampProbability(decision.probability);
                const int duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
                if (decision.token == blankId) {
                    ++consecutiveBlanks;
                } else {
                    // Flush tokens are stamped at flushFrame capped to the last decodable frame,
                    // even when the joint read one of the other candidate frames.
                    emit(decision.token, score, std::min(flushFrame, lastFrame), duration);
                    consecutiveBlanks = 0;
                    token = decision.token;
                }
                // flushFrame advances at least one frame per step and stops at effectiveLength;
                // the candidates clamp it back into the view.
                flushFrame = std::min(flushFrame + std::max(duration, 1), effectiveLength);
            }
        }
        // No cached output survives the last chunk, so a later call with this state runs the
        // decoder on its last token instead.
        decoderState.predictorOutput.reset();
    }

    // The window's final arrays, last token and overshoot become the next window's state. For
    // example, a loop ending at t 152 with effectiveLength 150 stores a jump of 2, which the next
    // window adds to its context adjustment.
    decoderState.hiddenState = hypothesis.decState->hiddenState;
    decoderState.cellState = hypothesis.decState->cellState;
    decoderState.lastToken = currentLastToken;
    // After punctuation, the cached predictor output is dropped, and the next window recomputes it
    // from the recurrent state.
    if (currentLastToken && isPunctuation(*currentLastToken)) decoderState.predictorOutput.reset();
    decoderState.timeJump = isLastChunk ? std::nullopt : std::optional<int>(static_cast<int>(t - effectiveLength));
    return hypothesis;
}

}  // namespace tessaro
