/*
 * Builds a fake PocketTTS repository on disk, publishes it through a FakeRepositoryService, and
 * gives the cache paths under a temporary home. writePocketTtsPack lays out the language pack, a
 * flowlm_stepv2 copy, .mlpackage twins and the Mimi initial state, then applies any caller change.
 * publishPocketTtsRepository stages that pack with a Mimi encoder, and can hold the alba voice out
 * of the listing while still serving its bytes.
 */
#include "tests/support/tts/PocketTtsRepository.h"

#include <vector>

#include "speech/Repo.h"
#include "tests/support/Files.h"
#include "tests/support/parakeet/ParakeetRepository.h"
#include "tests/support/tts/SafetensorsWriter.h"

namespace tessaro::testing::pocket_tts {

namespace fs = std::filesystem;

namespace {

// Something at the path of each ".mlpackage" twin, as the repository keeps beside its bundles.
void writePackageTwin(const fs::path& folder, const std::string& name) {
    writeFileContents(folder / name / "Manifest.json", "{}");
    writeFileContents(folder / name / "Data" / "weight.bin", std::string(16, 'p'));
}

void serveUnlisted(FakeRepositoryService& service, const std::string& voice, const std::string& body) {
    // The file is served on its route without being added to the repository, so clients can fetch
    // it even though no listing names it.
    service.server().route(pocketTtsVoiceRoute(service, voice),
                           ScriptedResponse::text(200, body, "application/octet-stream"));
}

}  // namespace

std::string pocketTtsVoiceRoute(FakeRepositoryService& service, const std::string& voice) {
    return service.repository(Repo(Repo::pocketTts).remotePath())
        .fileRoute(std::string(pocketTtsPack) + "/constants_bin/" + voice + ".safetensors");
}

void writePocketTtsPack(const fs::path& languageRoot, const PocketTtsRepositoryContents& contents) {
    writeLanguagePack(languageRoot, contents.pack);
    // The copy is made before alterPack runs, so the caller's changes to flowlm_step do not reach
    // flowlm_stepv2.
    fs::copy(languageRoot / "flowlm_step.mlmodelc", languageRoot / "flowlm_stepv2.mlmodelc", fs::copy_options::recursive);
    writePackageTwin(languageRoot, "flowlm_step.mlpackage");
    writePackageTwin(languageRoot, "flowlm_stepv2.mlpackage");
    // The decoder's initial streaming state: offsets at 0 and a small ramp in the convolution.
    const fs::path stateFolder = languageRoot / "constants_bin" / "mimi_init_state";
    std::vector<float> convolution(48);
    // Values run i / 64, so element 32 is 0.5.
    for (size_t i = 0; i < convolution.size(); ++i) convolution[i] = static_cast<float>(i) / 64;
    writeBytes(stateFolder / "attn0_offset.bin", littleEndianBytes({0.0f}));
    writeBytes(stateFolder / "attn1_offset.bin", littleEndianBytes({0.0f}));
    writeBytes(stateFolder / "conv0_prev.bin", littleEndianBytes(std::span<const float>(convolution)));
    // alterPack runs last, so it sees and can change every file written above.
    if (contents.alterPack) contents.alterPack(languageRoot);
}

FakeRepository& publishPocketTtsRepository(FakeRepositoryService& service, const fs::path& staging,
                                           const PocketTtsRepositoryContents& contents) {
    const fs::path folder = staging / "pocket-tts-repository";
    // Clearing the folder keeps files from an earlier publish out of this one.
    fs::remove_all(folder);
    writePocketTtsPack(folder / pocketTtsPack, contents);
    // The encoder bundle goes to the repository root, beside the pack rather than inside it.
    loadMimiEncoder(folder);
    const fs::path alba = folder / pocketTtsPack / "constants_bin" / "alba.safetensors";
    // The bytes are read before the file is removed, so they can still be served off the listing.
    const std::string albaBytes = readFileContents(alba);
    if (!contents.listsAlba) fs::remove(alba);

    FakeRepository& repository = service.repository(Repo(Repo::pocketTts).remotePath());
    parakeet::addFolderToRepository(repository, folder);
    repository.publish();
    if (!contents.listsAlba) serveUnlisted(service, "alba", albaBytes);
    for (const auto& [voice, bytes] : contents.unlistedVoices) {
        serveUnlisted(service, voice, std::string(bytes.begin(), bytes.end()));
    }
    return repository;
}

fs::path pocketTtsCacheFolder(const TemporaryHome& home) {
    return home.home() / ".cache" / "tessaro" / "Models" / "pocket-tts";
}

fs::path pocketTtsLanguageRoot(const TemporaryHome& home) { return pocketTtsCacheFolder(home) / pocketTtsPack; }

}  // namespace tessaro::testing::pocket_tts
