/*
 * Tests speaker-count resolution and VBx refinement of warm-start labels. Each VBx test builds a
 * VBxClustering from a synthetic PLDA rho model and a psi vector. It feeds in feature rows with
 * warm-start labels and checks the responsibilities (gamma), priors (pi), ELBO list, hard clusters
 * and adjustment flags. writtenOutVBx redoes the same arithmetic on plain arrays so the matrix
 * code can be compared with it to 1e-12. A one-dimensional two-row case is also derived by hand.
 * LogCapture records log entries so that warnings and progress lines can be counted and their
 * categories checked.
 */
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/diarizer/SyntheticPldaRho.h"

namespace tessaro {
namespace {

using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<int64_t>;

TEST(SpeakerCountConstraintsTest, ResolvesTheUsersSettingsIntoBounds) {
    struct Case {
        int64_t numEmbeddings;
        std::optional<int64_t> numSpeakers, minSpeakers, maxSpeakers;
        SpeakerCountConstraints expected;
    };
    // Each row is (embeddings, exact count, min, max) and the expected {numSpeakers, min, max}. An
    // exact 3 of 10 pins all three to 3. min 5 above max 2 is clamped to 2. A max of 50 is capped
    // at the 10 embeddings. Zero embeddings still give 1. An exact 20 is capped at 10 and
    // overrides min and max. A negative min and a zero max are raised to 1. A min of 2 alone
    // leaves numSpeakers unset and max at the embedding count.
    const Case cases[] = {
        {10, 3, std::nullopt, std::nullopt, {3, 3, 3}},
        {10, std::nullopt, 5, 2, {2, 2, 2}},
        {10, std::nullopt, std::nullopt, 50, {std::nullopt, 1, 10}},
        {0, std::nullopt, std::nullopt, std::nullopt, {1, 1, 1}},
        {10, 20, 1, 2, {10, 10, 10}},
        {10, std::nullopt, -4, 0, {1, 1, 1}},
        {10, std::nullopt, 2, std::nullopt, {std::nullopt, 2, 10}},
    };
    for (const auto& c : cases) {
        // The streamed values identify the failing case; -99 marks an absent optional.
        EXPECT_EQ(SpeakerCountConstraints::resolve(c.numEmbeddings, c.numSpeakers, c.minSpeakers, c.maxSpeakers),
                  c.expected)
            << c.numEmbeddings << " " << c.numSpeakers.value_or(-99) << " " << c.minSpeakers.value_or(-99) << " "
            << c.maxSpeakers.value_or(-99);
    }
}

TEST(SpeakerCountConstraintsTest, WarnsWhenTheLowerBoundPassesTheUpper) {
    testing::LogCapture capture;
    SpeakerCountConstraints::resolve(10, std::nullopt, 5, 2);
    const auto warning = capture.entriesContaining("minSpeakers (5) > maxSpeakers (2); clamping minSpeakers to 2");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].category, "SpeakerCountConstraints");
    // Because min and max collapse to 2, the resolved line reports numSpeakers=2 even though no
    // exact count was given.
    EXPECT_EQ(capture.entriesContaining("Resolved constraints: numSpeakers=2, min=2, max=2").size(), 1u);
}

class VBxClusteringTest : public ::testing::Test {
protected:
    // Combines the fixture's rho model with psi into the PLDA transform. The logger name
    // "OfflineVBx" becomes the category of VBx warnings, as the psi fallback test checks.
    VBxClustering makeVBx(std::vector<double> psi, OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig()) {
        return VBxClustering(std::move(config), PLDATransform(rho_.model(), std::move(psi)), AppLogger("OfflineVBx"),
                             platform::system::Signposter("com.tessaro.diarization",
                                                          platform::system::Signposter::pointsOfInterest));
    }

    // Three speakers in 8 dimensions: rows 0-3 near e0, 4-6 near e1, 7-9 near e2.
    static Rows threeSpeakerFeatures() {
        Rows rows;
        for (int t = 0; t < 10; ++t) {
            std::vector<double> row(8, 0.0);
            // Rows 0-3 get speaker 0, rows 4-6 speaker 1 and rows 7-9 speaker 2.
            const size_t speaker = t < 4 ? 0 : (t < 7 ? 1 : 2);
            row[speaker] = 10.0;
            // The perturbation goes to columns 3..7, so it never touches the speaker columns 0..2,
            // which stay at exactly 10. For example, t = 7 sets row[2] = 10 and row[5] = 0.7,
            // while t = 0 adds 0 to column 3.
            row[3 + static_cast<size_t>(t % 5)] = 0.1 * t;
            rows.push_back(row);
        }
        return rows;
    }

    static void expectRowsSumToOne(const VBxOutput& output) {
        for (const auto& row : output.gamma) EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-12);
        EXPECT_NEAR(std::accumulate(output.pi.begin(), output.pi.end(), 0.0), 1.0, 1e-12);
    }

    // home_ is declared before rho_ so it is constructed first, and rho_'s initialiser can read
    // from home_.root().
    testing::TemporaryHome home_;
    testing::SyntheticPldaRho rho_ = testing::SyntheticPldaRho::load(home_.root());
};

TEST_F(VBxClusteringTest, EmptyInputGivesTheEmptyResult) {
    testing::LogCapture capture;
    const auto vbx = makeVBx(std::vector<double>(8, 1.0));
    // Both an empty row list and rows of length zero count as empty input, whatever the labels
    // say.
    for (const Rows& rows : {Rows{}, Rows{{}, {}}}) {
        const auto output = vbx.refine(rows, {0, 0});
        EXPECT_TRUE(output.gamma.empty() && output.pi.empty() && output.hardClusters.empty() &&
                    output.centroids.empty() && output.elbos.empty());
        EXPECT_EQ(output.numClusters, 0);
        EXPECT_FALSE(output.wasAdjusted);
        EXPECT_FALSE(output.originalClusterCount);
    }
    // Across the two calls above, the message appears exactly once.
    EXPECT_EQ(capture.entriesContaining("VBx received empty feature vectors").size(), 1u);
}

TEST_F(VBxClusteringTest, ClusterLabelsAreColumnsClampedIntoTheSpeakerCount) {
    testing::LogCapture capture;
    // Two rows near +e0 and one near -e0; the labels [0, 0, 5] make two speakers, the third row's
    // warm-start mass in column 1. Fa = Fb = 1 lets the data outweigh the larger prior of speaker 0.
    OfflineDiarizerConfig config;
    config.clustering.warmStartFa = 1;
    config.clustering.warmStartFb = 1;
    const Rows rows = {{10, 0.1}, {10, -0.1}, {-10, 0}};
    // There are two distinct labels, 0 and 5, so there are two columns. Label 5 lands in column 1,
    // and the log histogram still shows the raw label 5.
    const auto output = makeVBx({1, 1}, config).refine(rows, {0, 0, 5});
    EXPECT_EQ(output.numClusters, 2);
    ASSERT_EQ(output.gamma.size(), 3u);
    EXPECT_EQ(output.gamma[0].size(), 2u);
    EXPECT_EQ(output.hardClusters, (std::vector<Labels>{{0, 0, 1}}));
    expectRowsSumToOne(output);
    EXPECT_EQ(capture.entriesContaining("VBx warm start clusters: 2 histogram: [0: 2, 5: 1]").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("VBx Clustering Algorithm").size(), 2u);  // begin and end
}

TEST_F(VBxClusteringTest, IterationsStopAtTheLimitOrOnConvergence) {
    const Rows rows = threeSpeakerFeatures();
    const Labels labels = {0, 0, 0, 0, 1, 1, 1, 2, 2, 2};
    struct Case {
        int64_t maxIterations;
        double tolerance;
        size_t expectedElbos;
    };
    // A huge tolerance is met by the second iteration (the first has nothing to compare with).
    for (const Case c : {Case{1, 1e-4, 1}, Case{20, 1e300, 2}, Case{3, 1e-300, 3}}) {
        OfflineDiarizerConfig config;
        config.vbx.maxIterations = c.maxIterations;
        config.vbx.convergenceTolerance = c.tolerance;
        const auto output = makeVBx(std::vector<double>(8, 2.0), config).refine(rows, labels);
        EXPECT_EQ(output.elbos.size(), c.expectedElbos) << c.maxIterations << " " << c.tolerance;
        // The well-separated rows keep their warm-start labels in every case.
        EXPECT_EQ(output.hardClusters, (std::vector<Labels>{labels}));
        expectRowsSumToOne(output);
    }
}

TEST_F(VBxClusteringTest, PsiOfTheWrongLengthFallsBackToOnes) {
    testing::LogCapture capture;
    const Rows rows = threeSpeakerFeatures();
    const Labels labels = {0, 0, 0, 1, 1, 1, 1, 2, 2, 2};
    // Seven psi entries against eight feature columns must give exactly the same gamma and ELBOs
    // as eight ones, compared with ==, not within a tolerance.
    const auto fallback = makeVBx(std::vector<double>(7, 5.0)).refine(rows, labels);
    const auto ones = makeVBx(std::vector<double>(8, 1.0)).refine(rows, labels);
    EXPECT_EQ(fallback.gamma, ones.gamma);
    EXPECT_EQ(fallback.elbos, ones.elbos);
    const auto warning =
        capture.entriesContaining("PLDA psi dimension (7) mismatches rho dimension (8); falling back to identity");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].category, "OfflineVBx");
}

TEST_F(VBxClusteringTest, FirstIterationOfATinyCaseMatchesTheHandDerivation) {
    // T = 2 rows x = +1 and -1, D = 1, psi = 1, Fa = Fb = 1, warm start [0, 1].
    OfflineDiarizerConfig config;
    config.clustering.warmStartFa = 1;
    config.clustering.warmStartFb = 1;
    config.vbx.maxIterations = 1;
    const auto output = makeVBx({1.0}, config).refine({{1.0}, {-1.0}}, {0, 1});

    // By hand: smoothing by 7 turns the one-hot rows into a = e^7 / (e^7 + 1) in their own column.
    // Then N = [1, 1], invL = 1 / (1 + 1) = 1/2, (γᵀρ) = [2a - 1, 1 - 2a], α = ±δ with δ = a - 1/2,
    // q = δ² + 1/2, G = -(ln 2π + 1) / 2, and row 0's log-responsibilities are ±δ - q/2 + G + ln 1/2,
    // so γ00 = 1 / (1 + e^(-2δ)) and ℓ = -q/2 + G + ln 1/2 + ln(e^δ + e^-δ) per row; by symmetry
    // π = [1/2, 1/2]; the ELBO is 2ℓ + (2 ln 1/2 - 1 - 2δ² + 2) / 2.
    const double a = std::exp(7.0) / (std::exp(7.0) + 1);
    const double delta = a - 0.5;
    const double q = delta * delta + 0.5;
    // G for D = 1 and x² = 1: -(ln 2π + 1) / 2.
    const double g = -0.5 * (std::log(2 * M_PI) + 1);
    const double ell = -0.5 * q + g + std::log(0.5) + std::log(std::exp(delta) + std::exp(-delta));
    const double gamma00 = 1 / (1 + std::exp(-2 * delta));
    // The second term is Fb/2 × (Σ ln invL − Σ invL − Σ α² + S·D) with Fb = 1 and S = D = 1. That
    // gives 2 ln 1/2 − 1 − 2δ² + 2, since each invL is 1/2 and each α² is δ².
    const double elbo = 2 * ell + 0.5 * (2 * std::log(0.5) - 1 - 2 * delta * delta + 2);

    ASSERT_EQ(output.gamma.size(), 2u);
    EXPECT_NEAR(output.gamma[0][0], gamma00, 1e-12);
    EXPECT_NEAR(output.gamma[0][1], 1 - gamma00, 1e-12);
    EXPECT_NEAR(output.gamma[1][0], 1 - gamma00, 1e-12);
    EXPECT_NEAR(output.gamma[1][1], gamma00, 1e-12);
    ASSERT_EQ(output.pi.size(), 2u);
    EXPECT_NEAR(output.pi[0], 0.5, 1e-12);
    EXPECT_NEAR(output.pi[1], 0.5, 1e-12);
    ASSERT_EQ(output.elbos.size(), 1u);
    EXPECT_NEAR(output.elbos[0], elbo, 1e-12);
    // By symmetry γ00 = γ11 > 1/2, so each row keeps its warm-start speaker.
    EXPECT_EQ(output.hardClusters, (std::vector<Labels>{{0, 1}}));
}

// VBx written out term by term on plain arrays, for checking the matrix code against: warm start
// softmax(7 × one-hot), Φ' = max(ψ, 1e-12) where ψ ≤ 1e-12, ρ = X √Φ', G from the squares of X, then
// per iteration N, invL, α, q, the new responsibilities and priors, and the ELBO.
struct WrittenOutVBx {
    Rows gamma;
    std::vector<double> pi;
    std::vector<double> elbos;
};

// Returns gamma, pi and one ELBO per iteration, with no convergence check. Every label must lie in
// [0, speakers), because it is compared as a column index.
WrittenOutVBx writtenOutVBx(const Rows& x, const Labels& labels, size_t speakers, const std::vector<double>& psi, double fa,
                            double fb, int iterations) {
    const size_t frames = x.size();
    const size_t dims = psi.size();
    WrittenOutVBx out;
    out.gamma.assign(frames, std::vector<double>(speakers));
    for (size_t t = 0; t < frames; ++t) {
        double z = 0;
        // Softmax of 7 × one-hot: the label's column gets e^7 and each other column e^0. This is
        // written twice, once for the sum and once for the division.
        for (size_t s = 0; s < speakers; ++s) z += std::exp(7.0 * (static_cast<size_t>(labels[t]) == s));
        for (size_t s = 0; s < speakers; ++s) out.gamma[t][s] = std::exp(7.0 * (static_cast<size_t>(labels[t]) == s)) / z;
    }
    out.pi.assign(speakers, 1.0 / static_cast<double>(speakers));
    std::vector<double> phi(dims);
    // For example, the psi entry -1.0 in the three-dimensional test becomes 1e-12.
    for (size_t d = 0; d < dims; ++d) phi[d] = psi[d] <= 1e-12 ? 1e-12 : psi[d];
    Rows rho(frames, std::vector<double>(dims));
    std::vector<double> g(frames);
    for (size_t t = 0; t < frames; ++t) {
        double squares = 0;
        for (size_t d = 0; d < dims; ++d) {
            // ρ scales X by √Φ', while G below uses the squares of the unscaled X.
            rho[t][d] = x[t][d] * std::sqrt(phi[d]);
            squares += x[t][d] * x[t][d];
        }
        // G is the per-row log normal constant: -(D ln 2π + Σ x²) / 2.
        g[t] = -0.5 * (static_cast<double>(dims) * std::log(2 * M_PI) + squares);
    }
    // Fa/Fb multiplies every precision and mean term below.
    const double ratio = fa / fb;
    for (int iteration = 0; iteration < iterations; ++iteration) {
        Rows invL(speakers, std::vector<double>(dims));
        Rows alpha(speakers, std::vector<double>(dims));
        std::vector<double> q(speakers);
        for (size_t s = 0; s < speakers; ++s) {
            double n = 0;
            for (size_t t = 0; t < frames; ++t) n += out.gamma[t][s];
            for (size_t d = 0; d < dims; ++d) {
                // Each speaker's precision grows with its soft count n. For example, n = 1, Φ = 1
                // and Fa/Fb = 1 give invL = 1/2.
                invL[s][d] = 1 / (1 + ratio * n * phi[d]);
                double projected = 0;
                for (size_t t = 0; t < frames; ++t) projected += out.gamma[t][s] * rho[t][d];
                alpha[s][d] = ratio * invL[s][d] * projected;
                // q collects (α² + invL) weighted by Φ', the expected squared speaker mean per
                // dimension.
                q[s] += (alpha[s][d] * alpha[s][d] + invL[s][d]) * phi[d];
            }
        }
        double likelihood = 0;
        for (size_t t = 0; t < frames; ++t) {
            std::vector<double> u(speakers);
            for (size_t s = 0; s < speakers; ++s) {
                double dot = 0;
                for (size_t d = 0; d < dims; ++d) dot += rho[t][d] * alpha[s][d];
                // The prior is floored at 1e-8 so that a speaker with zero mass gives a finite
                // log.
                u[s] = fa * (dot - 0.5 * q[s] + g[t]) + std::log(std::max(out.pi[s], 1e-8));
            }
            // Subtracting the row maximum before exponentiating keeps exp from overflowing. m + ln
            // z restores the row's log normaliser, which adds to the likelihood.
            const double m = *std::max_element(u.begin(), u.end());
            double z = 0;
            for (const double value : u) z += std::exp(value - m);
            for (size_t s = 0; s < speakers; ++s) out.gamma[t][s] = std::exp(u[s] - m) / z;
            likelihood += m + std::log(z);
        }
        for (size_t s = 0; s < speakers; ++s) {
            out.pi[s] = 0;
            // The new prior is each speaker's mean responsibility over all frames.
            for (size_t t = 0; t < frames; ++t) out.pi[s] += out.gamma[t][s] / static_cast<double>(frames);
        }
        double logInvL = 0, sumInvL = 0, alphaSquares = 0;
        for (size_t s = 0; s < speakers; ++s) {
            for (size_t d = 0; d < dims; ++d) {
                logInvL += std::log(invL[s][d]);
                sumInvL += invL[s][d];
                alphaSquares += alpha[s][d] * alpha[s][d];
            }
        }
        // The ELBO is the likelihood plus the Fb/2-weighted KL term over all speakers and
        // dimensions.
        out.elbos.push_back(likelihood +
                            0.5 * fb * (logInvL - sumInvL - alphaSquares + static_cast<double>(speakers * dims)));
    }
    return out;
}

TEST_F(VBxClusteringTest, TwoIterationsInThreeDimensionsMatchTheWrittenOutArithmetic) {
    // Unequal variances, one of them below the 1e-12 floor, and Fa unlike Fb, so that swapping X and
    // ρ, dropping √Φ, losing the floor or swapping Fa and Fb each change the numbers.
    const std::vector<double> psi = {2.0, 0.5, -1.0};
    const Rows rows = {{1.0, -0.5, 2.0}, {0.8, 0.1, -1.0}, {-1.2, 0.4, 0.5}, {-0.9, -0.3, 0.2}};
    const Labels labels = {0, 0, 1, 1};
    OfflineDiarizerConfig config;
    config.clustering.warmStartFa = 0.3;
    config.clustering.warmStartFb = 2.0;
    config.vbx.maxIterations = 2;
    // A tolerance of 1e-300 keeps both iterations from stopping early.
    config.vbx.convergenceTolerance = 1e-300;
    const auto output = makeVBx(psi, config).refine(rows, labels);
    const auto expected = writtenOutVBx(rows, labels, 2, psi, 0.3, 2.0, 2);

    ASSERT_EQ(output.gamma.size(), rows.size());
    for (size_t t = 0; t < rows.size(); ++t) {
        for (size_t s = 0; s < 2; ++s) EXPECT_NEAR(output.gamma[t][s], expected.gamma[t][s], 1e-12) << t << " " << s;
    }
    ASSERT_EQ(output.pi.size(), 2u);
    for (size_t s = 0; s < 2; ++s) EXPECT_NEAR(output.pi[s], expected.pi[s], 1e-12) << s;
    ASSERT_EQ(output.elbos.size(), 2u);
    // The ELBO sums many terms, so it is compared to 1e-9 rather than 1e-12.
    for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(output.elbos[i], expected.elbos[i], 1e-9) << i;
}

TEST_F(VBxClusteringTest, SumsThatAreNotPositiveAndFiniteGiveUniformRowsAndPriors) {
    // A NaN feature spreads through α to every row: each row's exponentials sum to NaN.
    const Rows rows = {{1.0, 0.0}, {std::nan(""), 0.0}, {-1.0, 0.0}};
    const auto output = makeVBx({1.0, 1.0}).refine(rows, {0, 1, 1});
    ASSERT_EQ(output.gamma.size(), 3u);
    // Every row is exactly uniform, not merely close to it.
    for (const auto& row : output.gamma) EXPECT_EQ(row, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(output.pi, (std::vector<double>{0.5, 0.5}));
    // On a tie the hard label goes to the first column.
    EXPECT_EQ(output.hardClusters, (std::vector<Labels>{{0, 0, 0}}));

    // Rows without a warm-start label start from zeros, whose softmax is uniform; labelled rows
    // from e^7 / (e^7 + 1).
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = 0;
    // There are three rows but only two labels, and zero iterations return the warm start itself
    // with no ELBO.
    const auto warm = makeVBx({1.0, 1.0}, config).refine({{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}}, {1, 0});
    const double high = std::exp(7.0) / (std::exp(7.0) + 1);
    EXPECT_EQ(warm.gamma[2], (std::vector<double>{0.5, 0.5}));
    EXPECT_NEAR(warm.gamma[0][1], high, 1e-15);
    EXPECT_NEAR(warm.gamma[1][0], high, 1e-15);
    EXPECT_TRUE(warm.elbos.empty());
}

// With bounds [2, 4] the three cases are: three speakers pass unchanged, one speaker is raised to
// 2, and six speakers are lowered to 4.
TEST_F(VBxClusteringTest, SpeakerCountsOutsideTheBoundsAreReclusteredByKMeans) {
    testing::LogCapture capture;
    const Rows rows = threeSpeakerFeatures();
    const Rows& embeddings = rows;
    const SpeakerCountConstraints bounds{std::nullopt, 2, 4};
    struct Case {
        Labels labels;
        int64_t expectedClusters;
        bool adjusted;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 1, 1, 1, 2, 2, 2}, 3, false},
        {Labels(10, 0), 2, true},
        {{0, 1, 2, 3, 4, 5, 0, 1, 2, 3}, 4, true},
    };
    const auto vbx = makeVBx(std::vector<double>(8, 1.0));
    for (const auto& c : cases) {
        // found is the number of distinct warm-start labels: 3, 1 and 6 for the three cases.
        const auto found = static_cast<int64_t>(std::set<int64_t>(c.labels.begin(), c.labels.end()).size());
        const auto output = vbx.refineWithConstraints(rows, embeddings, c.labels, bounds);
        EXPECT_EQ(output.numClusters, c.expectedClusters) << found;
        EXPECT_EQ(output.wasAdjusted, c.adjusted) << found;
        // γ, π and the ELBO values stay those of VBx, with one column per warm-start cluster.
        EXPECT_EQ(output.gamma[0].size(), static_cast<size_t>(found));
        EXPECT_EQ(output.pi.size(), static_cast<size_t>(found));
        EXPECT_FALSE(output.elbos.empty());
        ASSERT_EQ(output.hardClusters.size(), 1u);
        ASSERT_EQ(output.hardClusters[0].size(), rows.size());
        if (!c.adjusted) {
            EXPECT_FALSE(output.originalClusterCount);
            EXPECT_TRUE(output.centroids.empty());
            continue;
        }
        EXPECT_EQ(output.originalClusterCount, found);
        EXPECT_EQ(output.centroids.size(), static_cast<size_t>(c.expectedClusters));
        // The re-clustered labels are dense in [0, expectedClusters), unlike raw warm-start
        // labels.
        for (const int64_t label : output.hardClusters[0]) EXPECT_TRUE(label >= 0 && label < c.expectedClusters);
        const std::string line = "Speaker count " + std::to_string(found) + " outside bounds [2, 4]; re-clustering to " +
                                 std::to_string(c.expectedClusters);
        EXPECT_EQ(capture.entriesContaining(line).size(), 1u) << line;
    }

    // Without constraints any count passes through.
    const auto free = vbx.refineWithConstraints(rows, embeddings, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3}, std::nullopt);
    EXPECT_EQ(free.numClusters, 6);
    EXPECT_FALSE(free.wasAdjusted);
}

}  // namespace
}  // namespace tessaro
