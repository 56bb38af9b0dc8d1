#pragma once

#include <cstddef>
#include <span>

// Hours of samples for the price of a few megabytes: one block repeated, its pages mapped again
// and again side by side into one address range, so code that takes a plain span reads it as
// one long recording.
namespace tessaro::testing {

class RepeatedSamples {
public:
    // `block` (not empty) over and over until `count` samples; the last repetition may be cut.
    // Throws std::system_error when the mapping cannot be made.
    RepeatedSamples(std::span<const float> block, size_t count);
    ~RepeatedSamples();
    RepeatedSamples(const RepeatedSamples&) = delete;
    RepeatedSamples& operator=(const RepeatedSamples&) = delete;

    // Valid while this object lives.
    std::span<const float> samples() const { return {data_, count_}; }

private:
    float* data_ = nullptr;
    size_t count_ = 0;
    size_t mappedBytes_ = 0;
};

}  // namespace tessaro::testing
