#include "speech/TTS/CosyVoice3/Assets/CosyVoice3ModelStore.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OtherFileSystemFolder.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/CosyVoice3SyntheticModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using testing::errorThrownBy;
using testing::tts::cosyVoice3BaseNames;
using testing::tts::cosyVoice3ModelDefinition;

class CosyVoice3ModelStoreTest : public ::testing::Test {
protected:
    fs::path folder() const { return home_.root() / "cosyvoice3"; }
    void writeTable(const fs::path& path) {
        fs::create_directories(path.parent_path());
        testing::SafetensorsWriter().tensor("speech_embedding", "F16", {1, 896}, std::vector<uint8_t>(1792)).write(path);
    }
    // Models 1...3 as bundles at the top, the table in "embeddings".
    void writeOthers() {
        for (size_t i = 1; i < 4; ++i) {
            testing::writeSyntheticBundle(folder(), cosyVoice3BaseNames()[i] + ".mlmodelc", cosyVoice3ModelDefinition(i));
        }
        writeTable(folder() / "embeddings" / "speech_embedding-fp16.safetensors");
    }

    testing::TemporaryHome home_;
};

TEST_F(CosyVoice3ModelStoreTest, APackageIsCompiledOnceAndItsBundleUsedAfterwards) {
    writeOthers();
    const fs::path sub = folder() / "llm-fp16";
    testing::writeSyntheticPackage(sub, "LLM-Prefill-T256-M768-fp16.mlpackage", cosyVoice3ModelDefinition(0));
    CosyVoice3ModelStore store(folder(), ComputeUnits::cpuOnly);
    testing::LogCapture log;
    store.loadIfNeeded();
    const fs::path bundle = sub / "LLM-Prefill-T256-M768-fp16.mlmodelc";
    EXPECT_TRUE(fs::exists(bundle / "coremldata.bin"));
    const auto models = store.models();
    EXPECT_EQ(models.prefill.configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(models.decode.configuration().computeUnits, ComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.hift.configuration().computeUnits, ComputeUnits::cpuAndGPU);
    EXPECT_EQ(store.speechEmbeddingsFileURL(), folder() / "embeddings" / "speech_embedding-fp16.safetensors");
    for (const char* line : {"Loaded LLM-Prefill-T256-M768-fp16.mlpackage", "Loaded LLM-Decode-M768-fp16.mlpackage",
                             "Loaded Flow-N250-fp16.mlpackage", "Loaded HiFT-T500-fp16.mlpackage"}) {
        EXPECT_EQ(log.entriesContaining(line).size(), 1u) << line;
    }
    EXPECT_EQ(log.entriesContaining("All CosyVoice3 models loaded in ").size(), 1u);

    // A package that can no longer compile shows that the kept bundle is what loads now.
    fs::remove(sub / "LLM-Prefill-T256-M768-fp16.mlpackage" / "model.json");
    CosyVoice3ModelStore again(folder(), ComputeUnits::all);
    again.loadIfNeeded();
    EXPECT_EQ(again.models().prefill.bundlePath(), bundle);
}

// The compiler's temporary folder on another file system (a tmpfs): the bundle still ends up
// beside the package, once, and nothing is left in the temporary folder.
TEST_F(CosyVoice3ModelStoreTest, ATemporaryFolderOnAnotherFileSystemStillKeepsTheBundleBesideThePackage) {
    std::string why;
    const auto other = testing::OtherFileSystemFolder::make(home_.root(), why);
    if (!other) GTEST_SKIP() << why;
    const testing::ScopedEnvironment temporaryFolder("TMPDIR", other->path().string());
    writeOthers();
    const fs::path sub = folder() / "llm-fp16";
    testing::writeSyntheticPackage(sub, "LLM-Prefill-T256-M768-fp16.mlpackage", cosyVoice3ModelDefinition(0));
    const fs::path bundle = sub / "LLM-Prefill-T256-M768-fp16.mlmodelc";
    for (const char* load : {"first load, compiling", "second load, with a package that cannot compile"}) {
        SCOPED_TRACE(load);
        CosyVoice3ModelStore store(folder(), ComputeUnits::cpuOnly);
        store.loadIfNeeded();
        EXPECT_EQ(store.models().prefill.bundlePath(), bundle);
        EXPECT_TRUE(fs::exists(bundle / "coremldata.bin"));
        std::set<std::string> beside;
        for (const auto& entry : fs::directory_iterator(sub)) beside.insert(entry.path().filename().string());
        EXPECT_EQ(beside, (std::set<std::string>{"LLM-Prefill-T256-M768-fp16.mlmodelc",
                                                 "LLM-Prefill-T256-M768-fp16.mlpackage"}));
        EXPECT_TRUE(fs::is_empty(other->path()));
        fs::remove(sub / "LLM-Prefill-T256-M768-fp16.mlpackage" / "model.json");
    }
}

TEST_F(CosyVoice3ModelStoreTest, TheBundleAtTheTopIsPreferredAndASecondLoadDoesNothing) {
    writeOthers();
    testing::writeSyntheticBundle(folder(), "LLM-Prefill-T256-M768-fp16.mlmodelc", cosyVoice3ModelDefinition(0));
    auto broken = cosyVoice3ModelDefinition(0);
    broken.parameters["failLoad"] = "the bundle in the sub-folder";
    testing::writeSyntheticBundle(folder() / "llm-fp16", "LLM-Prefill-T256-M768-fp16.mlmodelc", broken);
    writeTable(folder() / "speech_embedding-fp16.safetensors");  // also at the top: "embeddings" comes first
    CosyVoice3ModelStore store(folder(), ComputeUnits::all);
    store.loadIfNeeded();
    const auto first = store.models();
    EXPECT_EQ(first.prefill.bundlePath(), folder() / "LLM-Prefill-T256-M768-fp16.mlmodelc");
    EXPECT_EQ(store.speechEmbeddingsFileURL(), folder() / "embeddings" / "speech_embedding-fp16.safetensors");
    store.loadIfNeeded();
    EXPECT_TRUE(store.models().prefill.isSameObject(first.prefill));
}

TEST_F(CosyVoice3ModelStoreTest, MissingFilesAreListedBeforeAnythingLoads) {
    for (size_t i = 0; i < 3; ++i) {
        auto definition = cosyVoice3ModelDefinition(i);
        definition.parameters["failLoad"] = "loaded before the files were resolved";
        testing::writeSyntheticBundle(folder(), cosyVoice3BaseNames()[i] + ".mlmodelc", definition);
    }
    CosyVoice3ModelStore store(folder(), ComputeUnits::all);
    const std::string root = folder().string();
    EXPECT_STREQ(errorThrownBy<CosyVoice3Error>([&] { store.loadIfNeeded(); }).what(),
                 ("CosyVoice3 model file not found at: " + root + "/HiFT-T500-fp16.mlmodelc, " + root +
                  "/HiFT-T500-fp16.mlpackage, " + root + "/hift-fp16-t500/HiFT-T500-fp16.mlmodelc, " + root +
                  "/hift-fp16-t500/HiFT-T500-fp16.mlpackage")
                     .c_str());
    testing::writeSyntheticBundle(folder() / "hift-fp16-t500", "HiFT-T500-fp16.mlpackage", cosyVoice3ModelDefinition(3));
    EXPECT_STREQ(errorThrownBy<CosyVoice3Error>([&] { store.loadIfNeeded(); }).what(),
                 ("CosyVoice3 model file not found at: " + root + "/embeddings/speech_embedding-fp16.safetensors, " + root +
                  "/speech_embedding-fp16.safetensors")
                     .c_str());
    const auto error = errorThrownBy<CosyVoice3Error>([&] { store.models(); });
    EXPECT_STREQ(error.what(), "CosyVoice3 pipeline not initialized \u2014 call loadIfNeeded() first.");
    EXPECT_EQ(errorThrownBy<CosyVoice3Error>([&] { store.speechEmbeddingsFileURL(); }).kind(),
              CosyVoice3Error::Case::notInitialized);
}

}  // namespace
}  // namespace tessaro
