/*
 * Maps each streaming variant to its fixed properties through one table row per case: raw string,
 * display label, engine family, repository and the chunk size of the engine it uses. Every
 * accessor indexes the table by the enum's underlying value, so row order must follow the Case
 * declaration order. Lookup by string scans allCases, and createManager switches on the family to
 * build the matching recognizer with that family's chunk size.
 */
#include "speech/ASR/Parakeet/Streaming/StreamingModelVariant.h"

#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/ASR/Shared/StreamingAsrManager.h"

namespace tessaro {

namespace {

// Each row fills exactly one of the two chunk sizes, the one matching its family, and
// createManager relies on that pairing.
struct StreamingVariantRow {
    const char* rawValue;
    const char* displayName;
    StreamingModelVariant::EngineFamily::Case family;
    Repo::Case repo;
    std::optional<StreamingChunkSize::Case> eouChunkSize;
    std::optional<NemotronChunkSize::Case> nemotronChunkSize;
};

using VariantFamily = StreamingModelVariant::EngineFamily::Case;

// In case order.
const std::array<StreamingVariantRow, 5> streamingVariantRows{{
    {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", VariantFamily::parakeetEou, Repo::Case::parakeetEou160,
     StreamingChunkSize::ms160, std::nullopt},
    {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", VariantFamily::parakeetEou, Repo::Case::parakeetEou320,
     StreamingChunkSize::ms320, std::nullopt},
    {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", VariantFamily::parakeetEou, Repo::Case::parakeetEou1280,
     StreamingChunkSize::ms1280, std::nullopt},
    {"nemotron-560ms", "Nemotron 0.6B (560ms)", VariantFamily::nemotron, Repo::Case::nemotronStreaming560,
     std::nullopt, NemotronChunkSize::ms560},
    {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", VariantFamily::nemotron, Repo::Case::nemotronStreaming1120,
     std::nullopt, NemotronChunkSize::ms1120},
}};

// The enum's value is the row index. For example, nemotron560ms has underlying value 3 and reads
// the "nemotron-560ms" row. at throws std::out_of_range for a value beyond the five rows.
const StreamingVariantRow& streamingVariantRowOf(StreamingModelVariant variant) {
    return streamingVariantRows.at(static_cast<size_t>(variant.value()));
}

}  // namespace

std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::EngineFamily::fromRawValue(
    std::string_view rawValue) {
    // Parsing compares against each family's own rawValue, so a parsed string and the printed form
    // agree.
    for (const EngineFamily family : {EngineFamily(parakeetEou), EngineFamily(nemotron)}) {
        if (family.rawValue() == rawValue) return family;
    }
    return std::nullopt;
}

std::string StreamingModelVariant::EngineFamily::rawValue() const {
    // Any case other than parakeetEou prints as "nemotron".
    return value_ == parakeetEou ? "parakeet-eou" : "nemotron";
}

std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view rawValue) {
    // A linear search over the five cases; an unknown or differently cased string gives none.
    for (const StreamingModelVariant variant : allCases()) {
        if (streamingVariantRowOf(variant).rawValue == rawValue) return variant;
    }
    return std::nullopt;
}

const std::array<StreamingModelVariant, 5>& StreamingModelVariant::allCases() {
    static constexpr std::array<StreamingModelVariant, 5> cases{parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms,
                                                                nemotron560ms, nemotron1120ms};
    return cases;
}

std::string StreamingModelVariant::rawValue() const { return streamingVariantRowOf(*this).rawValue; }
std::string StreamingModelVariant::displayName() const { return streamingVariantRowOf(*this).displayName; }
StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const {
    return streamingVariantRowOf(*this).family;
}
Repo StreamingModelVariant::repo() const { return streamingVariantRowOf(*this).repo; }

// Wraps the row's bare Case in the StreamingChunkSize type, keeping an absent size absent.
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const {
    const auto size = streamingVariantRowOf(*this).eouChunkSize;
    return size ? std::optional<StreamingChunkSize>(*size) : std::nullopt;
}

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
    const auto size = streamingVariantRowOf(*this).nemotronChunkSize;
    return size ? std::optional<NemotronChunkSize>(*size) : std::nullopt;
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    const std::optional<platform::ml::ModelConfiguration>& configuration) const {
    // Without a configuration, a default-constructed one is passed on.
    const platform::ml::ModelConfiguration modelConfiguration = configuration.value_or(platform::ml::ModelConfiguration{});
    switch (engineFamily().value()) {
        case EngineFamily::parakeetEou:
            // value() throws std::bad_optional_access if the row has no EOU size; every
            // parakeetEou row sets one.
            return std::make_shared<StreamingEouAsrManager>(modelConfiguration, eouChunkSize().value(), eouDebounceMs,
                                                            false);
        case EngineFamily::nemotron:
            return std::make_shared<StreamingNemotronAsrManager>(modelConfiguration, nemotronChunkSize().value());
    }
    return nullptr;
}

}  // namespace tessaro
