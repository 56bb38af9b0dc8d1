// The Mandarin front end of one request, as the mandarin Kokoro variant runs it without the g2pW
// model: number reading, text normalization, phrase and HMM segmentation, erhua, tone sandhi and
// bopomofo spelling over a page of prose. The dictionary and the HMM tables are fixtures made
// from the prose itself: every hanzi has a reading (every seventh two), two- and three-character
// phrases cover part of each run, and every hanzi has emissions, so the HMM cuts what the phrases
// leave. Reported in input characters (grapheme clusters) per second; the range argument is the
// number of times the page repeats.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "tests/support/RepeatedText.h"

namespace {

const std::string mandarinPage =
    "清晨的小镇还没有完全醒来，街边的早点铺已经冒出了热气。老王把第一笼包子端上桌，笑着招呼来往的行人。"
    "远处的河面上漂着一层薄雾，几只白鹭从芦苇丛里飞起，又落在对岸的石头上。孩子们背着书包走过石桥，"
    "一边走一边讨论昨天的作业。那天是2024年3月15日，气温大约18度，空气里有花儿的香味。\n"
    "到了中午，太阳晒得屋顶发亮，市场里的人越来越多。卖菜的阿姨把青菜、萝卜和番茄摆得整整齐齐，"
    "还不忘提醒顾客今天的黄瓜特别新鲜，一斤只要3.5元。一个年轻人在书店门口停下来，翻看一本关于长江的游记，"
    "看得入了迷，连手机响了好几次都没有听见。\n"
    "傍晚时分，风从山那边吹过来，带着一点凉意。人们陆续回到家里，厨房里传出切菜和炒菜的声音。"
    "爷爷坐在院子里喝茶，给孙女讲他年轻时走南闯北的故事：他去过很多城市，也见过大海和沙漠，"
    "可是最想念的还是这条安静的小河。夜深了，小镇的灯一盏一盏地熄灭，只剩下月亮静静地挂在天上。"
    "明天，这里的生活又会像往常一样开始。\n";

constexpr std::array<std::string_view, 30> benchReadings = {
    "mā",  "lí",   "hǎo",  "shì",  "zhōng", "guó",  "rén", "dà",   "xiǎo", "shuǐ",
    "tiān", "kāi", "xué",  "shēng", "wǒ",   "nǐ",   "tā",  "lái",  "qù",   "bù",
    "yī",  "ér",   "sān",  "wén",  "jiā",   "nián", "yuè", "chūn", "fēng", "yǔ",
};

bool isBenchHanzi(std::string_view character) {
    size_t i = 0;
    const char32_t scalar = platform::text::nextScalar(character, i);
    return scalar >= 0x4E00 && scalar <= 0x9FFF;
}

struct MandarinBenchFixture {
    tessaro::MandarinPinyinDict dict;
    tessaro::MandarinJiebaHmm hmm;
};

MandarinBenchFixture makeMandarinBenchFixture(const std::string& page) {
    tessaro::MandarinPinyinDict::Singles singles;
    tessaro::MandarinJiebaHmmTables::Emissions emit;
    std::unordered_map<std::string, std::string> firstReadings;
    std::vector<std::vector<std::string_view>> runs(1);
    for (const std::string_view character : platform::text::graphemeClusters(page)) {
        if (!isBenchHanzi(character)) {
            if (!runs.back().empty()) runs.emplace_back();
            continue;
        }
        runs.back().push_back(character);
        size_t i = 0;
        const char32_t scalar = platform::text::nextScalar(character, i);
        if (singles.contains(scalar)) continue;
        const size_t n = singles.size();
        std::vector<std::string> readings = {std::string(benchReadings[n % benchReadings.size()])};
        if (n % 7 == 0) readings.emplace_back(benchReadings[(n + 11) % benchReadings.size()]);
        firstReadings.emplace(character, readings.front());
        singles.emplace(scalar, std::move(readings));
        // Spread-out but fixed log probabilities, so the Viterbi path really varies.
        const double spread = static_cast<double>(scalar % 97) / 97.0;
        emit.emplace(character, tessaro::MandarinJiebaHmmTables::Row{-6.0 - spread, -7.5 + spread, -6.5 + spread / 2,
                                                                     -7.0 - spread / 3});
    }
    tessaro::MandarinPinyinDict::Phrases phrases;
    for (const auto& run : runs) {
        for (size_t start = 0; start + 2 <= run.size(); start += 5) {
            const size_t length = start % 2 == 0 ? 2 : 3;
            if (start + length > run.size()) break;
            std::string text;
            std::vector<std::string> readings;
            for (size_t j = start; j < start + length; ++j) {
                text += run[j];
                readings.push_back(firstReadings.at(std::string(run[j])));
            }
            phrases.emplace(std::move(text), std::move(readings));
        }
    }
    const double never = -std::numeric_limits<double>::infinity();
    tessaro::MandarinJiebaHmmTables tables({-0.26, never, never, -1.46},
                                           {{{never, -0.92, -0.51, never},
                                             {never, -1.26, -0.33, never},
                                             {-0.59, never, never, -0.81},
                                             {-0.72, never, never, -0.67}}},
                                           std::move(emit));
    return {tessaro::MandarinPinyinDict(std::move(phrases), std::move(singles)), tessaro::MandarinJiebaHmm(std::move(tables))};
}

void BM_MandarinG2PPhonemize(benchmark::State& state) {
    const std::string text = tessaro::testing::repeatedText(mandarinPage, static_cast<size_t>(state.range(0)));
    auto fixture = makeMandarinBenchFixture(mandarinPage);
    const tessaro::MandarinG2P g2p(std::move(fixture.dict), std::move(fixture.hmm), nullptr);
    for (auto _ : state) {
        const std::string phonemes = g2p.phonemize(text);
        benchmark::DoNotOptimize(phonemes.data());
    }
    const auto characters = platform::text::graphemeCount(text);
    state.counters["chars/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * characters), benchmark::Counter::kIsRate);
    state.counters["characters"] = static_cast<double>(characters);
}
BENCHMARK(BM_MandarinG2PPhonemize)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
