#pragma once

#include <nlohmann/json_fwd.hpp>

// Declares the JSON value type for headers of serializable types; the full library stays in
// platform/foundation/Json.h, included by the .cpp files that read or write JSON.
namespace platform::foundation {
using Json = nlohmann::json;
// Keeps the keys of its objects in insertion order, for types whose written form fixes the order.
using OrderedJson = nlohmann::ordered_json;
}
