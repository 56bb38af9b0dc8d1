#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessaro {

class Speaker;

// A compact read-only snapshot of a speaker profile with a numeric id. Equal when id and name are
// equal; the hash looks at the id only.
class SendableSpeaker {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding, TimePoint createdAt,
                    TimePoint updatedAt);
    // The id is the profile's id when that is numeric (numericSpeakerId); otherwise a fixed 64-bit
    // FNV-1a hash of its UTF-8 bytes with the top bit cleared, so it is non-negative and the same
    // in every run.
    explicit SendableSpeaker(const Speaker& speaker);

    int64_t id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    float duration() const noexcept { return duration_; }
    const std::vector<float>& mainEmbedding() const noexcept { return mainEmbedding_; }
    TimePoint createdAt() const noexcept { return createdAt_; }
    TimePoint updatedAt() const noexcept { return updatedAt_; }

    // The name, or "Speaker #<id>" when the name is empty.
    std::string label() const;

    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
        return a.id_ == b.id_ && a.name_ == b.name_;
    }

private:
    int64_t id_;
    std::string name_;
    float duration_;
    std::vector<float> mainEmbedding_;
    TimePoint createdAt_;
    TimePoint updatedAt_;
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::SendableSpeaker> {
    size_t operator()(const tessaro::SendableSpeaker& speaker) const noexcept {
        return std::hash<int64_t>()(speaker.id());
    }
};
