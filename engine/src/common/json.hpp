// The engine's in-memory JSON value. Objects keep their keys sorted (std::map
// with byte order), which is the order every state document is written in.
#pragma once

#include <nlohmann/json.hpp>

namespace corlith {

using Json = nlohmann::json;            // sorted keys, unsigned/signed/float numbers
using OrderedJson = nlohmann::ordered_json;  // insertion order, for documents written as read

// Frees a JSON value's contents, leaving null. The library's own teardown moves
// every element of a container onto a heap stack before freeing it (three
// passes over an array of numbers); emptying containers bottom-up first leaves
// it nothing to move. Iterative, so any nesting depth is safe.
void dispose_json(Json& value);

}  // namespace corlith
