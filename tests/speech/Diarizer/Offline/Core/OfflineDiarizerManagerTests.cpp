/*
 * Tests OfflineDiarizerManager end to end over synthetic models. The audio comes from scripted
 * level spans, either written as WAV files or passed as samples in memory. The runs are checked
 * for speaker ids, DER against the script, exact log lines, timings, the speaker database, and
 * whether temporary sample files and model threads are left behind. The static steps after
 * embedding extraction are then tested one at a time: training selection, centroids, cosine
 * assignment and the chunk assignment table. JSON export of embeddings comes last. Each fixture
 * manager loads its models into a fresh folder at the reduced test sample rate. Each LogCapture is
 * opened before the call whose messages it must see.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "platform/ml/ModelError.h"
#include "speech/Diarizer/Core/DiarizationDER.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThreadProbe.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/diarizer/OfflineModels.h"
#include "tests/support/diarizer/SpeakerFixtures.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace offline = testing::offline;
using Vectors = std::vector<std::vector<double>>;
using Labels = std::vector<int64_t>;

// Levels of the synthetic models: 1 is voice A alone (local speaker 0, embedding voice 1), 2 is
// voice B alone (local speaker 1, voice 2), 4 both at once.
constexpr float voiceA = 1.0f;
constexpr float voiceB = 2.0f;
constexpr float bothVoices = 4.0f;

// Turns of at least 2 s changing in silences of at least 0.5 s.
const std::vector<offline::LevelSpan> conversation = {
    {0.0, 5.0, voiceA}, {6.0, 11.0, voiceB}, {12.0, 17.0, voiceA}, {17.5, 21.0, voiceB}, {22.0, 25.0, voiceA}};
// Length of the conversation, which leaves 1 s of silence after the last turn ends at 25 s.
constexpr double conversationSeconds = 26.0;

// Labels a span "A" only when its level is voiceA and "B" otherwise, so it fits only scripts of
// pure A and B turns.
std::vector<DERSpeakerSegment> referenceOf(const std::vector<offline::LevelSpan>& script) {
    std::vector<DERSpeakerSegment> reference;
    for (const auto& span : script) reference.push_back({span.level == voiceA ? "A" : "B", span.start, span.end});
    return reference;
}

// The hypothesis uses the result's ids (S1, S2), not A and B. The tests still expect a DER of
// exactly 0, so the score cannot depend on the names matching.
std::vector<DERSpeakerSegment> hypothesisOf(const DiarizationResult& result) {
    std::vector<DERSpeakerSegment> hypothesis;
    for (const auto& segment : result.segments) {
        hypothesis.push_back({segment.speakerId(), segment.startTimeSeconds(), segment.endTimeSeconds()});
    }
    return hypothesis;
}

// Distinct ids, sorted, so comparisons do not depend on segment order.
std::vector<std::string> speakerIds(const DiarizationResult& result) {
    std::vector<std::string> ids;
    for (const auto& segment : result.segments) {
        if (std::find(ids.begin(), ids.end(), segment.speakerId()) == ids.end()) ids.push_back(segment.speakerId());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The error_code overload turns a missing or unreadable folder into an empty list instead of
// throwing. Tests compare the list before and after a run to show the run left no such file.
std::vector<fs::path> temporarySampleFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename().string().starts_with("tessaro-streaming-")) files.push_back(entry.path());
    }
    return files;
}

// Runs at a tenth of the usual rate: windows of 16000 samples keep the synthetic models quick.
constexpr int64_t testSampleRate = 1600;

// Samples in memory at the test rate, for runs that skip file loading.
std::vector<float> scriptedAudio(double seconds, const std::vector<offline::LevelSpan>& script) {
    return offline::scriptedLevels(seconds, script, testSampleRate);
}

class OfflineDiarizerManagerTest : public ::testing::Test {
protected:
    // Lowers the configured segmentation rate to the rate at which every scripted signal here is
    // generated.
    static OfflineDiarizerConfig testConfig() {
        auto config = OfflineDiarizerConfig::defaultConfig();
        config.segmentation.sampleRate = testSampleRate;
        return config;
    }

    // Both arguments are taken by value, so the window sizes and disabled recording are set on
    // copies. Each call increments modelFolders_, so managers built in one test (as in the case
    // loop) never share a model folder. The compilation time passed in is the one the timing tests
    // later read back.
    OfflineDiarizerManager managerWith(offline::OfflineModelSet set = {}, OfflineDiarizerConfig config = testConfig()) {
        // 10 s at 1600 Hz is the 16000-sample window the constant's comment refers to.
        set.segmentation.windowSamples = 10 * testSampleRate;
        set.fbank.windowSamples = 10 * testSampleRate;
        for (auto* extras : {&set.segmentationExtras, &set.fbankExtras, &set.embeddingExtras}) extras->isRecorded = false;
        OfflineDiarizerManager manager(std::move(config));
        manager.initialize(offline::loadOfflineModelSet(home_.root() / ("models" + std::to_string(++modelFolders_)), set,
                                                        std::vector<double>(128, 1.0), compilationSeconds));
        return manager;
    }

    // Models whose predictions touch the probe, so a test can see that their threads ended.
    offline::OfflineModelSet probedModels() const {
        // All three models report to the same probe, so threadsSeen and threadsRunning count
        // across the whole pipeline.
        offline::OfflineModelSet set;
        set.segmentationExtras.threadProbe = probe_.id();
        set.fbankExtras.threadProbe = probe_.id();
        set.embeddingExtras.threadProbe = probe_.id();
        return set;
    }

    fs::path writeConversation(const std::vector<offline::LevelSpan>& script, double seconds, uint32_t sampleRate = testSampleRate,
                               uint16_t channels = 1) {
        // The same mono signal goes into every channel, so a stereo file carries the same speech
        // in each one.
        const auto mono = offline::scriptedLevels(seconds, script, sampleRate);
        std::vector<std::vector<float>> planes(channels, mono);
        // files_ numbers each file, so several recordings written in one test do not overwrite
        // each other.
        const fs::path path = home_.root() / ("conversation-" + std::to_string(++files_) + ".wav");
        testing::writeWavFile(path, testing::interleave(planes), sampleRate, channels, testing::WavEncoding::float32);
        return path;
    }

    // Exact binary value (a power of two), so tests can compare it with EXPECT_EQ after it passes
    // through the manager.
    static constexpr double compilationSeconds = 0.25;
    testing::TemporaryHome home_;
    testing::ThreadProbe probe_;
    int modelFolders_ = 0;
    int files_ = 0;
};

TEST_F(OfflineDiarizerManagerTest, AConversationFileGivesTheScriptedTurns) {
    auto manager = managerWith();
    // Snapshot taken before the run; the last check compares it with the folder afterwards.
    const auto before = temporarySampleFiles(home_.temporary());
    testing::LogCapture capture;
    const auto result = manager.process(writeConversation(conversation, conversationSeconds));
    // The assignment histogram lists its labels in ascending order.
    const auto clustered = capture.entriesContaining("Clustering completed in ");
    // One clustering line per run; its regex requires exactly two centroids and a histogram with
    // labels 0 and 1.
    ASSERT_EQ(clustered.size(), 1u);
    EXPECT_TRUE(std::regex_match(clustered[0].message,
                                 std::regex("Clustering completed in [0-9.e-]+s with 2 centroids \\(assignment histogram: "
                                            "\\[0: [0-9]+, 1: [0-9]+\\]\\)")))
        << clustered[0].message;

    EXPECT_EQ(speakerIds(result), (std::vector<std::string>{"S1", "S2"}));
    const auto score = DiarizationDER::compute(referenceOf(conversation), hypothesisOf(result), 0.01, 0.5);
    EXPECT_EQ(score.der, 0.0) << "confusion " << score.confusion << ", miss " << score.miss << ", false alarm "
                              << score.falseAlarm;
    // Segments come out in time order and do not overlap.
    for (size_t i = 1; i < result.segments.size(); ++i) {
        EXPECT_LE(result.segments[i - 1].endTimeSeconds(), result.segments[i].startTimeSeconds());
    }

    // The database holds each speaker's centroid, the embedding its segments carry, and the
    // centroids point at the two voices.
    ASSERT_TRUE(result.speakerDatabase);
    ASSERT_EQ(result.speakerDatabase->size(), 2u);
    // Each segment carries exactly its speaker's stored centroid.
    for (const auto& segment : result.segments) EXPECT_EQ(segment.embedding(), result.speakerDatabase->at(segment.speakerId()));
    // Sums run in double over a's length and assume b is at least as long. All-zero vectors would
    // give 0/0, which is NaN.
    const auto cosineTo = [](const std::vector<float>& a, const std::vector<float>& b) {
        double dot = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            dot += a[i] * b[i];
            aa += a[i] * a[i];
            bb += b[i] * b[i];
        }
        return dot / std::sqrt(aa * bb);
    };
    // The first segment starts at 0 s, inside voice A's turn, so its centroid should point along
    // voice direction 1.
    const auto& first = result.speakerDatabase->at(result.segments.front().speakerId());
    EXPECT_GT(cosineTo(first, offline::voiceDirection(1)), 0.999);

    ASSERT_TRUE(result.timings);
    const auto& timings = *result.timings;
    // Exact equality: the compilation time given at load is reported unchanged.
    EXPECT_EQ(timings.modelCompilationSeconds(), compilationSeconds);
    EXPECT_GT(timings.audioLoadingSeconds(), 0.0);
    for (const double seconds : {timings.segmentationSeconds(), timings.embeddingExtractionSeconds(),
                                 timings.speakerClusteringSeconds(), timings.postProcessingSeconds()}) {
        EXPECT_GE(seconds, 0.0);
    }
    // The total covers at least model compilation plus audio loading.
    EXPECT_GE(timings.totalProcessingSeconds(), compilationSeconds + timings.audioLoadingSeconds());
    EXPECT_EQ(temporarySampleFiles(home_.temporary()), before);
}

TEST_F(OfflineDiarizerManagerTest, OverlapAndOtherFileFormats) {
    offline::OfflineModelSet set;
    set.segmentationExtras.usesPeakLevels = true;
    auto manager = managerWith(set);
    // 44.1 kHz stereo gives the same speakers at the same turns.
    const auto converted = manager.process(writeConversation(conversation, conversationSeconds, 44100, 2));
    EXPECT_EQ(speakerIds(converted), (std::vector<std::string>{"S1", "S2"}));
    EXPECT_EQ(DiarizationDER::compute(referenceOf(conversation), hypothesisOf(converted), 0.01, 0.5).der, 0.0);

    // A overlaps B from 5 to 6 s: the earlier speaker keeps the contested second.
    const std::vector<offline::LevelSpan> overlapping = {
        {0.0, 5.0, voiceA}, {5.0, 6.0, bothVoices}, {6.0, 11.0, voiceB}, {12.0, 16.0, voiceA}};
    // The overlapping script is not passed to referenceOf, whose A/B labelling has no case for
    // bothVoices; the segments are checked directly.
    const auto result = manager.process(writeConversation(overlapping, 17.0));
    ASSERT_GE(result.segments.size(), 2u);
    const auto& a = result.segments[0];
    const auto& b = result.segments[1];
    EXPECT_NE(a.speakerId(), b.speakerId());
    // Boundaries are checked within 0.25 s, so the bothVoices second from 5 to 6 s must end up in
    // A's segment.
    EXPECT_NEAR(a.startTimeSeconds(), 0.0, 0.25);
    EXPECT_NEAR(a.endTimeSeconds(), 6.0, 0.25);
    EXPECT_NEAR(b.startTimeSeconds(), 6.0, 0.25);
    EXPECT_NEAR(b.endTimeSeconds(), 11.0, 0.25);
}

TEST_F(OfflineDiarizerManagerTest, SamplesInMemoryCountNoLoadingTime) {
    auto manager = managerWith();
    const auto result = manager.process(scriptedAudio(conversationSeconds, conversation));
    EXPECT_EQ(DiarizationDER::compute(referenceOf(conversation), hypothesisOf(result), 0.01, 0.5).der, 0.0);
    ASSERT_TRUE(result.timings);
    // In-memory samples skip loading, so its time is exactly 0 while compilation is still
    // reported.
    EXPECT_EQ(result.timings->audioLoadingSeconds(), 0.0);
    EXPECT_EQ(result.timings->modelCompilationSeconds(), compilationSeconds);
}

TEST_F(OfflineDiarizerManagerTest, RecordingsWithoutSpeech) {
    auto manager = managerWith();
    // An empty buffer fails with noSpeechDetected.
    EXPECT_EQ(testing::errorThrownBy<OfflineDiarizationError>([&] { manager.process(std::vector<float>{}); }).kind(),
              OfflineDiarizationError::Case::noSpeechDetected);

    // The capture starts only here, so the counts below refer to the silent run alone.
    testing::LogCapture capture;
    EXPECT_EQ(testing::errorThrownBy<OfflineDiarizationError>([&] { manager.process(std::vector<float>(3 * testSampleRate, 0.0f)); }).kind(),
              OfflineDiarizationError::Case::noSpeechDetected);
    // Three seconds of silence still pass through segmentation and extraction: one segmentation
    // line and an extraction of 0 vectors are logged before the same error is thrown.
    EXPECT_EQ(capture.entriesContaining("Segmentation completed in ").size(), 1u);
    EXPECT_EQ(capture.entriesContaining("Embedding extraction produced 0 vectors in ").size(), 1u);
}

TEST_F(OfflineDiarizerManagerTest, TrainingSelectionAndSpeakerCounts) {
    struct Case {
        const char* name;
        std::vector<offline::LevelSpan> script;
        double seconds;
        int64_t nanVoice;
        std::optional<int64_t> numSpeakers;
        // Training embeddings against all of them.
        std::function<bool(int64_t, int64_t)> training;
        std::string centroidLine;
        std::vector<std::string> speakers;
    };
    // 3 s of speech in 3 s: only the first window holds enough of it for an embedding.
    const std::vector<offline::LevelSpan> shortSpeech = {{0.0, 3.0, voiceA}};
    // The three predicates receive the training count and the total parsed from the log line. all
    // also requires more than one embedding, which keeps it apart from exactlyOne.
    const auto exactlyOne = [](int64_t training, int64_t total) { return training == 1 && total == 1; };
    const auto all = [](int64_t training, int64_t total) { return training == total && total > 1; };
    const auto fewer = [](int64_t training, int64_t total) { return training > 0 && training < total; };
    const std::vector<Case> cases = {
        {"one embedding", shortSpeech, 3.0, -1, {}, exactlyOne, "with 1 centroids", {"S1"}},
        // Voice B's embeddings are left out of training, yet assigned (to label 0: all scores NaN).
        {"some embeddings NaN", conversation, conversationSeconds, 2, {}, fewer, "with 1 centroids", {"S1"}},
        {"no constraint", conversation, conversationSeconds, -1, {}, all, "with 2 centroids", {"S1", "S2"}},
        // Three speakers asked of two voices: the k-means centroids are used.
        {"three speakers asked", conversation, conversationSeconds, -1, 3, all, "with 3 centroids", {}},
    };
    // Each case builds its own manager from a fresh model set and config, so nanVoice and
    // numSpeakers do not carry over.
    for (const auto& c : cases) {
        auto set = offline::OfflineModelSet{};
        // The cases that set -1 expect every embedding to be used for training.
        set.embeddingExtras.nanVoice = c.nanVoice;
        auto config = testConfig();
        config.clustering.numSpeakers = c.numSpeakers;
        auto manager = managerWith(set, config);
        testing::LogCapture capture;
        const auto result = manager.process(scriptedAudio(c.seconds, c.script));
        const auto lines = capture.entriesContaining("Clustering will use ");
        ASSERT_EQ(lines.size(), 1u) << c.name;
        std::smatch counts;
        // Captures 1 is the training count and 2 the total; both are parsed with stoll.
        ASSERT_TRUE(std::regex_match(lines[0].message, counts, std::regex("Clustering will use ([0-9]+)/([0-9]+) embeddings \\(NaN filtered\\)")))
            << lines[0].message;
        EXPECT_TRUE(c.training(std::stoll(counts[1]), std::stoll(counts[2]))) << c.name << ": " << lines[0].message;
        if (!c.centroidLine.empty()) {
            EXPECT_EQ(capture.entriesContaining(c.centroidLine).size(), 1u) << c.name;
        }
        // The three-speakers case leaves speakers empty, so its ids go unchecked and only its
        // centroid count is checked.
        if (!c.speakers.empty()) {
            EXPECT_EQ(speakerIds(result), c.speakers) << c.name;
        }
        if (std::string(c.name) == "one embedding") {
            // VBx still runs on the one embedding.
            bool vbxLogged = false;
            // Looks for any log entry in the OfflineVBx category among everything captured during
            // the one-embedding run.
            for (const auto& entry : capture.entries()) vbxLogged = vbxLogged || entry.category == "OfflineVBx";
            EXPECT_TRUE(vbxLogged);
        }
    }
}

TEST_F(OfflineDiarizerManagerTest, AnEmbeddingModelWithoutOneFiniteEmbeddingFailsBeforeClustering) {
    auto set = offline::OfflineModelSet{};
    // The script below holds only voice A, so no embedding is finite.
    set.embeddingExtras.nanVoice = 1;
    auto manager = managerWith(set);
    testing::LogCapture capture;
    const auto error = testing::errorThrownBy<OfflineDiarizationError>(
        [&] { manager.process(scriptedAudio(12.0, {{0.0, 12.0, voiceA}})); });
    EXPECT_EQ(error.kind(), OfflineDiarizationError::Case::processingFailed);
    // The message is the processing failure text followed by the embedding count.
    EXPECT_TRUE(std::regex_match(std::string(error.what()),
                                 std::regex("Processing failed: Embedding model produced no finite embedding \\([0-9]+ embeddings\\)")))
        << error.what();
    // Neither the clustering line nor any OfflineAHC entry appears, which shows the failure came
    // before clustering started.
    EXPECT_TRUE(capture.entriesContaining("Clustering will use ").empty());
    for (const auto& entry : capture.entries()) EXPECT_NE(entry.category, "OfflineAHC");
}

TEST_F(OfflineDiarizerManagerTest, ASegmentationFailurePassesThroughAndLeavesNoThread) {
    // 80 s make two batches of windows: the second one fails (prediction 1 is the warm-up).
    auto set = probedModels();
    // The third prediction is the first one of the second batch.
    set.segmentationExtras.failingFromPrediction = 3;
    auto manager = managerWith(set);
    const std::vector<offline::LevelSpan> script = {{0.0, 40.0, voiceA}, {41.0, 80.0, voiceB}};
    // The segmentation model's ModelError reaches the caller as it is, not wrapped in an
    // OfflineDiarizationError.
    const auto error = testing::errorThrownBy<platform::ml::ModelError>([&] { manager.process(scriptedAudio(80.0, script)); });
    EXPECT_NE(std::string(error.what()).find("synthetic segmentation failure"), std::string::npos) << error.what();
    // At least two threads touched the probe, yet none is still running when the error reaches the
    // test.
    EXPECT_GE(probe_.threadsSeen(), 2);
    EXPECT_EQ(probe_.threadsRunning(), 0);
}

TEST_F(OfflineDiarizerManagerTest, AnExtractionFailureIsReportedOnceTheSegmentationHasEnded) {
    auto set = probedModels();
    // With the embedding model's output dropped, the run ends in processingFailed and not in a
    // model error.
    set.embedding.dropOutput = true;
    auto manager = managerWith(set);
    testing::LogCapture capture;
    const auto error = testing::errorThrownBy<OfflineDiarizationError>(
        [&] { manager.process(scriptedAudio(conversationSeconds, conversation)); });
    EXPECT_EQ(error.kind(), OfflineDiarizationError::Case::processingFailed);
    // The segmentation went through every window before the failure came out.
    EXPECT_EQ(capture.entriesContaining("Segmentation timings: windows=13 ").size(), 1u);
    EXPECT_EQ(probe_.threadsRunning(), 0);
}

TEST_F(OfflineDiarizerManagerTest, AFailedRunRemovesItsTemporaryFile) {
    auto config = testConfig();
    // The parent folder does not exist, so the export fails after clustering.
    config.exportSettings.embeddingsPath = (home_.root() / "missing-folder" / "embeddings.json").string();
    auto manager = managerWith({}, config);
    const auto before = temporarySampleFiles(home_.temporary());
    const auto error = testing::errorThrownBy<platform::foundation::PlatformException>(
        [&] { manager.process(writeConversation(conversation, conversationSeconds)); });
    // The platform error names the export path. The temporary sample file made while loading the
    // WAV is still removed, and no export file appears.
    EXPECT_EQ(error.error().path, fs::path(*config.exportSettings.embeddingsPath));
    EXPECT_EQ(temporarySampleFiles(home_.temporary()), before);
    EXPECT_FALSE(fs::exists(*config.exportSettings.embeddingsPath));
}

TEST_F(OfflineDiarizerManagerTest, ARunExportsItsEmbeddingsWithTheirClusters) {
    const fs::path path = home_.root() / "embeddings.json";
    // Old text in the file must be replaced entirely; leftover bytes would make the JSON
    // unparsable.
    testing::writeFileContents(path, "old contents that are longer than nothing");
    auto config = testConfig();
    config.exportSettings.embeddingsPath = path.string();
    auto manager = managerWith({}, config);
    testing::LogCapture capture;
    static_cast<void>(manager.process(scriptedAudio(conversationSeconds, conversation)));
    const auto records = platform::foundation::readJson(testing::readFileContents(path));
    ASSERT_TRUE(records.is_array());
    ASSERT_FALSE(records.empty());
    std::set<int64_t> clusters;
    for (const auto& record : records) clusters.insert(record.at("cluster").get<int64_t>());
    // Both cluster labels 0 and 1 occur, matching the two speakers.
    EXPECT_EQ(clusters, (std::set<int64_t>{0, 1}));
    // The log line's count equals the number of records written.
    EXPECT_EQ(capture.entriesContaining("Exported " + std::to_string(records.size()) + " embeddings to " + path.string()).size(),
              1u);
}

// The steps after extraction, each alone.

TimedEmbedding timedEmbedding(int64_t chunk, int64_t speaker, std::vector<float> values = std::vector<float>(256, 0.5f)) {
    // Frames are fixed at 3 to 40, while times shift by 2 s per chunk: chunk 0 spans 0.1 to 1/3 s,
    // chunk 4 spans 8.1 to about 8.333 s. The values 1/3 and -2.5e-8 need full precision, which
    // the export test checks by comparing the read-back values exactly.
    TimedEmbedding embedding;
    embedding.chunkIndex = chunk;
    embedding.speakerIndex = speaker;
    embedding.startFrame = 3;
    embedding.endFrame = 40;
    embedding.startTime = 0.1 + static_cast<double>(chunk) * 2;
    embedding.endTime = 1.0 / 3.0 + static_cast<double>(chunk) * 2;
    embedding.embedding256 = std::move(values);
    embedding.rho128.assign(128, 0.1);
    embedding.rho128[1] = -2.5e-8;
    return embedding;
}

TEST(OfflineDiarizerRunStepsTest, TrainingSelectionKeepsFiniteEmbeddings) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto withValue = [](float value) {
        std::vector<float> values(256, 0.5f);
        values[7] = value;
        return values;
    };
    // An empty list selects nothing.
    EXPECT_TRUE(OfflineDiarizerManager::selectTrainingEmbeddings({}).empty());
    // Only index 0 is all finite: a NaN, +infinity or -infinity in any one of the 256 values
    // excludes an embedding.
    EXPECT_EQ(OfflineDiarizerManager::selectTrainingEmbeddings(
                  {timedEmbedding(0, 0), timedEmbedding(0, 1, withValue(nan)), timedEmbedding(1, 0, withValue(testing::infinity))}),
              Labels{0});
    EXPECT_TRUE(OfflineDiarizerManager::selectTrainingEmbeddings(
                    {timedEmbedding(0, 0, withValue(nan)), timedEmbedding(0, 1, withValue(-testing::infinity))})
                    .empty());
}

TEST(OfflineDiarizerRunStepsTest, CentroidsFromVBxClustersOrTheFallback) {
    // Initial labels put (1,0) and (3,0) in cluster 1 and (0,2) in cluster 0.
    const Vectors training = {{1, 0}, {3, 0}, {0, 2}};
    const Labels initial = {1, 1, 0};
    struct Case {
        const char* name;
        VBxOutput vbx;
        Vectors expected;
    };
    VBxOutput adjusted;
    adjusted.wasAdjusted = true;
    adjusted.centroids = {{9, 9}, {-1, 0}};
    adjusted.gamma = {{1, 0}, {1, 0}, {0, 1}};
    adjusted.pi = {0.5, 0.5};
    VBxOutput weighted;
    weighted.gamma = {{0.5, 0.5, 0}, {0.5, 0.5, 0}, {0, 0, 1}};
    weighted.pi = {0.6, 1e-7, 0.4};  // speaker 1 is not above 1e-7
    VBxOutput inactive;
    inactive.gamma = weighted.gamma;
    inactive.pi = {1e-7, 0, 1e-8};
    // Weighted case: speaker 0 has weights 0.5, 0.5, 0, giving (2,0); speaker 2 puts weight 1 on
    // (0,2). Speaker 1's prior of 1e-7 drops it. With no active prior, or with no gamma, the
    // initial clusters are used in ascending label order: label 0 gives (0,2), label 1 the mean
    // (2,0).
    const std::vector<Case> cases = {
        {"adjusted centroids as they are", adjusted, adjusted.centroids},
        {"gamma-weighted means of active speakers", weighted, {{2, 0}, {0, 2}}},
        {"every prior at or below 1e-7: initial clusters, labels ascending", inactive, {{0, 2}, {2, 0}}},
        {"no gamma: initial clusters", VBxOutput{}, {{0, 2}, {2, 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(OfflineDiarizerManager::computeCentroids(training, c.vbx, initial), c.expected) << c.name;
    // No training vectors give no centroids, even when VBx supplies adjusted ones.
    EXPECT_TRUE(OfflineDiarizerManager::computeCentroids({}, adjusted, {}).empty());
    // Two labels for three training vectors give nothing.
    EXPECT_TRUE(OfflineDiarizerManager::computeCentroidsFromClusters(training, {0, 1}).empty());

    // Agglomerative clustering gave nothing: no centroid, so one fallback mean and label 0 for all.
    EXPECT_TRUE(OfflineDiarizerManager::computeCentroids(training, VBxOutput{}, {}).empty());
    // The fallback is the mean of all three: (1+3+0)/3 = 4/3 and (0+0+2)/3 = 2/3.
    const auto fallback = OfflineDiarizerManager::computeFallbackCentroids(training);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_NEAR(fallback[0][0], 4.0 / 3.0, 1e-15);
    EXPECT_NEAR(fallback[0][1], 2.0 / 3.0, 1e-15);
    EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings(training, fallback), (Labels{0, 0, 0}));
    EXPECT_TRUE(OfflineDiarizerManager::computeFallbackCentroids({}).empty());
}

TEST(OfflineDiarizerRunStepsTest, AssignmentByCosineSimilarity) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Vectors centroids = {{1, 0}, {0, 5}, {1, 1, 1}};
    struct Case {
        const char* name;
        Vectors embeddings;
        Vectors centroids;
        Labels expected;
    };
    // (0.1,0.2) lies nearer the point (1,0), at about 0.92 against 4.8, but its cosine with (0,5)
    // is about 0.89 against 0.45 with (1,0), so it gets label 1. (1,1) scores about 0.707 with
    // both 2-d centroids, and the tie goes to 0. (-1,-1) scores about -0.707 with both 2-d
    // centroids and 0 with the 3-d one, so it gets 2.
    const std::vector<Case> cases = {
        {"nearest direction, not nearest point", {{10, 1}, {0.1, 0.2}}, centroids, {0, 1}},
        {"ties go to the lower index", {{1, 1}}, centroids, {0}},
        {"a NaN score never wins", {{nan, 1}}, {{1, 0}, {0, 5}}, {0}},
        // A centroid of another length scores 0, which beats negative similarities.
        {"other lengths score 0", {{-1, -1}}, centroids, {2}},
        {"no centroid: label 0", {{1, 0}, {0, 1}}, {}, {0, 0}},
        {"no embedding", {}, centroids, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings(c.embeddings, c.centroids), c.expected) << c.name;
    }
}

// The table is numChunks by numSpeakers, filled with -2. Labels are read by embedding position,
// and the last argument bounds the label values.
TEST(OfflineDiarizerRunStepsTest, ChunkAssignmentsMarkUnassignedSpeakersWithMinusTwo) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 3;
    const std::vector<TimedEmbedding> embeddings = {timedEmbedding(0, 0), timedEmbedding(1, 2), timedEmbedding(2, 0),
                                                    timedEmbedding(0, 3), timedEmbedding(1, 1), timedEmbedding(0, 0),
                                                    timedEmbedding(1, 0)};
    // Outside the table (window 2, speaker 3), a label not below the count (2) or negative, and no
    // label at all (the last embedding) leave -2; a later embedding of one cell overwrites.
    const Labels labels = {1, 0, 1, 1, 2, 0};
    // Trace: embedding 0 sets cell (0,0) to 1 and embedding 1 sets (1,2) to 0. Embeddings 2 and 3
    // lie outside the table, embedding 4's label 2 is not below 2, embedding 5 overwrites (0,0)
    // with 0, and embedding 6 has no label.
    EXPECT_EQ(OfflineDiarizerManager::buildChunkAssignments(segmentation, embeddings, labels, 2),
              (std::vector<Labels>{{0, -2, -2}, {-2, -2, 0}}));
    EXPECT_EQ(OfflineDiarizerManager::buildChunkAssignments(segmentation, embeddings, {-1}, 2),
              (std::vector<Labels>{{-2, -2, -2}, {-2, -2, -2}}));
}

// The manager is default constructed and never initialized; export needs no loaded models.
class OfflineEmbeddingsExportTest : public ::testing::Test {
protected:
    testing::TemporaryHome home_;
    OfflineDiarizerManager manager_;
};

TEST_F(OfflineEmbeddingsExportTest, WritesACompactArrayOfNineKeyRecords) {
    const fs::path path = home_.root() / "export.json";
    // Longer than the output, so any trace of it would show that the file was appended to or only
    // partly overwritten.
    testing::writeFileContents(path, std::string(4096, 'x'));  // replaced, not appended to
    std::vector<float> values(256, 0.1f);
    values[0] = 1.0f / 3.0f;
    const std::vector<TimedEmbedding> embeddings = {timedEmbedding(0, 1, values), timedEmbedding(4, 2)};
    struct Case {
        const char* name;
        Labels labels;
        std::vector<int64_t> clusters;
    };
    // With fewer labels than embeddings, the unlabelled embedding's cluster is written as -1.
    for (const Case& c : {Case{"two labels", {3, 0}, {3, 0}}, Case{"missing labels", {5}, {5, -1}}}) {
        testing::LogCapture capture;
        manager_.exportEmbeddings(embeddings, c.labels, path.string());
        const std::string text = testing::readFileContents(path);
        // The output holds no space or newline at all.
        EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << c.name;
        // The keys of a record stand in the order of its fields (records hold no nested object).
        const std::string first = text.substr(0, text.find('}'));
        size_t at = 0;
        for (const char* key : {"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime", "endTime",
                                "embedding256", "rho128", "cluster"}) {
            // Each search starts where the previous key was found, so a key out of order is not
            // found.
            const size_t found = first.find('"' + std::string(key) + "\":", at);
            ASSERT_NE(found, std::string::npos) << c.name << ": " << key << " out of order in " << first.substr(0, 80);
            at = found;
        }
        const auto records = platform::foundation::readJson(text);
        ASSERT_EQ(records.size(), 2u) << c.name;
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& record = records[i];
            const auto& embedding = embeddings[i];
            EXPECT_EQ(record.size(), 9u) << c.name;
            EXPECT_EQ(record.at("chunkIndex").get<int64_t>(), embedding.chunkIndex);
            EXPECT_EQ(record.at("speakerIndex").get<int64_t>(), embedding.speakerIndex);
            EXPECT_EQ(record.at("startFrame").get<int64_t>(), embedding.startFrame);
            EXPECT_EQ(record.at("endFrame").get<int64_t>(), embedding.endFrame);
            // Exact equality: times such as 1/3 must come back at full double precision.
            EXPECT_EQ(record.at("startTime").get<double>(), embedding.startTime);
            EXPECT_EQ(record.at("endTime").get<double>(), embedding.endTime);
            EXPECT_EQ(record.at("embedding256").get<std::vector<float>>(), embedding.embedding256);
            EXPECT_EQ(record.at("rho128").get<std::vector<double>>(), embedding.rho128);
            EXPECT_EQ(record.at("cluster").get<int64_t>(), c.clusters[i]) << c.name;
        }
        EXPECT_EQ(capture.entriesContaining("Exported 2 embeddings to " + path.string()).size(), 1u) << c.name;
    }
}

TEST_F(OfflineEmbeddingsExportTest, FailuresWriteNothing) {
    const fs::path path = home_.root() / "export.json";
    testing::writeFileContents(path, "before");
    std::vector<float> values(256, 0.0f);
    values[9] = std::numeric_limits<float>::quiet_NaN();
    // A NaN value makes the JSON writer throw before the file is touched, so the old contents
    // survive.
    static_cast<void>(testing::errorThrownBy<platform::foundation::JsonError>(
        [&] { manager_.exportEmbeddings({timedEmbedding(0, 0), timedEmbedding(0, 1, values)}, {0, 0}, path.string()); }));
    EXPECT_EQ(testing::readFileContents(path), "before");

    const fs::path unwritable = home_.root() / "no-such-folder" / "export.json";
    const auto error = testing::errorThrownBy<platform::foundation::PlatformException>(
        [&] { manager_.exportEmbeddings({timedEmbedding(0, 0)}, {0}, unwritable.string()); });
    // A missing folder gives a platform error carrying the target path.
    EXPECT_EQ(error.error().path, unwritable);
}

}  // namespace
}  // namespace tessaro
