#pragma once

#include <cstddef>

// Double-precision matrix products on the optimized BLAS. Matrices are row-major and dense
// (leading dimension = stored column count); no argument may be null unless an extent is 0.
// Extents must fit the BLAS index type (32-bit); larger ones throw std::length_error.
namespace platform::dsp {

enum class Transpose { none, transposed };

// C[m x n] = op(A)[m x k] * op(B)[k x n]. A is stored m x k, or k x m when transposed; B is stored
// k x n, or n x k when transposed.
void gemm(const double* a, Transpose transposeA, const double* b, Transpose transposeB, double* c, size_t m,
          size_t n, size_t k);

// y = op(A) * x, A stored rows x columns: y has rows values, or columns values when transposed.
void gemv(const double* matrix, size_t rows, size_t columns, Transpose transpose, const double* x, double* y);

}  // namespace platform::dsp
