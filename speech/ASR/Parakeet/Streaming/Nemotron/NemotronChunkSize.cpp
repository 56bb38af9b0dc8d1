/*
 * Maps each chunk-size case to its duration in milliseconds and its model repository through one
 * table indexed by the case's underlying value, so the rows must stay in enum order; fromRawValue
 * scans allCases for an exact duration and subdirectory builds the folder name from it.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"

namespace tessaro {

namespace {

struct NemotronChunkRow {
    int64_t durationMs;
    Repo::Case repo;
};

// In case order.
constexpr std::array<NemotronChunkRow, 4> nemotronChunkRows{{
    {1120, Repo::Case::nemotronStreaming1120},
    {560, Repo::Case::nemotronStreaming560},
    {160, Repo::Case::nemotronStreaming160},
    {80, Repo::Case::nemotronStreaming80},
}};

const NemotronChunkRow& nemotronRowOf(NemotronChunkSize size) {
    // The index is the enum value: ms560 is 1 and picks {560, nemotronStreaming560}; at() throws
    // std::out_of_range for a value with no row.
    return nemotronChunkRows.at(static_cast<size_t>(size.value()));
}

}  // namespace

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(int64_t rawValue) {
    for (const NemotronChunkSize size : allCases()) {
        if (size.rawValue() == rawValue) return size;
    }
    return std::nullopt;
}

const std::array<NemotronChunkSize, 4>& NemotronChunkSize::allCases() {
    static constexpr std::array<NemotronChunkSize, 4> cases{ms1120, ms560, ms160, ms80};
    return cases;
}

int64_t NemotronChunkSize::rawValue() const { return nemotronRowOf(*this).durationMs; }

std::string NemotronChunkSize::subdirectory() const { return "nemotron_coreml_" + std::to_string(rawValue()) + "ms"; }

Repo NemotronChunkSize::repo() const { return nemotronRowOf(*this).repo; }

}  // namespace tessaro
