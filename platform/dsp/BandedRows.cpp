#include "platform/dsp/BandedRows.h"

#include <algorithm>

namespace platform::dsp {

BandedRows::BandedRows(const std::vector<std::vector<float>>& rows) {
    runs_.reserve(rows.size());
    for (const auto& row : rows) {
        const auto first = std::find_if(row.begin(), row.end(), [](float weight) { return weight != 0.0f; });
        const auto last = std::find_if(row.rbegin(), row.rend(), [](float weight) { return weight != 0.0f; }).base();
        Run run;
        run.weightOffset = weights_.size();
        if (first < last) {
            run.firstColumn = static_cast<size_t>(first - row.begin());
            run.columnCount = static_cast<size_t>(last - first);
            weights_.insert(weights_.end(), first, last);
        }
        runs_.push_back(run);
    }
}

void BandedRows::multiply(const float* x, float* out) const {
    for (size_t r = 0; r < runs_.size(); ++r) {
        const Run& run = runs_[r];
        const float* weights = weights_.data() + run.weightOffset;
        const float* values = x + run.firstColumn;
        float sum = 0.0f;
        for (size_t k = 0; k < run.columnCount; ++k) sum += weights[k] * values[k];
        out[r] = sum;
    }
}

}  // namespace platform::dsp
