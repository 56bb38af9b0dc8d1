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

// The checks of readJson around a parse of the text that returns its value.
template <typename Parse>
Json checkedParse(std::string_view text, Parse&& parse) {
    const std::string malformed = describeKind(DecodingError::Kind::dataCorrupted);
    if (textNestsDeeperThan(text, maxJsonDepth)) {
        throw JsonError(malformed + " (arrays and objects nest deeper than " + std::to_string(maxJsonDepth) + " levels)");
    }
    Json value;
    try {
        value = parse();
    } catch (const nlohmann::json::exception& error) {
        // The library's message may quote bytes of the text, which need not be valid UTF-8.
        throw JsonError(malformed + " (" + text::repairUtf8(error.what()) + ")");
    }
    if (!value.is_object() && !value.is_array()) {
        throw JsonError("JSON text did not start with array or object");
    }
    return value;
}

// The parse of readJson and its checks, with the parser's callback (none: keep everything).
Json parseCheckedJson(std::string_view text, const Json::parser_callback_t& callback) {
    return checkedParse(text, [&] { return Json::parse(text.begin(), text.end(), callback); });
}

// The parser's events for readJsonHandingOutMembers: each member of a top-level object is built on
// its own, handed out as it completes and dropped, so the object itself never holds anything (the
// library's own dropping leaves a placeholder per member); any other top level is built whole.
class MemberHandingSax {
public:
    MemberHandingSax(std::string_view skippedKey, const std::function<void(std::string key, Json&& value)>& member,
                     size_t maxMemberValues)
        : skippedKey_(skippedKey), member_(member), maxMemberValues_(maxMemberValues) {}

    Json result() { return isTopLevelObject_ ? Json::object() : std::move(result_); }

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return scalar(Json(value)); }
    bool string(Json::string_t& value) { return scalar(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return scalar(Json(std::move(value))); }
    bool start_object(size_t) { return open(Json::object()); }
    bool start_array(size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& key) {
        if (isTopLevelObject_ && level_ == 1) {
            memberKey_ = std::move(key);
            isSkipping_ = memberKey_ == skippedKey_;
            memberValues_ = 0;
        } else if (!isSkipping_) {
            keys_.back() = std::move(key);
        }
        return true;
    }

    template <typename Exception>
    bool parse_error(size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    // Counted as each value starts, so an oversized member stops before the rest is built.
    void count() {
        if (isTopLevelObject_ && ++memberValues_ > maxMemberValues_) {
            throw JsonMemberTooLarge(memberKey_, maxMemberValues_);
        }
    }

    bool scalar(Json&& value) {
        if (isSkipping_) {
            isSkipping_ = level_ > 1;  // a skipped scalar member ends here
            return true;
        }
        count();
        add(std::move(value));
        return true;
    }

    bool open(Json&& container) {
        if (level_++ == 0 && container.is_object()) {
            isTopLevelObject_ = true;  // never built: its members are handed out
            return true;
        }
        if (isSkipping_) return true;
        count();
        containers_.push_back(std::move(container));
        keys_.emplace_back();
        return true;
    }

    bool close() {
        if (--level_ == 0 && isTopLevelObject_) return true;
        if (isSkipping_) {
            isSkipping_ = level_ > 1;  // a skipped member ends back in the top-level object
            return true;
        }
        Json done = std::move(containers_.back());
        containers_.pop_back();
        keys_.pop_back();
        add(std::move(done));
        return true;
    }

    // A complete value: into its container, else handed out (a member) or kept (the top level).
    void add(Json&& value) {
        if (!containers_.empty()) {
            Json& container = containers_.back();
            if (container.is_object()) {
                container[std::move(keys_.back())] = std::move(value);  // a repeated key: the later value
            } else {
                container.push_back(std::move(value));
            }
        } else if (isTopLevelObject_) {
            member_(std::move(memberKey_), std::move(value));
        } else {
            result_ = std::move(value);
        }
    }

    std::string_view skippedKey_;
    const std::function<void(std::string key, Json&& value)>& member_;
    size_t maxMemberValues_;
    size_t level_ = 0;  // open arrays and objects, the top level's included
    bool isTopLevelObject_ = false;
    bool isSkipping_ = false;
    std::string memberKey_;
    size_t memberValues_ = 0;
    std::vector<Json> containers_;  // the open arrays and objects being built, outermost first
    std::vector<std::string> keys_;  // per open container: the key its next value goes under
    Json result_;
};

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
    MemberHandingSax events(skippedKey, member, maxMemberValues);
    return checkedParse(text, [&] {
        Json::sax_parse(text.begin(), text.end(), &events);
        return events.result();
    });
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
