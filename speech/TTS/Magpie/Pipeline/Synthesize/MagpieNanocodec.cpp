/*
 * Decodes per-codebook code frames into audio by running the nanocodec model over fixed-size
 * windows. The constructor reads the window length from the model's "tokens" input and derives the
 * stride from it. A window shorter than the maximum re-reads 16 frames of left context. A
 * full-size window advances by its whole length. decode fills each window's token array, clamping
 * frame indices at both ends, runs one prediction, drops the audio of the leading overlap, copies
 * the rest into a single output buffer and rejects non-finite samples.
 */
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieNanocodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "speech/TTS/Magpie/MagpieConstants.h"
#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// The left-context frames each short window re-reads; their audio is dropped.
constexpr int magpieCodecContextFrames = 16;

}  // namespace

// tIn_ is declared before stride_, so it is already set when stride_ is computed. A window of 64
// gives a stride of 48 (overlap 16); a window of 10 gives max(-6, 1) = 1; a full-size window gives
// stride = window and no overlap.
MagpieNanocodec::MagpieNanocodec(platform::ml::Model model, int numCodebooks, int samplesPerFrame)
    : model_(std::move(model)),
      numCodebooks_(numCodebooks),
      tIn_(detectTIn(model_, MagpieConstants::maxNanocodecFrames)),
      stride_(tIn_ < MagpieConstants::maxNanocodecFrames ? std::max(tIn_ - magpieCodecContextFrames, 1) : tIn_),
      samplesPerFrame_(samplesPerFrame) {}

// Falls back when the input is absent or has no multi-array constraint, has fewer than 3
// dimensions, or has a third dimension that is non-positive or too large for int.
int MagpieNanocodec::detectTIn(const platform::ml::Model& model, int fallback) {
    const auto* tokens = model.modelDescription().input("tokens");
    if (!tokens || !tokens->multiArrayConstraint) return fallback;
    const auto& shape = tokens->multiArrayConstraint->shape;
    if (shape.size() < 3 || shape[2] <= 0 || shape[2] > std::numeric_limits<int>::max()) return fallback;
    return static_cast<int>(shape[2]);
}

std::vector<float> MagpieNanocodec::decode(const std::vector<std::vector<int32_t>>& frames) const {
    if (samplesPerFrame_ <= 0) {
        throw MagpieError::inferenceFailed("nanocodec", "samples per frame must be positive, not " +
                                                            std::to_string(samplesPerFrame_));
    }
    if (frames.empty() || static_cast<int64_t>(frames.size()) != numCodebooks_) {
        throw MagpieError::inferenceFailed("nanocodec", "expected " + std::to_string(numCodebooks_) +
                                                            " codebook rows, got " + std::to_string(frames.size()));
    }
    const int64_t T = static_cast<int64_t>(frames[0].size());
    for (const auto& row : frames) {
        if (static_cast<int64_t>(row.size()) < T) {
            throw MagpieError::inferenceFailed("nanocodec", "codebook row of " + std::to_string(row.size()) +
                                                                " frames is shorter than the first (" +
                                                                std::to_string(T) + ")");
        }
    }
    // Rows of zero frames yield empty audio without any prediction.
    if (T == 0) return {};
    const int64_t S = samplesPerFrame_;
    const int64_t overlap = tIn_ - stride_;
    std::vector<float> out(static_cast<size_t>(T * S), 0.0f);
    MultiArray tokens({1, numCodebooks_, tIn_}, MultiArrayDataType::int32);
    int32_t* tokenData = tokens.data<int32_t>();
    // With 100 frames, a window of 64 and a stride of 48, windows start at 0, 48 and 96. At g = 0,
    // slots for frames -16..-1 clamp to frame 0, and audio from slot 16 onward lands at output
    // frame 0.
    for (int64_t g = 0; g < T; g += stride_) {
        for (int c = 0; c < numCodebooks_; ++c) {
            for (int64_t j = 0; j < tIn_; ++j) {
                // Clamping repeats the first frame before the start and the last frame past the
                // end, so every slot holds a real code.
                const int64_t k = std::clamp<int64_t>(g - overlap + j, 0, T - 1);
                tokenData[static_cast<int64_t>(c) * tIn_ + j] = frames[static_cast<size_t>(c)][static_cast<size_t>(k)];
            }
        }
        const platform::ml::DictionaryFeatureProvider input{{"tokens", tokens}};
        const auto result = model_.prediction(input);
        const auto audio = result.multiArray("audio");
        if (!audio) throw MagpieError::inferenceFailed("nanocodec", "missing 'audio' output key");
        // n is the smallest of three counts: samples the output still has room for, one stride's
        // worth, and the samples the model returned past the overlap. At g = 96 with 100 frames,
        // only 4 frames' worth are left.
        const int64_t n = std::min({T * S - g * S, static_cast<int64_t>(stride_) * S, audio->count() - overlap * S});
        // A window that returns no more than its overlap contributes nothing, and its span of the
        // output stays at its initial zeros.
        if (n <= 0) continue;
        if (audio->dataType() == MultiArrayDataType::float32 && audio->hasDenseStrides()) {
            std::memcpy(out.data() + g * S, audio->data<float>() + overlap * S, static_cast<size_t>(n) * sizeof(float));
        } else {
            for (int64_t i = 0; i < n; ++i) {
                out[static_cast<size_t>(g * S + i)] = static_cast<float>(audio->value(overlap * S + i));
            }
        }
        // A NaN or infinity would reach the caller's audio as noise or full-scale clipping.
        const auto kept = out.begin() + g * S;
        // Only the span this window just wrote is checked, so a bad sample is reported by its
        // index in the whole output.
        const auto bad = std::find_if(kept, kept + n, [](float sample) { return !std::isfinite(sample); });
        if (bad != kept + n) {
            throw MagpieError::inferenceFailed("nanocodec", "audio sample " + std::to_string(bad - out.begin()) +
                                                                " is not a finite number");
        }
    }
    return out;
}

}  // namespace tessaro
