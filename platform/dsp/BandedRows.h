#pragma once

#include <cstddef>
#include <vector>

namespace platform::dsp {

// The rows of a matrix, each kept as its run from the first to the last non-zero weight, so a
// product with a vector reads only the entries a row can weigh (the bands of a filterbank).
class BandedRows {
public:
    BandedRows() = default;
    explicit BandedRows(const std::vector<std::vector<float>>& rows);

    size_t rowCount() const { return runs_.size(); }
    // out[r] = the sum over row r's run of weight * x[column], in column order. x holds at least
    // as many values as the rows were wide; out holds rowCount() values.
    void multiply(const float* x, float* out) const;

private:
    // weights_[weightOffset + i] belongs to column firstColumn + i.
    struct Run {
        size_t firstColumn = 0;
        size_t columnCount = 0;
        size_t weightOffset = 0;
    };
    std::vector<Run> runs_;
    std::vector<float> weights_;
};

}  // namespace platform::dsp
