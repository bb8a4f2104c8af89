// State documents of the structure model: the JSON form in which a structure,
// a layer or a group leaves the engine and comes back.
//
//   check_schema_version   the version gate every state reader runs first
//   group_to_state / group_from_state          GroupState documents
//   structure_to_state / structure_from_state  StructureState documents,
//   layer_to_state / layer_from_state          holding one LayerState per layer
//
// Writers never fail. Readers return the first refusal they meet and nothing
// partial; they check forms and types only (the validation checks values).
// Objects of Json keep their keys in byte order, so a written document lists
// its keys sorted whatever the order they were filled in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace corlith {

// The version every writer of the structure model writes.
inline constexpr std::uint64_t STATE_SCHEMA_VERSION = 2;

// Accepts an object whose schema_version is the JSON integer 1 or 2; refuses
// anything else with a text that begins with `what`.
Status check_schema_version(const Json& document, std::string_view what);

// How a value reader names a JSON value it did not expect ("null",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map").
std::string describe_json_value(const Json& value);

}  // namespace corlith
