#include "platform/dsp/Blas.h"

#include <cblas.h>

#include <limits>
#include <stdexcept>

namespace platform::dsp {

namespace {

// BLAS counts are plain ints; larger extents would wrap silently.
blasint blasCount(size_t value, const char* what) {
    if (value > static_cast<size_t>(std::numeric_limits<blasint>::max())) {
        throw std::length_error(std::string("BLAS extent too large: ") + what);
    }
    return static_cast<blasint>(value);
}

blasint blasStride(ptrdiff_t value) {
    if (value > std::numeric_limits<blasint>::max() || value < -std::numeric_limits<blasint>::max()) {
        throw std::length_error("BLAS stride too large");
    }
    return static_cast<blasint>(value);
}

}  // namespace

void gemv(const float* matrix, size_t rows, size_t columns, const float* x, float* y) {
    if (rows == 0) return;
    if (columns == 0) {
        for (size_t i = 0; i < rows; ++i) y[i] = 0.0f;
        return;
    }
    const blasint m = blasCount(rows, "rows");
    const blasint n = blasCount(columns, "columns");
    cblas_sgemv(CblasRowMajor, CblasNoTrans, m, n, 1.0f, matrix, n, x, 1, 0.0f, y, 1);
}

void gemm(const float* a, const float* b, float* c, size_t m, size_t n, size_t k) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (size_t i = 0; i < m * n; ++i) c[i] = 0.0f;
        return;
    }
    const blasint bm = blasCount(m, "m");
    const blasint bn = blasCount(n, "n");
    const blasint bk = blasCount(k, "k");
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, bm, bn, bk, 1.0f, a, bk, b, bn, 0.0f, c, bn);
}

void copyStrided(size_t count, const float* source, ptrdiff_t sourceStride, float* destination,
                 ptrdiff_t destinationStride) {
    if (count == 0) return;
    cblas_scopy(blasCount(count, "count"), source, blasStride(sourceStride), destination,
                blasStride(destinationStride));
}

}  // namespace platform::dsp
