#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tessaro {

struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;  // a segment with start >= end has no frames

    friend bool operator==(const DERSpeakerSegment&, const DERSpeakerSegment&) = default;
};

struct DERResult {
    double der = 0;
    double confusion = 0;
    double falseAlarm = 0;
    double miss = 0;
    double totalRefSpeech = 0;
    std::map<std::string, std::string> mapping;  // hypothesis label to reference label
};

// Diarization error rate on a frame grid, with the optimal one-to-one speaker mapping and an
// optional collar around reference boundaries.
class DiarizationDER {
public:
    DiarizationDER() = delete;

    // The most distinct speaker labels on either side: the worst cases measured (labels that never
    // meet, or one-second turns) take about a second at this count, and grow with its cube.
    static constexpr int64_t maxSpeakerLabels = 800;

    // A frameStep not above 0, a negative collar, non-finite times, more than maxSpeakerLabels
    // labels on either side or a grid of more than 2^28 cells are processingFailed.
    static DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                             double frameStep, double collar);

    // For each row of the n × n row-major cost matrix, the column of a minimum-cost assignment.
    static std::vector<int64_t> solveAssignment(const std::vector<int64_t>& costSquare, int64_t n);
};

}  // namespace tessaro
