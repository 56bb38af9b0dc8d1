/*
 * Tests a per-layer key/value cache that holds, for each decoder layer, a K array, a V array and a
 * one-element position array, all float16 and zero at construction. The cache hands its own arrays
 * to the model as inputs. addOutputBackings registers a second, persistent set of arrays for
 * predictions to write into, and swapBackings exchanges the two sets, so backings must be added
 * before any swap. seedFromPrefillOutputs copies a batched prefill's outputs into the front
 * arrays, while absorbOutputs adopts a step's output arrays layer by layer. Both stop at the first
 * bad layer and leave earlier layers as they are.
 */
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/Magpie/MagpieError.h"
#include "tests/support/ThrownError.h"

namespace tessaro {
namespace {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// True when every element reads exactly 0.0; an array with no elements counts as all zero.
bool allZero(const MultiArray& array) {
    for (int64_t i = 0; i < array.count(); ++i) {
        if (array.value(i) != 0.0) return false;
    }
    return true;
}

// Per layer i a [2, 1, cache, heads, headDim] float16 array whose element j is (i + 1) · 0.5 +
// j mod 64 in the key half and its negation in the value half.
DictionaryFeatureProvider prefillOutputs(int layers, int cache, int heads, int headDim) {
    DictionaryFeatureProvider outputs;
    for (int i = 0; i < layers; ++i) {
        MultiArray array({2, 1, cache, heads, headDim}, MultiArrayDataType::float16);
        // Each prefill output stacks K and V along the leading dimension of 2, so the first half
        // of the elements is K and the second half is V; for a cache of 128 with 2 heads of 2,
        // count is 1024 and half is 512.
        const int64_t half = array.count() / 2;
        for (int64_t j = 0; j < half; ++j) {
            // j mod 64 keeps values at or below 69, where halves are exact in float16, so seeded
            // values compare equal; layer 0, j 65 gives 0.5 + 1 = 1.5.
            const double value = (i + 1) * 0.5 + static_cast<double>(j % 64);
            array.setValue(j, value);
            array.setValue(half + j, -value);
        }
        outputs.set(MagpieKvCache::prefillCacheOutputKeys[static_cast<size_t>(i)], array);
    }
    return outputs;
}

TEST(MagpieKvCacheTest, NewCacheIsZeroAtPositionZero) {
    const MagpieKvCache cache(12, 32, 4, 4);
    EXPECT_EQ(cache.position(), 0);
    EXPECT_TRUE(cache.useOutputBackings);
    ASSERT_EQ(cache.cachesK().size(), 12u);
    std::map<std::string, MultiArray> backings;
    cache.addOutputBackings(backings);
    // 36 backings are 12 layers times K, V and position; with the 36 front arrays that makes the
    // 72 arrays checked below.
    EXPECT_EQ(backings.size(), 36u);
    std::vector<MultiArray> all(cache.cachesK().begin(), cache.cachesK().end());
    all.insert(all.end(), cache.cachesV().begin(), cache.cachesV().end());
    all.insert(all.end(), cache.positions().begin(), cache.positions().end());
    for (const auto& [name, array] : backings) all.push_back(array);
    ASSERT_EQ(all.size(), 72u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].dataType(), MultiArrayDataType::float16) << i;
        EXPECT_TRUE(allZero(all[i])) << i;
    }
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(cache.cachesK()[i].shape(), std::vector<int64_t>({1, 32, 4, 4}));
        EXPECT_EQ(cache.cachesV()[i].shape(), std::vector<int64_t>({1, 32, 4, 4}));
        EXPECT_EQ(cache.positions()[i].shape(), std::vector<int64_t>({1}));
    }
    EXPECT_EQ(backings.at("new_k").shape(), std::vector<int64_t>({1, 32, 4, 4}));
    // var_2039 is the backing that becomes layer 11's position array after a swap, as the next
    // test shows.
    EXPECT_EQ(backings.at("var_2039").shape(), std::vector<int64_t>({1}));
}

TEST(MagpieKvCacheTest, InputsAndBackingsCarryTheModelsNames) {
    MagpieKvCache cache(12, 8, 2, 2);
    DictionaryFeatureProvider features;
    cache.addInputs(features);
    const auto names = features.featureNames();
    ASSERT_EQ(names.size(), 36u);
    EXPECT_EQ(names.front(), "cache_k0");
    EXPECT_EQ(names.back(), "position11");
    // The inputs are the cache's own arrays rather than copies, so whatever the cache holds is
    // what the next prediction reads.
    EXPECT_TRUE(features.multiArray("cache_v11")->isSameObject(cache.cachesV()[11]));
    EXPECT_TRUE(features.multiArray("position3")->isSameObject(cache.positions()[3]));

    std::map<std::string, MultiArray> backings;
    cache.addOutputBackings(backings);
    const MultiArray front = cache.cachesK()[0];
    // After a swap, layer 0's K is the array registered as new_k_1, so output names do not follow
    // layer numbers.
    const MultiArray back = backings.at("new_k_1");
    EXPECT_FALSE(front.isSameObject(back));
    cache.swapBackings();
    EXPECT_TRUE(cache.cachesK()[0].isSameObject(back));
    EXPECT_TRUE(cache.positions()[11].isSameObject(backings.at("var_2039")));
    // A second swap restores the fronts, and adding backings again returns the same objects, so
    // both sets are kept and reused rather than reallocated.
    cache.swapBackings();
    EXPECT_TRUE(cache.cachesK()[0].isSameObject(front));
    std::map<std::string, MultiArray> again;
    cache.addOutputBackings(again);
    EXPECT_TRUE(again.at("new_v").isSameObject(backings.at("new_v")));
}

TEST(MagpieKvCacheTest, LayerCountsTheModelsCannotNameAreRefused) {
    // The model names come from 12-entry tables, so 13 layers fails at construction with
    // inferenceFailed; 0 layers is allowed and adds no inputs.
    const auto error = testing::errorThrownBy<MagpieError>([] { MagpieKvCache(13, 8, 2, 2); });
    EXPECT_EQ(error.kind(), MagpieError::Case::inferenceFailed);
    const MagpieKvCache none(0, 8, 2, 2);
    EXPECT_EQ(none.position(), 0);
    DictionaryFeatureProvider features;
    none.addInputs(features);
    EXPECT_TRUE(features.featureNames().empty());
}

TEST(MagpieKvCacheTest, SeedingCopiesBothHalvesAndSetsThePosition) {
    MagpieKvCache cache(12, 128, 2, 2);
    std::map<std::string, MultiArray> backings;
    cache.addOutputBackings(backings);
    const MultiArray frontK = cache.cachesK()[5];
    cache.seedFromPrefillOutputs(prefillOutputs(12, 128, 2, 2), 110);
    EXPECT_EQ(cache.position(), 110);
    // Elements per half: cache 128 × 2 heads × head size 2 = 512; checking every 13th element
    // covers both halves without reading them all.
    const int64_t half = 128 * 2 * 2;
    for (int layer = 0; layer < 12; ++layer) {
        const auto& k = cache.cachesK()[static_cast<size_t>(layer)];
        const auto& v = cache.cachesV()[static_cast<size_t>(layer)];
        EXPECT_EQ(cache.positions()[static_cast<size_t>(layer)].value(0), 110.0);
        for (int64_t j = 0; j < half; j += 13) {
            const double expected = (layer + 1) * 0.5 + static_cast<double>(j % 64);
            ASSERT_EQ(k.value(j), expected) << layer << " " << j;
            ASSERT_EQ(v.value(j), -expected) << layer << " " << j;
        }
    }
    // Copied into the existing front arrays; the back buffers stay zero.
    EXPECT_TRUE(cache.cachesK()[5].isSameObject(frontK));
    // Seeding copies rather than swaps, so no backing receives data.
    for (const auto& [name, array] : backings) EXPECT_TRUE(allZero(array)) << name;
}

TEST(MagpieKvCacheTest, PrefillOutputsOfAnotherKindAreRefused) {
    // Each case gives the outputs, the cache geometry, the exact message, and how many leading
    // layers are already seeded when the error is thrown.
    struct Case {
        std::string name;
        DictionaryFeatureProvider outputs;
        int layers;
        int cacheLength;
        std::string message;
        int seededLayers;
    };
    DictionaryFeatureProvider wrongShape;
    wrongShape.set("var_208", MultiArray({2, 1, 256, 12, 64}, MultiArrayDataType::float16));
    DictionaryFeatureProvider float32 = prefillOutputs(2, 8, 2, 2);
    float32.set("var_208", MultiArray({2, 1, 8, 2, 2}, MultiArrayDataType::float32));
    DictionaryFeatureProvider secondMissing = prefillOutputs(1, 8, 2, 2);
    std::vector<Case> cases;
    // A cache length of 512 picks 12 heads of 64 at construction, so the expected shape is [2, 1,
    // 512, 12, 64] and a 256-long output is refused.
    cases.push_back({"shape", wrongShape, 1, 512,
                     "Magpie decoder_prefill inference failed: prefill output var_208 has unexpected shape "
                     "[2, 1, 256, 12, 64]", 0});
    cases.push_back({"dtype", float32, 2, 8,
                     "Magpie decoder_prefill inference failed: prefill output var_208 dtype is 65568, expected fp16", 0});
    // Outputs exist for layer 0 only; seeding runs layer by layer, so layer 0 keeps position 110
    // and its values when layer 1's key var_374 is missing.
    cases.push_back({"missing", secondMissing, 2, 8,
                     "Magpie decoder_prefill inference failed: missing prefill output key var_374", 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MagpieKvCache cache(c.layers, c.cacheLength, c.cacheLength == 512 ? 12 : 2, c.cacheLength == 512 ? 64 : 2);
        const auto error = testing::errorThrownBy<MagpieError>([&] { cache.seedFromPrefillOutputs(c.outputs, 110); });
        EXPECT_STREQ(error.what(), c.message.c_str());
        // A refusal is not rolled back: seeded layers keep their values and the remaining layers
        // stay zero.
        for (int layer = 0; layer < c.layers; ++layer) {
            const bool seeded = layer < c.seededLayers;
            EXPECT_EQ(cache.positions()[static_cast<size_t>(layer)].value(0), seeded ? 110.0 : 0.0) << layer;
            EXPECT_EQ(allZero(cache.cachesK()[static_cast<size_t>(layer)]), !seeded) << layer;
        }
    }
}

TEST(MagpieKvCacheTest, AbsorbReplacesWholeLayersUpToTheFirstMissingOutput) {
    // The three name tables for step outputs; each pass removes one table's entry for layer 2.
    const std::vector<const std::array<const char*, 12>*> tables{
        &MagpieKvCache::cacheKOutputKeys, &MagpieKvCache::cacheVOutputKeys, &MagpieKvCache::positionOutputKeys};
    const std::vector<std::string> messages{"missing K cache output key new_k_5", "missing V cache output key new_v_5",
                                            "missing position output key var_509"};
    for (size_t dropped = 0; dropped < tables.size(); ++dropped) {
        SCOPED_TRACE(messages[dropped]);
        MagpieKvCache cache(4, 8, 2, 2);
        DictionaryFeatureProvider outputs;
        for (size_t layer = 0; layer < 4; ++layer) {
            for (size_t table = 0; table < tables.size(); ++table) {
                if (layer == 2 && table == dropped) continue;
                const std::vector<int64_t> shape =
                    table == 2 ? std::vector<int64_t>{1} : std::vector<int64_t>{1, 8, 2, 2};
                MultiArray array(shape, MultiArrayDataType::float16);
                // Layer n's arrays hold n + 1, so layer 0's position array reads 1.
                array.fill(static_cast<double>(layer + 1));
                outputs.set((*tables[table])[layer], array);
            }
        }
        const std::vector<MultiArray> before = cache.cachesK();
        const auto error = testing::errorThrownBy<MagpieError>([&] { cache.absorbOutputs(outputs); });
        EXPECT_EQ(error.text(), "decoder_step");
        EXPECT_EQ(error.secondText(), messages[dropped]);
        for (size_t layer = 0; layer < 4; ++layer) {
            // Only layers 0 and 1 are replaced, and by the output objects themselves. A layer is
            // taken only when its K, V and position outputs are all present; layer 2 lacks one, so
            // layer 3 is never reached.
            const bool replaced = layer < 2;
            EXPECT_EQ(cache.cachesK()[layer].isSameObject(*outputs.multiArray(MagpieKvCache::cacheKOutputKeys[layer])),
                      replaced) << layer;
            EXPECT_EQ(cache.cachesK()[layer].isSameObject(before[layer]), !replaced) << layer;
            EXPECT_EQ(cache.positions()[layer].value(0), replaced ? static_cast<double>(layer + 1) : 0.0) << layer;
        }
        // position() reads layer 0's position array, here the absorbed 1, even though the absorb
        // failed.
        EXPECT_EQ(cache.position(), 1);
    }
}

}  // namespace
}  // namespace tessaro
