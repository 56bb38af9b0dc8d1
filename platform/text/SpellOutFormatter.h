#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Numbers in words by ICU's rule-based spell-out rules of a locale ("en_US_POSIX" gives
// "twenty-one", "one hundred twelve", "minus forty-two"). Safe to share between threads.
class SpellOutFormatter {
public:
    // Throws std::runtime_error when ICU has no spell-out rules at all.
    explicit SpellOutFormatter(std::string_view localeIdentifier);
    ~SpellOutFormatter();
    SpellOutFormatter(const SpellOutFormatter&) = delete;
    SpellOutFormatter& operator=(const SpellOutFormatter&) = delete;

    // The words for the value; nothing when the rules give no text.
    std::optional<std::string> string(int64_t value) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::text
