/*
 * Exercises loading, prediction and compilation of machine-learning model bundles through a
 * synthetic backend that the fixture installs before each test. Builder helpers write bundles and
 * packages into a temporary home. Tests load them with Model::load, or first pass them through
 * Model::compileModel, then check descriptions, outputs and the state of every folder touched.
 * Most tests use the affine definition below because its outputs are easy to compute by hand.
 * Several tests rerun a test of their own as a child process, as an ordinary user or in its own
 * mount namespace, and hand it folders through environment variables; those child tests skip when
 * run on their own.
 */
#include "platform/ml/Model.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ml/ModelError.h"
#include "platform/system/Environment.h"
#include "platform/system/UserFolders.h"
#include "tests/support/ChildTestProcess.h"
#include "tests/support/Files.h"
#include "tests/support/OrdinaryUserChild.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/CompilationHook.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FolderContents.h"

namespace platform::ml {
namespace {

namespace fs = std::filesystem;
using foundation::Json;
using tessaro::testing::BundleLayout;
using tessaro::testing::errorThrownBy;
using tessaro::testing::makeMultiArray;
using tessaro::testing::multiArrayValues;
using tessaro::testing::SyntheticBackend;
using tessaro::testing::SyntheticModelDefinition;
using tessaro::testing::writeSyntheticBundle;
using tessaro::testing::writeSyntheticPackage;

using tessaro::testing::f32;

// y = 2x + 1 and h_out = h_in + 10, with declared outputs in the order y, h_out.
SyntheticModelDefinition affineDefinition() {
    SyntheticModelDefinition definition;
    definition.kind = "affine";
    definition.description.inputs = {FeatureDescription::multiArray("x", f32, {1, 4}),
                               FeatureDescription::multiArray("h_in", f32, {1, 4})};
    definition.description.outputs = {FeatureDescription::multiArray("y", f32, {1, 4}),
                                FeatureDescription::multiArray("h_out", f32, {1, 4})};
    // The map lists h_in before x, the reverse of the declared outputs, so the output order the
    // tests expect comes from the description, not from this list. For x = 1 the second entry
    // gives 2*1+1 = 3; for h_in = 0 the first gives 10.
    definition.parameters["map"] = Json::array({{{"input", "h_in"}, {"output", "h_out"}, {"bias", 10}},
                                          {{"input", "x"}, {"output", "y"}, {"scale", 2}, {"bias", 1}}});
    return definition;
}

// Puts the two arrays under the affine model's input names; tests also pass one array as both, or
// a state array they want updated through a backing.
DictionaryFeatureProvider affineInput(const MultiArray& x, const MultiArray& h) {
    return DictionaryFeatureProvider{{"x", x}, {"h_in", h}};
}

class ModelTest : public ::testing::Test {
protected:
    // Installing the synthetic backend lets Model::load find the backend the bundles name.
    // Clearing its recorded calls keeps recordedCalls in one test from seeing calls made by an
    // earlier test.
    void SetUp() override { SyntheticBackend::install().clearRecordedCalls(); }
    // Every bundle and package is written below this folder; tests that loop over cases use each
    // case name as a subfolder.
    fs::path modelsFolder() const { return home_.root() / "Models"; }

    // Gives each test its own root and temporary folder; several tests require home_.temporary()
    // to be empty once models are released.
    tessaro::testing::TemporaryHome home_;
};

TEST_F(ModelTest, LoadedBundleReportsDescriptionMetadataAndConfiguration) {
    SyntheticModelDefinition definition = affineDefinition();
    // An enumerated constraint allowing {1,4} or {1,8} on x, plus an optional string input, make
    // this description differ from the plain affine one, so the equality check below covers those
    // fields too.
    definition.description.inputs[0].multiArrayConstraint->shapeConstraint = {
        ShapeConstraint::Kind::enumerated, {{1, 4}, {1, 8}}, {}};
    definition.description.inputs.push_back(FeatureDescription::scalar("language", FeatureType::string));
    definition.description.inputs.back().isOptional = true;
    // The creator-defined config value is JSON text kept as a string; the check below reads it
    // back unparsed.
    definition.description.metadata = {"Tests", "1.2", "an affine map", "MIT", std::map<std::string, std::string>{{"config", "{\"a\": 1}"}}};
    const auto bundle = writeSyntheticBundle(modelsFolder(), "Affine.mlmodelc", definition);

    // The second configuration field is read back below as allowLowPrecisionAccumulationOnGPU.
    const Model model = Model::load(bundle, {ComputeUnits::cpuAndNeuralEngine, true});
    EXPECT_EQ(model.modelDescription(), definition.description);
    EXPECT_EQ(model.modelDescription().inputNames(), (std::vector<std::string>{"x", "h_in", "language"}));
    EXPECT_EQ(model.modelDescription().metadata.creatorDefined->at("config"), "{\"a\": 1}");
    EXPECT_EQ(model.configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(model.configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(model.bundlePath(), bundle);
}

TEST_F(ModelTest, BrokenBundlesFailWithErrorsNamingBundleAndProblem) {
    // Each case pairs a layout and extra parameters with the expected error kind and a text that
    // the message must contain besides the bundle path.
    struct Case {
        const char* name;
        BundleLayout layout;
        Json parameters;
        ModelError::Kind kind;
        const char* mentions;
    };
    // NoMarker clears the first layout flag and expects coremldata.bin to be named, and NoManifest
    // clears the second and expects model.json. The remaining cases break the backend name, the
    // load itself or the synthetic kind.
    const Case cases[] = {
        {"NoMarker", {false, true, "synthetic"}, Json::object(), ModelError::Kind::invalidBundle, "coremldata.bin"},
        {"NoManifest", {true, false, "synthetic"}, Json::object(), ModelError::Kind::invalidBundle, "model.json"},
        {"UnknownBackend", {true, true, "quantum"}, Json::object(), ModelError::Kind::unknownBackend, "\"quantum\""},
        {"FailingKind", {}, {{"failLoad", "weights are corrupt"}}, ModelError::Kind::loadFailed, "weights are corrupt"},
        {"UnknownKind", {}, {{"kind", "nonexistent"}}, ModelError::Kind::loadFailed, "nonexistent"},
    };
    for (const auto& c : cases) {
        SyntheticModelDefinition definition = affineDefinition();
        definition.parameters.update(c.parameters);
        auto bundle = writeSyntheticBundle(modelsFolder(), std::string(c.name) + ".mlmodelc", definition, c.layout);
        if (c.parameters.contains("kind")) {
            // The builder writes the definition's kind; put the broken one in place.
            auto manifest = foundation::readJsonFile(bundle / "model.json");
            manifest["parameters"]["kind"] = c.parameters["kind"];
            std::ofstream(bundle / "model.json") << manifest.dump();
        }
        SCOPED_TRACE(c.name);
        const auto error = errorThrownBy<ModelError>([&] { Model::load(bundle); });
        EXPECT_EQ(error.kind(), c.kind);
        // Both checks search the message text: the first needs the full bundle path, the second
        // the case's own text.
        EXPECT_NE(std::string(error.what()).find(bundle.string()), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
    // A path with nothing written there still throws ModelError; its kind is not checked.
    EXPECT_THROW(Model::load(modelsFolder() / "Missing.mlmodelc"), ModelError);
}

TEST_F(ModelTest, MalformedManifestsAreRejected) {
    // One bundle is reused, and each text overwrites only model.json, so the marker file is in
    // place and the manifest is the only broken part.
    const auto bundle = writeSyntheticBundle(modelsFolder(), "Broken.mlmodelc", affineDefinition());
    // The texts are a truncated document, a non-object root, a missing backend, a negative
    // dimension, an image input with no further fields, two outputs sharing a name, and a
    // creator-defined value that is a number instead of a string.
    const char* manifests[] = {
        "{\"backend\": \"synthetic\", \"description\": {\"inputs\": [",  // truncated
        "[1, 2]",
        "{\"description\": {}}",  // no backend
        "{\"backend\": \"synthetic\", \"description\": {\"inputs\": [{\"name\": \"x\", \"type\": \"multiArray\", "
        "\"dataType\": \"float32\", \"shape\": [1, -4]}]}}",
        "{\"backend\": \"synthetic\", \"description\": {\"inputs\": [{\"name\": \"x\", \"type\": \"image\"}]}}",
        "{\"backend\": \"synthetic\", \"description\": {\"outputs\": [{\"name\": \"y\", \"type\": \"double\"}, "
        "{\"name\": \"y\", \"type\": \"double\"}]}}",
        "{\"backend\": \"synthetic\", \"description\": {\"metadata\": {\"creatorDefined\": {\"config\": 3}}}}",
    };
    for (const char* text : manifests) {
        SCOPED_TRACE(text);
        std::ofstream(bundle / "model.json", std::ios::trunc) << text;
        // Every one of them must fail as invalidBundle, whatever part of the manifest is wrong.
        EXPECT_EQ(errorThrownBy<ModelError>([&] { Model::load(bundle); }).kind(), ModelError::Kind::invalidBundle);
    }
}

TEST_F(ModelTest, PredictionChecksInputsAgainstTheDescription) {
    const Model model = Model::load(writeSyntheticBundle(modelsFolder(), "Affine.mlmodelc", affineDefinition()));
    const MultiArray good = makeMultiArray({1, 4}, f32, {1, 2, 3, 4});
    // Four inputs, each wrong only in h_in: h_in absent, a double instead of an array, shape {1,5}
    // instead of {1,4}, and float16 instead of float32. x is valid in all of them.
    const std::vector<DictionaryFeatureProvider> inputs = {
        DictionaryFeatureProvider{{"x", good}},
        DictionaryFeatureProvider{{"x", good}, {"h_in", FeatureValue::fromDouble(1)}},
        affineInput(good, MultiArray({1, 5}, f32)),
        affineInput(good, MultiArray({1, 4}, MultiArrayDataType::float16)),
    };
    for (const auto& input : inputs) {
        const auto error = errorThrownBy<ModelError>([&] { model.prediction(input); });
        EXPECT_EQ(error.kind(), ModelError::Kind::invalidInput);
        // Each message must name the offending feature.
        EXPECT_NE(std::string(error.what()).find("h_in"), std::string::npos) << error.what();
    }
}

TEST_F(ModelTest, OutputsComeInDeclaredOrderAsNewArrays) {
    const Model model = Model::load(writeSyntheticBundle(modelsFolder(), "Affine.mlmodelc", affineDefinition()));
    const MultiArray x = makeMultiArray({1, 4}, f32, {1, 2, 3, 4});
    const MultiArray h = makeMultiArray({1, 4}, f32, {0, 0, 0, 1});
    // With x = {1,2,3,4} and h = {0,0,0,1}, y = 2x+1 gives {3,5,7,9} and h_out = h+10 gives
    // {10,10,10,11}.
    const auto output = model.prediction(affineInput(x, h));
    // The order follows the declared outputs y, h_out, not the order of the definition's map.
    EXPECT_EQ(output.featureNames(), (std::vector<std::string>{"y", "h_out"}));
    EXPECT_EQ(multiArrayValues(*output.featureValue("y")->multiArrayValue()), (std::vector<double>{3, 5, 7, 9}));
    EXPECT_EQ(multiArrayValues(*output.featureValue("h_out")->multiArrayValue()), (std::vector<double>{10, 10, 10, 11}));
    EXPECT_EQ(multiArrayValues(x), (std::vector<double>{1, 2, 3, 4}));  // inputs untouched
}

TEST_F(ModelTest, OutputBackingsReceiveTheOutputsEvenWhenTheyAliasAnInput) {
    const Model model = Model::load(writeSyntheticBundle(modelsFolder(), "Affine.mlmodelc", affineDefinition()));
    const MultiArray x = makeMultiArray({1, 4}, f32, {1, 2, 3, 4});
    // state is fed as h_in and also backs h_out, so each call reads and then overwrites the same
    // array.
    MultiArray state = makeMultiArray({1, 4}, f32, {1, 1, 1, 1});
    // Padded caller memory: the output must land through the backing's strides.
    float padded[2 * 8] = {};
    // A {1,4} view over the padded buffer with strides {8,1}; only the first four floats belong to
    // it, and the other twelve stay zero.
    MultiArray yBacking(padded, {1, 4}, f32, {8, 1});
    PredictionOptions options;
    options.outputBackings = {{"h_out", state}, {"y", yBacking}};

    for (int call = 1; call <= 2; ++call) {
        const auto output = model.prediction(affineInput(x, state), options);
        // The returned features are the backing objects themselves, not copies of them.
        EXPECT_TRUE(output.featureValue("h_out")->multiArrayValue()->isSameObject(state));
        EXPECT_TRUE(output.featureValue("y")->multiArrayValue()->isSameObject(yBacking));
        // state starts at 1: the first call gives 1+10 = 11, the second reads 11 and gives 21,
        // matching 1 + 10*call.
        EXPECT_EQ(multiArrayValues(state), std::vector<double>(4, 1 + 10.0 * call));
    }
    // x is the same in both calls, so y = {3,5,7,9} lands in the first four floats of the buffer.
    EXPECT_EQ(std::vector<float>(padded, padded + 4), (std::vector<float>{3, 5, 7, 9}));

    // Each wrong backing is rejected: a {1,5} shape, a float16 data type, and a name that is not a
    // declared output.
    PredictionOptions wrong;
    wrong.outputBackings = {{"y", MultiArray({1, 5}, f32)}};
    EXPECT_THROW(model.prediction(affineInput(x, state), wrong), ModelError);
    wrong.outputBackings = {{"y", MultiArray({1, 4}, MultiArrayDataType::float16)}};
    EXPECT_THROW(model.prediction(affineInput(x, state), wrong), ModelError);
    wrong.outputBackings = {{"nonexistent", MultiArray({1, 4}, f32)}};
    EXPECT_THROW(model.prediction(affineInput(x, state), wrong), ModelError);
}

TEST_F(ModelTest, OutputsAreHandedOverAsTheEngineMadeThemDeclaredOnesFirst) {
    // The engine gives an undeclared output first and the declared ones out of order.
    const MultiArray z = makeMultiArray({1}, f32, {7});
    // hOut and y are filled with 1 and 2 so that the copied values checked below can be told
    // apart.
    const MultiArray hOut = makeMultiArray({1, 4}, f32, {1});
    const MultiArray y = makeMultiArray({1, 4}, f32, {2});
    auto& backend = SyntheticBackend::install();
    // The handover kind ignores its inputs and returns these very arrays, which lets the test
    // compare object identity with isSameObject.
    backend.registerFunctionKind("handover", [&](const FeatureProvider&, const Json&) {
        return DictionaryFeatureProvider{{"z", z}, {"h_out", hOut}, {"y", y}};
    });
    SyntheticModelDefinition definition = affineDefinition();
    definition.kind = "handover";
    const Model model = Model::load(writeSyntheticBundle(modelsFolder(), "Handover.mlmodelc", definition));
    const MultiArray x = makeMultiArray({1, 4}, f32, {0});

    const auto output = model.prediction(affineInput(x, x));
    // Declared outputs come first, in declared order, followed by the undeclared z that the engine
    // added.
    EXPECT_EQ(output.featureNames(), (std::vector<std::string>{"y", "h_out", "z"}));
    EXPECT_TRUE(output.featureValue("y")->multiArrayValue()->isSameObject(y));
    EXPECT_TRUE(output.featureValue("h_out")->multiArrayValue()->isSameObject(hOut));
    EXPECT_TRUE(output.featureValue("z")->multiArrayValue()->isSameObject(z));

    // A backing the engine did not write into receives a copy and stands for the output.
    PredictionOptions options;
    // A fresh backing that the handover kind never writes into.
    options.outputBackings = {{"y", MultiArray({1, 4}, f32)}};
    const auto backed = model.prediction(affineInput(x, x), options);
    EXPECT_EQ(backed.featureNames(), (std::vector<std::string>{"y", "h_out", "z"}));
    const MultiArray yBacked = *backed.featureValue("y")->multiArrayValue();
    EXPECT_TRUE(yBacked.isSameObject(options.outputBackings.at("y")));
    // The copy carries y's fill value 2 into every element of the backing.
    EXPECT_EQ(multiArrayValues(yBacked), std::vector<double>(4, 2.0));
    // Removes the kind registered above from the shared backend once this test is done with it.
    backend.unregisterKind("handover");
}

TEST_F(ModelTest, ModelThatRefusesBackingsFailsOnlyWhenGivenSome) {
    SyntheticModelDefinition definition = affineDefinition();
    // With this parameter the backend refuses any output backing. The test checks that the refusal
    // is reported as invalidOutputBacking and that plain predictions still work.
    definition.parameters["refuseOutputBackings"] = true;
    const Model model = Model::load(writeSyntheticBundle(modelsFolder(), "Affine.mlmodelc", definition));
    const MultiArray x = makeMultiArray({1, 4}, f32, {1});
    PredictionOptions options;
    options.outputBackings = {{"y", MultiArray({1, 4}, f32)}};
    EXPECT_EQ(errorThrownBy<ModelError>([&] { model.prediction(affineInput(x, x), options); }).kind(),
              ModelError::Kind::invalidOutputBacking);
    // y = 2x + 1
    EXPECT_EQ(multiArrayValues(*model.prediction(affineInput(x, x)).featureValue("y")->multiArrayValue()),
              std::vector<double>(4, 3.0));
}

TEST_F(ModelTest, OutputThatCannotFillItsBackingFailsWithoutWritingAnyBacking) {
    SyntheticModelDefinition definition = affineDefinition();
    // Makes the backend return y with a type other than the declared one, so y cannot be written
    // into its float32 backing.
    definition.parameters["retypeOutputs"] = {"y"};
    const Model model = Model::load(writeSyntheticBundle(modelsFolder(), "Affine.mlmodelc", definition));
    const MultiArray x = makeMultiArray({1, 4}, f32, {1});
    PredictionOptions options;
    // Both backings start filled with -5. h_out is a valid backing, so it still holds -5
    // afterwards only if no backing is written before every output has been checked.
    options.outputBackings = {{"h_out", makeMultiArray({1, 4}, f32, {-5})}, {"y", makeMultiArray({1, 4}, f32, {-5})}};
    EXPECT_EQ(errorThrownBy<ModelError>([&] { model.prediction(affineInput(x, x), options); }).kind(),
              ModelError::Kind::invalidOutputBacking);
    for (const auto& [name, backing] : options.outputBackings) EXPECT_EQ(multiArrayValues(backing), std::vector<double>(4, -5.0)) << name;
}

TEST_F(ModelTest, StatefulModelCarriesItsStateAcrossCalls) {
    SyntheticModelDefinition definition;
    // The accumulator kind keeps a running sum of x per state, so a result depends on which
    // ModelState the call uses.
    definition.kind = "accumulator";
    definition.description.inputs = {FeatureDescription::multiArray("x", f32, {2})};
    definition.description.outputs = {FeatureDescription::multiArray("sum", f32, {2})};
    const Model model = Model::load(writeSyntheticBundle(modelsFolder(), "Accumulator.mlmodelc", definition));
    ModelState first = model.makeState();
    ModelState second = model.makeState();
    const DictionaryFeatureProvider input{{"x", makeMultiArray({2}, f32, {1, 2})}};
    // Two calls with {1,2} on the first state sum to {2,4}, while one call on the second gives
    // {1,2}, so each state sums on its own from zero.
    model.prediction(input, first);
    const auto twice = model.prediction(input, first);
    const auto once = model.prediction(input, second);
    EXPECT_EQ(multiArrayValues(*twice.featureValue("sum")->multiArrayValue()), (std::vector<double>{2, 4}));
    EXPECT_EQ(multiArrayValues(*once.featureValue("sum")->multiArrayValue()), (std::vector<double>{1, 2}));

    const Model other = Model::load(writeSyntheticBundle(modelsFolder(), "Other.mlmodelc", definition));
    // A state made by one model is refused by another, even one loaded from the same definition.
    EXPECT_THROW(other.prediction(input, first), ModelError);
    const Model stateless = Model::load(writeSyntheticBundle(modelsFolder(), "Affine.mlmodelc", affineDefinition()));
    // A model without state refuses to make one.
    EXPECT_THROW(stateless.makeState(), ModelError);
}

TEST_F(ModelTest, InjectedFaultsReachTheCaller) {
    SyntheticModelDefinition definition;
    definition.kind = "scripted";
    // missing is declared but the backend drops it, so it must not appear among the output names.
    definition.description.outputs = {FeatureDescription::multiArray("logits", f32, {2, 3}),
                                FeatureDescription::scalar("token", FeatureType::int64),
                                FeatureDescription::multiArray("missing", f32, {1})};
    // record makes the backend keep each call for recordedCalls; sequence lists the outputs for
    // the first and second calls in turn.
    definition.parameters = {{"record", true},
                       {"dropOutputs", {"missing"}},
                       {"sequence",
                        {{{"logits", {{"shape", {2, 3}}, {"values", {1, 2, 3, 4, 5, 6}}, {"strides", {16, 1}}}},
                          {"token", {{"int64", 7}}},
                          {"missing", {{"shape", {1}}}}},
                         {{"token", {{"int64", 8}}}}}}};
    const Model model = Model::load(writeSyntheticBundle(modelsFolder(), "Scripted.mlmodelc", definition));

    const auto first = model.prediction(DictionaryFeatureProvider{{"step", FeatureValue::fromInt64(0)}});
    EXPECT_EQ(first.featureNames(), (std::vector<std::string>{"logits", "token"}));
    const MultiArray logits = *first.featureValue("logits")->multiArrayValue();
    EXPECT_EQ(logits.strides(), (std::vector<int64_t>{16, 1}));
    EXPECT_EQ(multiArrayValues(logits), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // Offset 3 lies in the gap between the two rows; the test expects the backend's filler there,
    // not the fourth value.
    EXPECT_EQ(logits.data<float>()[3], -777.0f);  // padding, for readers that forget the strides
    // The second call gets the second entry of the sequence, whose token is 8.
    EXPECT_EQ(model.prediction(DictionaryFeatureProvider{}).featureValue("token")->int64Value(), 8);

    // Calls are fetched under the name Scripted, the bundle written above; both predictions are
    // recorded, and the first carries step 0.
    const auto calls = SyntheticBackend::install().recordedCalls("Scripted");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].inputs.featureValue("step")->int64Value(), 0);

    // A token declared as int64 but retyped by the backend reaches the caller as a string, so
    // prediction passes it on unchanged.
    definition.parameters = {{"outputs", {{"token", {{"int64", 1}}}}}, {"retypeOutputs", {"token"}}};
    const Model retyped = Model::load(writeSyntheticBundle(modelsFolder(), "Retyped.mlmodelc", definition));
    EXPECT_EQ(retyped.prediction(DictionaryFeatureProvider{}).featureValue("token")->type(), FeatureType::string);

    // The scripted failure text must reach the caller inside a predictionFailed error.
    definition.parameters = {{"failPrediction", "device lost"}};
    const Model failing = Model::load(writeSyntheticBundle(modelsFolder(), "Failing.mlmodelc", definition));
    const auto error = errorThrownBy<ModelError>([&] { failing.prediction(DictionaryFeatureProvider{}); });
    EXPECT_EQ(error.kind(), ModelError::Kind::predictionFailed);
    EXPECT_NE(std::string(error.what()).find("device lost"), std::string::npos) << error.what();
}

TEST_F(ModelTest, BatchPredictionGivesOneResultPerProviderInOrder) {
    const Model model = Model::load(writeSyntheticBundle(modelsFolder(), "Affine.mlmodelc", affineDefinition()));
    std::vector<DictionaryFeatureProvider> providers;
    // Provider i has x filled with i and h_in with 0, so y is 2i+1: 1, 3 and 5.
    for (int i = 0; i < 3; ++i) {
        providers.push_back(affineInput(makeMultiArray({1, 4}, f32, {double(i)}), makeMultiArray({1, 4}, f32, {0})));
    }
    const auto results = model.predictions(ArrayBatchProvider::of(providers));
    ASSERT_EQ(results.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].featureValue("y")->multiArrayValue()->value(0), 2.0 * i + 1);
    }
    // An empty batch yields an empty result.
    EXPECT_TRUE(model.predictions(ArrayBatchProvider()).empty());
}

// Compiles the source and loads the result as a caller would, with the source's folder checked
// before, meanwhile and after: what was there is untouched, nothing hidden is left, and a private
// copy in the temporary folder lives exactly as long as its holders.
TEST_F(ModelTest, CompilingLeavesTheSourceAsItIsAndPutsTheBundleWhereItBelongs) {
    // Writes a compiled bundle; the layout argument can leave out its marker.
    const auto affineModel = [](const fs::path& folder, const std::string& name, const BundleLayout& layout = {}) {
        return writeSyntheticBundle(folder, name, affineDefinition(), layout);
    };
    // The extra weights file lets the private-copy cases check that every file of the source is
    // carried into the copy.
    const auto affinePackage = [](const fs::path& folder) {
        const auto package = writeSyntheticPackage(folder, "Affine.mlpackage", affineDefinition());
        tessaro::testing::writeFileContents(package / "Data" / "weights.bin", "abc");
        return package;
    };
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& folder)> write;  // the source
        const char* bundle;  // where the bundle is, beside the source; null: a private copy
        const char* spelling = "";  // added to the source's path, which still names the same folder
    };
    // Cases with a bundle name expect Affine.mlmodelc to be placed or reused beside the source,
    // with the temporary folder left empty. Cases with nullptr expect a private copy in the
    // temporary folder, because the source is a marker-less bundle or the place beside the package
    // holds something that is not a bundle.
    const Case cases[] = {
        {"a package", affinePackage, "Affine.mlmodelc"},
        {"a compiled bundle", [&](const fs::path& folder) { return affineModel(folder, "Affine.mlmodelc"); },
         "Affine.mlmodelc"},
        {"a bundle without its marker, which is its own compiled name",
         [&](const fs::path& folder) { return affineModel(folder, "Affine.mlmodelc", {false, true, "synthetic"}); },
         nullptr},
        {"a package compiled before, which no longer compiles",
         [&](const fs::path& folder) {
             const auto package = affinePackage(folder);
             // The package loses its manifest yet a valid bundle already stands beside it, so
             // compileModel must return that bundle instead of compiling.
             fs::remove(package / "model.json");
             affineModel(folder, "Affine.mlmodelc");
             return package;
         },
         "Affine.mlmodelc"},
        {"a package whose bundle name holds a file",
         [&](const fs::path& folder) {
             // A plain file already holds the bundle's name, so the package goes to the temporary
             // folder and the file is left as it is.
             tessaro::testing::writeFileContents(folder / "Affine.mlmodelc", "not a bundle");
             return affinePackage(folder);
         },
         nullptr},
        {"a package whose bundle name holds a folder that is no bundle",
         [&](const fs::path& folder) {
             affineModel(folder, "Affine.mlmodelc", {false, true, "synthetic"});
             return affinePackage(folder);
         },
         nullptr},
        {"a package named with a dot", affinePackage, "Affine.mlmodelc", "/."},
        {"a package named with a dot twice", affinePackage, "Affine.mlmodelc", "/./."},
        {"a compiled bundle named with a dot",
         [&](const fs::path& folder) { return affineModel(folder, "Affine.mlmodelc"); }, "Affine.mlmodelc", "/."},
        {"a compiled bundle named with a dot twice",
         [&](const fs::path& folder) { return affineModel(folder, "Affine.mlmodelc"); }, "Affine.mlmodelc",
         "/./."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = modelsFolder() / c.name;
        const fs::path source = c.write(folder);
        // Identities are taken before compiling so the end of the loop can tell whether an entry
        // was replaced, not just whether its name survived.
        const auto before = tessaro::testing::folderIdentity(folder);
        const auto sourceBefore = tessaro::testing::folderIdentity(source);
        auto names = tessaro::testing::entryNamesIn(folder);
        // After release the folder should hold its old entries plus, in the cases that place a
        // bundle beside the source, that bundle.
        if (c.bundle) names.insert(c.bundle);
        // The spelling suffix, such as /. or /./., is appended to the path text; the expected
        // bundle path below is still folder/Affine.mlmodelc.
        std::optional<CompiledModel> compiled = Model::compileModel(source.string() + c.spelling);
        std::optional<Model> model = Model::load(*compiled);
        // x = 1 and h_in = 0 give y = 2*1+1 = 3 in every element.
        const auto output = model->prediction(affineInput(makeMultiArray({1, 4}, f32, {1}), makeMultiArray({1, 4}, f32, {0})));
        EXPECT_EQ(multiArrayValues(*output.featureValue("y")->multiArrayValue()), (std::vector<double>{3, 3, 3, 3}));
        EXPECT_EQ(model->bundlePath(), compiled->bundlePath());
        if (c.bundle) {
            EXPECT_EQ(compiled->bundlePath(), folder / c.bundle);
            EXPECT_TRUE(fs::is_empty(home_.temporary()));
        } else {
            EXPECT_EQ(compiled->bundlePath().parent_path(), home_.temporary());
            // The private copy must hold every regular file of the source plus the coremldata.bin
            // marker, and nothing else.
            auto files = tessaro::testing::regularFilesUnder(source);
            files.insert("coremldata.bin");
            EXPECT_EQ(tessaro::testing::regularFilesUnder(compiled->bundlePath()), files);
        }
        // The last holder keeps the bundle.
        std::optional<Model> copy = *model;
        // Releasing the compiled result and the first model leaves only the copy, which must still
        // find its bundle to predict.
        compiled.reset();
        model.reset();
        EXPECT_NO_THROW(copy->prediction(affineInput(makeMultiArray({1, 4}, f32, {1}), makeMultiArray({1, 4}, f32, {0}))));
        EXPECT_TRUE(fs::exists(copy->bundlePath() / "model.json"));
        // Once the copy goes, a private bundle must be removed, as the temporary-folder check at
        // the end of the loop requires.
        copy.reset();
        const auto after = tessaro::testing::folderIdentity(folder);
        // Only entries present before compiling are compared, since a bundle placed beside the
        // source is a new entry.
        for (const auto& [item, identity] : before) EXPECT_EQ(after.at(item), identity) << item;
        EXPECT_EQ(tessaro::testing::folderIdentity(source), sourceBefore);  // nothing made inside it
        EXPECT_EQ(tessaro::testing::entryNamesIn(folder), names);
        EXPECT_TRUE(fs::is_empty(home_.temporary()));
    }
}

TEST_F(ModelTest, SourcesThatCannotCompileFailAndLeaveNothing) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& folder)> write;  // the source
        std::string problem;                                    // after "Cannot compile <source>: "
        const char* temporaryFolder = nullptr;                  // TMPDIR, below the source
    };
    // problem is the text expected right after the "Cannot compile <source>: " prefix.
    const Case cases[] = {
        {"a missing folder", [](const fs::path& folder) { return folder / "Missing.mlpackage"; }, "it is not a folder"},
        {"an empty path", [](const fs::path&) { return fs::path(); }, "it is not a folder"},
        {"a package without a manifest",
         [](const fs::path& folder) {
             tessaro::testing::writeFileContents(folder / "Bare.mlpackage" / "weights.bin", "abc");
             return folder / "Bare.mlpackage";
         },
         "Model bundle "},
        {"a bundle without a manifest",
         [](const fs::path& folder) {
             return writeSyntheticBundle(folder, "Bare.mlmodelc", affineDefinition(), {true, false, "synthetic"});
         },
         "Model bundle "},
        {"a package holding a link",
         [](const fs::path& folder) {
             const auto package = writeSyntheticPackage(folder, "Linked.mlpackage", affineDefinition());
             // A directory symlink inside the source is refused, and the message names it.
             fs::create_directory_symlink("/etc", package / "link");
             return package;
         },
         "link is neither a file nor a folder"},
        {"a bundle without its marker holding a link",
         [](const fs::path& folder) {
             const auto bundle = writeSyntheticBundle(folder, "Linked.mlmodelc", affineDefinition(), {false, true, "synthetic"});
             fs::create_directory_symlink("/etc", bundle / "link");
             return bundle;
         },
         "link is neither a file nor a folder"},
        // ".." names the package itself, whose bundle place would then be inside it.
        {"a package named through one of its own folders",
         [](const fs::path& folder) {
             const auto package = writeSyntheticPackage(folder, "Affine.mlpackage", affineDefinition());
             fs::create_directory(package / "Data");
             return package / "Data" / "..";
         },
         "its bundle " + (modelsFolder() / "a package named through one of its own folders" / "Affine.mlpackage" /
                          "Data" / "...mlmodelc")
                             .string() +
             " would lie inside it"},
        {"a package holding the temporary folder",
         [](const fs::path& folder) {
             // The file at Affine.mlmodelc sends compilation to the temporary folder, and TMPDIR
             // is set below to tmp inside the package, so the private bundle would lie inside its
             // own source.
             tessaro::testing::writeFileContents(folder / "Affine.mlmodelc", "not a bundle");
             return writeSyntheticPackage(folder, "Affine.mlpackage", affineDefinition());
         },
         "its bundle " +
             (modelsFolder() / "a package holding the temporary folder" / "Affine.mlpackage" / "tmp" / "Affine-")
                 .string(),
         "tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = modelsFolder() / c.name;
        fs::create_directories(folder);
        const fs::path source = c.write(folder);
        const auto before = tessaro::testing::folderIdentity(folder);
        std::optional<tessaro::testing::ScopedEnvironment> temporary;
        // TMPDIR changes only around the compile call; the reset just after it restores it before
        // the checks run.
        if (c.temporaryFolder) temporary.emplace("TMPDIR", (source / c.temporaryFolder).string());
        const auto error = errorThrownBy<ModelError>([&] { Model::compileModel(source); });
        temporary.reset();
        EXPECT_EQ(error.kind(), ModelError::Kind::compilationFailed);
        // rfind from position 0 can match only at the start, so this checks that the message
        // begins with the expected prefix.
        EXPECT_EQ(std::string(error.what()).rfind("Cannot compile " + source.string() + ": " + c.problem, 0), 0u)
            << error.what();
        // A failed compile must leave the source's folder exactly as it was, with no staging entry
        // left behind.
        EXPECT_EQ(tessaro::testing::folderIdentity(folder), before);
        EXPECT_TRUE(fs::is_empty(home_.temporary()));
    }
}

// Two compilations of one package both make their copy beside it before either puts it in place:
// the first takes the place, the second uses what the first put there and drops its own.
TEST_F(ModelTest, CompilationsRacingForOnePlaceShareTheFirstBundle) {
    const auto package = writeSyntheticPackage(modelsFolder(), "Affine.mlpackage", affineDefinition());
    const fs::path place = modelsFolder() / "Affine.mlmodelc";
    const auto packageBefore = tessaro::testing::folderIdentity(package);
    // The hook runs as each compilation reaches the place. The first arrival waits at gate first,
    // the second at gate second.
    tessaro::testing::Gate first;
    tessaro::testing::Gate second;
    std::atomic<int> arrivals{0};
    const tessaro::testing::ScopedCompilationHook hook([&](const fs::path& bundle) {
        EXPECT_EQ(bundle, place);
        // arrivals++ yields the old count, so the first thread to arrive takes gate first and the
        // next takes gate second.
        EXPECT_TRUE((arrivals++ == 0 ? first : second).pass());
    });
    auto winner = std::async(std::launch::async, [&] { return Model::compileModel(package); });
    // The loser starts only once the winner is held at its gate, which fixes the order of arrival.
    ASSERT_TRUE(first.waitForArrivals(1));
    auto loser = std::async(std::launch::async, [&] { return Model::compileModel(package); });
    const bool bothStaged = second.waitForArrivals(1);
    EXPECT_TRUE(bothStaged);
    const auto staged = tessaro::testing::entryNamesIn(modelsFolder());
    // While both threads are held, the models folder must contain two entries whose names start
    // with a dot, one staging copy per compilation.
    EXPECT_EQ(std::count_if(staged.begin(), staged.end(), [](const std::string& name) { return name[0] == '.'; }), 2)
        << ::testing::PrintToString(staged);
    first.open();
    ASSERT_EQ(winner.wait_for(tessaro::testing::eventDeadline), std::future_status::ready);
    const CompiledModel won = winner.get();
    // The placed bundle's identity is taken after the winner finishes and before the loser is
    // released, so the later check proves the loser did not replace it.
    const auto placed = tessaro::testing::folderIdentity(place);
    second.open();
    ASSERT_EQ(loser.wait_for(tessaro::testing::eventDeadline), std::future_status::ready);
    const CompiledModel lost = loser.get();

    EXPECT_EQ(won.bundlePath(), place);
    EXPECT_EQ(lost.bundlePath(), place);
    EXPECT_EQ(tessaro::testing::folderIdentity(place), placed);  // not replaced
    EXPECT_EQ(Model::load(lost).modelDescription(), affineDefinition().description);
    // Only the package and the bundle remain, so the loser dropped its own staging copy.
    EXPECT_EQ(tessaro::testing::entryNamesIn(modelsFolder()),
              (std::set<std::string>{"Affine.mlmodelc", "Affine.mlpackage"}));
    EXPECT_EQ(tessaro::testing::folderIdentity(package), packageBefore);
    EXPECT_TRUE(fs::is_empty(home_.temporary()));
}

constexpr const char* childModelsFolderVariable = "TESSARO_TEST_CHILD_READ_ONLY_MODELS";

// The child process of AFolderThatCannotTakeTheBundleLeavesNothingOnceTheModelIsGone: it runs as
// an ordinary user that owns only its temporary folder, so it may not write the models folder.
TEST(ModelChildProcess, CompilesBesideAFolderItCannotWrite) {
    const auto folders = tessaro::testing::foldersOfOrdinaryUserChild();
    if (!folders) GTEST_SKIP() << "runs only as the child process of another test";
    const auto folder = system::environmentValue(childModelsFolderVariable);
    ASSERT_TRUE(folder.has_value());
    // access failing for W_OK confirms that the child really lacks write permission on the folder.
    ASSERT_NE(::access(folder->c_str(), W_OK), 0) << "this user may write " << *folder;
    SyntheticBackend::install();
    const fs::path temporary = system::temporaryDirectory();
    {
        // The models folder cannot take the bundle, so the compile goes to this user's temporary
        // folder; the inner scope releases the model before the emptiness check.
        const Model model = Model::load(Model::compileModel(fs::path(*folder) / "Affine.mlpackage"));
        EXPECT_EQ(model.bundlePath().parent_path(), temporary);
        // Exactly one entry: the private bundle, with no staging entry left.
        EXPECT_EQ(tessaro::testing::entryNamesIn(temporary).size(), 1u);
        EXPECT_EQ(model.modelDescription(), affineDefinition().description);
    }
    EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(ModelTest, AFolderThatCannotTakeTheBundleLeavesNothingOnceTheModelIsGone) {
    writeSyntheticPackage(modelsFolder(), "Affine.mlpackage", affineDefinition());
    const fs::path childTemporary = home_.root() / "child-tmp";
    fs::create_directories(childTemporary);
    // The child may be another user: it must reach the folders, write only its temporary one.
    fs::permissions(home_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    // Owner write is left out too, so the models folder is read-only even for its owner.
    fs::permissions(modelsFolder(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const auto before = tessaro::testing::folderIdentity(modelsFolder());
    // The child gets TMPDIR set to its own folder and the models folder passed by variable; a
    // returned value is the reason to skip.
    const auto skip = tessaro::testing::runTestAsOrdinaryUser(
        "ModelChildProcess.CompilesBesideAFolderItCannotWrite", {childTemporary},
        {{childModelsFolderVariable, modelsFolder().string()}, {"TMPDIR", childTemporary.string()}});
    // Owner write is given back before the skip check, so the folder is writable again whether or
    // not the test skips.
    fs::permissions(modelsFolder(), fs::perms::owner_write, fs::perm_options::add);
    if (skip) GTEST_SKIP() << *skip;
    // An unchanged models folder and an empty child temporary folder show that the child left
    // nothing on either side.
    EXPECT_EQ(tessaro::testing::folderIdentity(modelsFolder()), before);
    EXPECT_TRUE(fs::is_empty(childTemporary));
}

constexpr const char* childWorkingFolderVariable = "TESSARO_TEST_CHILD_WORKING_FOLDER";

// The child process of ARelativePathCompilesBelowAFolderTheUserCannotSearch: it goes into its
// working folder while it still may, then works as an ordinary user that may not search the folder
// above, and compiles the package beside it by its name alone.
TEST(ModelChildProcess, CompilesByARelativePathBelowAFolderItCannotSearch) {
    const auto working = system::environmentValue(childWorkingFolderVariable);
    if (!working) GTEST_SKIP() << "runs only as the child process of another test";
    ASSERT_EQ(::chdir(working->c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(tessaro::testing::foldersOfOrdinaryUserChild().has_value());
    // Search on .. must be denied, so the relative path is the child's only route to the package.
    ASSERT_NE(::access("..", X_OK), 0) << "this user may search the folder above " << *working;
    SyntheticBackend::install();
    // Compiled by its name alone; the bundle path stays relative, because an absolute path would
    // pass through the folder this user cannot search.
    const CompiledModel compiled = Model::compileModel("Affine.mlpackage");
    EXPECT_EQ(compiled.bundlePath(), fs::path("Affine.mlmodelc"));
    const Model model = Model::load(compiled);
    const auto output =
        model.prediction(affineInput(makeMultiArray({1, 4}, f32, {1}), makeMultiArray({1, 4}, f32, {0})));
    EXPECT_EQ(multiArrayValues(*output.featureValue("y")->multiArrayValue()), (std::vector<double>{3, 3, 3, 3}));
}

TEST_F(ModelTest, ARelativePathCompilesBelowAFolderTheUserCannotSearch) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a folder keeps out only users other than its owner";
    const fs::path locked = home_.root() / "locked";
    const fs::path working = locked / "working";
    const auto package = writeSyntheticPackage(working, "Affine.mlpackage", affineDefinition());
    fs::permissions(locked, fs::perms::owner_all);  // root's, and nobody else's to search
    const auto packageBefore = tessaro::testing::folderIdentity(package);
    const auto skip = tessaro::testing::runTestAsOrdinaryUser(
        "ModelChildProcess.CompilesByARelativePathBelowAFolderItCannotSearch", {working},
        {{childWorkingFolderVariable, working.string()}});
    if (skip) GTEST_SKIP() << *skip;
    // Back as root, the working folder holds the package and the bundle that the child placed
    // beside it.
    EXPECT_EQ(tessaro::testing::entryNamesIn(working),
              (std::set<std::string>{"Affine.mlmodelc", "Affine.mlpackage"}));
    EXPECT_EQ(tessaro::testing::folderIdentity(package), packageBefore);
}

constexpr const char* childMountedSourceVariable = "TESSARO_TEST_CHILD_MOUNTED_SOURCE";

// The child process of ATemporaryFolderMountedFromInsideTheSourceIsRefused: in a mount namespace
// of its own, which ends with it, it mounts a folder inside the source as its temporary folder.
TEST(ModelChildProcess, RefusesATemporaryFolderMountedFromInsideTheSource) {
    const auto source = system::environmentValue(childMountedSourceVariable);
    if (!source) GTEST_SKIP() << "runs only as the child process of another test";
    const fs::path temporary = system::temporaryDirectory();
    // unshare gives the child its own mount namespace, and making / recursively private keeps the
    // bind mount from spreading out of it. The bind then shows source/inner at the temporary
    // folder's path.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((fs::path(*source) / "inner").c_str(), temporary.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount: " << std::strerror(errno);
    }
    SyntheticBackend::install();
    const auto error = errorThrownBy<ModelError>([&] { Model::compileModel(*source); });
    EXPECT_EQ(error.kind(), ModelError::Kind::compilationFailed);
    // The expected bundle name starts with Affine- under the temporary path, as compiling a
    // marker-less bundle uses the temporary folder.
    EXPECT_EQ(std::string(error.what())
                  .rfind("Cannot compile " + *source + ": its bundle " + (temporary / "Affine-").string(), 0),
              0u)
        << error.what();
    EXPECT_TRUE(fs::is_empty(temporary));
}

// The path of the temporary folder shows nothing of the source: only the folders' identities do.
TEST_F(ModelTest, ATemporaryFolderMountedFromInsideTheSourceIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    // A bundle without its marker is compiled into the temporary folder.
    const auto source =
        writeSyntheticBundle(modelsFolder(), "Affine.mlmodelc", affineDefinition(), {false, true, "synthetic"});
    // inner is the folder that the child binds over its temporary folder.
    fs::create_directory(source / "inner");
    const fs::path mountPoint = home_.root() / "mounted";
    fs::create_directory(mountPoint);
    const auto before = tessaro::testing::folderIdentity(modelsFolder());
    // TMPDIR points the child at mountPoint, which the child covers with the bind mount inside its
    // own namespace.
    tessaro::testing::ChildTestProcess child(
        "ModelChildProcess.RefusesATemporaryFolderMountedFromInsideTheSource",
        {{childMountedSourceVariable, source.string()}, {"TMPDIR", mountPoint.string()}});
    // A child that may not mount skips: so does this test.
    if (child.waitForExit(tessaro::testing::eventDeadline) == 0 &&
        child.output().find("[  SKIPPED ] 1 test") != std::string::npos) {
        GTEST_SKIP() << child.output();
    }
    // Any other outcome of the child is checked here as a test that must have passed.
    tessaro::testing::expectChildTestPassed(child);
    EXPECT_EQ(tessaro::testing::folderIdentity(modelsFolder()), before);
    // Seen from this namespace, mountPoint must be empty: nothing was written into it.
    EXPECT_TRUE(fs::is_empty(mountPoint));
}

TEST_F(ModelTest, ConcurrentPredictionsMatchSequentialOnes) {
    const Model model = Model::load(writeSyntheticBundle(modelsFolder(), "Affine.mlmodelc", affineDefinition()));
    constexpr int kThreads = 4;
    constexpr int kCalls = 40;
    // Inputs are based on thread*1000+call, so every thread and call pair is distinct; for thread
    // 1, call 2 the base is 1002 and y starts at 2*1002+1 = 2005.
    auto run = [&](int thread, int call) {
        const double base = thread * 1000 + call;
        const auto output = model.prediction(affineInput(makeMultiArray({1, 4}, f32, {base, base + 1, base + 2, base + 3}),
                                                         makeMultiArray({1, 4}, f32, {base})));
        return multiArrayValues(*output.featureValue("y")->multiArrayValue());
    };
    std::vector<std::vector<std::vector<double>>> expected(kThreads), actual(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Expected results are computed on one thread first, so the concurrent runs are compared
        // against plain sequential ones.
        for (int c = 0; c < kCalls; ++c) expected[t].push_back(run(t, c));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends only to its own actual[t], so the threads never write the same
        // vector.
        threads.emplace_back([&, t] {
            for (int c = 0; c < kCalls; ++c) actual[t].push_back(run(t, c));
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace platform::ml
