#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "speech/Repo.h"

namespace tessaro {

// The chunk durations the Nemotron streaming bundles are exported for; the raw value is the
// duration in milliseconds.
class NemotronChunkSize {
public:
    enum class Case : uint8_t { ms1120, ms560, ms160, ms80 };
    static constexpr Case ms1120 = Case::ms1120;
    static constexpr Case ms560 = Case::ms560;
    static constexpr Case ms160 = Case::ms160;
    static constexpr Case ms80 = Case::ms80;

    constexpr NemotronChunkSize(Case value) : value_(value) {}  // NOLINT: implicit like an enum case
    constexpr Case value() const noexcept { return value_; }
    friend constexpr bool operator==(NemotronChunkSize, NemotronChunkSize) = default;

    // Exactly 1120, 560, 160 or 80; anything else gives no value.
    static std::optional<NemotronChunkSize> fromRawValue(int64_t rawValue);
    // In case order.
    static const std::array<NemotronChunkSize, 4>& allCases();

    int64_t rawValue() const;
    // "nemotron_coreml_<raw value>ms": the folder of the bundle inside the remote repository.
    std::string subdirectory() const;
    Repo repo() const;

private:
    Case value_;
};

}  // namespace tessaro
