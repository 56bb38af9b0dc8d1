/*
 * Finds which named inputs and outputs of the PocketTTS step models and the Mimi decoder play
 * which role, using each feature's declared multi-array shape and numbers in its name. Layer-key
 * discovery sorts the per-layer cache and position outputs into layer order and, for the flow step
 * model, also picks the transformer and eos outputs. Mimi discovery finds the audio output and
 * pairs each streaming-state input with an output of the same name or shape. Both throw a typed
 * DiscoveryError when counts or matches fall short, so a model that does not fit is rejected while
 * the store loads.
 */
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelKeys.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <set>

#include "platform/foundation/TextFormat.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

using platform::ml::FeatureDescription;
using Shape = std::vector<int64_t>;

// Shapes are compared exactly, dimension by dimension; an output whose declared shape differs in
// any dimension is not classified at all.
const Shape kCacheOutputShape{2, 1, 512, 16, 64};
const Shape kPositionShape{1};
const Shape kTransformerShape{1, 1, 1024};
const Shape kEosShape{1, 1, 1};
const Shape kAudioShape{1, 1, 1920};

// The order in which the decoder's streaming-state inputs are paired with outputs.
constexpr std::array<const char*, 24> kCanonicalMimiStateOrder{
    "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",     "attn1_offset",
    "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev", "res0_conv0_first",
    "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev", "res1_conv0_first",
    "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev", "res2_conv0_first",
    "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};

// Features without a multi-array constraint yield null and are skipped by both discoveries.
const Shape* declaredShape(const FeatureDescription& feature) {
    return feature.multiArrayConstraint ? &feature.multiArrayConstraint->shape : nullptr;
}

// A decimal signed integer filling the whole text, with an optional leading "+" or "-".
std::optional<int64_t> parseSignedDecimal(std::string_view text) {
    // std::from_chars accepts a leading "-" but not "+", so "+" is stripped first; "+-3" is
    // rejected rather than read as -3.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value);
    // Empty text, out-of-range values and trailing characters all give no number: "12a" and
    // "99999999999999999999" both fail.
    if (text.empty() || error != std::errc() || next != end) return std::nullopt;
    return value;
}

// Stable sort by the name's number, names without one last; equal numbers by name (UTF-8 bytes
// compare in Unicode scalar order).
void sortByNumber(std::vector<std::string>& names,
                  const std::function<std::optional<int64_t>(std::string_view)>& numberOf) {
    std::vector<std::pair<int64_t, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names) {
        // Names without a number get the largest int64 as their key, which sorts them after every
        // numbered name. Example: c, a10, b2 sort as b2 (2), a10 (10), c.
        keyed.emplace_back(numberOf(name).value_or(std::numeric_limits<int64_t>::max()), std::move(name));
    }
    std::stable_sort(keyed.begin(), keyed.end());
    // The names were moved into keyed, so every slot is refilled from the sorted pairs.
    for (size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

}  // namespace

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(std::string modelName,
                                                                                     int64_t expectedLayers,
                                                                                     int64_t actualCaches) {
    auto description = "PocketTTS layer-key discovery on " + modelName + ": expected " +
                       std::to_string(expectedLayers) + " cache outputs, found " + std::to_string(actualCaches);
    return {Case::shapeMismatch, std::move(modelName), std::move(description)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(std::string modelName,
                                                                                        int64_t cacheCount,
                                                                                        int64_t positionCount) {
    auto description = "PocketTTS layer-key discovery on " + modelName + ": " + std::to_string(cacheCount) +
                       " cache outputs but " + std::to_string(positionCount) + " position outputs";
    return {Case::positionMismatch, std::move(modelName), std::move(description)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(std::string modelName,
                                                                                            bool hasTransformer,
                                                                                            bool hasEos) {
    auto description = "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                       (hasTransformer ? "true" : "false") + ", eos=" + (hasEos ? "true" : "false") + ")";
    return {Case::missingFlowLMOutputs, std::move(modelName), std::move(description)};
}

std::optional<int64_t> PocketTtsLayerKeys::trailingNumber(std::string_view text) {
    // Walks back over whole grapheme clusters, judging each by its first scalar, so a digit
    // carrying a combining mark joins the run and then fails the ASCII check below.
    const auto characters = platform::text::graphemeClusters(text);
    size_t runStart = characters.size();
    while (runStart > 0) {
        const std::string_view character = characters[runStart - 1];
        size_t i = 0;
        if (platform::text::numericType(platform::text::nextScalar(character, i)) ==
            platform::text::NumericType::none) {
            break;
        }
        --runStart;
    }
    // No trailing numeric cluster means no number, as for "cache" or an empty name.
    if (runStart == characters.size()) return std::nullopt;
    const size_t byteStart = static_cast<size_t>(characters[runStart].data() - text.data());
    const std::string_view run = text.substr(byteStart);
    // The run may hold any Unicode numeric characters, but only an all-ASCII-digit run counts:
    // "pos12" gives 12, and "x-5" gives 5 because "-" is not numeric, while a name ending in a
    // non-ASCII digit or a fraction sign gives none.
    if (!std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return parseSignedDecimal(run);
}

std::optional<int64_t> PocketTtsLayerKeys::cacheLayerIndex(std::string_view name) {
    // Only the number between "new_cache_" and the next "_" counts: "new_cache_5_k" gives (5 - 1)
    // / 2 = 2, "new_cache_6_v" also gives 2, "new_cache_0_x" gives 0 because division truncates
    // toward zero, and a name without the prefix or the underscore gives none and sorts last.
    constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const size_t underscore = rest.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const auto number = parseSignedDecimal(rest.substr(0, underscore));
    if (!number) return std::nullopt;
    // (N - 1) / 2 without overflowing at the smallest N.
    return *number == std::numeric_limits<int64_t>::min() ? *number / 2 : (*number - 1) / 2;
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ml::Model& model, ModelKind kind,
                                                int64_t expectedLayers, const std::string& modelName) {
    PocketTtsLayerKeys keys;
    // Each output lands in the first shape group it matches; a later output of the transformer or
    // eos shape replaces an earlier one, and outputs matching no group are ignored.
    for (const auto& output : model.modelDescription().outputs) {
        const Shape* shape = declaredShape(output);
        if (!shape) continue;
        if (*shape == kCacheOutputShape) {
            keys.cacheKeys.push_back(output.name);
        } else if (*shape == kPositionShape) {
            keys.positionKeys.push_back(output.name);
        } else if (*shape == kTransformerShape) {
            keys.transformerOut = output.name;
        } else if (*shape == kEosShape) {
            keys.eosLogit = output.name;
        }
    }
    // Cache outputs are ordered by their layer index and position outputs by the number their
    // names end with.
    sortByNumber(keys.cacheKeys, cacheLayerIndex);
    sortByNumber(keys.positionKeys, trailingNumber);
    const auto cacheCount = static_cast<int64_t>(keys.cacheKeys.size());
    // The cache count is checked before the position count, so a model short of both reports the
    // cache shortfall.
    if (cacheCount != expectedLayers) throw DiscoveryError::shapeMismatch(modelName, expectedLayers, cacheCount);
    const auto positionCount = static_cast<int64_t>(keys.positionKeys.size());
    if (positionCount != expectedLayers) {
        throw DiscoveryError::positionMismatch(modelName, expectedLayers, positionCount);
    }
    // For the cond step model, any transformer or eos outputs found are dropped, so its keys hold
    // only caches and positions.
    if (kind == ModelKind::condStep) {
        keys.transformerOut.reset();
        keys.eosLogit.reset();
        return keys;
    }
    // Only the flow step model needs both single outputs; if either is missing, discovery throws
    // and the error records which of the two were found.
    if (!keys.transformerOut || !keys.eosLogit) {
        throw DiscoveryError::missingFlowLMOutputs(modelName, keys.transformerOut.has_value(),
                                                   keys.eosLogit.has_value());
    }
    return keys;
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(std::string name,
                                                                                       std::vector<int64_t> shape) {
    auto description = "PocketTTS Mimi decoder: no output of shape " + platform::foundation::describeList(shape) +
                       " for state input '" + name + "'";
    return {Case::unmatchedStateInput, std::move(description), std::move(name), std::move(shape)};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Case::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output", {}, {}};
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ml::Model& model) {
    const auto& description = model.modelDescription();
    PocketTtsMimiKeys keys;
    // The first output declared as [1, 1, 1920] is taken as the audio; without one, discovery
    // stops before looking at any state.
    const auto audio = std::find_if(description.outputs.begin(), description.outputs.end(), [](const auto& output) {
        const Shape* shape = declaredShape(output);
        return shape && *shape == kAudioShape;
    });
    if (audio == description.outputs.end()) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = audio->name;

    for (const auto& input : description.inputs) {
        const Shape* shape = declaredShape(input);
        // Every shaped input except "latent" counts as streaming state, including inputs absent
        // from the canonical order, which then get no mapping.
        if (shape && input.name != "latent") keys.stateShapes[input.name] = *shape;
    }

    std::set<std::string> exactMatches;  // outputs named like a state input
    std::map<Shape, std::vector<std::string>> outputsByShape;
    for (const auto& output : description.outputs) {
        if (output.name == keys.audioOutput) continue;
        // An output named exactly like a state input is kept for that input and left out of shape
        // matching, even when the input is outside the canonical order.
        if (keys.stateShapes.contains(output.name)) {
            exactMatches.insert(output.name);
        } else if (const Shape* shape = declaredShape(output)) {
            outputsByShape[*shape].push_back(output.name);
        }
    }
    // Within one shape, candidates are handed out in the order of their trailing numbers.
    for (auto& [shape, names] : outputsByShape) sortByNumber(names, PocketTtsLayerKeys::trailingNumber);

    std::map<Shape, size_t> nextUnused;
    // Inputs are paired in canonical order, each taking the next unused output of its own shape.
    // Example: if attn0_cache and attn1_cache share a shape whose outputs are out_9 and out_4,
    // attn0_cache gets out_4 and attn1_cache gets out_9.
    for (const char* name : kCanonicalMimiStateOrder) {
        const auto state = keys.stateShapes.find(name);
        if (state == keys.stateShapes.end()) continue;
        if (exactMatches.contains(name)) {
            keys.stateMapping.push_back({name, name});
            continue;
        }
        const auto candidates = outputsByShape.find(state->second);
        size_t& next = nextUnused[state->second];
        // Running out of same-shaped outputs throws, naming the input and its shape; canonical
        // names the model lacks were skipped above.
        if (candidates == outputsByShape.end() || next >= candidates->second.size()) {
            throw DiscoveryError::unmatchedStateInput(name, state->second);
        }
        keys.stateMapping.push_back({name, candidates->second[next++]});
    }
    return keys;
}

}  // namespace tessaro
