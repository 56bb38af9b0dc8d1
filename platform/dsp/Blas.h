#pragma once

#include <cstddef>

// Matrix products and strided copies. Matrices are row-major and dense (leading dimension =
// column count); no argument may be null unless its extent is 0. Large products run on the
// optimized BLAS with one thread (unless OPENBLAS_NUM_THREADS says otherwise); small ones and
// copies are plain loops.
namespace platform::dsp {

// The threads the BLAS library may use for one product: 1 unless the user set OPENBLAS_NUM_THREADS.
int blasThreadCount();

// y[rows] = A[rows x columns] * x[columns]
void gemv(const float* matrix, size_t rows, size_t columns, const float* x, float* y);

// C[m x n] = A[m x k] * B[k x n]
void gemm(const float* a, const float* b, float* c, size_t m, size_t n, size_t k);

// Copies `count` elements from every sourceStride-th float of source to every
// destinationStride-th float of destination (strides in elements). As in BLAS, a negative stride
// walks its vector backwards from the element at |stride| * (count - 1) past the pointer.
void copyStrided(size_t count, const float* source, ptrdiff_t sourceStride, float* destination,
                 ptrdiff_t destinationStride);

}  // namespace platform::dsp
