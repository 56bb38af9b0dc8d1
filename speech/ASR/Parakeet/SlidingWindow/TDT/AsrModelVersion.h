#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tessaro {

// The Parakeet model versions the package knows, with their per-version facts. A plain value;
// compare, hash and copy freely from any thread. Its printed form is the case name.
class AsrModelVersion {
public:
    enum class Case : uint8_t { v2, v3, tdtCtc110m, ctcZhCn, tdtJa };
    static constexpr Case v2 = Case::v2;
    static constexpr Case v3 = Case::v3;
    static constexpr Case tdtCtc110m = Case::tdtCtc110m;
    static constexpr Case ctcZhCn = Case::ctcZhCn;
    static constexpr Case tdtJa = Case::tdtJa;

    constexpr AsrModelVersion(Case value) : case_(value) {}  // NOLINT: a case is a version

    static std::span<const AsrModelVersion> allCases();

    constexpr Case kind() const noexcept { return case_; }
    // The case name: "v2", "v3", "tdtCtc110m", "ctcZhCn", "tdtJa".
    std::string name() const;

    // Token id of the blank symbol.
    int blankId() const;
    // Recurrent layers of the prediction network.
    int decoderLayers() const;
    // Width of one encoder output frame.
    int encoderHiddenSize() const;
    // The preprocessor bundle already holds the encoder (no encoder bundle of its own).
    bool hasFusedEncoder() const;
    // Belongs to the CTC recognizer; this subsystem refuses to download or load it.
    bool isCtcOnly() const;

    friend constexpr bool operator==(AsrModelVersion a, AsrModelVersion b) noexcept { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::AsrModelVersion> {
    size_t operator()(tessaro::AsrModelVersion version) const noexcept { return static_cast<size_t>(version.kind()); }
};
