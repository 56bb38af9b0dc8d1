/*
 * Turns a full speaker profile into a numeric-id snapshot. The id is parsed from the profile's id
 * text when that text is numeric; otherwise it is hashed from the text's bytes. label() supplies
 * display text for a snapshot that has no name.
 */
#include "speech/Diarizer/Clustering/SendableSpeaker.h"

#include "speech/Diarizer/Clustering/Speaker.h"
#include "speech/Diarizer/Clustering/SpeakerId.h"

namespace tessaro {

namespace {

int64_t sendableSpeakerHashId(const std::string& id) {
    uint64_t hash = 14695981039346656037ull;
    // Each byte is XORed in before the multiply; that order is what makes this FNV-1a rather than
    // FNV-1, and swapping the two steps would change every hashed id.
    for (unsigned char byte : id) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return static_cast<int64_t>(hash & 0x7FFFFFFFFFFFFFFFull);
}

}  // namespace

SendableSpeaker::SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 TimePoint createdAt, TimePoint updatedAt)
    : id_(id),
      name_(std::move(name)),
      duration_(duration),
      mainEmbedding_(std::move(mainEmbedding)),
      createdAt_(createdAt),
      updatedAt_(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(numericSpeakerId(speaker.id()).value_or(sendableSpeakerHashId(speaker.id())), speaker.name,
                      speaker.duration, speaker.currentEmbedding, speaker.createdAt, speaker.updatedAt) {}

std::string SendableSpeaker::label() const { return name_.empty() ? "Speaker #" + std::to_string(id_) : name_; }

}  // namespace tessaro
