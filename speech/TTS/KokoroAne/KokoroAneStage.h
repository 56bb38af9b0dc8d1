#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaro {

// One of the seven compiled stage models of the chain, in the order they load and run. A plain
// value.
class KokoroAneStage {
public:
    enum class Case : uint8_t { albert, postAlbert, alignment, prosody, noise, vocoder, tail };
    static constexpr Case albert = Case::albert;
    static constexpr Case postAlbert = Case::postAlbert;
    static constexpr Case alignment = Case::alignment;
    static constexpr Case prosody = Case::prosody;
    static constexpr Case noise = Case::noise;
    static constexpr Case vocoder = Case::vocoder;
    static constexpr Case tail = Case::tail;

    constexpr KokoroAneStage(Case value) : case_(value) {}  // NOLINT: a case is a stage

    // Exactly one of the seven raw values (letter case counts), else nothing.
    static std::optional<KokoroAneStage> fromRawValue(std::string_view rawValue);
    static std::span<const KokoroAneStage> allCases();

    constexpr Case kind() const noexcept { return case_; }
    // "albert", "postAlbert", …: the stage name errors carry.
    std::string rawValue() const;
    // "KokoroAlbert.mlmodelc", …
    std::string bundleName() const;

    friend constexpr bool operator==(KokoroAneStage a, KokoroAneStage b) noexcept { return a.case_ == b.case_; }
    friend constexpr bool operator<(KokoroAneStage a, KokoroAneStage b) noexcept { return a.case_ < b.case_; }

private:
    Case case_;
};

// The member of a per-stage record (fields albert … tail, as the timings and the compute units
// have) that belongs to the stage; const when the record is.
template <typename Record>
auto& stageField(Record& record, KokoroAneStage stage) {
    switch (stage.kind()) {
        case KokoroAneStage::postAlbert: return record.postAlbert;
        case KokoroAneStage::alignment: return record.alignment;
        case KokoroAneStage::prosody: return record.prosody;
        case KokoroAneStage::noise: return record.noise;
        case KokoroAneStage::vocoder: return record.vocoder;
        case KokoroAneStage::tail: return record.tail;
        case KokoroAneStage::albert: break;
    }
    return record.albert;
}

}  // namespace tessaro

template <>
struct std::hash<tessaro::KokoroAneStage> {
    size_t operator()(tessaro::KokoroAneStage stage) const noexcept { return static_cast<size_t>(stage.kind()); }
};
