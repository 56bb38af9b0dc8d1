/*
 * Maps each AsrModelVersion case to a fixed row of facts: blank id, decoder layers, encoder width,
 * fused encoder and CTC-only. Every accessor indexes the table by the case's underlying value.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"

#include <array>

namespace tessaro {

namespace {

// One field per accessor below.
struct VersionFacts {
    const char* name;
    int blankId;
    int decoderLayers;
    int encoderHiddenSize;
    bool hasFusedEncoder;
    bool isCtcOnly;
};

// One row per case, in declaration order.
constexpr std::array<VersionFacts, 5> versionFacts = {{
    {"v2", 1024, 2, 1024, false, false},
    {"v3", 8192, 2, 1024, false, false},
    {"tdtCtc110m", 1024, 1, 512, true, false},
    {"ctcZhCn", 7000, 2, 1024, false, true},
    {"tdtJa", 3072, 2, 1024, false, false},
}};

// Indexing relies on the Case enumerators being 0 to 4 in the same order as the rows. A new case
// needs a row at the matching position and a larger array.
const VersionFacts& factsOf(AsrModelVersion version) { return versionFacts[static_cast<size_t>(version.kind())]; }

}  // namespace

std::span<const AsrModelVersion> AsrModelVersion::allCases() {
    // Listed in Case declaration order.
    static constexpr std::array<AsrModelVersion, 5> cases = {v2, v3, tdtCtc110m, ctcZhCn, tdtJa};
    return cases;
}

std::string AsrModelVersion::name() const { return factsOf(*this).name; }
int AsrModelVersion::blankId() const { return factsOf(*this).blankId; }
int AsrModelVersion::decoderLayers() const { return factsOf(*this).decoderLayers; }
int AsrModelVersion::encoderHiddenSize() const { return factsOf(*this).encoderHiddenSize; }
bool AsrModelVersion::hasFusedEncoder() const { return factsOf(*this).hasFusedEncoder; }
bool AsrModelVersion::isCtcOnly() const { return factsOf(*this).isCtcOnly; }

}  // namespace tessaro
