#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ml/Model.h"

// A tiny PLDA rho model for the synthetic backend: "embeddings" [n, 256] float32 in (1 <= n <= 32),
// "rho" [n, 128] float32 out holding the first 128 values of each row. It counts its predictions
// and tells a warm-up (one all-zero row) from a batch.
namespace tessaro::testing {

enum class PldaRhoVariant {
    normal,
    noRhoOutput,        // the output has no "rho"
    shortOutput,        // "rho" is [n, 127]: fewer values than n × 128
    paddedOutput,       // "rho" rows padded to 144 elements holding -777, read through the strides
    failingPrediction,  // every prediction fails with "synthetic PLDA failure"
};

struct PldaRhoCalls {
    int64_t warmups = 0;
    std::vector<int64_t> batchRows;  // the row count of each batch prediction, in order
};

class SyntheticPldaRho {
public:
    // Writes "PldaRho.mlmodelc" into the folder and loads it.
    static SyntheticPldaRho load(const std::filesystem::path& folder, PldaRhoVariant variant = PldaRhoVariant::normal);

    const platform::ml::Model& model() const { return model_; }
    // The predictions made so far by this loaded model (any thread).
    PldaRhoCalls calls() const;

    struct Log;

private:
    SyntheticPldaRho(platform::ml::Model model, std::shared_ptr<Log> log) : model_(std::move(model)), log_(std::move(log)) {}

    platform::ml::Model model_;
    std::shared_ptr<Log> log_;
};

}  // namespace tessaro::testing
