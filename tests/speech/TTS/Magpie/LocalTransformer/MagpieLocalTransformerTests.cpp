/*
 * Checks the local transformer's input projection, causal forward pass and per-codebook logits
 * against an independent double-precision reference. It also checks that attention never looks
 * ahead and that a length-one pass matches a hand-derived value. Inputs or weights whose sizes
 * disagree must throw inferenceFailed. The reference class and the random-value helper feed the
 * value tests; the fixture's built-in weights are made once and shared.
 */
#include "speech/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/Magpie/MagpieError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/tts/MagpieFixtures.h"

namespace tessaro {
namespace {

using MagpieDoubles = std::vector<double>;

// An independent double-precision computation of the layer from its definition: layer norm
// without bias (population variance, epsilon 1e-5), one causal attention head over all channels
// scaled by 1/sqrt(L), the tanh form of GELU, residuals on the position-embedded input.
class ReferenceLocalTransformer {
public:
    // Keeps only a reference to the weights, so they must outlive the reference object.
    explicit ReferenceLocalTransformer(const MagpieLocalTransformerWeights& w) : w_(w), local_(w.localDim) {}

    MagpieDoubles project(const std::vector<float>& hidden) const {
        // The matrix width comes from the hidden state's length; the bias adds one value per
        // output row.
        return affine(w_.inProjWeight, w_.inProjBias.data(), MagpieDoubles(hidden.begin(), hidden.end()), local_);
    }

    MagpieDoubles forward(const std::vector<float>& sequence, size_t n) const {
        MagpieDoubles x(n * local_);
        // Only the first n × local values are read, so any extra values in the sequence are
        // ignored.
        for (size_t i = 0; i < x.size(); ++i) x[i] = double(sequence[i]) + double(w_.posEmbedding[i]);
        std::vector<MagpieDoubles> q(n), k(n), v(n), x1(n);
        for (size_t p = 0; p < n; ++p) {
            const MagpieDoubles h = norm(slice(x, p), w_.norm1Weight);
            // The packed projection has 3 × local rows: queries, then keys, then values.
            const MagpieDoubles qkv = affine(w_.saQkvWeight, nullptr, h, 3 * local_);
            q[p] = MagpieDoubles(qkv.begin(), qkv.begin() + long(local_));
            k[p] = MagpieDoubles(qkv.begin() + long(local_), qkv.begin() + long(2 * local_));
            v[p] = MagpieDoubles(qkv.begin() + long(2 * local_), qkv.end());
        }
        MagpieDoubles y(n * local_);
        for (size_t i = 0; i < n; ++i) {
            // Position i scores only positions 0 to i, which is what makes the reference causal.
            MagpieDoubles scores(i + 1);
            double maximum = -INFINITY;
            for (size_t j = 0; j <= i; ++j) {
                scores[j] = dot(q[i], k[j]) / std::sqrt(double(local_));
                maximum = std::max(maximum, scores[j]);
            }
            double total = 0;
            // Subtracting the maximum before exp keeps the softmax from overflowing without
            // changing its result.
            for (double& s : scores) total += (s = std::exp(s - maximum));
            MagpieDoubles attended(local_, 0.0);
            for (size_t j = 0; j <= i; ++j) {
                for (size_t c = 0; c < local_; ++c) attended[c] += scores[j] / total * v[j][c];
            }
            MagpieDoubles residual = affine(w_.saOWeight, nullptr, attended, local_);
            // The residual adds the position-embedded input, not the normalised one.
            for (size_t c = 0; c < local_; ++c) residual[c] += x[i * local_ + c];
            MagpieDoubles f = affine(w_.ffnConv1Weight, nullptr, norm(residual, w_.norm2Weight), size_t(w_.ffnDim));
            // GELU in tanh form, 0.5·e·(1 + tanh(√(2/π)(e + 0.044715e³))), applied element by
            // element.
            for (double& e : f) e = 0.5 * e * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (e + 0.044715 * e * e * e)));
            const MagpieDoubles g = affine(w_.ffnConv2Weight, nullptr, f, local_);
            for (size_t c = 0; c < local_; ++c) y[i * local_ + c] = residual[c] + g[c];
        }
        return y;
    }

    MagpieDoubles logits(const MagpieDoubles& last, size_t codebook) const {
        // One bias value per code, giving numCodesPerCodebook logits.
        return affine(w_.outProjWeights[codebook], w_.outProjBiases[codebook].data(), last,
                      size_t(w_.numCodesPerCodebook));
    }

private:
    static double dot(const MagpieDoubles& a, const MagpieDoubles& b) {
        double s = 0;
        for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
        return s;
    }
    MagpieDoubles slice(const MagpieDoubles& x, size_t position) const {
        return MagpieDoubles(x.begin() + long(position * local_), x.begin() + long((position + 1) * local_));
    }
    static MagpieDoubles affine(const std::vector<float>& matrix, const float* bias, const MagpieDoubles& x,
                                size_t rows) {
        MagpieDoubles y(rows);
        for (size_t r = 0; r < rows; ++r) {
            double s = bias ? double(bias[r]) : 0.0;
            for (size_t c = 0; c < x.size(); ++c) s += double(matrix[r * x.size() + c]) * x[c];
            y[r] = s;
        }
        return y;
    }
    static MagpieDoubles norm(const MagpieDoubles& x, const std::vector<float>& weight) {
        double mean = 0;
        for (const double e : x) mean += e;
        mean /= double(x.size());
        double variance = 0;
        for (const double e : x) variance += (e - mean) * (e - mean);
        // Divides by n, not n − 1, matching population variance.
        variance /= double(x.size());
        MagpieDoubles y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(variance + 1e-5) * weight[i];
        return y;
    }

    const MagpieLocalTransformerWeights& w_;
    size_t local_;
};

std::vector<float> magpieRandomValues(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) v = uniform(generator);
    return values;
}

// The allowed error is tolerance × (1 + |expected|). For expected 3 and tolerance 1e-5 that is
// 4e-5, so large values are judged relatively and small ones absolutely.
void expectCloseToReference(const std::vector<float>& actual, const MagpieDoubles& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0 + std::abs(expected[i]))) << "at " << i;
    }
}

class MagpieLocalTransformerTest : public ::testing::Test {
protected:
    // The built-in sizes: 768-wide hidden states, 8 codebooks of 2024 codes.
    static const MagpieLocalTransformerWeights& builtInWeights() {
        // Built once in a function-local static with seed 11, so every test shares the same
        // full-size weights.
        static const auto weights = testing::randomMagpieLocalTransformerWeights(MagpieModelConfig{}, 11);
        return weights;
    }
};

TEST_F(MagpieLocalTransformerTest, MatchesADoublePrecisionComputation) {
    const auto& weights = builtInWeights();
    const MagpieLocalTransformer lt(weights);
    const ReferenceLocalTransformer reference(weights);

    const auto hidden = magpieRandomValues(768, 1);
    expectCloseToReference(lt.projectInput(hidden), reference.project(hidden), 1e-5);

    for (const int length : {1, 2, 5, 8, 10}) {
        SCOPED_TRACE(length);
        const auto sequence =
            magpieRandomValues(size_t(length) * 256 + 7, 100 + uint32_t(length));  // extra values unread
        const auto output = lt.forward(sequence, length);
        // The forward tolerance is looser than the others because rounding builds up through
        // attention and the feed-forward block.
        expectCloseToReference(output, reference.forward(sequence, size_t(length)), 2e-4);

        const std::vector<float> last(output.end() - 256, output.end());
        const auto expectedLogits = reference.logits(MagpieDoubles(last.begin(), last.end()), 7);
        // Codebook 7 is the last of the eight built-in projections.
        expectCloseToReference(lt.codebookLogits(last, 7), expectedLogits, 1e-5);
    }
}

TEST_F(MagpieLocalTransformerTest, AttentionIsCausal) {
    const MagpieLocalTransformer lt(builtInWeights());
    auto sequence = magpieRandomValues(6 * 256, 3);
    const auto whole = lt.forward(sequence, 6);
    // Shifting positions 3 to 5 must leave outputs 0 to 2 unchanged and must change position 3.
    for (size_t i = 3 * 256; i < sequence.size(); ++i) sequence[i] += 5.0f;  // change positions 3 to 5
    const auto changed = lt.forward(sequence, 6);
    for (size_t i = 0; i < 3 * 256; ++i) ASSERT_NEAR(changed[i], whole[i], 1e-5) << i;
    EXPECT_GT(std::abs(changed[3 * 256] - whole[3 * 256]), 1e-3);
}

TEST_F(MagpieLocalTransformerTest, LengthOneAttendsOnlyToItsOwnValue) {
    // With the attention output map the identity and no feed-forward, one position's output is its
    // input plus the value projection of its normalised input.
    auto weights = testing::randomMagpieLocalTransformerWeights(testing::smallMagpieConfig(), 4);
    std::fill(weights.saOWeight.begin(), weights.saOWeight.end(), 0.0f);
    // An identity output map passes the attended values through unchanged.
    for (size_t i = 0; i < 256; ++i) weights.saOWeight[i * 256 + i] = 1.0f;
    // A zero second feed-forward map makes that block add nothing to the residual.
    std::fill(weights.ffnConv2Weight.begin(), weights.ffnConv2Weight.end(), 0.0f);
    const MagpieLocalTransformer lt(weights);

    const auto input = magpieRandomValues(256, 5);
    MagpieDoubles x(256);
    for (size_t i = 0; i < 256; ++i) x[i] = double(input[i]) + double(weights.posEmbedding[i]);
    double mean = 0, variance = 0;
    for (const double e : x) mean += e / 256;
    for (const double e : x) variance += (e - mean) * (e - mean) / 256;
    MagpieDoubles expected(256);
    for (size_t r = 0; r < 256; ++r) {
        double value = 0;
        for (size_t c = 0; c < 256; ++c) {
            const double normalised = (x[c] - mean) / std::sqrt(variance + 1e-5) * weights.norm1Weight[c];
            // Rows 512 + r are the value rows. With one position the softmax weight is 1, so the
            // attended vector is exactly the value projection.
            value += double(weights.saQkvWeight[(512 + r) * 256 + c]) * normalised;
        }
        expected[r] = x[r] + value;
    }
    expectCloseToReference(lt.forward(input, 1), expected, 1e-5);
}

TEST_F(MagpieLocalTransformerTest, RefusesInputsOfTheWrongSize) {
    const auto config = testing::smallMagpieConfig();
    const MagpieLocalTransformer lt(testing::randomMagpieLocalTransformerWeights(config, 1));
    // Eleven positions, one more than the small model embeds.
    const std::vector<float> sequence(11 * 256, 0.5f);
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"hidden state too short", [&] { lt.projectInput(std::vector<float>(15)); }},
        {"hidden state too long", [&] { lt.projectInput(std::vector<float>(768)); }},
        {"more positions than embedded", [&] { lt.forward(sequence, 11); }},
        {"negative length", [&] { lt.forward(sequence, -1); }},
        {"sequence shorter than the length", [&] { lt.forward(std::span(sequence).first(3 * 256 - 1), 3); }},
        {"last state of the wrong width", [&] { lt.codebookLogits(std::vector<float>(255), 0); }},
        {"codebook beyond the projections", [&] { lt.codebookLogits(std::vector<float>(256), 2); }},
        {"negative codebook", [&] { lt.codebookLogits(std::vector<float>(256), -1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::expectErrorCase<MagpieError>(MagpieError::Case::inferenceFailed, c.call);
    }
    // The message names the actual and expected hidden sizes, here 15 against 16.
    EXPECT_STREQ(testing::errorThrownBy<MagpieError>([&] { lt.projectInput(std::vector<float>(15)); }).what(),
                 "Magpie local transformer inference failed: hidden state of 15 values, expected 16");
}

TEST_F(MagpieLocalTransformerTest, RefusesWeightsWhoseSizesDisagree) {
    const auto config = testing::smallMagpieConfig();
    const auto good = testing::randomMagpieLocalTransformerWeights(config, 1);
    const struct {
        const char* name;
        std::function<void(MagpieLocalTransformerWeights&)> change;
    } cases[] = {
        {"short in_proj_weight", [](auto& w) { w.inProjWeight.pop_back(); }},
        {"wider model", [](auto& w) { w.dModel = 32; }},
        {"short pos_emb", [](auto& w) { w.posEmbedding.resize(9 * 256); }},
        {"a missing output projection", [](auto& w) { w.outProjWeights.pop_back(); }},
        {"a short output bias", [](auto& w) { w.outProjBiases[1].pop_back(); }},
        {"more codebooks than projections", [](auto& w) { w.numCodebooks = 3; }},
        {"codebooks without codes", [](auto& w) { w.numCodesPerCodebook = 0; }},
        {"no local width", [](auto& w) { w.localDim = 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of the valid weights, so exactly one field disagrees.
        auto weights = good;
        c.change(weights);
        testing::expectErrorCase<MagpieError>(MagpieError::Case::inferenceFailed,
                                              [&] { MagpieLocalTransformer{std::move(weights)}; });
    }
}

}  // namespace
}  // namespace tessaro
