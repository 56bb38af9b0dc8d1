/*
 * Holds the array steps between the StyleTTS2 models: durations from the predictor's logits, a
 * one-hot token-to-frame alignment, its product with token features, a transpose, a one-frame
 * shift, and the blend of sampled and reference styles. The steps that take float arrays check
 * each array's size against the dimensions they are given and throw std::invalid_argument on a
 * mismatch.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "platform/dsp/Blas.h"
#include "platform/foundation/TextFormat.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

namespace tessaro {

namespace {

void requireStyleCount(size_t count, size_t expected, const char* what) {
    if (count != expected) {
        throw std::invalid_argument(std::string(what) + " holds " + std::to_string(count) + " values, not " +
                                    std::to_string(expected));
    }
}

}  // namespace

std::vector<int> StyleTTS2GlueOps::roundDurations(const platform::ml::MultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", platform::foundation::describeList(shape));
    }
    // Only the token and bin extents are read, and the index i * bins + k covers batch 0 only.
    const int64_t tokens = shape[1];
    const int64_t bins = shape[2];
    std::vector<int> durations(static_cast<size_t>(tokens));
    for (int64_t i = 0; i < tokens; ++i) {
        float sum = 0.0f;
        for (int64_t k = 0; k < bins; ++k) {
            const auto x = static_cast<float>(logits.value(i * bins + k));
            // A token's duration is the sum of its bins' sigmoids: logits 3, 3 and -3 give about
            // 0.95 + 0.95 + 0.05 = 1.95, which rounds to 2.
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        // A NaN sum fails the comparison and counts as the minimum.
        const float rounded = std::round(sum);
        // Every token gets at least one frame, so a sum that rounds to 0 becomes 1.
        durations[static_cast<size_t>(i)] = rounded >= 1.0f ? static_cast<int>(rounded) : 1;
    }
    return durations;
}

StyleTTS2GlueOps::Alignment StyleTTS2GlueOps::buildAlignmentMatrix(std::span<const int> durations) {
    Alignment alignment;
    for (const int duration : durations) alignment.totalFrames += duration;
    const auto frames = static_cast<size_t>(alignment.totalFrames);
    // Tokens are rows and frames are columns: durations 2 and 1 give 3 frames and the rows 1 1 0
    // and 0 0 1.
    alignment.matrix.assign(durations.size() * frames, 0.0f);
    size_t start = 0;
    for (size_t row = 0; row < durations.size(); ++row) {
        const auto duration = static_cast<size_t>(durations[row]);
        for (size_t column = start; column < start + duration; ++column) alignment.matrix[row * frames + column] = 1.0f;
        start += duration;
    }
    return alignment;
}

std::vector<float> StyleTTS2GlueOps::matmulAligned(std::span<const float> features, int channels, int realN,
                                                   std::span<const float> alignment, int totalFrames) {
    const auto rows = static_cast<size_t>(channels);
    const auto inner = static_cast<size_t>(realN);
    const auto frames = static_cast<size_t>(totalFrames);
    requireStyleCount(features.size(), rows * inner, "features");
    requireStyleCount(alignment.size(), inner * frames, "alignment");
    std::vector<float> product(rows * frames);
    // The product is channels x totalFrames. With an alignment from buildAlignmentMatrix, each
    // column holds a single 1, so each frame's column copies the features of the token that owns
    // it.
    platform::dsp::gemm(features.data(), alignment.data(), product.data(), rows, frames, inner);
    return product;
}

std::vector<float> StyleTTS2GlueOps::transposeLast2D(std::span<const float> values, int rows, int cols) {
    const auto r = static_cast<size_t>(rows);
    const auto c = static_cast<size_t>(cols);
    requireStyleCount(values.size(), r * c, "matrix");
    std::vector<float> transposed(values.size());
    for (size_t i = 0; i < r; ++i) {
        // A 2 x 3 input with rows a b c and d e f becomes the rows a d, b e and c f.
        for (size_t j = 0; j < c; ++j) transposed[j * r + i] = values[i * c + j];
    }
    return transposed;
}

std::vector<float> StyleTTS2GlueOps::hifiganShift(std::span<const float> values, int channels, int frames) {
    const auto rows = static_cast<size_t>(channels);
    const auto length = static_cast<size_t>(frames);
    requireStyleCount(values.size(), rows * length, "frame features");
    std::vector<float> shifted(values.size());
    for (size_t row = 0; row < rows && length > 0; ++row) {
        const float* in = values.data() + row * length;
        float* out = shifted.data() + row * length;
        // Each row moves one frame later, repeating its first value and dropping its last, so a b
        // c becomes a a b; zero frames leave the output empty.
        out[0] = in[0];
        std::copy(in, in + length - 1, out + 1);
    }
    return shifted;
}

StyleTTS2GlueOps::BlendedStyle StyleTTS2GlueOps::blendStyle(std::span<const float> sPred256,
                                                            std::span<const float> refS256, float alpha, float beta) {
    constexpr auto dim = static_cast<size_t>(StyleTTS2Constants::styleDim);
    constexpr auto split = static_cast<size_t>(StyleTTS2Constants::refSplit);
    requireStyleCount(sPred256.size(), dim, "sampled style");
    requireStyleCount(refS256.size(), dim, "reference style");
    BlendedStyle style{std::vector<float>(split), std::vector<float>(dim - split)};
    // The first refSplit values blend with alpha into ref128 and the rest blend with beta into
    // s128; alpha 1 takes the sampled style alone and alpha 0 takes the reference alone.
    for (size_t i = 0; i < split; ++i) style.ref128[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
    for (size_t i = split; i < dim; ++i) style.s128[i - split] = beta * sPred256[i] + (1.0f - beta) * refS256[i];
    return style;
}

}  // namespace tessaro
