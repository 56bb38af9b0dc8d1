#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/FeatureValue.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/Shared/AppLogger.h"

// Steps shared by the grapheme-to-phoneme models' greedy decoders.
namespace tessaro::g2p {

// The index of the greatest value in row `row` of logits shaped [1, T, V], scanning from index 0
// and replacing only on a strictly greater value (ties keep the lowest index, a row of NaN or of
// width 0 gives 0). Nothing when the array does not hold that row: a model's output is checked
// before it is read.
std::optional<int64_t> greedyToken(const platform::ml::MultiArray& logits, int64_t row);

// Runs one prediction and returns the named output; nothing when the prediction fails or does not
// give that output, so each model reports its own prediction error.
std::optional<platform::ml::FeatureValue> predictedFeature(const platform::ml::Model& model,
                                                           const platform::ml::FeatureProvider& inputs,
                                                           const std::string& name);
// One greedy decoder step: the token of row `row` of the "logits" the decoder predicts; nothing
// when the prediction fails or its logits are no array holding that row.
std::optional<int64_t> predictNextToken(const platform::ml::Model& decoder, const platform::ml::FeatureProvider& inputs,
                                        int64_t row);

// Under CI a model that fails to load leaves the word without a pronunciation: logs the warning
// and returns true. Without CI returns false, and the caller passes the failure on.
bool skipsFailedLoadInCI(const AppLogger& logger, const std::string& warning);

// The ids as a 32-bit integer array shaped [1, n].
platform::ml::MultiArray int32Row(const std::vector<int32_t>& ids);

// Loads a bundle to run on the CPU only; the model runtime's errors pass through.
platform::ml::Model loadOnCpuOnly(const std::filesystem::path& bundle);


}  // namespace tessaro::g2p
