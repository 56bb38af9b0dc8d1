#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// Maps 256-value speaker embeddings into the 128-value PLDA feature space with the PLDA rho
// model ("embeddings" [n, 256] float32 in, "rho" with n × 128 values out), at most 32 per
// prediction. Carries the PLDA psi vector for the VBx clustering without reading it. A value:
// copies share the model and the input buffer pool (which has its own lock).
class PLDATransform {
public:
    static constexpr int64_t embeddingDimension = 256;
    static constexpr int64_t rhoDimension = 128;
    static constexpr int64_t maxBatchSize = 32;

    PLDATransform(platform::ml::Model pldaRhoModel, std::vector<double> psi);

    // The features of every embedding, in input order. An empty list makes no prediction; any
    // other list is checked whole first, then the model is warmed up and run batch by batch,
    // checking for cancellation before each batch. Throws OfflineDiarizationError, the model's
    // error or CancellationError; nothing is returned on failure.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings);
    // The features of one embedding.
    std::vector<double> transform(const std::vector<float>& embedding);

    // Cosine similarity of two feature vectors of rhoDimension values; 0 for other lengths or a
    // zero vector.
    double score(const std::vector<double>& a, const std::vector<double>& b) const;

    const std::vector<double>& phiParameters() const { return psi_; }

private:
    std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> embeddings);
    void performWarmup();

    platform::ml::Model pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

}  // namespace tessaro
