/*
 * Double-precision products that go to the BLAS library whenever there is a sum to compute. Each
 * extent is checked against the int-sized BLAS index first, and empty outputs and empty inner
 * extents are handled here without a library call.
 */
#include "platform/dsp/MatrixDouble.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/dsp/BlasLibrary.h"

namespace platform::dsp {

namespace {

// BLAS takes extents as blasint, and a larger size_t would wrap, so std::length_error is thrown
// instead.
blasint doubleBlasCount(size_t value, const char* what) {
    if (value > static_cast<size_t>(std::numeric_limits<blasint>::max())) {
        throw std::length_error(std::string("BLAS extent too large: ") + what);
    }
    return static_cast<blasint>(value);
}

CBLAS_TRANSPOSE cblasTransposeOf(Transpose transpose) {
    return transpose == Transpose::transposed ? CblasTrans : CblasNoTrans;
}

}  // namespace

void gemm(const double* a, Transpose transposeA, const double* b, Transpose transposeB, double* c, size_t m,
          size_t n, size_t k) {
    if (m == 0 || n == 0) return;
    // Every extent is checked before the k == 0 case, so an oversized m or n throws even when
    // there is nothing to sum.
    const blasint bm = doubleBlasCount(m, "m");
    const blasint bn = doubleBlasCount(n, "n");
    const blasint bk = doubleBlasCount(k, "k");
    // With k = 0, every entry of C is an empty sum, so it is set to 0 without calling BLAS.
    if (k == 0) {
        std::fill(c, c + m * n, 0.0);
        return;
    }
    // Row-major leading dimensions are stored column counts: A stored m x k has lda = k, and A
    // stored k x m has lda = m. For m = 3 and k = 2 with A transposed, A is 2 x 3 and lda = 3.
    const blasint lda = transposeA == Transpose::transposed ? bm : bk;
    const blasint ldb = transposeB == Transpose::transposed ? bk : bn;
    blasLibrary().dgemm(CblasRowMajor, cblasTransposeOf(transposeA), cblasTransposeOf(transposeB), bm, bn, bk, 1.0, a,
                        lda, b, ldb, 0.0, c, bn);
}

void gemv(const double* matrix, size_t rows, size_t columns, Transpose transpose, const double* x, double* y) {
    const size_t outputCount = transpose == Transpose::transposed ? columns : rows;
    // An empty output returns before the extents are checked, so even an oversized other extent
    // does not throw.
    if (outputCount == 0) return;
    const blasint m = doubleBlasCount(rows, "rows");
    const blasint n = doubleBlasCount(columns, "columns");
    // A non-empty output with an empty inner extent is all zeros; for example, rows = 0, columns =
    // 4, transposed gives 4 zeros.
    if (rows == 0 || columns == 0) {
        std::fill(y, y + outputCount, 0.0);
        return;
    }
    // The leading dimension stays columns with or without transposition, because A is stored rows
    // x columns either way.
    blasLibrary().dgemv(CblasRowMajor, cblasTransposeOf(transpose), m, n, 1.0, matrix, n, x, 1, 0.0, y, 1);
}

}  // namespace platform::dsp
