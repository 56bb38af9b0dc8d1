#include "platform/dsp/BlasLibrary.h"

#include <cstdlib>

#include "platform/system/SharedLibrary.h"

namespace platform::dsp {

const BlasLibrary& blasLibrary() {
    static const BlasLibrary library = [] {
        // The name pkg-config's openblas links against; the system's alternatives pick the build.
        const system::SharedLibrary openblas("libopenblas.so.0");
        // The package parallelizes above this layer (chunk workers), so the library's own threads
        // would only compete with them: one thread unless the user asked the library for more.
        if (std::getenv("OPENBLAS_NUM_THREADS") == nullptr) {
            const decltype(&openblas_set_num_threads) setNumThreads = openblas.routine("openblas_set_num_threads");
            setNumThreads(1);
        }
        return BlasLibrary{
            .sgemv = openblas.routine("cblas_sgemv"),
            .sgemm = openblas.routine("cblas_sgemm"),
            .dgemv = openblas.routine("cblas_dgemv"),
            .dgemm = openblas.routine("cblas_dgemm"),
            .getNumThreads = openblas.routine("openblas_get_num_threads"),
        };
    }();
    return library;
}

}  // namespace platform::dsp
