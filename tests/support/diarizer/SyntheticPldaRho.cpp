/*
 * Provides a synthetic PLDA rho model whose predictions are logged for tests to inspect. Each load
 * creates a shared call log under a fresh id in a process-wide map of weak pointers, and writes
 * that id into the bundle's parameters. When the bundle loads, the "plda-rho" factory finds the
 * log by the id and hands it to a PldaRhoEngine, so the log must be in the map before the model is
 * loaded. The engine records each prediction as a warm-up or a batch under the log's mutex, and
 * returns the first columns of each input row as "rho", shaped by the variant.
 */
#include "tests/support/diarizer/SyntheticPldaRho.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/ml/ModelBackend.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro::testing {

using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::ModelEngine;
using platform::ml::ModelEngineState;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::PredictionOptions;

struct SyntheticPldaRho::Log {
    mutable std::mutex mutex;
    PldaRhoCalls calls;
};

namespace {

constexpr int64_t pldaEmbeddingSize = 256;
constexpr int64_t pldaRhoSize = 128;
constexpr int64_t pldaPaddedRowSize = 144;

// Each loaded model finds its log through an id in its parameters.
std::mutex& pldaLogsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Weak pointers leave ownership with SyntheticPldaRho and its engines; once they all let go, a
// load naming that id fails.
std::map<int64_t, std::weak_ptr<SyntheticPldaRho::Log>>& pldaLogs() {
    static std::map<int64_t, std::weak_ptr<SyntheticPldaRho::Log>> logs;
    return logs;
}

class PldaRhoEngine final : public ModelEngine {
public:
    PldaRhoEngine(std::shared_ptr<SyntheticPldaRho::Log> log, const Json& parameters)
        : log_(std::move(log)), variant_(static_cast<PldaRhoVariant>(parameters.at("variant").get<int>())) {}

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&,
                                      ModelEngineState*) const override {
        const auto array = input.multiArray("embeddings");
        if (!array) throw std::runtime_error("no \"embeddings\" array");
        const MultiArray embeddings = *array;
        const int64_t rows = embeddings.shape()[0];
        bool isAllZero = true;
        // The scan stops at the first nonzero value.
        for (int64_t i = 0; i < embeddings.count() && isAllZero; ++i) isAllZero = embeddings.value(i) == 0.0;
        {
            std::lock_guard lock(log_->mutex);
            // Only a single all-zero row counts as a warm-up; two all-zero rows are logged as a
            // batch of 2.
            if (rows == 1 && isAllZero) {
                ++log_->calls.warmups;
            } else {
                log_->calls.batchRows.push_back(rows);
            }
        }

        // shortOutput drops the last column, giving [n, 127].
        const int64_t columns = variant_ == PldaRhoVariant::shortOutput ? pldaRhoSize - 1 : pldaRhoSize;
        MultiArray rho({rows, columns}, MultiArrayDataType::float32);
        if (variant_ == PldaRhoVariant::paddedOutput) {
            MultiArray storage({rows * pldaPaddedRowSize}, MultiArrayDataType::float32);
            storage.fill(-777.0);
            // The view keeps the logical [rows, columns] shape but steps 144 elements per row, so
            // 16 elements of -777 follow each row and must be skipped through the strides.
            rho = MultiArray::view(storage, 0, {rows, columns}, {pldaPaddedRowSize, 1});
        }
        for (int64_t j = 0; j < rows; ++j) {
            // rho column i copies input column i, so each output row holds the first 128 (or 127)
            // of its 256 embedding values.
            for (int64_t i = 0; i < columns; ++i) rho.setValue({j, i}, embeddings.value({j, i}));
        }
        return DictionaryFeatureProvider{{"rho", rho}};
    }

private:
    std::shared_ptr<SyntheticPldaRho::Log> log_;
    PldaRhoVariant variant_;
};

void registerPldaRhoKind() {
    static std::once_flag once;
    std::call_once(once, [] {
        SyntheticBackend::install().registerKind("plda-rho", [](const platform::ml::ModelLoadRequest& request) {
            std::shared_ptr<SyntheticPldaRho::Log> log;
            {
                std::lock_guard lock(pldaLogsMutex());
                // operator[] inserts an empty pointer for an unknown id; lock() then yields null,
                // which the next line rejects.
                log = pldaLogs()[request.parameters.at("logId").get<int64_t>()].lock();
            }
            if (!log) throw std::runtime_error("the PLDA rho model's call log is gone");
            return std::make_unique<PldaRhoEngine>(std::move(log), request.parameters);
        });
    });
    // The registry may have been reset by another test since.
    SyntheticBackend::install();
}

}  // namespace

SyntheticPldaRho SyntheticPldaRho::load(const std::filesystem::path& folder, PldaRhoVariant variant) {
    registerPldaRhoKind();
    static std::atomic<int64_t> nextLogId{1};
    // fetch_add gives each load a distinct id, even across threads.
    const int64_t logId = nextLogId.fetch_add(1);
    auto log = std::make_shared<Log>();
    {
        std::lock_guard lock(pldaLogsMutex());
        pldaLogs()[logId] = log;
    }

    platform::ml::ShapeConstraint batch;
    batch.kind = platform::ml::ShapeConstraint::Kind::range;
    // The batch dimension ranges from 1 to 32 rows while the width stays fixed at 256.
    batch.sizeRangeForDimension = {{1, 32}, {pldaEmbeddingSize, pldaEmbeddingSize}};
    SyntheticModelDefinition definition;
    definition.kind = "plda-rho";
    definition.description.inputs = {
        FeatureDescription::multiArray("embeddings", MultiArrayDataType::float32, {1, pldaEmbeddingSize}, batch)};
    definition.description.outputs = {
        FeatureDescription::multiArray("rho", MultiArrayDataType::float32, {1, pldaRhoSize})};
    definition.parameters = {{"logId", logId}, {"variant", static_cast<int>(variant)}};
    // PldaRhoEngine never reads these two keys.
    if (variant == PldaRhoVariant::noRhoOutput) definition.parameters["dropOutputs"] = {"rho"};
    if (variant == PldaRhoVariant::failingPrediction) definition.parameters["failPrediction"] = "synthetic PLDA failure";
    return SyntheticPldaRho(platform::ml::Model::load(writeSyntheticBundle(folder, "PldaRho.mlmodelc", definition)),
                            std::move(log));
}

PldaRhoCalls SyntheticPldaRho::calls() const {
    std::lock_guard lock(log_->mutex);
    // Returns a copy taken under the lock, so callers can read it while predictions go on in other
    // threads.
    return log_->calls;
}

}  // namespace tessaro::testing
