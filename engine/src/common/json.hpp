// The engine's in-memory JSON value. Objects keep their keys sorted (std::map
// with byte order), which is the order every state document is written in.
#pragma once

#include <nlohmann/json.hpp>

namespace corlith {

using Json = nlohmann::json;            // sorted keys, unsigned/signed/float numbers
using OrderedJson = nlohmann::ordered_json;  // insertion order, for documents written as read

}  // namespace corlith
