#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/ModelConfiguration.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"
#include "speech/Repo.h"

namespace tessaro {

class StreamingAsrManager;

// The ready-made configurations of the two cache-aware streaming recognizers.
class StreamingModelVariant {
public:
    enum class Case : uint8_t { parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron560ms, nemotron1120ms };
    static constexpr Case parakeetEou160ms = Case::parakeetEou160ms;
    static constexpr Case parakeetEou320ms = Case::parakeetEou320ms;
    static constexpr Case parakeetEou1280ms = Case::parakeetEou1280ms;
    static constexpr Case nemotron560ms = Case::nemotron560ms;
    static constexpr Case nemotron1120ms = Case::nemotron1120ms;

    class EngineFamily {
    public:
        enum class Case : uint8_t { parakeetEou, nemotron };
        static constexpr Case parakeetEou = Case::parakeetEou;
        static constexpr Case nemotron = Case::nemotron;

        constexpr EngineFamily(Case value) : value_(value) {}  // NOLINT: implicit like an enum case
        constexpr Case value() const noexcept { return value_; }
        friend constexpr bool operator==(EngineFamily, EngineFamily) = default;
        // Exact, case-sensitive: "parakeet-eou" or "nemotron".
        static std::optional<EngineFamily> fromRawValue(std::string_view rawValue);
        std::string rawValue() const;

    private:
        Case value_;
    };

    constexpr StreamingModelVariant(Case value) : value_(value) {}  // NOLINT: implicit like an enum case
    constexpr Case value() const noexcept { return value_; }
    friend constexpr bool operator==(StreamingModelVariant, StreamingModelVariant) = default;

    // Exact, case-sensitive match of one of the five raw values.
    static std::optional<StreamingModelVariant> fromRawValue(std::string_view rawValue);
    // In case order.
    static const std::array<StreamingModelVariant, 5>& allCases();

    std::string rawValue() const;
    std::string displayName() const;
    EngineFamily engineFamily() const;
    Repo repo() const;
    std::optional<StreamingChunkSize> eouChunkSize() const;
    std::optional<NemotronChunkSize> nemotronChunkSize() const;

    // An unloaded recognizer for the variant (a default model configuration when none is given);
    // the caller loads its models before feeding audio.
    std::shared_ptr<StreamingAsrManager> createManager(
        const std::optional<platform::ml::ModelConfiguration>& configuration) const;

    // The end-of-utterance debounce the catalogue's recognizers get.
    static constexpr int64_t eouDebounceMs = 1280;

private:
    Case value_;
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::StreamingModelVariant> {
    size_t operator()(tessaro::StreamingModelVariant variant) const noexcept {
        return std::hash<int>()(static_cast<int>(variant.value()));
    }
};
