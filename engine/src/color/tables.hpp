// CIE tables: the built-in CIE 1931 2-degree observer and D65 illuminant, and the
// reader of CIE table documents ({"data": {column: {"values": [...]}}}).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corlith::color {

// Colour-matching functions: one [x-bar, y-bar, z-bar] per wavelength (nm).
struct CmfTable {
    std::vector<double> wavelengths;
    std::vector<std::array<double, 3>> xyz;
};

// Relative spectral power per wavelength (nm).
struct IllumTable {
    std::vector<double> wavelengths;
    std::vector<double> values;
};

struct CieDefaults {
    CmfTable cmf;     // CIE 1931 2 degree, 360..830 nm at 1 nm
    IllumTable d65;   // CIE D65, 300..830 nm at 1 nm, 100 at 560 nm
};

// The built-in pair, read from the library's texts on the first call (once per
// process, whichever thread asks first) and shared read-only afterwards.
const CieDefaults& embedded_cie_defaults();

// How many times the built-in pair has been built in this process (0 or 1).
std::size_t embedded_cie_builds();

// The stored texts (one line of JSON each, ended by a line feed).
std::string_view embedded_cmf_json();
std::string_view embedded_d65_json();

// Reads the two texts and checks them; the error text of the first failing
// check. embedded_cie_defaults() is this, built once.
Result<CieDefaults> build_cie_defaults(std::string_view cmf_json, std::string_view d65_json);

struct CieColumn {
    std::string name;
    std::vector<double> values;
};

// The columns of a CIE table document in ascending byte order of their names,
// all of one row count.
Result<std::vector<CieColumn>> parse_cie_tables(std::string_view text);

// Full Unicode lower-casing of a UTF-8 text. The bindings pass the interpreter's
// own str.lower so that names fold exactly as Python folds them.
using LowerFn = std::function<std::string(std::string_view)>;

// ASCII-only lower-casing, for callers without an interpreter.
std::string ascii_lower(std::string_view s);

// The names of the x, y and z columns of the table's only complete
// "<letter><qualifier>(lambda)" triplet.
Result<std::array<std::string, 3>> xyz_column_names(const std::vector<CieColumn>& table,
                                                    const LowerFn& lower);

}  // namespace corlith::color
