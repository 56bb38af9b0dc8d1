/*
 * Refines warm-start cluster labels with VBx variational Bayes over PLDA-scaled features. refine
 * checks and packs the rows, builds a one-hot responsibility matrix gamma from the labels and runs
 * runVBx. It then reshapes gamma and takes a hard argmax per frame. refineWithConstraints calls
 * refine and, when the cluster count falls outside the speaker bounds, replaces the hard labels
 * and centroids with k-means on the training embeddings. runVBx alternates updates of the
 * per-speaker posterior means alpha and variances invL, the frame responsibilities and the mixture
 * weights pi, until the ELBO settles. Configuration and the PLDA transform are held by value and
 * calls share no mutable state.
 */
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/dsp/MatrixDouble.h"
#include "platform/dsp/VectorOpsDouble.h"
#include "platform/foundation/TextFormat.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Diarizer/Offline/Clustering/KMeansClustering.h"

namespace tessaro {

namespace {

using platform::dsp::Transpose;
using platform::foundation::describe;

constexpr double vbxLogTwoPi = 1.8378770664093453;
constexpr double vbxInitialSmoothing = 7.0;

// Rejects zero, negative values, infinity and NaN.
bool isUsableSum(double value) { return value > 0 && std::isfinite(value); }

// The matrix library indexes with 32-bit integers.
void requireBlasExtent(int64_t value, const char* subject) {
    // Only the upper limit is checked here. A value above it throws, and refine catches the
    // exception.
    if (value > std::numeric_limits<int32_t>::max()) {
        throw ASRError::processingFailed(std::string(subject) + " exceeds supported range");
    }
}

// Softmax of one row in place; a row whose exponentials do not sum to a positive finite number
// becomes uniform. Returns the log of the normaliser (max + ln z), or the max for a uniform row.
double vbxSoftmaxRow(double* row, size_t count) {
    // Subtracting the maximum makes the largest exponential exp(0) = 1, so nothing overflows. For
    // example, [1000, 1000] becomes [0.5, 0.5] and returns 1000 + ln 2. The row needs at least one
    // entry.
    double maximum = row[0];
    for (size_t s = 1; s < count; ++s) maximum = std::max(maximum, row[s]);
    double sum = 0.0;
    for (size_t s = 0; s < count; ++s) {
        row[s] = std::exp(row[s] - maximum);
        sum += row[s];
    }
    // A row holding +inf or NaN gives a NaN sum and therefore a uniform row.
    if (!isUsableSum(sum)) {
        std::fill(row, row + count, 1.0 / static_cast<double>(count));
        return maximum;
    }
    platform::dsp::multiplyScalar(row, 1.0 / sum, row, count);
    return maximum + std::log(sum);
}

// Divides the vector by its sum; uniform when the sum is not a positive finite number.
void vbxNormalizeBySum(double* values, size_t count) {
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) sum += values[i];
    if (isUsableSum(sum)) {
        platform::dsp::multiplyScalar(values, 1.0 / sum, values, count);
    } else {
        std::fill(values, values + count, 1.0 / static_cast<double>(count));
    }
}

// "[0: 12, 5: 1]", the dictionary notation of log lines.
std::string describeClusterHistogram(const std::map<int64_t, int64_t>& counts) {
    // A size above 1 means an entry is already written, so a separator is needed.
    std::string text = "[";
    for (const auto& [label, count] : counts) {
        if (text.size() > 1) text += ", ";
        text += std::to_string(label) + ": " + std::to_string(count);
    }
    return text + "]";
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform, AppLogger logger,
                             platform::system::Signposter signposter)
    : config_(std::move(config)),
      pldaTransform_(std::move(pldaTransform)),
      logger_(std::move(logger)),
      signposter_(std::move(signposter)) {}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int64_t>& initialClusters) const {
    // Empty input gives an empty output, and rows of length zero give one too, with an error
    // logged.
    if (rhoFeatures.empty()) return {};
    const auto dimension = static_cast<int64_t>(rhoFeatures.front().size());
    if (dimension == 0) {
        logger_.error("VBx received empty feature vectors");
        return {};
    }
    auto interval = signposter_.beginInterval("VBx Clustering Algorithm");

    std::vector<double> phi = pldaTransform_.phiParameters();
    if (static_cast<int64_t>(phi.size()) != dimension) {
        logger_.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                        std::to_string(dimension) + "); falling back to identity");
        // With all ones, rho equals the features unscaled.
        phi.assign(static_cast<size_t>(dimension), 1.0);
    }

    std::map<int64_t, int64_t> histogram;
    for (const int64_t label : initialClusters) ++histogram[label];
    // The speaker count is the number of distinct warm-start labels, and at least 1 when there are
    // no labels.
    const auto speakerCount = std::max<int64_t>(static_cast<int64_t>(histogram.size()), 1);
    logger_.debug("VBx warm start clusters: " + std::to_string(speakerCount) +
                  " histogram: " + describeClusterHistogram(histogram));

    const auto frameCount = static_cast<int64_t>(rhoFeatures.size());
    const auto rowSize = static_cast<size_t>(dimension);
    std::vector<double> features(static_cast<size_t>(frameCount) * rowSize);
    for (size_t t = 0; t < rhoFeatures.size(); ++t) {
        // refine does not catch this exception, so a row whose length differs from the first row's
        // leaves the call with it.
        if (rhoFeatures[t].size() != rowSize) {
            throw std::invalid_argument("feature row " + std::to_string(t) + " has " +
                                        std::to_string(rhoFeatures[t].size()) + " values, the first has " +
                                        std::to_string(rowSize));
        }
        std::copy(rhoFeatures[t].begin(), rhoFeatures[t].end(), features.begin() + static_cast<ptrdiff_t>(t * rowSize));
    }

    const auto columns = static_cast<size_t>(speakerCount);
    std::vector<double> initialGamma;
    if (initialClusters.empty()) {
        // Without labels, every frame starts uniform over one column.
        initialGamma.assign(static_cast<size_t>(frameCount) * columns, 1.0 / static_cast<double>(speakerCount));
    } else {
        // Labels are used directly as columns; the agglomerative step numbers them 0 ... S-1.
        initialGamma.assign(static_cast<size_t>(frameCount) * columns, 0.0);
        // Labels beyond the frame count are ignored. Frames without a label keep an all-zero row,
        // which the smoothing softmax makes uniform.
        const size_t rows = std::min(initialClusters.size(), static_cast<size_t>(frameCount));
        for (size_t j = 0; j < rows; ++j) {
            // A label outside 0 ... S-1 is clamped. For example, labels {0, 5} give S = 2, and
            // label 5 lands in column 1.
            const int64_t column = std::clamp<int64_t>(initialClusters[j], 0, speakerCount - 1);
            initialGamma[j * columns + static_cast<size_t>(column)] = 1.0;
        }
    }

    VBxRun run;
    // runVBx takes initialGamma by value, so the copy kept here is still the unsmoothed one-hot
    // matrix when the fallback needs it.
    try {
        run = runVBx(features, frameCount, dimension, phi, initialGamma, speakerCount, config_.vbx.maxIterations,
                     config_.vbx.convergenceTolerance, config_.clustering.warmStartFa, config_.clustering.warmStartFb,
                     vbxInitialSmoothing);
    } catch (const std::exception& error) {
        logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        // The fallback is one-hot responsibilities, uniform weights and no ELBOs.
        run = {std::move(initialGamma), std::vector<double>(columns, 1.0 / static_cast<double>(speakerCount)), {}};
    }

    VBxOutput output;
    output.gamma = reshapeGamma(run.gamma, frameCount, speakerCount);
    std::vector<int64_t> hard;
    hard.reserve(output.gamma.size());
    for (const auto& row : output.gamma) {
        // The first maximum wins.
        hard.push_back(row.size() < 2 ? 0 : std::max_element(row.begin(), row.end()) - row.begin());
    }
    if (run.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        const auto [minimum, maximum] = std::minmax_element(run.pi.begin(), run.pi.end());
        logger_.debug("VBx mixture weights – min: " + describe(*minimum) + ", max: " + describe(*maximum) +
                      ", count: " + std::to_string(speakerCount));
    }
    output.pi = std::move(run.pi);
    output.hardClusters = {std::move(hard)};
    // This is the warm-start label count, even when some columns win no frame in the hard labels.
    output.numClusters = speakerCount;
    output.elbos = std::move(run.elbos);
    return output;
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
    VBxOutput result = refine(rhoFeatures, initialClusters);
    const int64_t found = result.numClusters;
    // With no constraints, or with a count inside the bounds, the VBx result is returned
    // unchanged.
    if (!constraints || (constraints->minSpeakers <= found && found <= constraints->maxSpeakers)) return result;

    // The nearer bound is chosen. For example, 5 clusters with bounds [2, 3] give 3.
    const int64_t target = found < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    logger_.info("Speaker count " + std::to_string(found) + " outside bounds [" +
                 std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                 "]; re-clustering to " + std::to_string(target));
    // No seed: the system's random source seeds the generator, so runs may differ.
    auto kMeans = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, std::nullopt);
    result.hardClusters = {std::move(kMeans.clusters)};
    result.centroids = std::move(kMeans.centroids);
    result.numClusters = target;
    result.wasAdjusted = true;
    result.originalClusterCount = found;
    return result;
}

VBxClustering::VBxRun VBxClustering::runVBx(const std::vector<double>& features, int64_t frameCount, int64_t dimension,
                                            const std::vector<double>& phi, std::vector<double> initialGamma,
                                            int64_t speakerCount, int64_t maxIterations, double epsilon, double Fa,
                                            double Fb, double initSmoothing) {
    requireBlasExtent(frameCount, "VBx frame count");
    requireBlasExtent(speakerCount, "VBx speaker count");
    requireBlasExtent(dimension, "VBx feature dimension");
    // alpha and invL hold speakerCount * dimension values, so that product must fit as well.
    requireBlasExtent(speakerCount * dimension, "VBx speaker count");

    const auto T = static_cast<size_t>(frameCount);
    const auto S = static_cast<size_t>(speakerCount);
    const auto D = static_cast<size_t>(dimension);
    std::vector<double>& gamma = initialGamma;

    // Each one-hot row is multiplied by the smoothing factor, then put through softmax. With S = 2
    // and factor 7, [1, 0] becomes [7, 0] and then about [0.99909, 0.00091].
    if (initSmoothing >= 0) {
        for (size_t t = 0; t < T; ++t) {
            double* row = gamma.data() + t * S;
            platform::dsp::multiplyScalar(row, initSmoothing, row, S);
            vbxSoftmaxRow(row, S);
        }
    }
    // Rows already sum to 1 after the softmax. This pass also normalises them when smoothing is
    // skipped.
    for (size_t t = 0; t < T; ++t) vbxNormalizeBySum(gamma.data() + t * S, S);
    std::vector<double> pi(S, 1.0 / static_cast<double>(S));

    std::vector<double> phiFloor(D);
    std::vector<double> scale(D);
    for (size_t d = 0; d < D; ++d) {
        // The floor keeps the square root and the later denominators positive.
        phiFloor[d] = phi[d] <= 1e-12 ? 1e-12 : phi[d];
        scale[d] = std::sqrt(phiFloor[d]);
    }
    std::vector<double> rho(T * D);
    std::vector<double> frameConstant(T);
    for (size_t t = 0; t < T; ++t) {
        const double* x = features.data() + t * D;
        double* r = rho.data() + t * D;
        for (size_t d = 0; d < D; ++d) r[d] = x[d] * scale[d];
        // This is the standard normal log density of the unscaled frame, -0.5 * (D ln 2π + |x|²).
        frameConstant[t] = -0.5 * (static_cast<double>(D) * vbxLogTwoPi + platform::dsp::sumOfSquares(x, D));
    }

    // Working matrices, allocated once.
    const std::vector<double> ones(T, 1.0);
    std::vector<double> counts(S);
    std::vector<double> invL(S * D);
    std::vector<double> alpha(S * D);
    std::vector<double> q(S);
    std::vector<double> logPi(S);
    std::vector<double> projection(T * S);  // ρ αᵀ, then the new log-responsibilities

    const double ratio = Fa / Fb;
    std::vector<double> elbos;
    double previous = std::numeric_limits<double>::lowest();
    for (int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        // counts[s] is the total responsibility of speaker s over all frames, gammaᵀ times a
        // vector of ones.
        platform::dsp::gemv(gamma.data(), T, S, Transpose::transposed, ones.data(), counts.data());
        for (size_t s = 0; s < S; ++s) {
            for (size_t d = 0; d < D; ++d) {
                // invL = 1 / (1 + (Fa / Fb) * counts[s] * phi[d]), with a large cap when the
                // denominator is tiny.
                const double denominator = 1.0 + ratio * counts[s] * phiFloor[d];
                invL[s * D + d] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
            }
        }
        // alpha first holds gammaᵀ ρ, an S by D matrix. It is then scaled elementwise by (Fa / Fb)
        // * invL.
        platform::dsp::gemm(gamma.data(), Transpose::transposed, rho.data(), Transpose::none, alpha.data(), S, D, T);
        for (size_t i = 0; i < S * D; ++i) alpha[i] *= ratio * invL[i];
        for (size_t s = 0; s < S; ++s) {
            double sum = 0.0;
            for (size_t d = 0; d < D; ++d) {
                const double a = alpha[s * D + d];
                // q[s] sums (alpha² + invL) * phi over the dimensions.
                sum += (a * a + invL[s * D + d]) * phiFloor[d];
            }
            q[s] = sum;
            // The floor keeps the log finite for a weight that has fallen to zero.
            logPi[s] = std::log(std::max(pi[s], 1e-8));
        }
        platform::dsp::gemm(rho.data(), Transpose::none, alpha.data(), Transpose::transposed, projection.data(), T, S, D);

        double logLikelihood = 0.0;
        for (size_t t = 0; t < T; ++t) {
            double* row = projection.data() + t * S;
            // Each entry becomes a log-responsibility. The sum of the rows' log normalisers is the
            // log-likelihood.
            for (size_t s = 0; s < S; ++s) row[s] = Fa * (row[s] - 0.5 * q[s] + frameConstant[t]) + logPi[s];
            logLikelihood += vbxSoftmaxRow(row, S);
        }
        // After the swap, gamma holds the new responsibilities. The old buffer is overwritten by
        // the next projection.
        gamma.swap(projection);

        // The new weights are the column sums of gamma, normalised to sum to 1.
        platform::dsp::gemv(gamma.data(), T, S, Transpose::transposed, ones.data(), pi.data());
        vbxNormalizeBySum(pi.data(), S);

        double sumLogInvL = 0.0, sumInvL = 0.0, sumAlphaSquared = 0.0;
        for (size_t i = 0; i < S * D; ++i) {
            sumLogInvL += std::log(invL[i]);
            sumInvL += invL[i];
            sumAlphaSquared += alpha[i] * alpha[i];
        }
        // The log-likelihood plus Fb / 2 times the speaker-prior term built from invL and alpha.
        const double elbo =
            logLikelihood + 0.5 * Fb * (sumLogInvL - sumInvL - sumAlphaSquared + static_cast<double>(S * D));
        elbos.push_back(elbo);
        // The loop stops from the second iteration on, once the ELBO changes by less than epsilon.
        // With maxIterations 0, the smoothed initial gamma, uniform pi and no ELBOs are returned.
        if (iteration > 0 && std::fabs(elbo - previous) < epsilon) break;
        previous = elbo;
    }
    return {std::move(gamma), std::move(pi), std::move(elbos)};
}

std::vector<std::vector<double>> VBxClustering::reshapeGamma(const std::vector<double>& gamma, int64_t frameCount,
                                                             int64_t speakerCount) {
    // Splits the row-major T by S buffer into one row per frame.
    std::vector<std::vector<double>> rows(static_cast<size_t>(frameCount));
    const auto columns = static_cast<size_t>(speakerCount);
    for (size_t t = 0; t < rows.size(); ++t) {
        const auto first = gamma.begin() + static_cast<ptrdiff_t>(t * columns);
        rows[t].assign(first, first + static_cast<ptrdiff_t>(columns));
    }
    return rows;
}

}  // namespace tessaro
