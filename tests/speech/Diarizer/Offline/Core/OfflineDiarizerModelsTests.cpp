/*
 * Tests OfflineDiarizerModels in two parts. The first is reading PLDA psi values from a JSON file
 * that stores them as base64 packed little-endian floats: decoding, error texts for malformed
 * files, the order of the folders searched, and a size limit checked before parsing. The second
 * loads the four models from a fake repository. It checks each model's compute units, the order of
 * the compiling progress reports, the bundle path, the psi values, and that a second load from a
 * complete cache fetches nothing.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Repo.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/diarizer/OfflineModels.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
namespace offline = testing::offline;

class OfflinePldaParametersTest : public ::testing::Test {
protected:
    // Creates any missing parent folders and overwrites a file already there, so cases can reuse
    // one path.
    fs::path writeParameters(const std::string& relativePath, const std::string& contents) {
        const fs::path path = home_.root() / relativePath;
        fs::create_directories(path.parent_path());
        testing::writeFileContents(path, contents);
        return path;
    }

    testing::TemporaryHome home_;
};

TEST_F(OfflinePldaParametersTest, DecodesPackedLittleEndianFloats) {
    struct Case {
        const char* name;
        std::string base64;
        std::vector<double> psi;
    };
    // Two floats make 8 bytes; the line-break case splits their base64 text at several places.
    const std::string two = offline::base64OfFloats({1.5f, -0.25f});
    const std::vector<Case> cases = {
        {"plain", two, {1.5, -0.25}},
        // Characters outside the alphabet, such as line breaks, are skipped.
        {"line breaks", two.substr(0, 4) + "\n" + two.substr(4, 3) + "\r\n " + two.substr(7), {1.5, -0.25}},
        // 7 bytes: one value; the 3 trailing bytes are ignored.
        {"seven bytes", "AADAPwAAgA==", {1.5}},
    };
    // Each case rewrites the same file, replacing the previous case's contents.
    for (const auto& c : cases) {
        writeParameters("plda-parameters.json", offline::pldaParametersJson(c.base64));
        EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(home_.root()), c.psi) << c.name;
    }
}

TEST_F(OfflinePldaParametersTest, MalformedFilesFailWithTheirTexts) {
    struct Case {
        const char* name;
        std::string contents;
        std::string description;
    };
    const std::string decodeFailure = "Processing failed: Failed to decode PLDA psi parameters";
    const std::string empty = "Processing failed: PLDA psi tensor is empty";
    // Fewer than four bytes hold no whole value, so they count as empty like an empty string. A
    // wrong type, a missing psi, an unexpected structure or data after padding all give the decode
    // failure.
    const std::vector<Case> cases = {
        {"three bytes", offline::pldaParametersJson("AAAA"), empty},
        {"empty string", offline::pldaParametersJson(""), empty},
        {"number", R"({"tensors": {"psi": {"data_base64": 12}}})", decodeFailure},
        {"no psi", R"({"tensors": {"rho": {"data_base64": "AAAAAA=="}}})", decodeFailure},
        {"tensors not an object", R"({"tensors": []})", decodeFailure},
        {"top level array", R"([1, 2])", decodeFailure},
        {"data after padding", offline::pldaParametersJson("AA==AAAA"), decodeFailure},
    };
    for (const auto& c : cases) {
        writeParameters("plda-parameters.json", c.contents);
        // failsWith compares the error's text with the expected description.
        EXPECT_THAT([&] { OfflineDiarizerModels::loadPLDAPsi(home_.root()); }, testing::failsWith(c.description)) << c.name;
    }

    // Invalid JSON is the parser's own error.
    writeParameters("plda-parameters.json", "{\"tensors\": ");
    static_cast<void>(testing::errorThrownBy<platform::foundation::JsonError>(
        [&] { OfflineDiarizerModels::loadPLDAPsi(home_.root()); }));
}

TEST_F(OfflinePldaParametersTest, CandidateOrderMissingFileAndSizeLimit) {
    // With no candidate file, the error names the searched folder.
    EXPECT_THAT([&] { OfflineDiarizerModels::loadPLDAPsi(home_.root()); },
                testing::failsWith("Processing failed: PLDA parameters file not found in " + home_.root().string()));

    writeParameters("speaker-diarization-offline/plda-parameters.json",
                    offline::pldaParametersJson(offline::base64OfFloats({4.0f})));
    // The candidate order, from highest priority, is the folder itself, then speaker-diarization,
    // then speaker-diarization-offline; each file added here takes over from the one before.
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(home_.root()), std::vector<double>{4.0});
    writeParameters("speaker-diarization/plda-parameters.json", offline::pldaParametersJson(offline::base64OfFloats({2.0f})));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(home_.root()), std::vector<double>{2.0});
    // The file directly in the folder comes first.
    writeParameters("plda-parameters.json", offline::pldaParametersJson(offline::base64OfFloats({1.0f})));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(home_.root()), std::vector<double>{1.0});

    // An oversized file is refused before it is parsed.
    writeParameters("plda-parameters.json",
                    offline::pldaParametersJson(std::string(OfflineDiarizerModels::maxPldaParametersBytes, 'A')));
    EXPECT_ANY_THROW(OfflineDiarizerModels::loadPLDAPsi(home_.root()));
}

class OfflineModelsLoadingTest : public ::testing::Test {
protected:
    // The fake service publishes into staging, and models load into root.
    fs::path staging() const { return service_.home().root() / "staging"; }
    fs::path root() const { return service_.home().root() / "models"; }

    testing::FakeRepositoryService service_;
};

TEST_F(OfflineModelsLoadingTest, LoadsTheFourModelsWithFixedComputeUnits) {
    auto& repository = offline::publishOfflineRepository(service_, staging(), {0.5f, 0.25f});
    std::vector<DownloadUtils::DownloadProgress> progress;
    platform::ml::ModelConfiguration cpuOnly;
    cpuOnly.computeUnits = ComputeUnits::cpuOnly;

    testing::LogCapture capture;
    // The configuration asks for CPU only, but only the filterbank model keeps it; the other three
    // are loaded with all compute units.
    const auto models = OfflineDiarizerModels::load(root(), cpuOnly,
                                                    [&](const DownloadUtils::DownloadProgress& p) { progress.push_back(p); });
    EXPECT_FALSE(repository.fetchedFiles().empty());
    EXPECT_EQ(models.segmentationModel.configuration().computeUnits, ComputeUnits::all);
    EXPECT_EQ(models.embeddingModel.configuration().computeUnits, ComputeUnits::all);
    EXPECT_EQ(models.pldaRhoModel.configuration().computeUnits, ComputeUnits::all);
    EXPECT_EQ(models.fbankModel.configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(models.segmentationModel.bundlePath(), root() / "speaker-diarization" / "Segmentation.mlmodelc");
    EXPECT_EQ(models.pldaPsi, (std::vector<double>{0.5, 0.25}));

    // Both loads report their compiling phases: three models, then the filterbank model.
    std::vector<std::string> compiled;
    // Only compiling phases that carry a model name are collected, in the order they were
    // reported.
    for (const auto& p : progress) {
        if (p.phase.kind == DownloadUtils::DownloadPhase::Case::compiling && !p.phase.modelName.empty()) {
            compiled.push_back(p.phase.modelName);
        }
    }
    EXPECT_EQ(compiled, (std::vector<std::string>{"Segmentation.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
                                                  "FBank.mlmodelc"}));
    EXPECT_EQ(capture.entriesContaining("Loading offline diarization models from " + root().string()).size(), 1u);

    // A complete cache makes no request and logs the ready line with the measured time.
    const auto fetched = repository.fetchedFiles().size();
    testing::LogCapture second;
    static_cast<void>(OfflineDiarizerModels::load(root()));
    EXPECT_EQ(repository.fetchedFiles().size(), fetched);
    const auto ready = second.entriesContaining("Offline diarization models ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_THAT(ready[0].message,
                ::testing::MatchesRegex("Offline diarization models ready \\(compile: [0-9]+\\.[0-9]{3}s, computeUnits: "
                                        "segmentation/embedding/plda=\\.all, fbank=\\.cpuOnly\\)"));
}

TEST_F(OfflineModelsLoadingTest, ARepositoryWithoutABundleFailsTheLoad) {
    // A bundle the repository does not hold fails its load twice (with the retry in between); the
    // loader's own error names what is missing.
    for (const char* bundle : {"Segmentation.mlmodelc", "FBank.mlmodelc"}) {
        // Each bundle gets its own service and a repository published without that bundle, so one
        // iteration cannot fill the other's cache.
        testing::FakeRepositoryService service;
        offline::publishOfflineRepository(service, service.home().root() / "staging", {1.0f}, {bundle});
        EXPECT_ANY_THROW(OfflineDiarizerModels::load(service.home().root() / "models")) << bundle;
    }
}

}  // namespace
}  // namespace tessaro
