// Program documents: the gate that decides whether a document is one this build
// reads, and the loader that turns its sections (materials, design,
// environments, groups, structures, architect, in that fixed order) into live
// engine objects. Nothing is evaluated while loading: materials are evaluated
// when the provider is first asked for them.
//
// The optional load prefix goes in front of group names, provider keys,
// structure labels, block references, non-empty block labels and the material
// names of layers (a layer's material, and a gradient's two materials, are
// looked up under the prefixed code first and the plain code second).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "config/records.hpp"
#include "structure/architect.hpp"
#include "structure/group.hpp"
#include "structure/providers.hpp"
#include "structure/structure.hpp"

namespace corlith {

using Prefix = std::optional<std::string_view>;

// ---- gate ------------------------------------------------------------------------

inline constexpr std::uint64_t PROGRAM_SCHEMA_OLDEST = 1;
inline constexpr std::uint64_t PROGRAM_SCHEMA_NEWEST = 2;

// Nesting a program text may hold; deeper text is refused while parsing.
inline constexpr std::size_t PROGRAM_MAX_DEPTH = 128;

struct GatedDocument {
    std::string kind;  // "program", "groups", "materials", "structure", "architect"
    std::optional<std::string> name;
    Json payload;
};

// Exactly one JSON value followed by white space; a repeated key keeps its last
// value. Refused as "program: invalid JSON: {reader's text with position}".
Result<Json> parse_program_text(std::string_view text);

// Checks the envelope (kind, schema_version, top-level keys) and reduces the
// document to its payload; documents without "kind" are rewrapped.
Result<GatedDocument> gate_program_document(const Json& document);

// ---- sections --------------------------------------------------------------------

// The elements of a section that must be a JSON array, or null for any other value.
const Json::array_t* section_items(const Json& section);

// Group name (prefixed) -> Group; a repeated name keeps its last item.
Result<GroupValues> read_groups_section(const Json& section, Prefix prefix);

// Provider key (code, else name; prefixed) -> spec, on a copy of the grid.
Result<SpecProvider> read_materials_section(const Json& section, std::span<const double> wavelengths,
                                            Prefix prefix);

// A StructureCfg from an in-memory value; failures read "structure: invalid section: {}".
Result<StructureCfg> read_structure_cfg(const Json& value);

// Builds a structure: layers resolved against the provider (required), then the
// library groups copied into new cells, then the record's own groups over them.
Result<Structure> structure_from_cfg(const StructureCfg& record, const MaterialProvider* provider,
                                     const GroupValues& library_groups, Prefix prefix);

Result<Structure> read_structure_section(const Json& payload, const MaterialProvider* provider,
                                         const GroupValues& library_groups, Prefix prefix);

// Label (prefixed) -> structure; a repeated label is refused.
Result<std::map<std::string, Structure>> read_named_structures_section(const Json& section,
                                                                       const MaterialProvider* provider,
                                                                       const GroupValues& library_groups,
                                                                       Prefix prefix);

using StructureCells = std::map<std::string, StructureCell, std::less<>>;

// The blocks of {"blocks": [...]}, each sharing the cell of the structure it names.
Result<Chain> read_architect_section(const Json& payload, const StructureCells& structures, Prefix prefix);

// ---- loader ----------------------------------------------------------------------

struct LoadedProgram {
    std::optional<std::string> name;
    std::optional<SpecProvider> materials;
    GroupValues groups;
    StructureCells structures;
    std::optional<Chain> architect;
    DesignSegments design;
    std::vector<EnvironmentCfg> environments;
};

Result<LoadedProgram> load_program_sections(const GatedDocument& gated, std::span<const double> wavelengths,
                                            Prefix prefix);

// parse, gate, load.
Result<LoadedProgram> load_program_json_prefixed(std::string_view text, std::span<const double> wavelengths,
                                                 Prefix prefix);

// The whole file as text. A path holding a NUL is refused before anything is
// opened (it would name a different file); failures read
// "program: cannot read {path}: {system text}". No size limit.
Result<std::string> read_program_file(const std::string& path);

}  // namespace corlith
