#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speech/Diarizer/PipelineTimings.h"
#include "speech/Diarizer/TimedSpeakerSegment.h"

namespace tessaro {

// The outcome of one diarization run, online or offline.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    // Speaker id to that speaker's embedding, when the producing pipeline fills it.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<PipelineTimings> timings;
};

}  // namespace tessaro
