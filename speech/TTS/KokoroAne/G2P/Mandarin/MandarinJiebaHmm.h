#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speech/Shared/Error.h"

namespace tessaro {

// Where a character stands in its word; the raw value indexes every table.
enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };

inline constexpr std::array<JiebaHmmState, 4> allJiebaHmmStates = {JiebaHmmState::begin, JiebaHmmState::middle,
                                                                  JiebaHmmState::end, JiebaHmmState::single};
std::optional<JiebaHmmState> jiebaHmmState(int rawValue);

// The word-position model's natural-log probabilities. Files ("jieba_hmm_start.bin",
// "jieba_hmm_trans.bin", "jieba_hmm_emit.bin") are little-endian 32-bit floats without header:
// 4 start values, 16 transitions row by row, and 20-byte emission records (u32 code point, then
// begin, middle, end, single). An immutable value.
class MandarinJiebaHmmTables {
public:
    class LoadError : public Error {
    public:
        enum class Case { truncated, wrongSize };

        static LoadError truncated(std::string name);
        static LoadError wrongSize(std::string name, int64_t expected, int64_t actual);

        Case kind() const noexcept { return kind_; }
        const std::string& name() const noexcept { return name_; }
        int64_t expected() const noexcept { return expected_; }  // wrongSize only
        int64_t actual() const noexcept { return actual_; }      // wrongSize only

    private:
        LoadError(Case kind, std::string description, std::string name, int64_t expected, int64_t actual);

        Case kind_;
        std::string name_;
        int64_t expected_ = 0;
        int64_t actual_ = 0;
    };

    using Row = std::array<double, 4>;
    // Keys are single characters in composed form.
    using Emissions = std::unordered_map<std::string, Row>;

    static constexpr double unknownCharLogProb = -3.14e38;

    MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emissions emit);
    // Throws LoadError.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);

    // Throws LoadError, or the platform's error for a file that cannot be read (later files are
    // then not read).
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    struct Encoded {
        std::string start;
        std::string trans;
        std::string emit;
    };
    // The three files, emission records in ascending order of code point. A record holds one
    // code point, so a character whose composed form has several scalars is left out.
    Encoded encoded() const;

    const Row& start() const noexcept { return start_; }
    const std::array<Row, 4>& trans() const noexcept { return trans_; }
    const Emissions& emit() const noexcept { return emit_; }
    // The character's emissions, matched by canonical equivalence; null when absent.
    const Row* emission(std::string_view character) const;

private:
    Row start_{};
    std::array<Row, 4> trans_{};
    Emissions emit_;
};

// Viterbi word cutting over one run of characters. An immutable value.
class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

    // The words, which joined give the text back.
    std::vector<std::string> segment(std::string_view text) const;

    const MandarinJiebaHmmTables& tables() const noexcept { return tables_; }

private:
    MandarinJiebaHmmTables tables_;
};

}  // namespace tessaro
