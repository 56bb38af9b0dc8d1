#pragma once

#include <cstdint>
#include <string>

namespace morvane {

// What the overlay shows. A value with a case and the case's payload; two states are equal when
// case and payload are. Build one through the named constructors.
class OverlayState {
public:
    // In this order; the first four are the transient states.
    enum class Kind { inserted, savedForRecovery, error, learned, hidden, idle, listening, finalizing };

    static OverlayState inserted(int64_t wordCount, int64_t durationMs);
    static OverlayState savedForRecovery(int64_t wordCount);
    static OverlayState error(std::string message);
    static OverlayState learned(std::string word);
    static OverlayState hidden();
    static OverlayState idle();
    static OverlayState listening();
    static OverlayState finalizing();

    Kind kind() const { return kind_; }
    bool isTransient() const;

    // Payloads; asking a case for a payload it does not carry throws std::logic_error.
    int64_t wordCount() const;   // inserted, savedForRecovery
    int64_t durationMs() const;  // inserted
    const std::string& message() const;  // error
    const std::string& word() const;     // learned

    // The case name alone, or with its labelled payload:
    // inserted(wordCount: 3, durationMs: 412), error(message: "a \"b\""), idle. A learned word
    // is given as the chip shows it, with its length in bytes when it was cut.
    std::string description() const;

    bool operator==(const OverlayState&) const = default;

private:
    explicit OverlayState(Kind kind) : kind_(kind) {}

    Kind kind_;
    int64_t wordCount_ = 0;
    int64_t durationMs_ = 0;
    std::string text_;  // the message of error, the word of learned
};

}  // namespace morvane
