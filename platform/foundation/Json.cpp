#include "platform/foundation/Json.h"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/TextFormat.h"
#include "platform/text/Utf8.h"

namespace platform::foundation {

namespace {

const char* describeKind(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::keyNotFound:
        case DecodingError::Kind::valueNotFound:
            return "The data couldn\xE2\x80\x99t be read because it is missing.";
        case DecodingError::Kind::typeMismatch:
        case DecodingError::Kind::dataCorrupted:
            return "The data couldn\xE2\x80\x99t be read because it isn\xE2\x80\x99t in the correct format.";
    }
    return "";
}

template <typename JsonValue>
bool allNumbersFinite(const JsonValue& value) {
    if (value.is_number_float()) return std::isfinite(value.template get<double>());
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (!allNumbersFinite(element)) return false;
        }
    }
    return true;
}

// Counts brackets outside strings, so that hostile nesting is refused before the parser builds
// it. Unbalanced or misplaced brackets are left for the parser to report.
bool textNestsDeeperThan(std::string_view text, size_t maxDepth) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

template <typename JsonValue>
std::string writeCheckedJson(const JsonValue& value, bool prettyPrinted) {
    if (!value.is_object() && !value.is_array()) {
        throw JsonError("Invalid top-level type in JSON write");
    }
    if (!allNumbersFinite(value)) throw JsonError("Invalid number value (infinite or NaN) in JSON write");
    return value.dump(prettyPrinted ? 2 : -1);
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(describeKind(kind)) {}

std::string writeJson(const Json& value, bool prettyPrinted) { return writeCheckedJson(value, prettyPrinted); }

std::string writeJson(const OrderedJson& value, bool prettyPrinted) { return writeCheckedJson(value, prettyPrinted); }

namespace {

// The parse of readJson and its checks, with the parser's callback (none: keep everything).
Json parseCheckedJson(std::string_view text, const Json::parser_callback_t& callback) {
    const std::string malformed = describeKind(DecodingError::Kind::dataCorrupted);
    if (textNestsDeeperThan(text, maxJsonDepth)) {
        throw JsonError(malformed + " (arrays and objects nest deeper than " + std::to_string(maxJsonDepth) + " levels)");
    }
    Json value;
    try {
        value = Json::parse(text.begin(), text.end(), callback);
    } catch (const nlohmann::json::exception& error) {
        // The library's message may quote bytes of the text, which need not be valid UTF-8.
        throw JsonError(malformed + " (" + text::repairUtf8(error.what()) + ")");
    }
    if (!value.is_object() && !value.is_array()) {
        throw JsonError("JSON text did not start with array or object");
    }
    return value;
}

}  // namespace

Json readJson(std::string_view text) { return parseCheckedJson(text, nullptr); }

Json readJsonHandingOutElements(std::string_view text, std::string_view key,
                                const std::function<void(size_t index, Json&& element)>& element) {
    using Event = Json::parse_event_t;
    std::string lastTopLevelKey;
    bool isInsideKey = false;
    size_t index = 0;
    return parseCheckedJson(text, [&](int depth, Event event, Json& parsed) {
        if (depth == 1 && event == Event::key) {
            lastTopLevelKey = parsed.get<std::string>();
        } else if (depth == 1 && event == Event::array_start) {
            // Only the top-level object's key: a top-level array has no keys at depth 1.
            isInsideKey = lastTopLevelKey == key;
            index = 0;
            lastTopLevelKey.clear();
        } else if (depth == 1 && event == Event::array_end) {
            isInsideKey = false;
        } else if (isInsideKey && depth == 2 &&
                   (event == Event::value || event == Event::object_end || event == Event::array_end)) {
            element(index++, std::move(parsed));
            return false;  // handed out, not kept
        }
        return true;
    });
}

JsonMemberTooLarge::JsonMemberTooLarge(std::string key, size_t maxValues)
    : JsonError(std::string(describeKind(DecodingError::Kind::dataCorrupted)) + " (the member " +
                describeQuoted(key) + " holds more than " + std::to_string(maxValues) + " values)"),
      key_(std::move(key)),
      maxValues_(maxValues) {}

Json readJsonHandingOutMembers(std::string_view text, std::string_view skippedKey,
                               const std::function<void(std::string key, Json&& value)>& member,
                               size_t maxMemberValues) {
    using Event = Json::parse_event_t;
    bool isTopLevelObject = false;
    bool isSkipping = false;
    std::string key;
    size_t memberValues = 0;
    Json result = parseCheckedJson(text, [&](int depth, Event event, Json& parsed) {
        if (depth == 0 && event == Event::object_start) isTopLevelObject = true;
        if (!isTopLevelObject || depth < 1) return true;
        if (depth == 1 && event == Event::key) {
            key = parsed.get<std::string>();
            isSkipping = key == skippedKey;
            memberValues = 0;
            return !isSkipping;  // a dropped key leaves its value unbuilt
        }
        // Counted as each value starts, so an oversized member stops before the rest is built.
        if (!isSkipping && (event == Event::value || event == Event::object_start || event == Event::array_start) &&
            ++memberValues > maxMemberValues) {
            throw JsonMemberTooLarge(key, maxMemberValues);
        }
        if (depth == 1 && (event == Event::value || event == Event::object_end || event == Event::array_end)) {
            // A skipped scalar still arrives here; a skipped object or array never ends here.
            if (!isSkipping) member(std::move(key), std::move(parsed));
            return false;  // handed out (or skipped), not kept
        }
        return true;
    });
    // The parser may leave placeholders of members it was told not to keep.
    return isTopLevelObject ? Json::object() : result;
}

Json readJsonFile(const std::filesystem::path& path, size_t maxBytes) {
    return readJson(readFileContents(path, maxBytes));
}

bool nestsDeeperThan(const Json& value, size_t maxDepth) {
    std::vector<std::pair<const Json*, size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth > maxDepth) return true;
        for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

double jsonNumber(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    const std::string text = describe(value);
    double result = static_cast<double>(value);
    std::from_chars(text.data(), text.data() + text.size(), result);
    return result;
}

namespace detail {

void requireObject(const Json& object, const char* key) {
    if (!object.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, key);
}

void throwTypeMismatch(const char* key, const char* expected) {
    throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key) + ": expected " + expected);
}

void throwNumberOutOfRange(const char* key, const std::string& number, const char* type) {
    throw DecodingError(DecodingError::Kind::dataCorrupted,
                        std::string(key) + ": the number " + number + " does not fit in " + type);
}

}  // namespace detail

}  // namespace platform::foundation
