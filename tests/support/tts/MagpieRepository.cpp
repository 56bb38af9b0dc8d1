/*
 * Builds a scripted Magpie model folder in a staging area, adds tokenizer files for the chosen
 * languages, and publishes the folder through the fake repository service at Magpie's remote path.
 */
#include "tests/support/tts/MagpieRepository.h"

#include "speech/Repo.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::tts {

namespace fs = std::filesystem;

FakeRepository& publishScriptedMagpieRepository(FakeRepositoryService& service, const fs::path& staging,
                                                const ScriptedMagpieDecoding& decoding,
                                                const std::set<MagpieLanguage>& tokenizerLanguages) {
    const fs::path folder = staging / "magpie-scripted";
    writeScriptedMagpieRepository(folder, decoding);
    writeMagpieTokenizerFiles(folder / "tokenizer", tokenizerLanguages);
    FakeRepository& repository = service.repository(Repo(Repo::magpieTts).remotePath());
    // The folder is added only after both writers have run, so the published files include the
    // tokenizer files; publish comes last.
    parakeet::addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

}  // namespace tessaro::testing::tts
