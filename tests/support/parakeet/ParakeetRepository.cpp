/*
 * Writes a synthetic Parakeet set into a staging folder and serves it from a fake repository.
 * publishParakeetRepository writes the files first, then addFolderToRepository adds each regular
 * file under its path relative to the folder, and publish is called only after every file has been
 * added.
 */
#include "tests/support/parakeet/ParakeetRepository.h"

#include <string>

#include "tests/support/Files.h"

namespace tessaro::testing::parakeet {

namespace fs = std::filesystem;

void addFolderToRepository(FakeRepository& repository, const fs::path& folder, const std::string& remotePrefix) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // generic_string gives '/' separators on every platform, so the served path has the same
        // form as the remote prefix joined to it.
        const std::string path = fs::relative(entry.path(), folder).generic_string();
        repository.addFile(remotePrefix.empty() ? path : remotePrefix + "/" + path, readFileContents(entry.path()));
    }
}

FakeRepository& publishParakeetRepository(FakeRepositoryService& service, const fs::path& staging,
                                          AsrModelVersion version, const BundleOptions& options) {
    const fs::path folder = staging / AsrModels::repo(version).folderName();
    writeParakeetModelSet(folder, version, ParakeetEncoderPrecision::int8, options);
    if (version == AsrModelVersion::v3) {
        // Both encoders, so a download shows which one the precision asked for.
        BundleOptions int4 = options;
        // The int4 set goes to a sibling scratch folder without a vocabulary, and only its encoder
        // bundle is copied next to the int8 one.
        int4.writeVocabulary = false;
        writeParakeetModelSet(staging / "int4", version, ParakeetEncoderPrecision::int4, int4);
        fs::copy(staging / "int4" / ParakeetEncoderPrecision(ParakeetEncoderPrecision::int4).encoderFileName(),
                 folder / ParakeetEncoderPrecision(ParakeetEncoderPrecision::int4).encoderFileName(),
                 fs::copy_options::recursive);
    }
    FakeRepository& repository = service.repository(AsrModels::repo(version).remotePath());
    addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

}  // namespace tessaro::testing::parakeet
