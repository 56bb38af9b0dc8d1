#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaro {

// One model repository of the service: where its bundles come from and where they are cached.
// A plain value; compare, hash and copy freely from any thread.
class Repo {
public:
    enum class Case : uint8_t {
        vad,
        parakeetV3,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        parakeetCtcZhCn,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming1120,
        nemotronStreaming560,
        nemotronStreaming160,
        nemotronStreaming80,
        diarizer,
        kokoro,
        kokoroAne,
        kokoroAneZh,
        sortformer,
        lseendAmi,
        lseendCallHome,
        lseendDihard2,
        lseendDihard3,
        pocketTts,
        qwen3Asr,
        qwen3AsrInt8,
        multilingualG2p,
        parakeetTdtCtc110m,
        cosyvoice3,
        cohereTranscribeCoreml,
        magpieTts,
        styletts2,
    };

    static constexpr Case vad = Case::vad;
    static constexpr Case parakeetV3 = Case::parakeetV3;
    static constexpr Case parakeetV2 = Case::parakeetV2;
    static constexpr Case parakeetCtc110m = Case::parakeetCtc110m;
    static constexpr Case parakeetCtc06b = Case::parakeetCtc06b;
    static constexpr Case parakeetCtcZhCn = Case::parakeetCtcZhCn;
    static constexpr Case parakeetJa = Case::parakeetJa;
    static constexpr Case parakeetEou160 = Case::parakeetEou160;
    static constexpr Case parakeetEou320 = Case::parakeetEou320;
    static constexpr Case parakeetEou1280 = Case::parakeetEou1280;
    static constexpr Case nemotronStreaming1120 = Case::nemotronStreaming1120;
    static constexpr Case nemotronStreaming560 = Case::nemotronStreaming560;
    static constexpr Case nemotronStreaming160 = Case::nemotronStreaming160;
    static constexpr Case nemotronStreaming80 = Case::nemotronStreaming80;
    static constexpr Case diarizer = Case::diarizer;
    static constexpr Case kokoro = Case::kokoro;
    static constexpr Case kokoroAne = Case::kokoroAne;
    static constexpr Case kokoroAneZh = Case::kokoroAneZh;
    static constexpr Case sortformer = Case::sortformer;
    static constexpr Case lseendAmi = Case::lseendAmi;
    static constexpr Case lseendCallHome = Case::lseendCallHome;
    static constexpr Case lseendDihard2 = Case::lseendDihard2;
    static constexpr Case lseendDihard3 = Case::lseendDihard3;
    static constexpr Case pocketTts = Case::pocketTts;
    static constexpr Case qwen3Asr = Case::qwen3Asr;
    static constexpr Case qwen3AsrInt8 = Case::qwen3AsrInt8;
    static constexpr Case multilingualG2p = Case::multilingualG2p;
    static constexpr Case parakeetTdtCtc110m = Case::parakeetTdtCtc110m;
    static constexpr Case cosyvoice3 = Case::cosyvoice3;
    static constexpr Case cohereTranscribeCoreml = Case::cohereTranscribeCoreml;
    static constexpr Case magpieTts = Case::magpieTts;
    static constexpr Case styletts2 = Case::styletts2;

    constexpr Repo(Case value) : case_(value) {}  // NOLINT: a case is a Repo

    // The case whose repository id is exactly the text (letter case counts), else nothing.
    static std::optional<Repo> fromRawValue(std::string_view rawValue);
    // All 32 cases in declaration order.
    static std::span<const Repo> allCases();

    constexpr Case kind() const noexcept { return case_; }
    // The repository id: owner, "/", repository name and an optional folder inside it.
    const std::string& rawValue() const;
    // The id without the leading owner.
    std::string name() const;
    // The cache folder under a models directory; may name a folder two levels deep.
    std::string folderName() const;
    // The folder inside the remote repository that holds this case's files, if any.
    std::optional<std::string> subPath() const;
    // Owner and repository name as the service addresses it, without any folder.
    std::string remotePath() const;

    friend constexpr bool operator==(Repo a, Repo b) noexcept { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace tessaro

template <>
struct std::hash<tessaro::Repo> {
    size_t operator()(tessaro::Repo repo) const noexcept { return static_cast<size_t>(repo.kind()); }
};
