/*
 * Runs the single causal transformer layer that scores a frame's codebooks. The constructor checks
 * that every weight size fits the declared geometry, so later calls only check their inputs.
 * projectInput maps a decoder state or an embedding to localDim. forward applies a pre-norm
 * attention block and a GELU feed-forward block to each position, with residuals. codebookLogits
 * projects one position to a codebook's logits. None of these hold state between calls.
 */
#include "speech/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.h"

#include <cmath>
#include <limits>
#include <string>

#include "platform/dsp/Blas.h"
#include "platform/dsp/VectorMath.h"
#include "platform/dsp/VectorOps.h"
#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro {

namespace {

constexpr const char* localTransformerStage = "local transformer";

[[noreturn]] void failLocalTransformer(const std::string& what) {
    throw MagpieError::inferenceFailed(localTransformerStage, what);
}

// Each weight must match its product of dimensions exactly, so the raw pointers used later cannot
// run past it.
void requireWeightSize(const std::vector<float>& values, size_t expected, const char* name) {
    if (values.size() != expected) {
        failLocalTransformer(std::string(name) + " holds " + std::to_string(values.size()) + " values, expected " +
                             std::to_string(expected));
    }
}

// y[rows x outputs] = x[rows x inputs] * W^T for W stored [outputs x inputs]. With several rows
// the product runs as W * x^T, so the weights are streamed once for all positions.
void multiplyByTransposedWeight(const float* x, size_t rows, const std::vector<float>& weight, size_t outputs,
                                size_t inputs, float* y) {
    // A single position needs only a matrix-vector product.
    if (rows == 1) {
        platform::dsp::gemv(weight.data(), outputs, inputs, x, y);
        return;
    }
    // Packs x as inputs x rows, so element i of row r lands at i*rows + r.
    std::vector<float> xTransposed(inputs * rows);
    for (size_t r = 0; r < rows; ++r) {
        platform::dsp::copyStrided(inputs, x + r * inputs, 1, xTransposed.data() + r, static_cast<ptrdiff_t>(rows));
    }
    std::vector<float> yTransposed(outputs * rows);
    // Weight (outputs x inputs) times xTransposed (inputs x rows) gives outputs x rows; column r
    // is copied back as row r of y.
    platform::dsp::gemm(weight.data(), xTransposed.data(), yTransposed.data(), outputs, rows, inputs);
    for (size_t r = 0; r < rows; ++r) {
        platform::dsp::copyStrided(outputs, yTransposed.data() + r, static_cast<ptrdiff_t>(rows), y + r * outputs, 1);
    }
}

}  // namespace

void MagpieLocalTransformer::layerNorm(const float* x, size_t length, size_t width, const std::vector<float>& weight,
                                       float* out) {
    // One scratch row, reused for each position.
    std::vector<float> centered(width);
    for (size_t p = 0; p < length; ++p) {
        const float* row = x + p * width;
        const float mean = platform::dsp::sum(row, width) / static_cast<float>(width);
        platform::dsp::addScalar(row, -mean, centered.data(), width);
        const float variance = platform::dsp::dot(centered.data(), centered.data(), width) / static_cast<float>(width);
        // The epsilon keeps a constant row finite: variance 0 gives 1/sqrt(1e-5), about 316.2,
        // times a centred row of zeros.
        const float inverse = 1.0f / std::sqrt(variance + 1e-5f);
        platform::dsp::multiplyScalar(centered.data(), inverse, out + p * width, width);
        platform::dsp::multiply(out + p * width, weight.data(), out + p * width, width);
    }
}

// In this order of operations: seeded draws depend on the exact rounding of the logits.
void MagpieLocalTransformer::applyGeluTanh(std::vector<float>& values) {
    // 0.5 * v * (1 + tanh(sqrt(2/pi) * (v + 0.044715 v^3))); for example, v = 1 gives about
    // 0.8412, and v = 0 gives 0.
    for (float& v : values) {
        float t = v * v;
        t = t * v;
        t = t * 0.044715f;
        t = t + v;
        t = t * 0.7978846f;
        float r = std::tanh(t);
        r = r + 1.0f;
        r = r * v;
        v = r * 0.5f;
    }
}

MagpieLocalTransformer::MagpieLocalTransformer(MagpieLocalTransformerWeights weights) : weights_(std::move(weights)) {
    const auto& w = weights_;
    // localDim must be positive because forward divides by its root; the other sizes may be 0,
    // except that codebooks need at least one code.
    if (w.localDim <= 0 || w.dModel < 0 || w.ffnDim < 0 || w.maxPositions < 0 || w.numCodebooks < 0 ||
        w.numCodesPerCodebook < 0 || (w.numCodebooks > 0 && w.numCodesPerCodebook == 0)) {
        failLocalTransformer("invalid sizes (localDim " + std::to_string(w.localDim) + ", dModel " +
                             std::to_string(w.dModel) + ", ffnDim " + std::to_string(w.ffnDim) + ", maxPositions " +
                             std::to_string(w.maxPositions) + ", " + std::to_string(w.numCodebooks) + " codebooks of " +
                             std::to_string(w.numCodesPerCodebook) + " codes)");
    }
    const auto local = static_cast<size_t>(w.localDim);
    const auto codes = static_cast<size_t>(w.numCodesPerCodebook);
    requireWeightSize(w.inProjWeight, local * static_cast<size_t>(w.dModel), "inProjWeight");
    requireWeightSize(w.inProjBias, local, "inProjBias");
    requireWeightSize(w.posEmbedding, static_cast<size_t>(w.maxPositions) * local, "posEmbedding");
    requireWeightSize(w.norm1Weight, local, "norm1Weight");
    requireWeightSize(w.norm2Weight, local, "norm2Weight");
    // The joint projection stacks query, key and value rows, hence 3 * local rows of local inputs.
    requireWeightSize(w.saQkvWeight, 3 * local * local, "saQkvWeight");
    requireWeightSize(w.saOWeight, local * local, "saOWeight");
    requireWeightSize(w.ffnConv1Weight, static_cast<size_t>(w.ffnDim) * local, "ffnConv1Weight");
    requireWeightSize(w.ffnConv2Weight, local * static_cast<size_t>(w.ffnDim), "ffnConv2Weight");
    // Exactly numCodebooks projections are required, which is what codebookLogits bounds its
    // codebook index by.
    if (w.outProjWeights.size() != static_cast<size_t>(w.numCodebooks) ||
        w.outProjBiases.size() != static_cast<size_t>(w.numCodebooks)) {
        failLocalTransformer(std::to_string(w.outProjWeights.size()) + " output projections and " +
                             std::to_string(w.outProjBiases.size()) + " biases for " + std::to_string(w.numCodebooks) +
                             " codebooks");
    }
    for (size_t c = 0; c < w.outProjWeights.size(); ++c) {
        requireWeightSize(w.outProjWeights[c], codes * local, "an output projection");
        requireWeightSize(w.outProjBiases[c], codes, "an output bias");
    }
}

std::vector<float> MagpieLocalTransformer::projectInput(std::span<const float> hidden) const {
    const auto& w = weights_;
    if (hidden.size() != static_cast<size_t>(w.dModel)) {
        failLocalTransformer("hidden state of " + std::to_string(hidden.size()) + " values, expected " +
                             std::to_string(w.dModel));
    }
    const auto local = static_cast<size_t>(w.localDim);
    std::vector<float> projected(local);
    // inProjWeight is localDim x dModel, so one product turns a dModel state into localDim values.
    platform::dsp::gemv(w.inProjWeight.data(), local, hidden.size(), hidden.data(), projected.data());
    platform::dsp::add(projected.data(), w.inProjBias.data(), projected.data(), local);
    return projected;
}

std::vector<float> MagpieLocalTransformer::forward(std::span<const float> sequence, int length) const {
    const auto& w = weights_;
    const auto local = static_cast<size_t>(w.localDim);
    // Only the first length positions are read, so a longer sequence is accepted; length 0 gives
    // an empty result.
    if (length < 0 || length > w.maxPositions || sequence.size() < static_cast<size_t>(length) * local) {
        failLocalTransformer("sequence of " + std::to_string(sequence.size()) + " values for length " +
                             std::to_string(length) + " (at most " + std::to_string(w.maxPositions) + " positions of " +
                             std::to_string(local) + ")");
    }
    const auto n = static_cast<size_t>(length);
    const size_t values = n * local;

    // 1. The input plus the positional embedding of each position.
    std::vector<float> x(sequence.begin(), sequence.begin() + static_cast<ptrdiff_t>(values));
    // Adds rows 0 to n-1 of the positional table, position by position.
    platform::dsp::add(x.data(), w.posEmbedding.data(), x.data(), values);

    // 2-3. Normalise, then the joint query/key/value projection (n x 3L).
    std::vector<float> h(values);
    layerNorm(x.data(), n, local, w.norm1Weight, h.data());
    std::vector<float> qkv(n * 3 * local);
    multiplyByTransposedWeight(h.data(), n, w.saQkvWeight, 3 * local, local, qkv.data());

    // 4-5. Scaled scores and the causal softmax, one head over all channels.
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(local)));
    // Entries above the diagonal stay 0, so the later product with V sums only current and earlier
    // positions.
    std::vector<float> weightsP(n * n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        float* row = weightsP.data() + i * n;
        // Each qkv row holds query, key and value in that order, at offsets 0, local and 2*local.
        const float* query = qkv.data() + i * 3 * local;
        for (size_t j = 0; j <= i; ++j) {
            const float* key = qkv.data() + j * 3 * local + local;
            row[j] = platform::dsp::dot(query, key, local) * scale;
        }
        float maximum = -std::numeric_limits<float>::infinity();
        for (size_t j = 0; j <= i; ++j) maximum = std::max(maximum, row[j]);
        float total = 0.0f;
        for (size_t j = 0; j <= i; ++j) {
            row[j] = std::exp(row[j] - maximum);
            total += row[j];
        }
        // A NaN total fails this test and leaves the row unnormalised.
        if (total > 0) {
            const float inverse = 1.0f / total;
            for (size_t j = 0; j <= i; ++j) row[j] *= inverse;
        }
    }

    // 6. A = P * V.
    std::vector<float> value(values);
    for (size_t p = 0; p < n; ++p) {
        // Gathers the value block of every row into a contiguous n x local matrix for the product.
        platform::dsp::copyStrided(local, qkv.data() + p * 3 * local + 2 * local, 1, value.data() + p * local, 1);
    }
    std::vector<float> attended(values);
    // P (n x n) times V (n x local) gives n x local.
    platform::dsp::gemm(weightsP.data(), value.data(), attended.data(), n, local, n);

    // 7. The residual adds to the position-embedded input, not to its normalised form.
    std::vector<float> x1(values);
    // The output projection has no bias.
    multiplyByTransposedWeight(attended.data(), n, w.saOWeight, local, local, x1.data());
    platform::dsp::add(x.data(), x1.data(), x1.data(), values);

    // 8-10. The feed-forward map on the normalised residual, added back; no final norm.
    std::vector<float> h2(values);
    layerNorm(x1.data(), n, local, w.norm2Weight, h2.data());
    const auto ffn = static_cast<size_t>(w.ffnDim);
    std::vector<float> f(n * ffn);
    // ffnConv1Weight is ffnDim x local and ffnConv2Weight is local x ffnDim, so each position
    // widens to ffnDim and narrows back.
    multiplyByTransposedWeight(h2.data(), n, w.ffnConv1Weight, ffn, local, f.data());
    applyGeluTanh(f);
    std::vector<float> y(values);
    multiplyByTransposedWeight(f.data(), n, w.ffnConv2Weight, local, ffn, y.data());
    // The second residual adds the feed-forward output to x1, the result of the attention step.
    platform::dsp::add(x1.data(), y.data(), y.data(), values);
    return y;
}

std::vector<float> MagpieLocalTransformer::codebookLogits(std::span<const float> lastHidden, int codebook) const {
    const auto& w = weights_;
    const auto local = static_cast<size_t>(w.localDim);
    // The codebook index is bounded by the number of projections, which the constructor tied to
    // numCodebooks.
    if (lastHidden.size() != local || codebook < 0 || static_cast<size_t>(codebook) >= w.outProjWeights.size()) {
        failLocalTransformer("logits of codebook " + std::to_string(codebook) + " from " +
                             std::to_string(lastHidden.size()) + " values (" + std::to_string(w.outProjWeights.size()) +
                             " codebooks of width " + std::to_string(local) + ")");
    }
    const auto codes = static_cast<size_t>(w.numCodesPerCodebook);
    std::vector<float> logits(codes);
    const auto index = static_cast<size_t>(codebook);
    // Projection c is numCodesPerCodebook x localDim, so there is one logit per code.
    platform::dsp::gemv(w.outProjWeights[index].data(), codes, local, lastHidden.data(), logits.data());
    platform::dsp::add(logits.data(), w.outProjBiases[index].data(), logits.data(), codes);
    return logits;
}

}  // namespace tessaro
