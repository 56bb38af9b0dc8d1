/*
 * Checks the local sampler, which turns one hidden state into one code per codebook by running the
 * local transformer and drawing from each codebook's logits, and also checks its static top-k
 * helpers. Scripted fixture weights make one hot hidden channel force chosen codes, so the tests
 * can check the end code and the forbidden ids without depending on chance. Random weights plus a
 * recomputation of the transformer's pieces check classifier-free guidance. Generator use is
 * counted by comparing the next output of the sampler's generator with a fresh generator skipped
 * ahead. Bad tables, sizes and shapes must throw inferenceFailed.
 */
#include "speech/TTS/Magpie/LocalTransformer/MagpieLocalSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/Magpie/MagpieConstants.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/Assets/MagpieConstantsLoader.h"
#include "speech/TTS/Magpie/Assets/MagpieLocalTransformerLoader.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/tts/MagpieFixtures.h"

namespace tessaro {
namespace {

// Used to build logits that are fully masked, so softmax has nothing left to normalise.
constexpr float magpieMinusInfinity = -std::numeric_limits<float>::infinity();

// The output a generator gives after `skipped` more, for counting what a call consumed.
uint32_t samplerOutputAfter(uint64_t seed, int skipped) {
    // The seeds in these tests are small, so the cast to 32 bits loses nothing. If the next output
    // of rng.mt() equals samplerOutputAfter(seed, n), the sampler consumed exactly n outputs.
    MagpieMT19937 generator(static_cast<uint32_t>(seed));
    for (int i = 0; i < skipped; ++i) generator.genrandInt32();
    return generator.genrandInt32();
}

// The sampler takes its embedding tables as a shared pointer to const, so every test wraps them
// through this helper.
std::shared_ptr<const MagpieLocalSampler::EmbeddingTables> magpieSharedTables(
    MagpieLocalSampler::EmbeddingTables tables) {
    return std::make_shared<const MagpieLocalSampler::EmbeddingTables>(std::move(tables));
}

// Uses one fixture embedding table per codebook. The guidance test rebuilds the same tables to
// find the rows its expected codes feed back.
MagpieLocalSampler magpieRandomSampler(const MagpieModelConfig& config, uint32_t seed) {
    std::vector<std::vector<float>> tables;
    for (int c = 0; c < config.numCodebooks; ++c) tables.push_back(testing::magpieAudioEmbedding(config, c));
    return MagpieLocalSampler(MagpieLocalTransformer(testing::randomMagpieLocalTransformerWeights(config, seed)),
                              magpieSharedTables(std::move(tables)));
}

// Standard normal values from std::mt19937, separate from the sampler's own generator, so the same
// seed always gives the same hidden state.
std::vector<float> magpieRandomHidden(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) v = normal(generator);
    return values;
}

// Temperature 0 does not skip the draw: sampleTopK still consumes generator output and breaks
// exact ties at random, as the zero-temperature test shows.
MagpieSynthesisOptions magpieGreedyOptions() {
    auto options = MagpieSynthesisOptions::defaultOptions();
    options.temperature = 0.0f;
    return options;
}

class MagpieLocalSamplerTest : public ::testing::Test {
protected:
    // The special ids each read by one hidden channel of codebook 0 (channel 0: code 5, channel 1:
    // the end code, channels 2 to 8: the forbidden ids); codebook 1 reads channel 0 as code 9 and
    // channel 1 as the end code.
    MagpieLocalSamplerTest()
        : config_(testing::smallMagpieConfig()),
          scripted_(MagpieLocalTransformer(testing::scriptedMagpieLocalTransformerWeights(
                        config_, {{5, 2017, 2016, 2018, 2019, 2020, 2021, 2022, 2023}, {9, 2017}})),
                    magpieSharedTables(testing::zeroMagpieAudioEmbeddings(config_))) {}

    // config_ is declared before scripted_, so it is built first; scripted_'s initializer reads
    // config_, and swapping the two declarations would read it before construction.
    MagpieModelConfig config_;
    // Zero embedding tables give every code the same row, so a code drawn earlier cannot change
    // the next codebook's input through its value.
    MagpieLocalSampler scripted_;
};

// The scripted logits dominate, so every seed gives the same codes; only the generator count
// depends on the draws.
TEST_F(MagpieLocalSamplerTest, ScriptedHiddenStatesDecideTheCodes) {
    for (const uint64_t seed : {0u, 1u, 2u, 3u}) {
        MagpieSamplerRng rng(seed);
        const auto options = MagpieSynthesisOptions::defaultOptions();
        EXPECT_EQ(scripted_.sample(testing::oneHotMagpieHidden(config_, 0), std::nullopt, false, options, rng),
                  (std::vector<int32_t>{5, 9}));
        // Two draws per codebook.
        EXPECT_EQ(rng.mt().genrandInt32(), samplerOutputAfter(seed, 4));
    }
}

TEST_F(MagpieLocalSamplerTest, AScriptedConstantsFolderLoadsAndDrawsItsScript) {
    // The road later stages take: a built folder, both loaders, then the sampler.
    const testing::TemporaryHome home;
    testing::MagpieConstantsFolder contents;
    // Channel 0 scripts 11 then 12, and channel 1 scripts 2017 then 13. This proves the loaders
    // keep the codebook order and the output order.
    contents.localTransformer = testing::scriptedMagpieLocalTransformerWeights(config_, {{11, 2017}, {12, 13}});
    contents.audioEmbeddings = testing::zeroMagpieAudioEmbeddings(config_);
    const auto folder = testing::writeMagpieConstantsFolder(home.root() / "constants", contents);
    auto bundle = MagpieConstantsLoader::load(folder);
    const MagpieLocalSampler sampler(MagpieLocalTransformer(MagpieLocalTransformerLoader::load(folder, bundle.config)),
                                     magpieSharedTables(std::move(bundle.audioEmbeddings)));
    // An unseeded generator is enough, because the script fixes the result whatever the draws are.
    MagpieSamplerRng rng(std::nullopt);
    const auto options = MagpieSynthesisOptions::defaultOptions();
    EXPECT_EQ(sampler.sample(testing::oneHotMagpieHidden(config_, 0), std::nullopt, false, options, rng),
              (std::vector<int32_t>{11, 12}));
    // The end code may be drawn here because the forbid flag, the third argument, is false.
    EXPECT_EQ(sampler.sample(testing::oneHotMagpieHidden(config_, 1), std::nullopt, false, options, rng),
              (std::vector<int32_t>{2017, 13}));
}

// Channel 1 scripts the end code in both codebooks, so only the forbid flag decides whether 2017
// can come out.
TEST_F(MagpieLocalSamplerTest, TheEndCodeIsForbiddenOnlyWhenAsked) {
    const auto options = MagpieSynthesisOptions::defaultOptions();
    const auto endHidden = testing::oneHotMagpieHidden(config_, 1);
    for (const uint64_t seed : {0u, 5u}) {
        MagpieSamplerRng allowed(seed);
        EXPECT_EQ(scripted_.sample(endHidden, std::nullopt, false, options, allowed),
                  (std::vector<int32_t>{2017, 2017}));
        MagpieSamplerRng forbidden(seed);
        // With the flag set, the scripted winner is masked and the draw falls among ordinary
        // codes.
        const auto codes = scripted_.sample(endHidden, std::nullopt, true, options, forbidden);
        ASSERT_EQ(codes.size(), 2u);
        for (const int32_t code : codes) {
            EXPECT_NE(code, 2017);
            // The bound 2016 holds because the end code and every forbidden id (2016, 2018 to
            // 2023) are masked together.
            EXPECT_TRUE(code >= 0 && code < 2016) << code;
        }
    }
}

// Channels 2 to 8 script each forbidden id in codebook 0. Only codes[0] is checked, because
// codebook 1's script covers channels 0 and 1 only.
TEST_F(MagpieLocalSamplerTest, TheForbiddenIdsAreNeverDrawn) {
    const auto options = MagpieSynthesisOptions::defaultOptions();
    for (int channel = 2; channel <= 8; ++channel) {
        for (const uint64_t seed : {0u, 1u}) {
            MagpieSamplerRng rng(seed);
            const auto codes =
                scripted_.sample(testing::oneHotMagpieHidden(config_, channel), std::nullopt, false, options, rng);
            EXPECT_TRUE(codes[0] >= 0 && codes[0] < 2016) << "channel " << channel << ": " << codes[0];
        }
    }
}

TEST_F(MagpieLocalSamplerTest, GuidanceAtExactlyOneNeverRunsTheUnconditionalPass) {
    const auto config = testing::smallMagpieConfig();
    const auto sampler = magpieRandomSampler(config, 21);
    const auto hidden = magpieRandomHidden(16, 1);
    // Three values against a 16-wide hidden size, so a projection of this vector would throw.
    const std::vector<float> wrongSize(3, 1.0f);  // would be refused if it were projected
    auto options = MagpieSynthesisOptions::defaultOptions();
    MagpieSamplerRng plain(8);
    MagpieSamplerRng withUnconditional(8);
    // At the default cfgScale of 1.0 the wrong-sized unconditional state is never touched. Equal
    // codes and an equal next generator output show that no pass ran and no draw was added.
    EXPECT_EQ(sampler.sample(hidden, wrongSize, false, options, withUnconditional),
              sampler.sample(hidden, std::nullopt, false, options, plain));
    EXPECT_EQ(withUnconditional.mt().genrandInt32(), plain.mt().genrandInt32());

    // At scale 2 the unconditional state is projected, and its wrong size throws.
    options.cfgScale = 2.0f;
    MagpieSamplerRng guided(8);
    testing::expectErrorCase<MagpieError>(MagpieError::Case::inferenceFailed,
                                          [&] { sampler.sample(hidden, wrongSize, false, options, guided); });
    // Without an unconditional state guidance is off whatever the scale.
    MagpieSamplerRng unguided(8);
    MagpieSamplerRng reference(8);
    // A nullopt unconditional state with scale 2 gives exactly the default-options codes.
    EXPECT_EQ(sampler.sample(hidden, std::nullopt, false, options, unguided),
              sampler.sample(hidden, std::nullopt, false, MagpieSynthesisOptions::defaultOptions(), reference));
}

TEST_F(MagpieLocalSamplerTest, GuidanceMixesTwiceTheConditionalLessTheUnconditional) {
    // Nearly greedy sampling draws the largest mixed logit; the expected codes come from the
    // transformer's own pieces, mixed here as 2 x conditional - 1 x unconditional.
    auto config = testing::smallMagpieConfig();
    // Four codebooks give more frames in which guidance can change a code.
    config.numCodebooks = 4;
    const auto sampler = magpieRandomSampler(config, 31);
    const auto& lt = sampler.localTransformer();
    std::vector<std::vector<float>> tables;
    for (int c = 0; c < config.numCodebooks; ++c) tables.push_back(testing::magpieAudioEmbedding(config, c));

    auto options = magpieGreedyOptions();
    options.cfgScale = 2.0f;
    int differingFrames = 0;
    for (uint32_t trial = 0; trial < 4; ++trial) {
        const auto hidden = magpieRandomHidden(16, 100 + trial);
        const auto uncond = magpieRandomHidden(16, 200 + trial);
        // Both sequences start from their projected hidden state. After each codebook, the chosen
        // code's embedding row is projected and appended to both.
        std::vector<float> conditional = lt.projectInput(hidden);
        std::vector<float> unconditional = lt.projectInput(uncond);
        std::vector<int32_t> expected;
        for (int c = 0; c < config.numCodebooks; ++c) {
            // Runs c + 1 positions and reads the last one (position c, 256 values wide) through
            // codebook c's output projection.
            const auto lastLogits = [&](const std::vector<float>& sequence) {
                const auto out = lt.forward(sequence, c + 1);
                return lt.codebookLogits(std::span(out).subspan(size_t(c) * 256, 256), c);
            };
            const auto cond = lastLogits(conditional);
            const auto uncondLogits = lastLogits(unconditional);
            std::vector<double> mixed(cond.size());
            // Scale s gives uncond + s × (cond − uncond); for s = 2 that is 2·cond − uncond.
            // Example: cond 1.0 and uncond 0.5 give 1.5.
            for (size_t k = 0; k < cond.size(); ++k) mixed[k] = 2.0 * cond[k] - double(uncondLogits[k]);
            // The forbidden ids are masked as the sampler masks them, so argmax cannot pick one.
            for (const int32_t id : MagpieConstants::forbiddenAudioIds) mixed[size_t(id)] = -INFINITY;
            const auto best = size_t(std::max_element(mixed.begin(), mixed.end()) - mixed.begin());
            auto sorted = mixed;
            std::sort(sorted.rbegin(), sorted.rend());
            // A gap above 1e-3 makes the nearly greedy draw land on argmax whatever the seed.
            ASSERT_GT(sorted[0] - sorted[1], 1e-3) << "the draw must be unambiguous";
            expected.push_back(int32_t(best));
            // Row `best` of table c starts at best × 16 because each row is one hidden-width
            // vector.
            const auto row = std::span(tables[size_t(c)]).subspan(best * 16, 16);
            const auto projected = lt.projectInput(row);
            // The same projected code goes into both passes, since only one code is drawn per
            // codebook from the mixed logits.
            conditional.insert(conditional.end(), projected.begin(), projected.end());
            unconditional.insert(unconditional.end(), projected.begin(), projected.end());
        }
        MagpieSamplerRng rng(trial);
        // Nearly greedy sampling makes the seed irrelevant, so trial doubles as the seed.
        EXPECT_EQ(sampler.sample(hidden, uncond, false, options, rng), expected) << "trial " << trial;
        MagpieSamplerRng unguidedRng(trial);
        // The unguided greedy frame must differ from the guided one in at least one of the four
        // trials.
        if (sampler.sample(hidden, std::nullopt, false, magpieGreedyOptions(), unguidedRng) != expected)
            ++differingFrames;
    }
    EXPECT_GT(differingFrames, 0) << "guidance should change some codes";
}

TEST_F(MagpieLocalSamplerTest, TheSameSeedDrawsTheSameCodes) {
    // Built-in sizes: 768-wide hidden states and 8 codebooks.
    const auto config = MagpieModelConfig{};
    const auto sampler = magpieRandomSampler(config, 41);
    const auto hidden = magpieRandomHidden(768, 2);
    const auto uncond = magpieRandomHidden(768, 3);
    auto options = MagpieSynthesisOptions::defaultOptions();
    options.cfgScale = 1.5f;
    std::set<std::vector<int32_t>> frames;
    for (int run = 0; run < 2; ++run) {
        MagpieSamplerRng rng(uint64_t{77});
        // Run 0 forbids the end code and run 1 allows it. With seed 77 both runs must give the
        // same frame.
        const auto codes = sampler.sample(hidden, uncond, run == 0, options, rng);
        ASSERT_EQ(codes.size(), 8u);
        for (const int32_t code : codes) EXPECT_TRUE(code >= 0 && code < 2016) << code;
        frames.insert(codes);
        // 16 outputs means two per codebook for 8 codebooks, even with guidance on; the
        // unconditional pass adds no draws.
        EXPECT_EQ(rng.mt().genrandInt32(), samplerOutputAfter(77, 16));
    }
    EXPECT_EQ(frames.size(), 1u);
}

TEST(MagpieSampleTopKTest, TopKOutsideOneToCountMasksNothing) {
    // Equal logits: every code keeps the probability 1/2024 (or 1/5 among the five kept by top-5),
    // so the draw equals a plain weighted choice on those probabilities with the same seed.
    const std::vector<float> logits(2024, 0.0f);
    std::vector<float> all(2024, 1.0f / 2024.0f);
    std::vector<float> firstFive(2024, 0.0f);
    std::fill_n(firstFive.begin(), 5, 1.0f / 5.0f);
    std::set<int64_t> drawn;
    for (const uint64_t seed : {0u, 1u, 2u, 3u, 4u, 5u}) {
        // k of 0, negative, equal to the count, or above it all leave every code in play.
        for (const int k : {0, -3, 2024, 5000}) {
            MagpieSamplerRng rng(seed);
            MagpieSamplerRng twin(seed);
            const int64_t code = MagpieLocalSampler::sampleTopK(logits, k, 0.6f, rng);
            EXPECT_EQ(code, twin.numpyChoice(all)) << "k " << k;
            drawn.insert(code);
        }
        MagpieSamplerRng rng(seed);
        MagpieSamplerRng twin(seed);
        // With equal logits, top-5 keeps the five lowest indices.
        EXPECT_EQ(MagpieLocalSampler::sampleTopK(logits, 5, 0.6f, rng), twin.numpyChoice(firstFive));
    }
    // A draw above index 5 shows the wide k values really masked nothing.
    EXPECT_GT(*drawn.rbegin(), 5);
}

TEST(MagpieSampleTopKTest, TiesAtTheThresholdKeepExactlyKLowestIndicesFirst) {
    // Sorted descending these are 3, 2, 2, 2, 1, 0, so the threshold for k is the k-th of those:
    // 3, 2, 1 and 0 for k = 1, 3, 5 and 6.
    const std::vector<float> logits = {1, 3, 2, 2, 2, 0};
    EXPECT_EQ(MagpieLocalSampler::topKThreshold(logits, 1), 3.0f);
    EXPECT_EQ(MagpieLocalSampler::topKThreshold(logits, 3), 2.0f);
    EXPECT_EQ(MagpieLocalSampler::topKThreshold(logits, 5), 1.0f);
    EXPECT_EQ(MagpieLocalSampler::topKThreshold(logits, 6), 0.0f);
    EXPECT_THROW(MagpieLocalSampler::topKThreshold(logits, 0), MagpieError);
    // k = 3: 3 and the first two 2s survive; a high temperature spreads the draws over them.
    std::set<int64_t> drawn;
    // At temperature 100 the three kept logits are almost equally likely, so 60 seeds reach all of
    // them. Index 4 never comes out even though it ties at 2, and neither does index 0.
    for (uint64_t seed = 0; seed < 60; ++seed) {
        MagpieSamplerRng rng(seed);
        drawn.insert(MagpieLocalSampler::sampleTopK(logits, 3, 100.0f, rng));
    }
    EXPECT_EQ(drawn, (std::set<int64_t>{1, 2, 3}));
}

TEST(MagpieSampleTopKTest, ZeroTemperatureIsNearlyGreedyAndStillDraws) {
    // Indices 0 and 2 tie for the largest logit, while index 1 is only 1e-5 below them.
    const std::vector<float> logits = {0.5f, 0.5f - 1e-5f, 0.5f, -1.0f};
    // Zero, negative and tiny temperatures all keep only the exact maxima and draw between them.
    for (const float temperature : {0.0f, -1.0f, 1e-9f}) {
        std::set<int64_t> drawn;
        for (uint64_t seed = 0; seed < 30; ++seed) {
            MagpieSamplerRng rng(seed);
            drawn.insert(MagpieLocalSampler::sampleTopK(logits, 0, temperature, rng));
            // Each call still consumes two generator outputs, like a draw at a normal temperature.
            EXPECT_EQ(rng.mt().genrandInt32(), samplerOutputAfter(seed, 2));
        }
        EXPECT_EQ(drawn, (std::set<int64_t>{0, 2})) << temperature;
    }
}

TEST(MagpieSampleTopKTest, UnnormalisableLogitsGiveTheFirstLargestWithoutADraw) {
    const struct {
        const char* name;
        std::vector<float> logits;
        int64_t expected;
    } cases[] = {
        {"all minus infinity", std::vector<float>(2024, magpieMinusInfinity), 0},
        {"plus infinity", {0.0f, std::numeric_limits<float>::infinity(), 1.0f}, 1},
        {"one logit", {magpieMinusInfinity}, 0},
        {"no logits", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MagpieSamplerRng rng(uint64_t{3});
        // When the logits cannot be normalised, the result is the index of the first largest
        // logit: 0 for all −∞, for a single −∞ and for an empty list, and 1 for the +∞ entry.
        EXPECT_EQ(MagpieLocalSampler::sampleTopK(c.logits, 80, 0.6f, rng), c.expected);
        // Equality with the very first output of a fresh generator shows nothing was consumed.
        EXPECT_EQ(rng.mt().genrandInt32(), samplerOutputAfter(3, 0));
    }
}

TEST(MagpieLocalSamplerPreconditionTest, RefusesMissingTablesAndWrongHiddenStates) {
    const auto config = testing::smallMagpieConfig();
    const auto weights = testing::randomMagpieLocalTransformerWeights(config, 1);
    auto oneTable = testing::zeroMagpieAudioEmbeddings(config);
    // Removes the last codebook's table, leaving fewer tables than codebooks.
    oneTable.pop_back();
    auto shortTable = testing::zeroMagpieAudioEmbeddings(config);
    // Table 1 becomes one value short of a whole number of rows.
    shortTable[1].pop_back();
    for (auto* tables : {&oneTable, &shortTable}) {
        testing::expectErrorCase<MagpieError>(MagpieError::Case::inferenceFailed, [&] {
            MagpieLocalSampler(MagpieLocalTransformer(weights), magpieSharedTables(*tables));
        });
    }
    testing::expectErrorCase<MagpieError>(MagpieError::Case::inferenceFailed,
                                          [&] { MagpieLocalSampler(MagpieLocalTransformer(weights), nullptr); });

    const MagpieLocalSampler sampler(MagpieLocalTransformer(weights),
                                     magpieSharedTables(testing::zeroMagpieAudioEmbeddings(config)));
    MagpieSamplerRng rng(uint64_t{1});
    const auto options = MagpieSynthesisOptions::defaultOptions();
    testing::expectErrorCase<MagpieError>(MagpieError::Case::inferenceFailed, [&] {
        // 768 values against a 16-wide model is refused before any transformer work.
        sampler.sample(std::vector<float>(768), std::nullopt, false, options, rng);
    });
    auto guided = options;
    guided.cfgScale = 3.0f;
    testing::expectErrorCase<MagpieError>(MagpieError::Case::inferenceFailed, [&] {
        // With guidance on, a 17-value unconditional state is refused even though the conditional
        // state is the right size.
        sampler.sample(std::vector<float>(16), std::vector<float>(17), false, guided, rng);
    });
}

TEST(MagpieLocalSamplerPreconditionTest, NoCodebooksGiveNoCodes) {
    auto config = testing::smallMagpieConfig();
    config.numCodebooks = 0;
    // Zero codebooks need zero tables, so an empty table list is accepted.
    const MagpieLocalSampler sampler(MagpieLocalTransformer(testing::randomMagpieLocalTransformerWeights(config, 1)),
                                     magpieSharedTables({}));
    MagpieSamplerRng rng(uint64_t{1});
    EXPECT_TRUE(
        sampler.sample(std::vector<float>(16), std::nullopt, false, MagpieSynthesisOptions::defaultOptions(), rng)
            .empty());
}

}  // namespace
}  // namespace tessaro
