#include "platform/dsp/Blas.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "platform/dsp/BlasLibrary.h"

namespace platform::dsp {

namespace {

// Below this many multiplications a product costs less than the library's call overhead, so it
// runs as a plain loop.
constexpr size_t plainLoopMaxMultiplies = size_t{1} << 16;

// BLAS counts are plain ints; larger extents would wrap silently.
blasint blasCount(size_t value, const char* what) {
    if (value > static_cast<size_t>(std::numeric_limits<blasint>::max())) {
        throw std::length_error(std::string("BLAS extent too large: ") + what);
    }
    return static_cast<blasint>(value);
}

// Eight partial sums give the compiler independent lanes to vectorize.
float plainDot(const float* a, const float* b, size_t count) {
    float lanes[8] = {};
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (size_t l = 0; l < 8; ++l) lanes[l] += a[i + l] * b[i + l];
    }
    float sum = 0.0f;
    for (; i < count; ++i) sum += a[i] * b[i];
    for (const float lane : lanes) sum += lane;
    return sum;
}

}  // namespace

int blasThreadCount() {
    return blasLibrary().getNumThreads();
}

void gemv(const float* matrix, size_t rows, size_t columns, const float* x, float* y) {
    if (rows == 0) return;
    if (columns == 0 || rows * columns <= plainLoopMaxMultiplies) {
        for (size_t i = 0; i < rows; ++i) y[i] = plainDot(matrix + i * columns, x, columns);
        return;
    }
    const blasint m = blasCount(rows, "rows");
    const blasint n = blasCount(columns, "columns");
    blasLibrary().sgemv(CblasRowMajor, CblasNoTrans, m, n, 1.0f, matrix, n, x, 1, 0.0f, y, 1);
}

void gemm(const float* a, const float* b, float* c, size_t m, size_t n, size_t k) {
    if (m == 0 || n == 0) return;
    if (k == 0 || m * n * k <= plainLoopMaxMultiplies) {
        // Row i of C accumulates the rows of B scaled by row i of A: the inner loop is contiguous.
        for (size_t i = 0; i < m; ++i) {
            float* row = c + i * n;
            for (size_t j = 0; j < n; ++j) row[j] = 0.0f;
            for (size_t p = 0; p < k; ++p) {
                const float scale = a[i * k + p];
                const float* source = b + p * n;
                for (size_t j = 0; j < n; ++j) row[j] += scale * source[j];
            }
        }
        return;
    }
    const blasint bm = blasCount(m, "m");
    const blasint bn = blasCount(n, "n");
    const blasint bk = blasCount(k, "k");
    blasLibrary().sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, bm, bn, bk, 1.0f, a, bk, b, bn, 0.0f, c, bn);
}

void copyStrided(size_t count, const float* source, ptrdiff_t sourceStride, float* destination,
                 ptrdiff_t destinationStride) {
    if (count == 0) return;
    // As in BLAS, a negative stride starts from the far end of its vector.
    const auto last = static_cast<ptrdiff_t>(count - 1);
    const float* from = sourceStride < 0 ? source - sourceStride * last : source;
    float* to = destinationStride < 0 ? destination - destinationStride * last : destination;
    if (sourceStride == 1 && destinationStride == 1) {
        for (size_t i = 0; i < count; ++i) to[i] = from[i];
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const auto index = static_cast<ptrdiff_t>(i);
        to[index * destinationStride] = from[index * sourceStride];
    }
}

}  // namespace platform::dsp
