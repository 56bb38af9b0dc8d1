#ifndef FAST_CLUSTER_WRAPPER_H
#define FAST_CLUSTER_WRAPPER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What fastcluster_compute_centroid_linkage returns. */
typedef enum LinkageStatus {
    LINKAGE_STATUS_SUCCESS = 0,           /* also for n = 0 and n = 1, where nothing is written */
    LINKAGE_STATUS_INVALID_ARGUMENT = 1,  /* a null pointer, or dimension 0 with n >= 1 */
    LINKAGE_STATUS_SIZE_TOO_LARGE = 2,    /* n or the dimension is 2^31 or more */
    LINKAGE_STATUS_OUTPUT_TOO_SMALL = 3,  /* the output holds fewer than 4(n - 1) doubles */
    LINKAGE_STATUS_OUT_OF_MEMORY = 4,     /* the working state could not be allocated */
    LINKAGE_STATUS_COMPUTATION_FAILED = 5, /* a distance was NaN, or another standard exception */
    LINKAGE_STATUS_UNKNOWN_ERROR = 255
} LinkageStatus;

/* Builds the whole dendrogram of n points of `dimension` doubles each (row-major, read only)
   under centroid linkage and writes it to output as n - 1 rows of four doubles: the smaller and
   the larger merged node id, the Euclidean distance between their centroids, and the number of
   points in the new cluster. Ids 0 ... n-1 are the points; the cluster made at step s has id
   n + s. No global state; nothing is thrown; every allocation is freed before returning. */
int32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dimension, double* output,
                                             size_t outputLength);

#ifdef __cplusplus
}
#endif

#endif
