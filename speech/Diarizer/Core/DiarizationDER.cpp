/*
 * Computes the diarization error rate on a frame grid. Each side's labels are indexed in order of
 * first appearance, and its segments are rasterized into a frames × speakers activity grid.
 * Per-frame co-activity of hypothesis and reference speakers fills an overlap table, and
 * solveAssignment over costs of largest − overlap picks the one-to-one mapping with the greatest
 * total overlap. Each frame outside the reference collar is then scored as miss, false alarm or
 * confusion. Frame counts become seconds by multiplying by frameStep.
 */
#include "speech/Diarizer/Core/DiarizationDER.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "speech/Diarizer/DiarizerError.h"

namespace tessaro {

namespace {

// compute compares frameCount × (reference labels + hypothesis labels) against this cap before
// allocating either grid.
constexpr double derMaxCells = 268435456.0;  // 2^28

// labels holds each distinct label once, in order of first appearance; ofSegment[i] is the label
// index of segments[i].
struct DerSpeakerIndex {
    std::vector<std::string> labels;
    std::vector<int64_t> ofSegment;
};

// try_emplace offers the next free index but keeps an existing one, so only new labels are
// appended: speakers A, B, A give labels [A, B] and ofSegment [0, 1, 0].
DerSpeakerIndex indexDerSpeakers(const std::vector<DERSpeakerSegment>& segments) {
    DerSpeakerIndex index;
    std::map<std::string, int64_t> known;
    for (const auto& segment : segments) {
        auto [entry, added] = known.try_emplace(segment.speaker, static_cast<int64_t>(index.labels.size()));
        if (added) index.labels.push_back(segment.speaker);
        index.ofSegment.push_back(entry->second);
    }
    return index;
}

// A frame position clamped to [0, frames] before it becomes an integer.
int64_t clampedDerFrame(double position, int64_t frames) {
    // Clamping in double before the cast means negative or far-past-the-end times can never become
    // indexes outside the grid.
    return static_cast<int64_t>(std::clamp(position, 0.0, static_cast<double>(frames)));
}

// The nearest frame of a time; an exact half goes to the lower index.
int64_t nearestDerFrame(double time, double frameStep, int64_t frames) {
    // Subtracting 0.5 before the ceil rounds to nearest: time/frameStep = 2.5 gives ceil(2.0) = 2,
    // while 2.6 gives ceil(2.1) = 3.
    return clampedDerFrame(std::ceil(time / frameStep - 0.5), frames);
}

// frames × speakers activity, one row per frame.
struct DerActivityGrid {
    int64_t speakers = 0;
    std::vector<char> active;

    // Rows are stored row-major, so row f starts at offset f × speakers.
    const char* frame(int64_t f) const { return active.data() + f * speakers; }
    // The speakers active on frame f, in index order.
    void collect(int64_t f, std::vector<int64_t>& into) const {
        into.clear();
        const char* row = frame(f);
        for (int64_t s = 0; s < speakers; ++s) {
            if (row[s]) into.push_back(s);
        }
    }
};

DerActivityGrid derActivityGrid(const std::vector<DERSpeakerSegment>& segments, const DerSpeakerIndex& index,
                                int64_t frames, double frameStep) {
    DerActivityGrid grid{static_cast<int64_t>(index.labels.size()), {}};
    grid.active.assign(static_cast<size_t>(frames * grid.speakers), 0);
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        // An empty or reversed segment marks no frames, but its label keeps its index and its row
        // and column in the overlap table.
        if (!(segment.start < segment.end)) continue;
        const int64_t first = nearestDerFrame(segment.start, frameStep, frames);
        const int64_t last = nearestDerFrame(segment.end, frameStep, frames);
        // Frames run from the start's nearest frame up to, but not including, the end's: with step
        // 0.01, start 0.104 and end 0.2 give first 10 and last 20, so frames 10 to 19.
        for (int64_t f = first; f < last; ++f) grid.active[f * grid.speakers + index.ofSegment[i]] = 1;
    }
    return grid;
}

std::vector<char> derCollarMask(const std::vector<DERSpeakerSegment>& ref, int64_t frames, double frameStep,
                                double collar) {
    // Every frame starts scored, so a zero collar leaves the whole grid scored. Only reference
    // boundaries get a collar.
    std::vector<char> scored(static_cast<size_t>(frames), 1);
    if (collar <= 0) return scored;
    for (const auto& segment : ref) {
        if (!(segment.start < segment.end)) continue;
        for (const double boundary : {segment.start, segment.end}) {
            // Each collar spans boundary ± collar/2, widened outward to whole frames: boundary
            // 1.0, collar 0.25 and step 0.1 give floor(8.75) = 8 and ceil(11.25) = 12, so frames 8
            // to 11 go unscored.
            const int64_t first = clampedDerFrame(std::floor((boundary - collar * 0.5) / frameStep), frames);
            const int64_t last = clampedDerFrame(std::ceil((boundary + collar * 0.5) / frameStep), frames);
            for (int64_t f = first; f < last; ++f) scored[f] = 0;
        }
    }
    return scored;
}

}  // namespace

DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                                  double frameStep, double collar) {
    // The negated comparison rejects NaN as well as zero and negative steps.
    if (!(frameStep > 0) || !std::isfinite(frameStep)) {
        throw DiarizerError::processingFailed("frameStep must be a finite number greater than 0");
    }
    if (!(collar >= 0)) throw DiarizerError::processingFailed("collar must not be negative");
    // Starting at 0 keeps the grid at least one frame long, even when every end is negative.
    double maxEnd = 0;
    for (const auto* segments : {&ref, &hyp}) {
        for (const auto& segment : *segments) {
            if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) {
                throw DiarizerError::processingFailed("segment start and end must be finite");
            }
            maxEnd = std::max(maxEnd, segment.end);
        }
    }
    const auto refSpeakers = indexDerSpeakers(ref);
    const auto hypSpeakers = indexDerSpeakers(hyp);
    const auto r = static_cast<int64_t>(refSpeakers.labels.size());
    const auto h = static_cast<int64_t>(hypSpeakers.labels.size());
    // With no labels on either side, the default result is returned: every figure 0 and an empty
    // mapping.
    if (r == 0 && h == 0) return {};

    // The assignment takes n² cells and up to n³ steps.
    if (r > maxSpeakerLabels || h > maxSpeakerLabels) {
        throw DiarizerError::processingFailed("more than " + std::to_string(maxSpeakerLabels) +
                                              " distinct speaker labels in the reference or the hypothesis");
    }
    // Refuse a grid that would not fit memory before sizing anything from the times.
    const double frameCount = std::ceil(maxEnd / frameStep) + 1;
    const int64_t n = std::max(r, h);
    if (frameCount * static_cast<double>(r + h) > derMaxCells) {
        throw DiarizerError::processingFailed("frame grid of more than 2^28 cells (frames × speakers)");
    }
    const auto frames = static_cast<int64_t>(frameCount);
    const auto refGrid = derActivityGrid(ref, refSpeakers, frames, frameStep);
    const auto hypGrid = derActivityGrid(hyp, hypSpeakers, frames, frameStep);

    // Counted over the speakers active on each frame, so that many speakers taking turns cost
    // their turns, not frames × speakers².
    std::vector<int64_t> overlap(static_cast<size_t>(h * r), 0);
    std::vector<int64_t> activeRef, activeHyp;
    activeRef.reserve(static_cast<size_t>(r));
    activeHyp.reserve(static_cast<size_t>(h));
    for (int64_t f = 0; f < frames; ++f) {
        hypGrid.collect(f, activeHyp);
        // A frame with no hypothesis speaker adds nothing, so the reference row is not read.
        if (activeHyp.empty()) continue;
        refGrid.collect(f, activeRef);
        for (const int64_t i : activeHyp) {
            for (const int64_t j : activeRef) ++overlap[i * r + j];
        }
    }
    const int64_t largest = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    // Subtracting from the largest overlap keeps every cost non-negative and turns minimum cost
    // into maximum total overlap. Padding cells cost largest, the same as a pair with zero
    // overlap, so a square n × n matrix allows unequal label counts.
    std::vector<int64_t> cost(static_cast<size_t>(n * n), largest);
    for (int64_t i = 0; i < h; ++i) {
        for (int64_t j = 0; j < r; ++j) cost[i * n + j] = largest - overlap[i * r + j];
    }
    const auto assignment = solveAssignment(cost, n);
    std::vector<int64_t> mapped(static_cast<size_t>(h), -1);
    DERResult result;
    for (int64_t i = 0; i < h; ++i) {
        const int64_t j = assignment[i];
        // A hypothesis matched to a padding column, or to a reference speaker it never overlaps,
        // stays at −1 and is left out of mapping.
        if (j >= 0 && j < r && overlap[i * r + j] > 0) {
            mapped[i] = j;
            result.mapping[hypSpeakers.labels[i]] = refSpeakers.labels[j];
        }
    }

    const auto scored = derCollarMask(ref, frames, frameStep, collar);
    int64_t miss = 0, falseAlarm = 0, confusion = 0, reference = 0;
    // Per scored frame, with l reference and k hypothesis speakers active: the excess reference is
    // miss, the excess hypothesis is false alarm, and unmatched pairs are confusion. For l = 2 and
    // k = 1 with the hypothesis mapped to an active reference, miss is 1 and confusion is 0.
    for (int64_t f = 0; f < frames; ++f) {
        if (!scored[f]) continue;
        refGrid.collect(f, activeRef);
        hypGrid.collect(f, activeHyp);
        const char* refFrame = refGrid.frame(f);
        const auto l = static_cast<int64_t>(activeRef.size());
        const auto k = static_cast<int64_t>(activeHyp.size());
        int64_t correct = 0;
        for (const int64_t i : activeHyp) {
            if (mapped[i] >= 0 && refFrame[mapped[i]]) ++correct;
        }
        miss += std::max<int64_t>(l - k, 0);
        falseAlarm += std::max<int64_t>(k - l, 0);
        confusion += std::min(k, l) - correct;
        reference += l;
    }
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.miss = static_cast<double>(miss) * frameStep;
    result.totalRefSpeech = static_cast<double>(reference) * frameStep;
    // With no scored reference speech, der stays 0 even when false alarms were counted.
    if (result.totalRefSpeech > 0) {
        result.der = (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech;
    }
    return result;
}

// A potential-based Hungarian method over 1-based indices. Column 0 is a virtual start, p[j] is
// the row matched to column j, u and v are the row and column potentials, and way records each
// column's predecessor on the augmenting path.
std::vector<int64_t> DiarizationDER::solveAssignment(const std::vector<int64_t>& costSquare, int64_t n) {
    if (n <= 0) return {};
    // Sentinel for "nothing smaller found yet" in minv and delta.
    constexpr int64_t inf = 2305843009213693951;  // 2^61 − 1
    const auto cost = [&](int64_t i, int64_t j) { return costSquare[(i - 1) * n + (j - 1)]; };
    const auto size = static_cast<size_t>(n + 1);
    std::vector<int64_t> u(size, 0), v(size, 0), p(size, 0), way(size, 0);
    // Each row in turn is added from the virtual column, and the matching grows by one row along a
    // shortest augmenting path.
    for (int64_t i = 1; i <= n; ++i) {
        p[0] = i;
        int64_t j0 = 0;
        std::vector<int64_t> minv(size, inf);
        std::vector<char> used(size, 0);
        do {
            used[j0] = 1;
            const int64_t i0 = p[j0];
            int64_t delta = inf;
            int64_t j1 = 0;
            for (int64_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const int64_t cur = cost(i0, j) - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Raising visited rows and lowering visited columns by delta keeps the reduced costs
            // non-negative. The unvisited columns' minv values shrink by the same amount.
            for (int64_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walking way back to column 0 shifts each row one column along the path, so the new row
        // gains a column.
        do {
            const int64_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int64_t> result(static_cast<size_t>(n), -1);
    for (int64_t j = 1; j <= n; ++j) {
        // Turns column → row into row → column, both 0-based.
        if (p[j] != 0) result[p[j] - 1] = j - 1;
    }
    return result;
}

}  // namespace tessaro
