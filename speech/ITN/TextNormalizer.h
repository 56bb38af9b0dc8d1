#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "speech/ASR/Parakeet/ASRResult.h"

namespace tessaro {

// Spoken-to-written text through optional native normalization routines found by name in the
// running process; with the routines absent every call returns its input. Any thread may call;
// the routines must then be safe for concurrent calls.
class TextNormalizer {
public:
    static TextNormalizer& shared();

    // Finds the routines through the given lookup; shared() uses the process's symbol table.
    explicit TextNormalizer(const std::function<void*(const char*)>& lookup);

    bool isNativeAvailable() const noexcept { return nemoNormalize_ != nullptr; }
    std::string normalize(const std::string& text) const;
    std::string normalizeSentence(const std::string& text) const;
    std::string normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const;
    ASRResult normalize(const ASRResult& result) const;
    void addRule(const std::string& spoken, const std::string& written) const;
    bool removeRule(const std::string& spoken) const;
    void clearRules() const;
    int64_t ruleCount() const;
    std::optional<std::string> version() const;

private:
    using NormalizeFn = char* (*)(const char*);
    using NormalizeMaxSpanFn = char* (*)(const char*, uint32_t);
    using FreeFn = void (*)(char*);
    using VersionFn = const char* (*)();
    using AddRuleFn = void (*)(const char*, const char*);
    using RemoveRuleFn = int32_t (*)(const char*);
    using ClearRulesFn = void (*)();
    using RuleCountFn = uint32_t (*)();

    std::optional<std::string> take(char* native) const;
    std::string sentence(const std::string& text, std::optional<uint32_t> maxSpanTokens) const;

    NormalizeFn nemoNormalize_ = nullptr;
    NormalizeFn nemoNormalizeSentence_ = nullptr;
    NormalizeMaxSpanFn nemoNormalizeSentenceMaxSpan_ = nullptr;
    FreeFn nemoFreeString_ = nullptr;
    AddRuleFn nemoAddRule_ = nullptr;
    RemoveRuleFn nemoRemoveRule_ = nullptr;
    ClearRulesFn nemoClearRules_ = nullptr;
    RuleCountFn nemoRuleCount_ = nullptr;
    VersionFn nemoVersion_ = nullptr;
};

}  // namespace tessaro
