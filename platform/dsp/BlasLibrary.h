#pragma once

#include <cblas.h>

namespace platform::dsp {

// The OpenBLAS routines the matrix products call. OpenBLAS, its Fortran runtime and the threads it
// starts are loaded on the first call of blasLibrary(), not at start: only large products use it.
struct BlasLibrary {
    decltype(&cblas_sgemv) sgemv;
    decltype(&cblas_sgemm) sgemm;
    decltype(&cblas_dgemv) dgemv;
    decltype(&cblas_dgemm) dgemm;
    decltype(&openblas_get_num_threads) getNumThreads;
};

// Loads OpenBLAS once, set to one thread unless the user set OPENBLAS_NUM_THREADS; throws
// PlatformException when it cannot be loaded. Any thread may call it.
const BlasLibrary& blasLibrary();

}  // namespace platform::dsp
