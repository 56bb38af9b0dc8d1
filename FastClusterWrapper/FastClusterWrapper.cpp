#include "FastClusterWrapper/FastClusterWrapper.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <vector>

namespace {

// Node ids run to 2n - 2, which passes 32 bits for the largest n accepted.
using NodeId = int64_t;

constexpr size_t maxExtent = size_t{1} << 31;

// A distance came out NaN; the whole call fails with status 5.
struct nan_error {};

// The points and the centroids of the clusters made so far, and the squared Euclidean distance
// between any two nodes.
class CentroidDissimilarity {
public:
    CentroidDissimilarity(const double* points, NodeId count, size_t dimension)
        : points_(points),
          count_(count),
          dimension_(dimension),
          centroids_(static_cast<size_t>(count - 1) * dimension, 0.0),
          members_(static_cast<size_t>(2 * count - 1), 0) {
        for (NodeId i = 0; i < count; ++i) members_[static_cast<size_t>(i)] = 1;
    }

    double distance(NodeId a, NodeId b) const {
        const double* x = vector(a);
        const double* y = vector(b);
        // Four independent partial sums: one running sum would make every addition wait for the
        // previous one, and this loop is most of the routine's time.
        double partial[4] = {0.0, 0.0, 0.0, 0.0};
        size_t d = 0;
        for (; d + 4 <= dimension_; d += 4) {
            for (size_t lane = 0; lane < 4; ++lane) {
                const double difference = x[d + lane] - y[d + lane];
                partial[lane] += difference * difference;
            }
        }
        for (; d < dimension_; ++d) {
            const double difference = x[d] - y[d];
            partial[0] += difference * difference;
        }
        const double sum = (partial[0] + partial[1]) + (partial[2] + partial[3]);
        if (std::isnan(sum)) throw nan_error{};
        return sum;
    }

    // Makes node m the member-weighted mean of a and b.
    void merge(NodeId a, NodeId b, NodeId m) {
        const double* x = vector(a);
        const double* y = vector(b);
        double* target = centroids_.data() + static_cast<size_t>(m - count_) * dimension_;
        const double weightA = members_[static_cast<size_t>(a)];
        const double weightB = members_[static_cast<size_t>(b)];
        const double total = weightA + weightB;
        for (size_t d = 0; d < dimension_; ++d) target[d] = (x[d] * weightA + y[d] * weightB) / total;
        members_[static_cast<size_t>(m)] = members_[static_cast<size_t>(a)] + members_[static_cast<size_t>(b)];
    }

    int32_t members(NodeId id) const { return members_[static_cast<size_t>(id)]; }

private:
    const double* vector(NodeId id) const {
        if (id < count_) return points_ + static_cast<size_t>(id) * dimension_;
        return centroids_.data() + static_cast<size_t>(id - count_) * dimension_;
    }

    const double* points_;
    NodeId count_;
    size_t dimension_;
    std::vector<double> centroids_;
    std::vector<int32_t> members_;
};

// The nodes still in play, linked in increasing id order; removing the start moves the start on.
class ActiveNodes {
public:
    explicit ActiveNodes(NodeId size)
        : next_(static_cast<size_t>(size)), previous_(static_cast<size_t>(size)), isActive_(static_cast<size_t>(size), 1) {
        for (NodeId i = 0; i < size; ++i) {
            next_[static_cast<size_t>(i)] = i + 1;
            previous_[static_cast<size_t>(i)] = i - 1;
        }
    }

    NodeId start() const { return start_; }
    NodeId next(NodeId id) const { return next_[static_cast<size_t>(id)]; }
    bool isActive(NodeId id) const { return isActive_[static_cast<size_t>(id)] != 0; }

    void remove(NodeId id) {
        const auto index = static_cast<size_t>(id);
        isActive_[index] = 0;
        const NodeId following = next_[index];
        if (id == start_) {
            start_ = following;
        } else {
            next_[static_cast<size_t>(previous_[index])] = following;
        }
        if (following < static_cast<NodeId>(next_.size())) previous_[static_cast<size_t>(following)] = previous_[index];
    }

private:
    std::vector<NodeId> next_;
    std::vector<NodeId> previous_;
    std::vector<char> isActive_;
    NodeId start_ = 0;
};

// Indexed binary min-heap of node ids keyed by their candidate minimum distance.
class binary_min_heap {
public:
    binary_min_heap(size_t capacity, size_t idCount, const std::vector<double>& keys)
        : heap_(capacity), position_(idCount, -1), keys_(keys) {}

    // Ids first ... first + count - 1 in order, then heapified.
    void fillSequential(NodeId first, size_t count) {
        size_ = count;
        for (size_t p = 0; p < count; ++p) place(static_cast<NodeId>(p) + first, p);
        if (count < 2) return;
        for (ptrdiff_t p = static_cast<ptrdiff_t>(count / 2) - 1; p >= 0; --p) siftDown(static_cast<size_t>(p));
    }

    NodeId top() const { return heap_[0]; }
    size_t positionOf(NodeId id) const { return static_cast<size_t>(position_[static_cast<size_t>(id)]); }

    void siftDown(size_t p) {
        for (;;) {
            const size_t left = 2 * p + 1;
            if (left >= size_) return;
            const bool hasRight = left + 1 < size_;
            size_t child;
            if (key(left) >= key(p)) {
                if (!(hasRight && key(left + 1) < key(p))) return;
                child = left + 1;
            } else {
                child = hasRight && key(left + 1) < key(left) ? left + 1 : left;
            }
            swap(p, child);
            p = child;
        }
    }

    void siftUp(size_t p) {
        while (p > 0 && key(p) < key((p - 1) / 2)) {
            swap(p, (p - 1) / 2);
            p = (p - 1) / 2;
        }
    }

    void remove(NodeId id) {
        const size_t p = positionOf(id);
        const double oldKey = key(p);
        --size_;
        if (p == size_) return;
        place(heap_[size_], p);
        if (!(key(p) > oldKey)) {
            siftUp(p);
        } else {
            siftDown(p);
        }
    }

    // y takes x's place; its key is already stored.
    void replace(NodeId x, NodeId y) {
        const size_t p = positionOf(x);
        const double oldKey = key(p);
        place(y, p);
        if (keys_[static_cast<size_t>(y)] <= oldKey) {
            siftUp(p);
        } else {
            siftDown(p);
        }
    }

private:
    double key(size_t p) const { return keys_[static_cast<size_t>(heap_[p])]; }

    void place(NodeId id, size_t p) {
        heap_[p] = id;
        position_[static_cast<size_t>(id)] = static_cast<NodeId>(p);
    }

    void swap(size_t p, size_t q) {
        const NodeId atP = heap_[p];
        place(heap_[q], p);
        place(atP, q);
    }

    std::vector<NodeId> heap_;
    std::vector<NodeId> position_;
    const std::vector<double>& keys_;
    size_t size_ = 0;
};

struct MergeRecord {
    NodeId first;
    NodeId second;
    double squaredDistance;
    int32_t size;
};

void computeLinkage(const double* data, NodeId n, size_t dimension, double* output) {
    CentroidDissimilarity dissimilarity(data, n, dimension);
    const auto candidateCount = static_cast<size_t>(2 * n - 2);
    std::vector<NodeId> neighbor(candidateCount, 0);
    std::vector<double> minimum(candidateCount, std::numeric_limits<double>::infinity());
    ActiveNodes active(2 * n - 1);
    binary_min_heap heap(static_cast<size_t>(n - 1), candidateCount, minimum);
    std::vector<MergeRecord> records(static_cast<size_t>(n - 1));

    // The nearest active node below `id`, scanning from the list's start; only a strictly smaller
    // distance replaces, so the lowest id wins ties.
    const auto nearestBelow = [&](NodeId id) {
        NodeId best = active.start();
        double bestDistance = dissimilarity.distance(id, best);
        for (NodeId j = active.next(best); j < id; j = active.next(j)) {
            const double d = dissimilarity.distance(id, j);
            if (d < bestDistance) {
                bestDistance = d;
                best = j;
            }
        }
        neighbor[static_cast<size_t>(id)] = best;
        minimum[static_cast<size_t>(id)] = bestDistance;
    };

    // At first every point is active and the list runs 0, 1, 2, ...
    for (NodeId i = 1; i < n; ++i) nearestBelow(i);
    heap.fillSequential(1, static_cast<size_t>(n - 1));

    for (NodeId step = 0; step < n - 1; ++step) {
        const NodeId m = n + step;
        NodeId a = heap.top();
        // A candidate merged away since it was found is replaced; a's key can only grow.
        while (!active.isActive(neighbor[static_cast<size_t>(a)])) {
            nearestBelow(a);
            heap.siftDown(heap.positionOf(a));
            a = heap.top();
        }
        const NodeId b = neighbor[static_cast<size_t>(a)];
        active.remove(a);
        active.remove(b);
        records[static_cast<size_t>(step)] = {a, b, minimum[static_cast<size_t>(a)],
                                              dissimilarity.members(a) + dissimilarity.members(b)};
        if (step == n - 2) break;

        dissimilarity.merge(a, b, m);
        nearestBelow(m);
        // The start node has no lower neighbour, so it never sits in the heap.
        heap.remove(b > active.start() ? b : active.start());
        heap.replace(a, m);
    }

    for (size_t s = 0; s < records.size(); ++s) {
        const MergeRecord& record = records[s];
        double* row = output + 4 * s;
        row[0] = static_cast<double>(record.first < record.second ? record.first : record.second);
        row[1] = static_cast<double>(record.first < record.second ? record.second : record.first);
        row[2] = std::sqrt(record.squaredDistance);
        row[3] = static_cast<double>(record.size);
    }
}

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dimension, double* output,
                                                        size_t outputLength) {
    if (data == nullptr || output == nullptr) return LINKAGE_STATUS_INVALID_ARGUMENT;
    if (n == 0) return LINKAGE_STATUS_SUCCESS;
    if (dimension == 0) return LINKAGE_STATUS_INVALID_ARGUMENT;
    if (n >= maxExtent || dimension >= maxExtent) return LINKAGE_STATUS_SIZE_TOO_LARGE;
    if (outputLength < 4 * n - 4) return LINKAGE_STATUS_OUTPUT_TOO_SMALL;
    if (n == 1) return LINKAGE_STATUS_SUCCESS;
    // A centroid block larger than any allocation can be is refused before anything is read.
    if ((n - 1) > static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()) / sizeof(double) / dimension) {
        return LINKAGE_STATUS_OUT_OF_MEMORY;
    }
    try {
        computeLinkage(data, static_cast<NodeId>(n), dimension, output);
        return LINKAGE_STATUS_SUCCESS;
    } catch (const nan_error&) {
        return LINKAGE_STATUS_COMPUTATION_FAILED;
    } catch (const std::bad_alloc&) {
        return LINKAGE_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return LINKAGE_STATUS_COMPUTATION_FAILED;
    } catch (...) {
        return LINKAGE_STATUS_UNKNOWN_ERROR;
    }
}
