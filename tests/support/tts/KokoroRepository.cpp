/*
 * Stages the Kokoro repository in a scratch folder and publishes it from the fake service. The G2P
 * models, and any Kokoro bundles, are written to disk and added as a folder. The vocabulary,
 * lexicon and voices go in directly as in-memory files before the single publish.
 */
#include "tests/support/tts/KokoroRepository.h"

#include "speech/Repo.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::tts {

namespace fs = std::filesystem;

FakeRepository& publishKokoroRepository(FakeRepositoryService& service, const fs::path& staging,
                                        const KokoroRepositoryContents& contents) {
    const fs::path folder = staging / "kokoro-repository";
    // Clears files left by an earlier call, so none of them get published.
    fs::remove_all(folder);
    // A scripted English G2P replaces englishG2P completely.
    if (contents.scriptedEnglishG2P) {
        writeScriptedEnglishG2PModels(folder, *contents.scriptedEnglishG2P);
    } else {
        writeEnglishG2PModels(folder, contents.englishG2P);
    }
    writeMultilingualG2PModels(folder, contents.multilingualG2P);
    if (contents.kokoroModels) writeKokoroModels(folder, *contents.kokoroModels);
    FakeRepository& repository = service.repository(Repo(Repo::kokoro).remotePath());
    parakeet::addFolderToRepository(repository, folder);
    repository.addFile("vocab_index.json", contents.vocabulary);
    repository.addFile("us_lexicon_cache.json", contents.lexicon);
    for (const auto& [voice, body] : contents.voices) repository.addFile("voices/" + voice + ".json", body);
    // Publishes once, after every file is added.
    repository.publish();
    return repository;
}

fs::path kokoroCacheFolder(const TemporaryHome& home) { return home.home() / ".cache" / "tessaro" / "Models" / "kokoro"; }

}  // namespace tessaro::testing::tts
