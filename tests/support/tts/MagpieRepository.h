#pragma once

#include <filesystem>
#include <set>

#include "speech/TTS/Magpie/MagpieTypes.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/MagpieModels.h"

namespace tessaro::testing::tts {

// Serves the repository of writeScriptedMagpieRepository (scripted decoding, its English
// tokenizer files) with the tokenizer files of the languages as well, so that a whole synthesis
// from an empty cache can be read back from the nanocodec's samples. `staging` is a scratch
// folder it is written to first. Files served before stay served.
FakeRepository& publishScriptedMagpieRepository(
    FakeRepositoryService& service, const std::filesystem::path& staging, const ScriptedMagpieDecoding& decoding,
    const std::set<MagpieLanguage>& tokenizerLanguages = {MagpieLanguages::allCases().begin(),
                                                          MagpieLanguages::allCases().end()});

}  // namespace tessaro::testing::tts
