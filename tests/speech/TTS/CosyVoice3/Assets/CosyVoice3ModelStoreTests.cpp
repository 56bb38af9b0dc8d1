/*
 * Tests how the CosyVoice3 model store finds, compiles and loads its four models and its speech
 * embedding table from one folder. loadIfNeeded resolves every file before loading any, looking
 * for a compiled bundle at the top of the folder, then a package there, then the same two in a
 * sub-folder, and for the table in "embeddings" before the top; a package is compiled once into a
 * bundle beside it that later loads reuse. The fixture builds synthetic bundles, packages and
 * tables in a temporary home. Several tests hold compilation at a hook so that two stores, or two
 * processes, race to put the same bundle in place, and check that both end up using the first
 * bundle placed.
 */
#include "speech/TTS/CosyVoice3/Assets/CosyVoice3ModelStore.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/system/Environment.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "tests/support/ChildTestProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OtherFileSystemFolder.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/CompilationHook.h"
#include "tests/support/repo/FolderContents.h"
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
    // Every path the store reads lies under this folder, inside the temporary home the fixture
    // owns.
    fs::path folder() const { return home_.root() / "cosyvoice3"; }
    void writeTable(const fs::path& path) {
        fs::create_directories(path.parent_path());
        // One F16 tensor of shape 1 × 896 needs 896 × 2 = 1792 bytes, hence the zero buffer of
        // that size.
        testing::SafetensorsWriter().tensor("speech_embedding", "F16", {1, 896}, std::vector<uint8_t>(1792)).write(path);
    }
    // Models 1...3 as bundles at the top, the table in "embeddings".
    void writeOthers() {
        for (size_t i = 1; i < 4; ++i) {
            // Index 0, the prefill model, is left out so each test can put it where its case needs
            // it.
            testing::writeSyntheticBundle(folder(), cosyVoice3BaseNames()[i] + ".mlmodelc", cosyVoice3ModelDefinition(i));
        }
        writeTable(folder() / "embeddings" / "speech_embedding-fp16.safetensors");
    }

    fs::path writePrefillPackage() {
        // The prefill model goes into the llm-fp16 sub-folder as a package, so loading has to
        // compile it.
        return testing::writeSyntheticPackage(folder() / "llm-fp16", "LLM-Prefill-T256-M768-fp16.mlpackage",
                                              cosyVoice3ModelDefinition(0));
    }
    fs::path prefillBundle() const { return folder() / "llm-fp16" / "LLM-Prefill-T256-M768-fp16.mlmodelc"; }
    // The package is as it was, with its bundle beside it and nothing else.
    static void expectPackageBesideItsBundleOnly(const fs::path& package, const testing::FolderIdentity& before) {
        EXPECT_EQ(testing::folderIdentity(package), before);
        // Listing the parent catches leftovers such as a second or temporary copy of the bundle
        // next to the package.
        EXPECT_EQ(testing::entryNamesIn(package.parent_path()),
                  (std::set<std::string>{"LLM-Prefill-T256-M768-fp16.mlmodelc", "LLM-Prefill-T256-M768-fp16.mlpackage"}));
    }

    // Owns the temporary root for the whole test, so every path built above stays valid until the
    // fixture is destroyed.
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
    // A coremldata.bin inside the bundle shows that compilation ran and wrote its result beside
    // the package.
    EXPECT_TRUE(fs::exists(bundle / "coremldata.bin"));
    const auto models = store.models();
    // Only the prefill model takes the requested compute units; decode and HiFT are expected on
    // cpuAndGPU even though cpuOnly was asked for.
    EXPECT_EQ(models.prefill.configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(models.decode.configuration().computeUnits, ComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.hift.configuration().computeUnits, ComputeUnits::cpuAndGPU);
    EXPECT_EQ(store.speechEmbeddingsFileURL(), folder() / "embeddings" / "speech_embedding-fp16.safetensors");
    // Each model logs exactly one line under its package name, whether it was found as a bundle or
    // a package.
    for (const char* line : {"Loaded LLM-Prefill-T256-M768-fp16.mlpackage", "Loaded LLM-Decode-M768-fp16.mlpackage",
                             "Loaded Flow-N250-fp16.mlpackage", "Loaded HiFT-T500-fp16.mlpackage"}) {
        EXPECT_EQ(log.entriesContaining(line).size(), 1u) << line;
    }
    EXPECT_EQ(log.entriesContaining("All CosyVoice3 models loaded in ").size(), 1u);

    // A package that can no longer compile shows that the kept bundle is what loads now.
    fs::remove(sub / "LLM-Prefill-T256-M768-fp16.mlpackage" / "model.json");
    // A second store with other compute units starts from nothing, so its prefill path can only
    // come from the bundle kept on disk.
    CosyVoice3ModelStore again(folder(), ComputeUnits::all);
    again.loadIfNeeded();
    EXPECT_EQ(again.models().prefill.bundlePath(), bundle);
}

// The compiler's temporary folder on another file system (a tmpfs): the bundle still ends up
// beside the package, once, and nothing is left in the temporary folder.
TEST_F(CosyVoice3ModelStoreTest, ATemporaryFolderOnAnotherFileSystemStillKeepsTheBundleBesideThePackage) {
    std::string why;
    const auto other = testing::OtherFileSystemFolder::make(home_.root(), why);
    // Without a second file system there is nothing to check, so the case is skipped with the
    // reason found.
    if (!other) GTEST_SKIP() << why;
    // The temporary folder now lies on the other file system for this scope, so putting the bundle
    // beside the package has to cross file systems.
    const testing::ScopedEnvironment temporaryFolder("TMPDIR", other->path().string());
    writeOthers();
    const fs::path sub = folder() / "llm-fp16";
    testing::writeSyntheticPackage(sub, "LLM-Prefill-T256-M768-fp16.mlpackage", cosyVoice3ModelDefinition(0));
    const fs::path bundle = sub / "LLM-Prefill-T256-M768-fp16.mlmodelc";
    // The second pass runs after model.json was removed at the end of the first, so it can only
    // succeed by loading the bundle the first pass kept.
    for (const char* load : {"first load, compiling", "second load, with a package that cannot compile"}) {
        SCOPED_TRACE(load);
        CosyVoice3ModelStore store(folder(), ComputeUnits::cpuOnly);
        store.loadIfNeeded();
        EXPECT_EQ(store.models().prefill.bundlePath(), bundle);
        EXPECT_TRUE(fs::exists(bundle / "coremldata.bin"));
        std::set<std::string> beside;
        // Collects the names next to the package, so any leftover copy of the bundle would show up
        // here.
        for (const auto& entry : fs::directory_iterator(sub)) beside.insert(entry.path().filename().string());
        EXPECT_EQ(beside, (std::set<std::string>{"LLM-Prefill-T256-M768-fp16.mlmodelc",
                                                 "LLM-Prefill-T256-M768-fp16.mlpackage"}));
        // The temporary folder must be empty after each load.
        EXPECT_TRUE(fs::is_empty(other->path()));
        fs::remove(sub / "LLM-Prefill-T256-M768-fp16.mlpackage" / "model.json");
    }
}

// Two stores load one folder whose prefill model is a package, both making their compiled copy
// beside it before either puts it in place: the second uses the first's bundle.
TEST_F(CosyVoice3ModelStoreTest, StoresCompilingOnePackageAtOnceShareOneBundle) {
    writeOthers();
    const fs::path package = writePrefillPackage();
    const auto packageBefore = testing::folderIdentity(package);
    testing::Gate first;
    testing::Gate second;
    std::atomic<int> arrivals{0};
    // The hook runs once per compilation with the target bundle path; the first arrival waits at
    // the first gate and the second at the second, so both stores have their compiled copy ready
    // before either places it.
    const testing::ScopedCompilationHook hook([&](const fs::path& bundle) {
        EXPECT_EQ(bundle, prefillBundle());
        EXPECT_TRUE((arrivals++ == 0 ? first : second).pass());
    });
    CosyVoice3ModelStore winner(folder(), ComputeUnits::cpuOnly);
    CosyVoice3ModelStore loser(folder(), ComputeUnits::cpuOnly);
    auto winnerLoad = std::async(std::launch::async, [&] { winner.loadIfNeeded(); });
    // The winner is held inside its compilation before the loser even starts.
    ASSERT_TRUE(first.waitForArrivals(1));
    auto loserLoad = std::async(std::launch::async, [&] { loser.loadIfNeeded(); });
    EXPECT_TRUE(second.waitForArrivals(1));
    // Releasing only the winner lets it put its bundle in place while the loser is still held.
    first.open();
    ASSERT_EQ(winnerLoad.wait_for(testing::eventDeadline), std::future_status::ready);
    winnerLoad.get();
    // The placed bundle's identity is recorded so the loser can be shown not to replace it.
    const auto placed = testing::folderIdentity(prefillBundle());
    second.open();
    ASSERT_EQ(loserLoad.wait_for(testing::eventDeadline), std::future_status::ready);
    loserLoad.get();
    for (const auto* store : {&winner, &loser}) EXPECT_EQ(store->models().prefill.bundlePath(), prefillBundle());
    // The same identity after the loser finished means it found the place taken and used the
    // winner's bundle instead of overwriting it.
    EXPECT_EQ(testing::folderIdentity(prefillBundle()), placed);
    expectPackageBesideItsBundleOnly(package, packageBefore);
    // Neither store's extra copy is left behind in the temporary folder.
    EXPECT_TRUE(fs::is_empty(home_.temporary()));
}

// Names the environment variable through which the parent test passes the model folder to the
// child process.
constexpr const char* childCosyFolderVariable = "TESSARO_TEST_CHILD_COSYVOICE3_FOLDER";

// The second process of TwoProcessesCompilingOnePackageAtOnceShareOneBundle: it waits with its
// compiled copy made until the parent has made its own.
TEST(CosyVoice3ModelStoreChildProcess, CompilesThePackageItsParentNames) {
    // The folder and the handed-over gate both come from the parent's environment; a normal test
    // run has neither.
    const auto folder = platform::system::environmentValue(childCosyFolderVariable);
    const auto gate = testing::ProcessGate::handedOver();
    if (!folder || !gate) GTEST_SKIP() << "runs only as the child process of another test";
    cosyVoice3ModelDefinition(0);  // registers the kinds
    // Compilation in the child waits here until the parent opens the gate, after the parent's own
    // copy is made.
    const testing::ScopedCompilationHook hook([&](const fs::path&) { EXPECT_TRUE(gate->pass()); });
    CosyVoice3ModelStore store(*folder, ComputeUnits::cpuOnly);
    store.loadIfNeeded();
    // The child's store loads the bundle it placed beside the package in the parent's folder.
    EXPECT_EQ(store.models().prefill.bundlePath(), fs::path(*folder) / "llm-fp16" / "LLM-Prefill-T256-M768-fp16.mlmodelc");
}

// The child puts its bundle in place first; this process, with its own copy made meanwhile, then
// finds the place taken and uses the child's.
TEST_F(CosyVoice3ModelStoreTest, TwoProcessesCompilingOnePackageAtOnceShareOneBundle) {
    writeOthers();
    const fs::path package = writePrefillPackage();
    const auto packageBefore = testing::folderIdentity(package);
    // A gate shared between the two processes through a path under the temporary home.
    const testing::ProcessGate gate(home_.root() / "gate");
    const fs::path temporary = home_.root() / "models-tmp";  // the child's output stays out of it
    fs::create_directories(temporary);
    // The child runs the test above with the folder, the gate and its temporary folder in its
    // environment.
    testing::ChildTestProcess child("CosyVoice3ModelStoreChildProcess.CompilesThePackageItsParentNames",
                                    {{childCosyFolderVariable, folder().string()}, gate.environmentEntry(),
                                     {"TMPDIR", temporary.string()}});
    std::optional<testing::FolderIdentity> childBundle;
    // Runs inside this process's compilation: it waits for the child to reach its own hook,
    // releases it, then waits until the child's bundle is in place and records its identity before
    // this compilation goes on.
    const testing::ScopedCompilationHook hook([&](const fs::path&) {
        EXPECT_TRUE(gate.waitForArrival()) << child.output();
        gate.open();
        EXPECT_TRUE(testing::waitUntil([&] { return fs::exists(prefillBundle() / "coremldata.bin"); }));
        childBundle = testing::folderIdentity(prefillBundle());
    });
    // Set after the child was launched; the child received the same folder through its own
    // entries.
    const testing::ScopedEnvironment temporaryFolder("TMPDIR", temporary.string());
    CosyVoice3ModelStore store(folder(), ComputeUnits::cpuOnly);
    store.loadIfNeeded();
    // Failures inside the child count here too.
    testing::expectChildTestPassed(child);
    EXPECT_EQ(store.models().prefill.bundlePath(), prefillBundle());
    // The bundle in place is still the one the child placed, so this process used it and did not
    // overwrite it.
    EXPECT_EQ(std::optional(testing::folderIdentity(prefillBundle())), childBundle);
    // Neither process leaves its compiled copy in the shared temporary folder.
    EXPECT_TRUE(fs::is_empty(temporary));
    expectPackageBesideItsBundleOnly(package, packageBefore);
}

TEST_F(CosyVoice3ModelStoreTest, TheBundleAtTheTopIsPreferredAndASecondLoadDoesNothing) {
    writeOthers();
    testing::writeSyntheticBundle(folder(), "LLM-Prefill-T256-M768-fp16.mlmodelc", cosyVoice3ModelDefinition(0));
    auto broken = cosyVoice3ModelDefinition(0);
    // failLoad makes this sub-folder bundle fail if it is ever loaded, so a successful load shows
    // the top-level bundle was chosen.
    broken.parameters["failLoad"] = "the bundle in the sub-folder";
    testing::writeSyntheticBundle(folder() / "llm-fp16", "LLM-Prefill-T256-M768-fp16.mlmodelc", broken);
    writeTable(folder() / "speech_embedding-fp16.safetensors");  // also at the top: "embeddings" comes first
    CosyVoice3ModelStore store(folder(), ComputeUnits::all);
    store.loadIfNeeded();
    const auto first = store.models();
    EXPECT_EQ(first.prefill.bundlePath(), folder() / "LLM-Prefill-T256-M768-fp16.mlmodelc");
    EXPECT_EQ(store.speechEmbeddingsFileURL(), folder() / "embeddings" / "speech_embedding-fp16.safetensors");
    // A second call on a loaded store does nothing: the prefill model is the same object as
    // before.
    store.loadIfNeeded();
    EXPECT_TRUE(store.models().prefill.isSameObject(first.prefill));
}

TEST_F(CosyVoice3ModelStoreTest, MissingFilesAreListedBeforeAnythingLoads) {
    // Only models 0 to 2 are written, and each fails if loaded, so the first error must come from
    // resolving files and not from loading.
    for (size_t i = 0; i < 3; ++i) {
        auto definition = cosyVoice3ModelDefinition(i);
        definition.parameters["failLoad"] = "loaded before the files were resolved";
        testing::writeSyntheticBundle(folder(), cosyVoice3BaseNames()[i] + ".mlmodelc", definition);
    }
    CosyVoice3ModelStore store(folder(), ComputeUnits::all);
    const std::string root = folder().string();
    // The missing HiFT model is reported with its four candidate paths in search order: bundle and
    // package at the top, then both in the hift-fp16-t500 sub-folder.
    EXPECT_STREQ(errorThrownBy<CosyVoice3Error>([&] { store.loadIfNeeded(); }).what(),
                 ("CosyVoice3 model file not found at: " + root + "/HiFT-T500-fp16.mlmodelc, " + root +
                  "/HiFT-T500-fp16.mlpackage, " + root + "/hift-fp16-t500/HiFT-T500-fp16.mlmodelc, " + root +
                  "/hift-fp16-t500/HiFT-T500-fp16.mlpackage")
                     .c_str());
    // With HiFT present, resolution moves on and reports the missing table with its two candidate
    // paths, "embeddings" first, still without loading the failLoad models.
    testing::writeSyntheticBundle(folder() / "hift-fp16-t500", "HiFT-T500-fp16.mlpackage", cosyVoice3ModelDefinition(3));
    EXPECT_STREQ(errorThrownBy<CosyVoice3Error>([&] { store.loadIfNeeded(); }).what(),
                 ("CosyVoice3 model file not found at: " + root + "/embeddings/speech_embedding-fp16.safetensors, " + root +
                  "/speech_embedding-fp16.safetensors")
                     .c_str());
    // After two failed loads the store is still uninitialized, and both accessors throw the
    // notInitialized error.
    const auto error = errorThrownBy<CosyVoice3Error>([&] { store.models(); });
    EXPECT_STREQ(error.what(), "CosyVoice3 pipeline not initialized \u2014 call loadIfNeeded() first.");
    EXPECT_EQ(errorThrownBy<CosyVoice3Error>([&] { store.speechEmbeddingsFileURL(); }).kind(),
              CosyVoice3Error::Case::notInitialized);
}

}  // namespace
}  // namespace tessaro
