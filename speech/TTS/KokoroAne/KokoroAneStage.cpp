/*
 * Maps each stage to its raw name and its model bundle name through one table, indexed by the
 * case's numeric value. The rows of stageRows must therefore stay in the enum's order, albert
 * through tail, or every lookup returns another stage's names. allStages lists the same cases in
 * chain order, for iteration and for reverse lookup.
 */
#include "speech/TTS/KokoroAne/KokoroAneStage.h"

#include "speech/ModelNames.h"

namespace tessaro {

namespace {

using StageCase = KokoroAneStage::Case;

struct StageRow {
    const char* rawValue;
    const char* bundleName;
};

constexpr std::array<StageRow, 7> stageRows{{
    {"albert", ModelNames::KokoroAne::albert},
    {"postAlbert", ModelNames::KokoroAne::postAlbert},
    {"alignment", ModelNames::KokoroAne::alignment},
    {"prosody", ModelNames::KokoroAne::prosody},
    {"noise", ModelNames::KokoroAne::noise},
    {"vocoder", ModelNames::KokoroAne::vocoder},
    {"tail", ModelNames::KokoroAne::tail},
}};

// allCases returns a view of this array, and fromRawValue scans it in this order.
constexpr std::array<KokoroAneStage, 7> allStages{StageCase::albert,  StageCase::postAlbert, StageCase::alignment,
                                                  StageCase::prosody, StageCase::noise,      StageCase::vocoder,
                                                  StageCase::tail};

}  // namespace

std::optional<KokoroAneStage> KokoroAneStage::fromRawValue(std::string_view rawValue) {
    for (const KokoroAneStage stage : allStages) {
        // The comparison is exact, so "Albert" or "albert " finds nothing.
        if (rawValue == stageRows[static_cast<size_t>(stage.kind())].rawValue) return stage;
    }
    return std::nullopt;
}

std::span<const KokoroAneStage> KokoroAneStage::allCases() { return allStages; }

std::string KokoroAneStage::rawValue() const { return stageRows[static_cast<size_t>(case_)].rawValue; }

std::string KokoroAneStage::bundleName() const { return stageRows[static_cast<size_t>(case_)].bundleName; }

}  // namespace tessaro
