/*
 * Resolves each variant to its raw name, repository, default voice and required model set, each
 * chosen by a two-way test on the case. fromRawValue inverts rawValue by scanning the two variants
 * in order.
 */
#include "speech/TTS/KokoroAne/KokoroAneVariant.h"

#include <array>

#include "speech/TTS/KokoroAne/KokoroAneConstants.h"

namespace tessaro {

namespace {

constexpr std::array<KokoroAneVariant, 2> allVariants{KokoroAneVariant::english, KokoroAneVariant::mandarin};

}  // namespace

// The match is exact: "English" or " english" gives nothing.
std::optional<KokoroAneVariant> KokoroAneVariant::fromRawValue(std::string_view rawValue) {
    for (const KokoroAneVariant variant : allVariants) {
        if (rawValue == variant.rawValue()) return variant;
    }
    return std::nullopt;
}

std::span<const KokoroAneVariant> KokoroAneVariant::allCases() { return allVariants; }

std::string KokoroAneVariant::rawValue() const { return case_ == Case::english ? "english" : "mandarin"; }

// Each language has a repository of its own, so the store downloads and loads from a different
// folder per variant.
Repo KokoroAneVariant::repo() const { return case_ == Case::english ? Repo::kokoroAne : Repo::kokoroAneZh; }

std::string KokoroAneVariant::defaultVoice() const {
    return case_ == Case::english ? KokoroAneConstants::defaultVoice : KokoroAneConstants::defaultVoiceMandarin;
}

const ModelNames::NameSet& KokoroAneVariant::requiredModels() const {
    return case_ == Case::english ? ModelNames::KokoroAne::requiredModels : ModelNames::KokoroAne::requiredModelsZh;
}

}  // namespace tessaro
