#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {

// A 128-bit universally unique identifier. Its text is 36 characters: hexadecimal digits in
// groups of 8, 4, 4, 4 and 12 joined by hyphens, written in upper case.
class Uuid {
public:
    using Bytes = std::array<uint8_t, 16>;

    // The all-zero identifier.
    Uuid() = default;
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // Reads the 36-character form in either case; nothing for any other text.
    static std::optional<Uuid> fromString(std::string_view text);

    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
    std::string uuidString() const;
    const Bytes& bytes() const noexcept { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace platform::foundation

template <>
struct std::hash<platform::foundation::Uuid> {
    size_t operator()(const platform::foundation::Uuid& uuid) const noexcept;
};
