#include "platform/foundation/Json.h"

#include <charconv>
#include <cmath>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/TextFormat.h"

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

bool allNumbersFinite(const Json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (!allNumbersFinite(element)) return false;
        }
    }
    return true;
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), description_(describeKind(kind)) {}

std::string writeJson(const Json& value, bool prettyPrinted) {
    if (!value.is_object() && !value.is_array()) {
        throw JsonError("Invalid top-level type in JSON write");
    }
    if (!allNumbersFinite(value)) throw JsonError("Invalid number value (infinite or NaN) in JSON write");
    return value.dump(prettyPrinted ? 2 : -1);
}

Json readJson(std::string_view text) {
    Json value;
    try {
        value = Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& error) {
        throw JsonError(std::string("The data couldn\xE2\x80\x99t be read because it isn\xE2\x80\x99t in the correct format. (") +
                        error.what() + ")");
    }
    if (!value.is_object() && !value.is_array()) {
        throw JsonError("JSON text did not start with array or object");
    }
    return value;
}

Json readJsonFile(const std::filesystem::path& path, size_t maxBytes) {
    return readJson(readFileContents(path, maxBytes));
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

}  // namespace detail

}  // namespace platform::foundation
