// The engine's in-memory JSON value. Objects keep their keys sorted (std::map
// with byte order), which is the order every state document is written in.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace corlith {

using Json = nlohmann::json;            // sorted keys, unsigned/signed/float numbers
using OrderedJson = nlohmann::ordered_json;  // insertion order, for documents written as read

// The deepest nesting of containers a JSON value built from a caller's data may
// have: every recursive walk of such a value (conversion, copy) stays well
// within the native stack at this depth, whatever the interpreter's own limit.
inline constexpr std::size_t MAX_JSON_VALUE_DEPTH = 512;

}  // namespace corlith
