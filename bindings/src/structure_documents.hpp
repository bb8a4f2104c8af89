// Document checks of `_structure` and the error values of the load_program
// result builder.
#pragma once

#include <string_view>

#include "shell.hpp"

namespace corlith::py {

// load_program, load_program_file and the five section loaders (entries 7-13).
void register_structure_loaders(PyObject* module);

// validate_targets (entry 23 of the module's table).
void register_structure_target_checks(PyObject* module);
// gate_document (entry 24).
void register_structure_gate_document(PyObject* module);

// ValueError "load_program: missing materials".
PyError missing_materials_error();
// ValueError "program section 'design': {}" with the reader's error text.
PyError design_section_error(std::string_view reader_error);
// ValueError "program section 'environments': {}" likewise.
PyError environments_section_error(std::string_view reader_error);
// The value as compact JSON text (keys in sorted order); a value that cannot be
// written raises ValueError "program section '{section}': {writer error}".
Ref json_value_to_text(const Json& value, std::string_view section);

}  // namespace corlith::py
