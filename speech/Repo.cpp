/*
 * Maps each Repo case to a fixed table row giving its raw value, local folder name, optional sub
 * path inside the remote repository, and remote repository path. Each row sits at the index of its
 * case, which a compile-time check enforces, so lookups by case are direct indexing, while
 * fromRawValue scans the rows. An empty folder name or remote path in a row means the value is
 * derived from name(): the folder by cutting a fixed suffix, the remote path by prefixing the
 * owner. Raw values are turned into std::string once, so rawValue() can return references.
 */
#include "speech/Repo.h"

#include <array>
#include <utility>

namespace tessaro {

namespace {

// Every raw value in the table begins with this 10-character prefix. name() relies on that and
// drops the first 10 characters unchecked.
constexpr std::string_view owner = "Tessarlab/";

struct Row {
    Repo::Case kind;
    const char* rawValue;
    // Empty when the folder name derives from the name by dropping "-coreml".
    const char* fixedFolderName;
    // The conventions differ: subPath uses nullptr for absent, while the other text fields use an
    // empty string and are dereferenced directly, so they must never be null.
    const char* subPath;  // nullptr when the files lie at the repository root
    // Empty when the remote path is the owner and the name.
    const char* fixedRemotePath;
};

// Variant rows of one repository share these constants, so their remote path is the repository
// root rather than their raw value.
constexpr const char* eouRemote = "Tessarlab/parakeet-realtime-eou-120m-coreml";
constexpr const char* nemotronRemote = "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml";
constexpr const char* kokoroRemote = "Tessarlab/kokoro-82m-coreml";
constexpr const char* lseendRemote = "Tessarlab/ls-eend-coreml";
constexpr const char* qwen3Remote = "Tessarlab/qwen3-asr-0.6b-coreml";

using C = Repo::Case;

// In declaration order; the index of a row is its case's value.
constexpr std::array<Row, 32> rows{{
    {C::vad, "Tessarlab/silero-vad-coreml", "", nullptr, ""},
    {C::parakeetV3, "Tessarlab/parakeet-tdt-0.6b-v3-coreml", "", nullptr, ""},
    {C::parakeetV2, "Tessarlab/parakeet-tdt-0.6b-v2-coreml", "", nullptr, ""},
    {C::parakeetCtc110m, "Tessarlab/parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml", nullptr, ""},
    {C::parakeetCtc06b, "Tessarlab/parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml", nullptr, ""},
    {C::parakeetCtcZhCn, "Tessarlab/parakeet-ctc-0.6b-zh-cn-coreml", "parakeet-ctc-zh-cn", nullptr, ""},
    {C::parakeetJa, "Tessarlab/parakeet-0.6b-ja-coreml", "parakeet-ja", nullptr, ""},
    {C::parakeetEou160, "Tessarlab/parakeet-realtime-eou-120m-coreml/160ms", "parakeet-eou-streaming/160ms", "160ms",
     eouRemote},
    {C::parakeetEou320, "Tessarlab/parakeet-realtime-eou-120m-coreml/320ms", "parakeet-eou-streaming/320ms", "320ms",
     eouRemote},
    {C::parakeetEou1280, "Tessarlab/parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-eou-streaming/1280ms",
     "1280ms", eouRemote},
    {C::nemotronStreaming1120, "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron-streaming/1120ms", "nemotron_coreml_1120ms", nemotronRemote},
    {C::nemotronStreaming560, "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron-streaming/560ms",
     "nemotron_coreml_560ms", nemotronRemote},
    {C::nemotronStreaming160, "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml/160ms", "nemotron-streaming/160ms",
     "nemotron_coreml_160ms", nemotronRemote},
    {C::nemotronStreaming80, "Tessarlab/nemotron-speech-streaming-en-0.6b-coreml/80ms", "nemotron-streaming/80ms",
     "nemotron_coreml_80ms", nemotronRemote},
    {C::diarizer, "Tessarlab/speaker-diarization-coreml", "", nullptr, ""},
    {C::kokoro, "Tessarlab/kokoro-82m-coreml", "kokoro", nullptr, ""},
    {C::kokoroAne, "Tessarlab/kokoro-82m-coreml/ANE", "kokoro-82m-coreml/ANE", "ANE", kokoroRemote},
    {C::kokoroAneZh, "Tessarlab/kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml/ANE-zh", "ANE-zh", kokoroRemote},
    {C::sortformer, "Tessarlab/diar-streaming-sortformer-coreml", "sortformer", nullptr, ""},
    {C::lseendAmi, "Tessarlab/ls-eend-coreml/optimized/ami", "ls-eend/ami", "optimized/ami", lseendRemote},
    {C::lseendCallHome, "Tessarlab/ls-eend-coreml/optimized/ch", "ls-eend/ch", "optimized/ch", lseendRemote},
    {C::lseendDihard2, "Tessarlab/ls-eend-coreml/optimized/dih2", "ls-eend/dih2", "optimized/dih2", lseendRemote},
    {C::lseendDihard3, "Tessarlab/ls-eend-coreml/optimized/dih3", "ls-eend/dih3", "optimized/dih3", lseendRemote},
    {C::pocketTts, "Tessarlab/pocket-tts-coreml", "", nullptr, ""},
    {C::qwen3Asr, "Tessarlab/qwen3-asr-0.6b-coreml/f32", "", "f32", qwen3Remote},
    {C::qwen3AsrInt8, "Tessarlab/qwen3-asr-0.6b-coreml/int8", "", "int8", qwen3Remote},
    {C::multilingualG2p, "Tessarlab/charsiu-g2p-byt5-coreml", "", nullptr, ""},
    {C::parakeetTdtCtc110m, "Tessarlab/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m", nullptr, ""},
    {C::cosyvoice3, "Tessarlab/CosyVoice3-0.5B-coreml", "cosyvoice3", nullptr, ""},
    {C::cohereTranscribeCoreml, "Tessarlab/cohere-transcribe-03-2026-coreml/q8", "cohere-transcribe/q8", "q8",
     "Tessarlab/cohere-transcribe-03-2026-coreml"},
    {C::magpieTts, "Tessarlab/magpie-tts-multilingual-357m-coreml", "magpie-tts", nullptr, ""},
    {C::styletts2, "Tessarlab/StyleTTS-2-coreml/iteration_3/compiled", "styletts2", "iteration_3/compiled",
     "Tessarlab/StyleTTS-2-coreml"},
}};

// Evaluated at compile time, so a row inserted out of case order fails the build instead of making
// rowOf return the wrong row.
constexpr bool rowsFollowDeclarationOrder() {
    for (size_t i = 0; i < rows.size(); ++i) {
        if (static_cast<size_t>(rows[i].kind) != i) return false;
    }
    return true;
}
static_assert(rowsFollowDeclarationOrder());

// No bounds check is made; kind must be one of the cases in the table.
const Row& rowOf(Repo::Case kind) { return rows[static_cast<size_t>(kind)]; }

// Built on the first call. Function-local static initialization runs once, even with concurrent
// callers, and the strings live for the whole program.
const std::array<std::string, 32>& rawValues() {
    static const std::array<std::string, 32> values = [] {
        std::array<std::string, 32> out;
        for (size_t i = 0; i < rows.size(); ++i) out[i] = rows[i].rawValue;
        return out;
    }();
    return values;
}

// Expands to one Repo per index 0..N-1, giving a compile-time array in the same order as rows.
template <size_t... I>
constexpr std::array<Repo, sizeof...(I)> makeCases(std::index_sequence<I...>) {
    return {Repo(static_cast<Repo::Case>(I))...};
}
constexpr auto casesInOrder = makeCases(std::make_index_sequence<rows.size()>{});

// Cuts matches left to right and resumes the search at the cut point. For example, with needle
// "-x", "a-xb-x" becomes "ab".
std::string removingAll(std::string text, std::string_view needle) {
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
        text.erase(at, needle.size());
    }
    return text;
}

}  // namespace

// Needs an exact, case-sensitive match against a whole raw value, so an owner-less name or an
// empty view yields nullopt.
std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
    for (const Row& row : rows) {
        if (rawValue == row.rawValue) return Repo(row.kind);
    }
    return std::nullopt;
}

// The span views a static array, so it stays valid for the whole program.
std::span<const Repo> Repo::allCases() { return casesInOrder; }

const std::string& Repo::rawValue() const { return rawValues()[static_cast<size_t>(case_)]; }

// For variant rows the result still ends with the sub path, because only the owner prefix is
// removed.
std::string Repo::name() const { return rawValue().substr(owner.size()); }

std::string Repo::folderName() const {
    const Row& row = rowOf(case_);
    // Rows with a sub path but an empty folder name keep that sub path in the derived folder,
    // since name() includes it.
    if (*row.fixedFolderName != '\0') return row.fixedFolderName;
    return removingAll(name(), "-coreml");
}

std::optional<std::string> Repo::subPath() const {
    const Row& row = rowOf(case_);
    // A null sub path means the files lie at the repository root, which is reported as nullopt
    // rather than an empty string.
    if (row.subPath == nullptr) return std::nullopt;
    return std::string(row.subPath);
}

std::string Repo::remotePath() const {
    const Row& row = rowOf(case_);
    // For rows without a fixed remote path, this rebuilds exactly the raw value.
    if (*row.fixedRemotePath != '\0') return row.fixedRemotePath;
    return std::string(owner) + name();
}

}  // namespace tessaro
