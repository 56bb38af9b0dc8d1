/*
 * Exercises the PLDA transform against a synthetic PldaRho model whose recorded calls expose
 * warm-ups and batch row counts. transform checks that every embedding has 256 values, runs one
 * warm-up per call, then predicts batches of up to 32 rows. It returns 128 doubles per embedding,
 * read through the output's strides. score compares two 128-value feature vectors by their cosine.
 * Other tests cover empty and misshapen input, broken outputs, a failing warm-up, cancellation,
 * and the psi given at construction.
 */
#include "speech/Diarizer/Offline/Extraction/PLDATransform.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/diarizer/SyntheticPldaRho.h"

namespace tessaro {
namespace {

using testing::PldaRhoVariant;
using testing::SyntheticPldaRho;
using Embeddings = std::vector<std::vector<float>>;

// Embedding i holds i + k / 1000 at position k, so every value of every row is distinct.
Embeddings pldaTestEmbeddings(size_t count) {
    Embeddings embeddings(count, std::vector<float>(256));
    for (size_t i = 0; i < count; ++i) {
        // Row 3, position 5 holds 3.005. The integer part is the row index and k / 1000 stays
        // below 0.256, so values never collide across rows or positions.
        for (size_t k = 0; k < 256; ++k) embeddings[i][k] = static_cast<float>(i) + static_cast<float>(k) / 1000.0f;
    }
    return embeddings;
}

class PLDATransformTest : public ::testing::Test {
protected:
    SyntheticPldaRho load(PldaRhoVariant variant = PldaRhoVariant::normal) {
        // Every load writes its bundle under the same root; variant picks how the synthetic model
        // behaves.
        return SyntheticPldaRho::load(home_.root(), variant);
    }

    testing::TemporaryHome home_;
};

TEST_F(PLDATransformTest, BatchesOfThirtyTwoAfterOneWarmUpPerCall) {
    const auto rho = load();
    PLDATransform transform(rho.model(), {});
    const auto embeddings = pldaTestEmbeddings(64);
    const auto rows = transform.transform(embeddings);
    ASSERT_EQ(rows.size(), 64u);
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 128u);
        // The synthetic model keeps the first 128 values: in order, widened exactly.
        for (size_t k = 0; k < 128; ++k) ASSERT_EQ(rows[i][k], static_cast<double>(embeddings[i][k])) << i << " " << k;
    }
    // 64 embeddings take exactly one warm-up and two batches of 32.
    EXPECT_EQ(rho.calls().warmups, 1);
    EXPECT_EQ(rho.calls().batchRows, (std::vector<int64_t>{32, 32}));

    // No record of earlier warm-ups: a second call warms up again; 33 embeddings take 32 + 1.
    EXPECT_EQ(transform.transform(pldaTestEmbeddings(33)).size(), 33u);
    EXPECT_EQ(rho.calls().warmups, 2);
    EXPECT_EQ(rho.calls().batchRows, (std::vector<int64_t>{32, 32, 32, 1}));
}

TEST_F(PLDATransformTest, EmptyAndMisshapenInputsMakeNoPrediction) {
    const auto rho = load();
    PLDATransform transform(rho.model(), {});
    // No embeddings give no rows, and, as checked below, neither a warm-up nor a batch is run.
    EXPECT_TRUE(transform.transform(Embeddings{}).empty());

    auto embeddings = pldaTestEmbeddings(5);
    // One short row in the middle is enough to refuse the whole call before any prediction, and
    // the message names that row's length.
    embeddings[2].pop_back();
    EXPECT_THAT([&] { transform.transform(embeddings); },
                testing::failsWith("Invalid configuration: Expected 256-dim embeddings, got 255"));
    // The single-embedding overload checks length the same way, with a singular message.
    EXPECT_THAT([&] { transform.transform(std::vector<float>(100)); },
                testing::failsWith("Invalid configuration: Expected 256-dim embedding, got 100"));
    EXPECT_EQ(rho.calls().warmups, 0);
    EXPECT_TRUE(rho.calls().batchRows.empty());

    // One embedding of the right length gives its one row.
    const auto one = transform.transform(pldaTestEmbeddings(1).front());
    EXPECT_EQ(one.size(), 128u);
    // Row 0, position 127 holds 0 + 127 / 1000 as a float, widened to double without change.
    EXPECT_EQ(one[127], static_cast<double>(0.127f));
}

TEST_F(PLDATransformTest, BrokenOutputsFailTheCall) {
    struct Case {
        PldaRhoVariant variant;
        std::string description;
    };
    const Case cases[] = {
        {PldaRhoVariant::noRhoOutput, "Processing failed: PldaRho model did not produce rho output"},
        // [3, 127] holds 381 values where 3 × 128 are read.
        {PldaRhoVariant::shortOutput, "Processing failed: PldaRho rho output holds 381 values, expected 384"},
    };
    for (const auto& c : cases) {
        // A fresh transform and model per variant keep one case's failure from affecting the next.
        PLDATransform transform(load(c.variant).model(), {});
        EXPECT_THAT([&] { transform.transform(pldaTestEmbeddings(3)); }, testing::failsWith(c.description));
    }
}

TEST_F(PLDATransformTest, ReadsTheOutputThroughItsStrides) {
    const auto rho = load(PldaRhoVariant::paddedOutput);
    PLDATransform transform(rho.model(), {});
    const auto embeddings = pldaTestEmbeddings(3);
    const auto rows = transform.transform(embeddings);
    ASSERT_EQ(rows.size(), 3u);
    // The padding holds -777; row 1 starts at element 144 of the storage, not 128.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i][0], static_cast<double>(embeddings[i][0]));
    EXPECT_EQ(rows[2][127], static_cast<double>(embeddings[2][127]));
}

TEST_F(PLDATransformTest, AFailedWarmUpIsLoggedAndTheBatchErrorPassesUnchanged) {
    testing::LogCapture capture;
    PLDATransform transform(load(PldaRhoVariant::failingPrediction).model(), {});
    // The first catch detects a wrapped error. Only the original exception, carrying the synthetic
    // failure text, passes.
    try {
        transform.transform(pldaTestEmbeddings(2));
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        ADD_FAILURE() << "wrapped: " << error.what();
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("synthetic PLDA failure"), std::string::npos) << error.what();
    }
    // The same failure at warm-up must appear once, logged at debug level under OfflinePLDA,
    // rather than stopping the call.
    const auto skipped = capture.entriesContaining("PLDA warmup skipped due to error: ");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].type, platform::system::LogType::debug);
    EXPECT_EQ(skipped[0].category, "OfflinePLDA");
    EXPECT_NE(skipped[0].message.find("synthetic PLDA failure"), std::string::npos);
}

// The warm-up still runs under the cancelled scope, and the cancellation stops the call before any
// batch: one warm-up, no batch rows.
TEST_F(PLDATransformTest, ACancelledTaskStopsBeforeTheFirstBatch) {
    const auto rho = load();
    PLDATransform transform(rho.model(), {});
    platform::concurrency::CancellationScope scope;
    scope.cancel();
    EXPECT_THROW(scope.run([&] { transform.transform(pldaTestEmbeddings(4)); }), platform::concurrency::CancellationError);
    EXPECT_EQ(rho.calls().warmups, 1);
    EXPECT_TRUE(rho.calls().batchRows.empty());
}

TEST_F(PLDATransformTest, ScoreIsTheCosineOfTwoFeatureVectors) {
    PLDATransform transform(load().model(), {});
    std::vector<double> a(128), negated(128);
    // sin(k + 1) gives a nonzero vector, so its cosine with itself is defined.
    for (size_t k = 0; k < 128; ++k) {
        a[k] = std::sin(static_cast<double>(k) + 1);
        negated[k] = -a[k];
    }
    // Identical vectors score 1 and opposite ones -1. A zero vector scores 0, as does any length
    // other than 128, whether equal on both sides or not.
    EXPECT_NEAR(transform.score(a, a), 1.0, 1e-12);
    EXPECT_NEAR(transform.score(a, negated), -1.0, 1e-12);
    EXPECT_EQ(transform.score(std::vector<double>(128, 0.0), a), 0.0);
    EXPECT_EQ(transform.score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
    EXPECT_EQ(transform.score(a, std::vector<double>(129, 1.0)), 0.0);
}

TEST_F(PLDATransformTest, PhiParametersAreThePsiGiven) {
    const std::vector<double> psi = {0.5, 1.5, 2.5};
    const PLDATransform transform(load().model(), psi);
    // phiParameters returns exactly the psi given at construction.
    EXPECT_EQ(transform.phiParameters(), psi);
}

}  // namespace
}  // namespace tessaro
