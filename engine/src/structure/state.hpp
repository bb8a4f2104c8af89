// State documents of the structure model: the JSON form in which a structure,
// a layer or a group leaves the engine and comes back.
//
//   check_schema_version                        the version gate every reader runs first
//   group_to_state / group_from_state           GroupState documents
//   layer_to_state / layer_from_state           LayerState documents
//   structure_to_state / structure_from_state   StructureState documents (layers and groups)
//   gradient_spec_to_state / read_gradient_spec, read_inh_mode_value
//                                               the nested values of a layer
//
// The nested values (gradients, grading modes, error laws) are read and written
// by the design records' value readers and writers (config/record_io.hpp), and
// the group document by the same record machinery; the one thing the state
// documents do their own way is how a refusal writes a float it found
// (FloatForm::Exponent: "1.5e-7" and "1e16" where the records write
// "0.00000015" and "10000000000000000.0").
//
// Writers never fail. Readers return the first refusal they meet and nothing
// partial; they check forms and types only (validation checks the values).
// Objects of Json keep their keys in byte order, so a written document lists
// its keys sorted whatever the order they were filled in. Non-finite numbers
// are written as null, which no reader accepts as a number: they do not
// survive a round trip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "structure/group.hpp"
#include "structure/structure.hpp"

namespace corlith {

// The version every writer of the structure model writes.
inline constexpr std::uint64_t STATE_SCHEMA_VERSION = 2;

// Accepts an object whose schema_version is the JSON integer 1 or 2; refuses
// anything else with a text that begins with `what`.
Status check_schema_version(const Json& document, std::string_view what);

// How a value reader names a JSON value it did not expect ("null",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map").
std::string describe_json_value(const Json& value);

// ---- groups --------------------------------------------------------------------

Json group_to_state(const Group& group);
// Every key but schema_version may be missing and takes a new group's value
// ("default" for the name). Refusals: the version texts with "Group", or
// "Group: malformed state ({})." around the value reader's text.
Result<Group> group_from_state(const Json& document);

// ---- layers and structures ---------------------------------------------------------

Json layer_to_state(const Layer& layer);
Result<Layer> layer_from_state(const Json& document);

// Takes a shared borrow of each group cell while writing that group.
Json structure_to_state(const Structure& structure);
// The groups come back in new cells, keyed as in the document.
Result<Structure> structure_from_state(const Json& document);

// ---- nested values of a layer ------------------------------------------------------

Json gradient_spec_to_state(const GradientSpec& spec);

Result<GradientSpec> read_gradient_spec(const Json& value);
// The inh_mode value of a layer document (a present, non-null value).
Result<InhMode> read_inh_mode_value(const Json& value);

}  // namespace corlith
