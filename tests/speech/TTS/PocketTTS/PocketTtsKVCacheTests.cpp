/*
 * Tests the PocketTTS KV cache. They cover empty states, states built from a stored voice
 * snapshot, clones, conditioning and flowlm steps, prefill, and the failures each of these raises.
 * Every test loads step models from the synthetic backend into a temporary home. The fixture
 * reinstalls that backend and clears its recorded calls, so call counts cover only the current
 * test. The helpers index one layer's cache as two planes of 512 rows of 1024 floats, matching the
 * shape {2, 1, 512, 16, 64}. Failures are compared by the detail string of the PocketTTSError that
 * is thrown.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/ml/MultiArray.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/PocketTtsModels.h"

namespace tessaro {
namespace {

using platform::foundation::Json;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using State = PocketTtsSynthesizer::KVCacheState;
using testing::pocket_tts::StepModelKind;
using testing::pocket_tts::StepModelOptions;
using testing::pocket_tts::StepMode;

// 16 * 64 = 1024 values per row. A plane of 512 rows is 524,288 values, and a whole cache is
// 1,048,576.
constexpr int64_t kvRowValues = 1024;
constexpr int64_t kvPlaneValues = 512 * kvRowValues;
constexpr int64_t kvCacheValues = 2 * kvPlaneValues;

// Element j of a cache row.
double kvCacheValue(const MultiArray& cache, int plane, int64_t row, int64_t j = 0) {
    // Flat index into the cache, plane first. For example, plane 1, row 3, j 5 gives 524,288 +
    // 3,072 + 5 = 527,365.
    return cache.value(plane * kvPlaneValues + row * kvRowValues + j);
}

// A snapshot of the layers whose value i of layer L is 1 + i + 300000 L (exact in a float).
PocketTtsVoiceCacheSnapshot kvSnapshot(int64_t layers, int64_t seqLen, int64_t offset) {
    // Each layer's cache holds seqLen * 2 * 1024 floats: seqLen rows of plane 0 followed by seqLen
    // rows of plane 1. The snapshot test reads it in that order. With 6 layers the largest value
    // is 1 + 1,048,575 + 1,500,000, which is still below 2^24.
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = seqLen;
    for (int64_t layer = 0; layer < layers; ++layer) {
        PocketTtsVoiceCacheSnapshot::LayerCache cache;
        cache.cache.resize(static_cast<size_t>(seqLen * 2 * kvRowValues));
        for (size_t i = 0; i < cache.cache.size(); ++i) {
            cache.cache[i] = static_cast<float>(1 + i + 300000 * static_cast<size_t>(layer));
        }
        // The offset becomes every layer's position when the state is built, whatever seqLen is.
        // The snapshot test expects 125 even at seqLen 512.
        cache.offset = offset;
        snapshot.layers.push_back(std::move(cache));
    }
    return snapshot;
}

// Rows of 1024 values, row r holding first + r everywhere.
std::vector<std::vector<float>> kvRows(int count, float first) {
    std::vector<std::vector<float>> rows;
    // Each emplace_back builds one 1024-value row filled with a single value.
    for (int r = 0; r < count; ++r) rows.emplace_back(kvRowValues, first + static_cast<float>(r));
    return rows;
}

// Flattens the rows into the prompt, so audioPrompt holds rows * 1024 values. It also sets
// promptLength to match, and tests break that match on purpose to provoke refusals.
PocketTtsVoiceData clonedVoice(int rows, float first) {
    PocketTtsVoiceData voice;
    for (const auto& row : kvRows(rows, first)) voice.audioPrompt.insert(voice.audioPrompt.end(), row.begin(), row.end());
    voice.promptLength = rows;
    return voice;
}

MultiArray kvFloatArray(std::vector<int64_t> shape, float value) {
    MultiArray array(std::move(shape), MultiArrayDataType::float32);
    array.fill(value);
    return array;
}

// A step model whose outputs are broken by the bundle parameters, and the failure's detail.
struct KvOutputFailure {
    const char* name;
    // Passed to the step model as its bundle parameters. dropOutputs removes the named outputs,
    // and retypeOutputs leaves them present but not as arrays, as the case names below state.
    Json bundleParameters;
    const char* detail;
};

// Returns the detail of the PocketTTSError the call throws, so cases can be compared with one
// string.
std::string processingFailure(const std::function<void()>& call) {
    return testing::errorThrownBy<PocketTTSError>(call).detail();
}

class PocketTtsKVCacheTest : public ::testing::Test {
protected:
    // Clearing the recorded calls here keeps callCount limited to calls made by the current test.
    PocketTtsKVCacheTest() { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // A step model and its discovered keys.
    struct StepModel {
        platform::ml::Model model;
        PocketTtsLayerKeys keys;
    };
    // Loads a step model into the temporary home and discovers its layer keys for options.layers
    // layers. The kind and the name "flowlm_step" or "cond_step" follow the model kind, and
    // callCount looks calls up by the same name.
    StepModel stepModel(StepModelOptions options = {}) {
        auto model = testing::pocket_tts::loadStepModel(home_.root(), options);
        const bool isFlowLM = options.kind == StepModelKind::flowlmStep;
        auto keys = PocketTtsLayerKeys::discover(
            model, isFlowLM ? PocketTtsLayerKeys::ModelKind::flowlmStep : PocketTtsLayerKeys::ModelKind::condStep,
            options.layers, isFlowLM ? "flowlm_step" : "cond_step");
        return {std::move(model), std::move(keys)};
    }
    size_t callCount(const std::string& model) const {
        return testing::SyntheticBackend::install().recordedCalls(model).size();
    }

    testing::TemporaryHome home_;
};

TEST_F(PocketTtsKVCacheTest, EmptyStatesAreZeroedFloatArrays) {
    const State state = PocketTtsSynthesizer::emptyKVCacheState(6);
    ASSERT_EQ(state.caches.size(), 6u);
    ASSERT_EQ(state.positions.size(), 6u);
    for (int layer = 0; layer < 6; ++layer) {
        const auto& cache = state.caches[layer];
        EXPECT_EQ(cache.shape(), (std::vector<int64_t>{2, 1, 512, 16, 64}));
        EXPECT_EQ(cache.dataType(), MultiArrayDataType::float32);
        const float* values = cache.data<float>();
        // All 1,048,576 values of the cache must be zero, not merely the first.
        EXPECT_EQ(std::count(values, values + cache.count(), 0.0f), kvCacheValues);
        EXPECT_EQ(state.positions[layer].shape(), (std::vector<int64_t>{1}));
        EXPECT_EQ(state.positions[layer].value(0), 0.0);
    }
    // Zero layers is accepted and gives empty vectors rather than an error.
    const State none = PocketTtsSynthesizer::emptyKVCacheState(0);
    EXPECT_TRUE(none.caches.empty());
    EXPECT_TRUE(none.positions.empty());
}

TEST_F(PocketTtsKVCacheTest, SnapshotRowsLandInBothPlanes) {
    // 125 rows fill part of each plane, and 512 rows fill all of it.
    for (const int64_t seqLen : {125, 512}) {
        SCOPED_TRACE(seqLen);
        const auto snapshot = kvSnapshot(6, seqLen, 125);
        const State state = PocketTtsSynthesizer::kvCacheStateFromSnapshot(snapshot, 6);
        ASSERT_EQ(state.caches.size(), 6u);
        // Values per plane that come from the snapshot. The snapshot's plane p starts at p *
        // filled, while the state's plane p starts at p * 524,288.
        const int64_t filled = seqLen * kvRowValues;
        // Checks only layers 0 and 5, the first and the last.
        for (size_t layer = 0; layer < 6; layer += 5) {
            const float* values = state.caches[layer].data<float>();
            const auto& source = snapshot.layers[layer].cache;
            size_t mismatches = 0;
            for (int64_t k = 0; k < kvCacheValues; ++k) {
                const int64_t plane = k / kvPlaneValues;
                const int64_t inPlane = k % kvPlaneValues;
                // Example for seqLen 125: k = 524,288 falls in plane 1 at inPlane 0, so it must
                // equal source[128,000].
                const float expected = inPlane < filled ? source[static_cast<size_t>(plane * filled + inPlane)] : 0.0f;
                mismatches += values[k] != expected;
            }
            EXPECT_EQ(mismatches, 0u) << "layer " << layer;
        }
        if (seqLen == 125) {
            // Rows 0-124 of plane 0 end at element 127,999; plane 1 runs from 524,288 to 652,287.
            EXPECT_NE(state.caches[0].value(127999), 0.0);
            EXPECT_EQ(state.caches[0].value(128000), 0.0);
            EXPECT_EQ(state.caches[0].value(524288), snapshot.layers[0].cache[128000]);
            EXPECT_NE(state.caches[0].value(652287), 0.0);
            EXPECT_EQ(state.caches[0].value(652288), 0.0);
        }
        // Positions take the snapshot's offset of 125, even when seqLen is 512.
        for (const auto& position : state.positions) EXPECT_EQ(position.value(0), 125.0);
    }
}

TEST_F(PocketTtsKVCacheTest, SnapshotsThatDoNotFitTheModelAreRefused) {
    // The counts are checked before the caches: these snapshots hold no cache values at all.
    PocketTtsVoiceCacheSnapshot sixLayers;
    sixLayers.layers.resize(6);
    sixLayers.cacheSeqLen = 125;
    PocketTtsVoiceCacheSnapshot tooLong;
    tooLong.layers.resize(6);
    tooLong.cacheSeqLen = 513;
    auto shortLayer = kvSnapshot(6, 125, 125);
    // Layer 3 drops to 255,999 floats against the 125 * 2 * 1024 = 256,000 expected.
    shortLayer.layers[3].cache.pop_back();
    // S = 600 - 2^54 once wrapped S * 2048 to 1,228,800: these layers held that many floats.
    PocketTtsVoiceCacheSnapshot wrapping;
    // That is -18,014,398,509,481,384. The sign check rejects it before any size is computed.
    wrapping.cacheSeqLen = 600 - (int64_t{1} << 54);
    wrapping.layers.resize(6);
    for (auto& layer : wrapping.layers) layer.cache.resize(1228800);
    PocketTtsVoiceCacheSnapshot negative;
    negative.layers.resize(6);
    negative.cacheSeqLen = -1;

    // Each case holds a reference to one of the local snapshots above, which outlive the loop.
    const struct {
        const char* name;
        const PocketTtsVoiceCacheSnapshot& snapshot;
        int64_t layers;
        const char* detail;
    } cases[] = {
        {"6 layers for 24", sixLayers, 24, "voice snapshot layer count 6 != model layer count 24"},
        {"513 positions", tooLong, 6, "voice snapshot seqLen 513 exceeds model capacity 512"},
        {"layer 3 short", shortLayer, 6, "voice snapshot layer 3 has 255999 floats, expected 256000"},
        {"S = -1", negative, 6, "voice snapshot seqLen -1 is negative"},
        {"S = 600 - 2^54", wrapping, 6, "voice snapshot seqLen -18014398509481384 is negative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(processingFailure([&] { PocketTtsSynthesizer::kvCacheStateFromSnapshot(c.snapshot, c.layers); }),
                  c.detail);
    }
}

TEST_F(PocketTtsKVCacheTest, CloneOfSixteenBitModelOutputsHasStorageOfItsOwn) {
    // With float16 outputs, the cond step leaves float16 arrays in the state, as the asserts below
    // require.
    auto [model, keys] = stepModel({.float16Outputs = true});
    State state = PocketTtsSynthesizer::emptyKVCacheState(6);
    PocketTtsSynthesizer::runCondStep(PocketTtsSynthesizer::createConditioningToken(kvRows(1, 3)[0], 0, 1024), state,
                                      model, keys);
    ASSERT_EQ(state.caches[2].dataType(), MultiArrayDataType::float16);
    ASSERT_EQ(state.positions[2].dataType(), MultiArrayDataType::float16);

    const State clone = PocketTtsSynthesizer::cloneKVCacheState(state);
    ASSERT_EQ(clone.caches.size(), 6u);
    for (size_t layer = 0; layer < 6; ++layer) {
        for (const auto& [source, copy] : {std::pair{&state.caches[layer], &clone.caches[layer]},
                                           std::pair{&state.positions[layer], &clone.positions[layer]}}) {
            EXPECT_EQ(copy->dataType(), MultiArrayDataType::float16);
            EXPECT_EQ(copy->shape(), source->shape());
            // The clone must own distinct storage holding the same bytes. float16 takes 2 bytes
            // per value, hence count() * 2.
            EXPECT_NE(copy->dataPointer(), source->dataPointer());
            EXPECT_EQ(std::memcmp(copy->dataPointer(), source->dataPointer(), source->count() * 2), 0);
        }
    }
    EXPECT_EQ(kvCacheValue(clone.caches[2], 0, 0), 5.0);  // row 0 holds 3 plus the layer index
    // This copy shares the clone's storage. Writing through it must not reach the original state.
    MultiArray writable = clone.caches[2];
    writable.setValue(0, -1.0);
    EXPECT_EQ(kvCacheValue(state.caches[2], 0, 0), 5.0);
    // One cond step has advanced the position from 0 to 1.
    EXPECT_EQ(clone.positions[0].value(0), 1.0);
}

TEST_F(PocketTtsKVCacheTest, ConditioningStepTakesTheModelsArraysAndNeverWritesItsInputs) {
    auto [model, keys] = stepModel();
    State state = PocketTtsSynthesizer::emptyKVCacheState(6);
    const State before = state;  // shares the arrays
    PocketTtsSynthesizer::runCondStep(PocketTtsSynthesizer::createConditioningToken(kvRows(1, 7)[0], 0, 1024), state,
                                      model, keys);
    for (size_t layer = 0; layer < 6; ++layer) {
        // The step puts the model's output arrays into the state, so before still holds the zeroed
        // input arrays.
        EXPECT_FALSE(state.caches[layer].isSameObject(before.caches[layer]));
        // The synthetic step writes the row value plus the layer index, and adds 0.5 more in plane
        // 1. For layer 3 that is 10.0 and 10.5.
        EXPECT_EQ(kvCacheValue(state.caches[layer], 0, 0), 7.0 + static_cast<double>(layer));
        EXPECT_EQ(kvCacheValue(state.caches[layer], 1, 0, 1023), 7.5 + static_cast<double>(layer));
        EXPECT_EQ(kvCacheValue(before.caches[layer], 0, 0), 0.0);
        EXPECT_EQ(state.positions[layer].value(0), 1.0);
        EXPECT_EQ(before.positions[layer].value(0), 0.0);
    }

    // A model that hands the cache back unwritten: the state keeps that very array, uncopied.
    auto [passThrough, passKeys] = stepModel({.mode = StepMode::passThrough});
    const State held = state;
    PocketTtsSynthesizer::runCondStep(PocketTtsSynthesizer::createConditioningToken(kvRows(1, 9)[0], 0, 1024), state,
                                      passThrough, passKeys);
    EXPECT_TRUE(state.caches[4].isSameObject(held.caches[4]));
    // The position still advances from 1 to 2 although the cache array is kept.
    EXPECT_EQ(state.positions[4].value(0), 2.0);
}

TEST_F(PocketTtsKVCacheTest, PrefillFeedsVoiceRowsBeforeTextRows) {
    auto [model, keys] = stepModel();
    const testing::LogCapture log;
    // 12 voice rows holding 1 to 12, then 20 text rows holding 100 to 119, fill 32 positions.
    const State state = PocketTtsSynthesizer::prefillKVCache(clonedVoice(12, 1), kvRows(20, 100), model, keys);
    EXPECT_EQ(log.entriesContaining("KV cache prefilled to position 32").size(), 1u);
    for (size_t layer : {0u, 5u}) {
        SCOPED_TRACE(layer);
        const auto& cache = state.caches[layer];
        const auto l = static_cast<double>(layer);
        EXPECT_EQ(state.positions[layer].value(0), 32.0);
        for (int64_t row = 0; row < 12; ++row) {
            // Voice row r holds 1 + r + layer, checked at the row's last element.
            EXPECT_EQ(kvCacheValue(cache, 0, row, 1023), 1.0 + row + l);
        }
        for (int64_t row = 12; row < 32; ++row) {
            // Text row r lands at cache row 12 + r and holds 100 + r + layer in plane 0, plus 0.5
            // in plane 1.
            EXPECT_EQ(kvCacheValue(cache, 0, row), 100.0 + (row - 12) + l);
            EXPECT_EQ(kvCacheValue(cache, 1, row), 100.5 + (row - 12) + l);
        }
        // Nothing is written past the 32 filled rows.
        EXPECT_EQ(kvCacheValue(cache, 0, 32), 0.0);
    }
}

TEST_F(PocketTtsKVCacheTest, PrefillWithAStoredVoiceStartsFromItsSnapshot) {
    auto [model, keys] = stepModel();
    auto voice = clonedVoice(3, 50);  // a prompt a stored voice never feeds
    voice.promptLength = 7;           // and would not even hold
    // The snapshot fills rows 0 and 1 at position 2. The two text rows then take rows 2 and 3,
    // which brings the position to 4.
    voice.cacheSnapshot = kvSnapshot(6, 2, 2);
    const State state = PocketTtsSynthesizer::prefillKVCache(voice, kvRows(2, 100), model, keys);
    EXPECT_EQ(state.positions[3].value(0), 4.0);
    // Row 0 of layer 3 comes from the snapshot: 1 + 0 + 900,000.
    EXPECT_EQ(kvCacheValue(state.caches[3], 0, 0), voice.cacheSnapshot->layers[3].cache[0]);
    // Text rows 100 and 101 plus layer 3 give 103 and 104.
    EXPECT_EQ(kvCacheValue(state.caches[3], 0, 2), 103.0);
    EXPECT_EQ(kvCacheValue(state.caches[3], 0, 3), 104.0);
    EXPECT_EQ(kvCacheValue(state.caches[3], 0, 4), 0.0);

    // No voice rows and no text rows: the cache is the empty one, and the log says so.
    const testing::LogCapture log;
    // Default voice data with no text.
    const State empty = PocketTtsSynthesizer::prefillKVCache(PocketTtsVoiceData{}, {}, model, keys);
    EXPECT_EQ(empty.positions[0].value(0), 0.0);
    EXPECT_EQ(log.entriesContaining("KV cache prefilled to position 0").size(), 1u);
}

TEST_F(PocketTtsKVCacheTest, PrefillRefusesRowsItCannotReadBeforeAnyStep) {
    // The model records its calls, so the count below can show that validation happened before any
    // step ran.
    auto [model, keys] = stepModel({.bundleParameters = Json{{"record", true}}});
    auto negative = clonedVoice(1, 1);
    negative.promptLength = -1;
    auto shortPrompt = clonedVoice(2, 1);
    shortPrompt.audioPrompt.pop_back();
    auto shortRow = kvRows(3, 1);
    shortRow[2].pop_back();

    const struct {
        const char* name;
        PocketTtsVoiceData voice;
        std::vector<std::vector<float>> text;
        const char* detail;
    } cases[] = {
        {"negative prompt length", negative, {}, "voice prompt of 1024 values does not hold -1 rows of 1024"},
        {"prompt one value short", shortPrompt, {}, "voice prompt of 2047 values does not hold 2 rows of 1024"},
        {"text row one value short", clonedVoice(1, 1), shortRow, "text embedding row 2 has 1023 values, expected 1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(processingFailure([&] { PocketTtsSynthesizer::prefillKVCache(c.voice, c.text, model, keys); }),
                  c.detail);
    }
    EXPECT_EQ(callCount("cond_step"), 0u);

    const std::vector<float> values(10);
    // Start 4 with length 7 reaches 11, past the 10 values available.
    EXPECT_EQ(processingFailure([&] { PocketTtsSynthesizer::createConditioningToken(values, 4, 7); }),
              "conditioning row of 7 values at 4 lies outside 10 values");
}

TEST_F(PocketTtsKVCacheTest, ConditioningStepFailsOnAMissingOutput) {
    const KvOutputFailure cases[] = {
        {"cache dropped", {{"dropOutputs", {"new_cache_5_x"}}}, "Missing cond_step cache output: new_cache_5_x"},
        {"position not an array", {{"retypeOutputs", {"pos_3"}}}, "Missing cond_step position output: pos_3"},
    };
    const State empty = PocketTtsSynthesizer::emptyKVCacheState(6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pass-through keeps the state's arrays. The bundle parameters break only the named
        // output.
        auto [model, keys] = stepModel({.mode = StepMode::passThrough, .bundleParameters = c.bundleParameters});
        State state = empty;  // the pass-through model never writes it
        const auto token = PocketTtsSynthesizer::createConditioningToken(kvRows(1, 1)[0], 0, 1024);
        EXPECT_EQ(processingFailure([&] { PocketTtsSynthesizer::runCondStep(token, state, model, keys); }), c.detail);
    }

    // A state that does not fit the keys is refused instead of read past its end.
    auto [model, keys] = stepModel({.mode = StepMode::passThrough});
    // Five layers of state against keys discovered for six.
    State fewer = PocketTtsSynthesizer::emptyKVCacheState(5);
    const auto token = PocketTtsSynthesizer::createConditioningToken(kvRows(1, 1)[0], 0, 1024);
    EXPECT_EQ(processingFailure([&] { PocketTtsSynthesizer::runCondStep(token, fewer, model, keys); }),
              "KV cache of 5 caches and 5 positions does not fit layer keys of 6 caches and 6 positions");
}

TEST_F(PocketTtsKVCacheTest, FlowLMStepGivesTheHiddenOutputAndTheLogit) {
    // Runs once with float32 outputs and once with float16. transformerOut must keep the model's
    // data type.
    for (const bool float16 : {false, true}) {
        SCOPED_TRACE(float16);
        // The hidden_4d extra output is declared alongside the transformer output.
        auto [model, keys] = stepModel({.kind = StepModelKind::flowlmStep,
                                        .mode = StepMode::passThrough,
                                        .eosPosition = 10,
                                        .float16Outputs = float16,
                                        .extraOutputs = {{"hidden_4d", {1, 1, 1024, 1}}}});
        State state = PocketTtsSynthesizer::emptyKVCacheState(6);
        const auto bos = kvFloatArray({32}, 0.5f);
        const auto first = PocketTtsSynthesizer::runFlowLMStep(
            kvFloatArray({1, 1, 32}, std::numeric_limits<float>::quiet_NaN()), bos, state, model, keys);
        EXPECT_EQ(first.transformerOut.dataType(), float16 ? MultiArrayDataType::float16 : MultiArrayDataType::float32);
        EXPECT_EQ(first.transformerOut.value(1023), 0.5);  // position 0, a NaN sequence
        EXPECT_EQ(first.eosLogit, -9.75f);
        const auto second = PocketTtsSynthesizer::runFlowLMStep(kvFloatArray({1, 1, 32}, 0.25f), bos, state, model, keys);
        EXPECT_EQ(second.transformerOut.value(0), 1.25);
        EXPECT_EQ(second.eosLogit, -9.0f);
        // Two steps have advanced every position to 2, even on a pass-through model.
        EXPECT_EQ(state.positions[5].value(0), 2.0);
    }
}

TEST_F(PocketTtsKVCacheTest, FlowLMStepFailures) {
    const auto sequence = kvFloatArray({1, 1, 32}, 1);
    const auto bos = kvFloatArray({32}, 0);
    const State empty = PocketTtsSynthesizer::emptyKVCacheState(6);
    {
        auto [model, keys] = stepModel({.kind = StepModelKind::flowlmStep,
                                        .mode = StepMode::passThrough,
                                        .bundleParameters = Json{{"record", true}}});
        // Without an EOS key the step is refused before the model is called, and the call count of
        // 0 confirms it.
        keys.eosLogit.reset();
        State state = empty;
        EXPECT_EQ(processingFailure([&] { PocketTtsSynthesizer::runFlowLMStep(sequence, bos, state, model, keys); }),
                  "flowlm_step layer keys missing transformer/eos outputs");
        EXPECT_EQ(callCount("flowlm_step"), 0u);
    }
    // Each case breaks one output that the flowlm step reads.
    const KvOutputFailure cases[] = {
        {"hidden output", {{"dropOutputs", {"transformer"}}}, "Missing flowlm_step transformer output"},
        {"logit", {{"retypeOutputs", {"eos_logit"}}}, "Missing flowlm_step EOS logit"},
        {"cache", {{"dropOutputs", {"new_cache_11_x"}}}, "Missing flowlm_step cache output: new_cache_11_x"},
        {"position", {{"dropOutputs", {"pos_0"}}}, "Missing flowlm_step position output: pos_0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [model, keys] = stepModel(
            {.kind = StepModelKind::flowlmStep, .mode = StepMode::passThrough, .bundleParameters = c.bundleParameters});
        State state = empty;  // the pass-through model never writes it
        EXPECT_EQ(processingFailure([&] { PocketTtsSynthesizer::runFlowLMStep(sequence, bos, state, model, keys); }),
                  c.detail);
    }
}

}  // namespace
}  // namespace tessaro
