/*
 * Runs the PLDA rho model over speaker embeddings. transform checks every embedding's length,
 * warms the model up, then hands slices of at most maxBatchSize to transformBatch. transformBatch
 * packs one slice into an [n, 256] float array, makes a single prediction and splits the "rho"
 * output into 128-value rows in input order. score compares two such rows by cosine similarity.
 * psi is only stored and exposed.
 */
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include "platform/concurrency/TaskContext.h"
#include "platform/dsp/VectorOpsDouble.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Shared/MLModelExtensions.h"
#include "speech/Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace tessaro {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

PLDATransform::PLDATransform(platform::ml::Model pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty()) return {};
    for (const auto& embedding : embeddings) {
        // All lengths are checked before any prediction, so one bad embedding fails the call with
        // no work done.
        if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " + std::to_string(embedding.size()));
        }
    }
    // Every call warms up: the transform keeps no record of earlier ones.
    try {
        performWarmup();
    } catch (const std::exception& error) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    const std::span<const std::vector<float>> all(embeddings);
    // For example, 70 embeddings give batches of 32, 32 and 6, and their rows are appended in that
    // order.
    for (size_t start = 0; start < all.size(); start += static_cast<size_t>(maxBatchSize)) {
        platform::concurrency::checkCancellation();
        const size_t count = std::min(static_cast<size_t>(maxBatchSize), all.size() - start);
        auto batch = transformBatch(all.subspan(start, count));
        for (auto& row : batch) rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) {
    if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    }
    auto rows = transform(std::vector<std::vector<float>>{embedding});
    // Guards front(); a non-empty input always yields one row per embedding.
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
    // Mismatched or wrong-length vectors score 0 rather than throwing.
    if (static_cast<int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0.0;
    const double dot = platform::dsp::dot(a.data(), b.data(), a.size());
    const double normA = platform::dsp::sumOfSquares(a.data(), a.size());
    const double normB = platform::dsp::sumOfSquares(b.data(), b.size());
    const double denominator = std::sqrt(normA) * std::sqrt(normB);
    // The negated test also sends a NaN denominator to 0.
    if (!(denominator > 0)) return 0.0;
    return dot / denominator;
}

void PLDATransform::performWarmup() {
    MultiArray input = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
        MultiArrayDataType::float32);
    // The pooled buffer may hold what an earlier warm-up left; the model only reads it.
    input.fill(0.0);
    const ZeroCopyDiarizerFeatureProvider provider({{"embeddings", input}});
    static_cast<void>(compatPrediction(pldaRhoModel_, provider));
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> embeddings) {
    if (embeddings.empty()) return {};
    const auto n = static_cast<int64_t>(embeddings.size());
    // transform never passes more than maxBatchSize; this check holds the limit for any other
    // caller.
    if (n > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                        ", got " + std::to_string(n));
    }
    MultiArray input = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, MultiArrayDataType::float32);
    float* inputData = input.data<float>();
    // Row j starts at j × strides[0], so a padded row layout is respected.
    const int64_t rowStride = input.strides()[0];
    for (int64_t j = 0; j < n; ++j) {
        std::memcpy(inputData + j * rowStride, embeddings[static_cast<size_t>(j)].data(),
                    static_cast<size_t>(embeddingDimension) * sizeof(float));
    }
    const ZeroCopyDiarizerFeatureProvider provider({{"embeddings", input}});
    const auto output = compatPrediction(pldaRhoModel_, provider);

    const auto rho = output.multiArray("rho");
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // For example, n = 6 needs 768 values; extra values are ignored and only the first expected
    // ones are read.
    const int64_t expected = n * rhoDimension;
    if (rho->count() < expected) {
        throw OfflineDiarizationError::processingFailed("PldaRho rho output holds " + std::to_string(rho->count()) +
                                                        " values, expected " + std::to_string(expected));
    }
    // Read through the output's own element type and strides; a dense float output is widened
    // in one pass.
    std::vector<double> flat(static_cast<size_t>(expected));
    if (rho->dataType() == MultiArrayDataType::float32 && rho->hasDenseStrides()) {
        platform::dsp::convert(rho->data<float>(), flat.data(), flat.size());
    } else {
        // value(i) takes a logical index, which handles non-float types and non-dense layouts.
        for (int64_t i = 0; i < expected; ++i) flat[static_cast<size_t>(i)] = rho->value(i);
    }
    std::vector<std::vector<double>> rows(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
        // Row j is flat[j × 128, (j + 1) × 128).
        const auto first = flat.begin() + j * rhoDimension;
        rows[static_cast<size_t>(j)].assign(first, first + rhoDimension);
    }
    return rows;
}

}  // namespace tessaro
