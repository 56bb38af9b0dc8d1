#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

// JSON reading and writing with the other platform's rules: the top level is an array or an
// object, and a NaN or an infinity cannot be written. Include only where JSON is read or written.
namespace platform::foundation {

using Json = nlohmann::json;
// Keeps the keys of its objects in insertion order, for types whose written form fixes the order.
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that is read; the top-level array or object is level 1.
// Copying, writing and comparing values recurse once per level, so deeper text is refused before
// anything is built from it.
inline constexpr size_t maxJsonDepth = 512;

// Malformed text, a top level that is not an array or object, or a value that cannot be written.
class JsonError : public std::exception {
public:
    explicit JsonError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A keyed decoding failure; what() is the platform's localized text, detail() names the key.
class DecodingError : public std::exception {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    DecodingError(Kind kind, std::string detail);
    const char* what() const noexcept override { return description_.c_str(); }
    Kind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    std::string detail_;
    std::string description_;
};

// Serializes; throws JsonError (and writes nothing) for a non-finite number or a scalar top level.
std::string writeJson(const Json& value, bool prettyPrinted = false);
// The same, keys in the order they were inserted.
std::string writeJson(const OrderedJson& value, bool prettyPrinted = false);
// Parses; throws JsonError for malformed text, a number out of range, nesting deeper than
// maxJsonDepth or a scalar top level.
Json readJson(std::string_view text);
// Parses like readJson, except that each element of the array under `key` in the top-level object
// is handed to `element`, with its position, as soon as it is complete, and then dropped: the
// result holds an empty array there. A repeated key starts again from position 0. Big arrays of
// records are so turned into values without the whole tree in memory at once.
Json readJsonHandingOutElements(std::string_view text, std::string_view key,
                                const std::function<void(size_t index, Json&& element)>& element);
// A member of readJsonHandingOutMembers that holds more values than its caller allows.
class JsonMemberTooLarge : public JsonError {
public:
    JsonMemberTooLarge(std::string key, size_t maxValues);
    const std::string& key() const noexcept { return key_; }
    size_t maxValues() const noexcept { return maxValues_; }

private:
    std::string key_;
    size_t maxValues_;
};

// Parses like readJson, except that each member of the top-level object is handed to `member`,
// with its key, as soon as its value is complete, and then dropped: the result holds an empty
// object. A member under `skippedKey` is never built or handed out. A big object of records is so
// read without the whole tree in memory at once; a top-level array is returned whole. A member
// whose value holds more than maxMemberValues values (every object, array and scalar in it, the
// value itself included) throws JsonMemberTooLarge as soon as it passes the bound, so a caller
// that knows how large a record can be bounds what one record costs.
Json readJsonHandingOutMembers(std::string_view text, std::string_view skippedKey,
                               const std::function<void(std::string key, Json&& value)>& member,
                               size_t maxMemberValues = std::numeric_limits<size_t>::max());
// Reads a whole file of at most maxBytes; throws PlatformException when it cannot be read.
Json readJsonFile(const std::filesystem::path& path, size_t maxBytes = 64u << 20);

// Whether arrays and objects in the value nest deeper than maxDepth levels (the value itself, when
// an array or object, is level 1). Iterative, so any value built in code can be checked.
bool nestsDeeperThan(const Json& value, size_t maxDepth = maxJsonDepth);

// A float as the double with the float's shortest digits, so 0.1f is written as 0.1.
double jsonNumber(float value);

// Typed access to keyed values. A missing key, a null or a value of the wrong kind throws
// DecodingError; optional reads treat a missing key and a null alike.
template <typename T>
T decodeRequired(const Json& object, const char* key);
template <typename T>
std::optional<T> decodeOptional(const Json& object, const char* key);

namespace detail {
void requireObject(const Json& object, const char* key);
[[noreturn]] void throwTypeMismatch(const char* key, const char* expected);
// A number of the right kind that the type cannot hold.
[[noreturn]] void throwNumberOutOfRange(const char* key, const std::string& number, const char* type);

template <typename T>
constexpr const char* numberTypeName() {
    if constexpr (std::is_floating_point_v<T>) {
        return sizeof(T) == sizeof(float) ? "Float" : "Double";
    } else if constexpr (std::is_signed_v<T>) {
        return sizeof(T) == 1 ? "Int8" : sizeof(T) == 2 ? "Int16" : sizeof(T) == 4 ? "Int32" : "Int64";
    } else {
        return sizeof(T) == 1 ? "UInt8" : sizeof(T) == 2 ? "UInt16" : sizeof(T) == 4 ? "UInt32" : "UInt64";
    }
}

template <typename T>
T convert(const Json& value, const char* key) {
    if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) throwTypeMismatch(key, "Bool");
    } else if constexpr (std::is_integral_v<T>) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<uint64_t>();
            if (!std::in_range<T>(number)) throwNumberOutOfRange(key, value.dump(), numberTypeName<T>());
            return static_cast<T>(number);
        }
        if (value.is_number_integer()) {
            const auto number = value.get<int64_t>();
            if (!std::in_range<T>(number)) throwNumberOutOfRange(key, value.dump(), numberTypeName<T>());
            return static_cast<T>(number);
        }
        // An integral value written as a float (2.0) is accepted, a fraction is not.
        if (!value.is_number_float()) throwTypeMismatch(key, "Int");
        const double d = value.get<double>();
        if (d != std::trunc(d)) throwTypeMismatch(key, "Int");
        // The bounds are powers of two (or zero), exact as doubles: T's range is [lowest, highest + 1).
        constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
        constexpr double highestPlusOne = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
        if (!(d >= lowest && d < highestPlusOne)) throwNumberOutOfRange(key, value.dump(), numberTypeName<T>());
        return static_cast<T>(d);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number()) throwTypeMismatch(key, "Double");
        const double d = value.get<double>();
        if (d < static_cast<double>(std::numeric_limits<T>::lowest()) ||
            d > static_cast<double>(std::numeric_limits<T>::max())) {
            throwNumberOutOfRange(key, value.dump(), numberTypeName<T>());
        }
        return static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) throwTypeMismatch(key, "String");
    }
    try {
        return value.get<T>();
    } catch (const nlohmann::json::exception&) {
        throwTypeMismatch(key, "value");
    }
}
}  // namespace detail

template <typename T>
T decodeRequired(const Json& object, const char* key) {
    detail::requireObject(object, key);
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError(DecodingError::Kind::keyNotFound, key);
    if (it->is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, key);
    return detail::convert<T>(*it, key);
}

template <typename T>
std::optional<T> decodeOptional(const Json& object, const char* key) {
    detail::requireObject(object, key);
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return detail::convert<T>(*it, key);
}

}  // namespace platform::foundation
