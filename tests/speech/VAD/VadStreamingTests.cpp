/*
 * Drives VadManager::processStreamingChunk one chunk at a time and checks its speech start and end
 * events, the trigger flag and pending silence it keeps, and how model state carries between
 * calls. Each case feeds chunks filled with one probability into a fresh stream state. It threads
 * each returned state into the next call and compares every chunk's event against a map keyed by
 * chunk index. A last test ties the streaming end sample to segmentSpeech's result for the same
 * probabilities.
 */
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ModelNames.h"
#include "speech/VAD/VadManager.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/vad/VadBundle.h"

namespace tessaro {

// Readable events in test failures.
void PrintTo(const VadStreamEvent& event, std::ostream* out) {
    *out << (event.isStart() ? "start" : "end") << "@" << event.sampleIndex;
    // The time is optional and printed only when the event carries seconds.
    if (event.time) *out << " (" << *event.time << " s)";
}

namespace {

using Kind = VadStreamEvent::Kind;

// One chunk of the stream: its probability (every sample holds it) and its sample count.
struct StreamChunk {
    float probability;
    // Defaults to 4096, the most the model takes per call; the 5000-sample cases override it.
    size_t samples = 4096;
};

std::vector<StreamChunk> chunksOf(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<StreamChunk> chunks;
    // StreamChunk{p} keeps the default 4096 samples.
    for (const auto& [p, count] : runs) chunks.insert(chunks.end(), static_cast<size_t>(count), StreamChunk{p});
    return chunks;
}

// Defaults: onset 0.85, offset 0.7, padding 1600, minimum silence 12000 samples.
struct StreamingCase {
    const char* name;
    std::vector<StreamChunk> chunks;
    std::map<size_t, VadStreamEvent> events;  // by chunk index; every other chunk emits nothing
    bool triggered;                           // after the last chunk
    // The expectations put this at the end of the first silent chunk after speech: speech in
    // chunks 0 to 4 with silence from chunk 5 gives 24576. Speech ends once 12000 more samples
    // have been fed past it, so three silent chunks reach only 8192 and four reach 12288; with
    // 5000-sample chunks, three reach 10000 and four 15000.
    std::optional<int64_t> tempEndSample;     // after the last chunk
    bool returnSeconds = false;
    // Decimal digits of the event time, used only when returnSeconds is set.
    int timeResolution = 1;
    VadSegmentationConfig config = VadSegmentationConfig::defaultConfig();
};

TEST(VadStreamingTest, SpeechEventsChunkByChunk) {
    testing::TemporaryHome home;
    VadManager manager(VadConfig::defaultConfig(),
                       testing::vad::loadVadModel(home.root() / "bundle", {.record = false}));
    // Start first in chunk 3: 12288 padded back by 1600 is 10688, or 0.668 s, shown as 0.7 with
    // one digit and 0.67 with two; an end after speech up to 20480 is 20480 + 1600 = 22080, 1.38
    // s, shown as 1.4. A probability of 0.75 lies between the 0.7 offset and 0.85 onset: inside
    // speech it neither clears nor restarts the pending silence, and outside speech it starts
    // nothing.
    const std::vector<StreamingCase> cases = {
        {"speech in the first chunk", {{0.9f}}, {{0, {Kind::speechStart, 0, std::nullopt}}}, true, std::nullopt},
        {"speech first in the fourth chunk, one digit", chunksOf({{0.1f, 3}, {0.9f, 1}}),
         {{3, {Kind::speechStart, 10688, 0.7}}}, true, std::nullopt, true, 1},
        {"speech first in the fourth chunk, two digits", chunksOf({{0.1f, 3}, {0.9f, 1}}),
         {{3, {Kind::speechStart, 10688, 0.67}}}, true, std::nullopt, true, 2},
        {"a silence pending after three silent chunks", chunksOf({{0.9f, 5}, {0.1f, 3}}),
         {{0, {Kind::speechStart, 0, std::nullopt}}}, true, 24576},
        {"speech ends on the fourth silent chunk", chunksOf({{0.9f, 5}, {0.1f, 4}}),
         {{0, {Kind::speechStart, 0, 0.0}}, {8, {Kind::speechEnd, 22080, 1.4}}}, false, std::nullopt, true, 1},
        {"without seconds the time is absent", chunksOf({{0.9f, 5}, {0.1f, 4}}),
         {{0, {Kind::speechStart, 0, std::nullopt}}, {8, {Kind::speechEnd, 22080, std::nullopt}}}, false,
         std::nullopt},
        {"between the thresholds keeps the pending silence", {{0.9f}, {0.1f}, {0.75f}},
         {{0, {Kind::speechStart, 0, std::nullopt}}}, true, 8192},
        {"and the silence count goes on", {{0.9f}, {0.1f}, {0.75f}, {0.1f}, {0.1f}},
         {{0, {Kind::speechStart, 0, std::nullopt}}, {4, {Kind::speechEnd, 5696, std::nullopt}}}, false,
         std::nullopt},
        {"speech clears the pending silence", {{0.9f}, {0.1f}, {0.9f}}, {{0, {Kind::speechStart, 0, std::nullopt}}},
         true, std::nullopt},
        {"the silence count starts again", {{0.9f}, {0.1f}, {0.9f}, {0.1f}},
         {{0, {Kind::speechStart, 0, std::nullopt}}}, true, 16384},
        {"silence and hesitation outside speech", {{0.1f}, {0.75f}, {0.5f}, {0.1f}}, {}, false, std::nullopt},
        {"no minimum silence", {{0.9f}, {0.9f}, {0.1f}},
         {{0, {Kind::speechStart, 0, std::nullopt}}, {2, {Kind::speechEnd, 9792, std::nullopt}}}, false,
         std::nullopt, false, 1, VadSegmentationConfig(0.15, 0.0)},
        {"chunks of 5000 samples", {{0.9f, 4096}, {0.1f, 5000}, {0.1f, 5000}, {0.1f, 5000}, {0.9f, 5000}},
         {{0, {Kind::speechStart, 0, std::nullopt}}}, true, std::nullopt},
        {"speech ends after chunks of 5000 samples",
         {{0.9f, 4096}, {0.1f, 5000}, {0.1f, 5000}, {0.1f, 5000}, {0.1f, 5000}},
         {{0, {Kind::speechStart, 0, std::nullopt}}, {4, {Kind::speechEnd, 5696, std::nullopt}}}, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from makeStreamState, so no trigger or pending silence leaks between
        // cases.
        VadStreamState state = manager.makeStreamState();
        int64_t fed = 0;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            const std::vector<float> chunk(c.chunks[i].samples, c.chunks[i].probability);
            const VadStreamResult result =
                manager.processStreamingChunk(chunk, state, c.config, c.returnSeconds, c.timeResolution);
            // processedSamples counts every sample fed, including any beyond the 4096 the model
            // sees.
            fed += static_cast<int64_t>(chunk.size());
            // The constant chunk value comes back as the probability, which every case's expected
            // events rely on.
            EXPECT_FLOAT_EQ(result.probability, c.chunks[i].probability);
            EXPECT_EQ(result.state.processedSamples, fed);
            const auto expected = c.events.find(i);
            if (expected == c.events.end()) {
                EXPECT_EQ(result.event, std::nullopt);
            } else {
                EXPECT_EQ(result.event, expected->second);
            }
            // Passing the returned state on is what carries the trigger, pending silence, counts
            // and model state to the next chunk.
            state = result.state;
        }
        EXPECT_EQ(state.triggered, c.triggered);
        EXPECT_EQ(state.tempEndSample, c.tempEndSample);
    }
}

TEST(VadStreamingTest, ModelStateTravelsWithTheStream) {
    testing::TemporaryHome home;
    testing::SyntheticBackend::install().clearRecordedCalls();
    VadManager manager(VadConfig::defaultConfig(), testing::vad::loadVadModel(home.root() / "bundle"));
    // 5000 samples, more than one model call takes, with distinct values i/8192 so the context
    // slice can be located.
    std::vector<float> chunk(5000);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i) / 8192.0f;

    VadStreamState state = manager.makeStreamState();
    for (int call = 0; call < 2; ++call) state = manager.processStreamingChunk(chunk, state).state;
    EXPECT_EQ(state.processedSamples, 10000);
    // The synthetic backend's hidden output is all 2.0 after two calls, and the second call
    // received 1.0, the first call's output, so state is passed forward.
    EXPECT_EQ(state.modelState.hiddenState, std::vector<float>(128, 2.0f));
    // The context is the last 64 samples the model saw, 4032 to 4095 of the chunk, not the chunk's
    // own last samples.
    EXPECT_EQ(state.modelState.context, std::vector<float>(chunk.begin() + 4032, chunk.begin() + 4096));

    // The second call saw the first call's state and only the first 4096 samples of its chunk.
    const auto calls = testing::SyntheticBackend::install().recordedCalls(ModelNames::VAD::sileroVad);
    ASSERT_EQ(calls.size(), 2u);
    // audio_input holds the 64 context values followed by the 4096 new samples.
    const auto audio = testing::multiArrayValues(*calls[1].inputs.featureValue("audio_input")->multiArrayValue());
    EXPECT_EQ(std::vector<double>(audio.begin() + 64, audio.end()),
              std::vector<double>(chunk.begin(), chunk.begin() + 4096));
    EXPECT_EQ(testing::multiArrayValues(*calls[1].inputs.featureValue("hidden_state")->multiArrayValue()),
              std::vector<double>(128, 1.0));
    // Cleared again so these calls do not reach later tests that share the installed backend.
    testing::SyntheticBackend::install().clearRecordedCalls();
}

// The end of speech comes where segmentation puts it for the same probabilities.
TEST(VadStreamingTest, SpeechEndMatchesSegmentation) {
    VadManager manager(true, VadConfig::defaultConfig());
    std::vector<VadResult> results;
    for (float p : {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}) {
        results.push_back({p, p >= 0.85f, 0, VadState::initial()});
    }
    // The same nine chunks as the streaming case "speech ends on the fourth silent chunk", whose
    // end event is also at 22080.
    const auto segments = manager.segmentSpeech(results, 9 * 4096);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].endSample(), 22080);
}

}  // namespace
}  // namespace tessaro
