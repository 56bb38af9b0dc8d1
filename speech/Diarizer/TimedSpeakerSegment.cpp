/*
 * Builds a speaker segment by moving in the speaker id and embedding and drawing its own id from
 * the platform's UUID source; the times and quality score are stored as given, unchecked.
 */
#include "speech/Diarizer/TimedSpeakerSegment.h"

#include "platform/system/SecureRandom.h"

namespace tessaro {

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id_(platform::system::makeUuid()),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

}  // namespace tessaro
