// Design-stack and film-input helpers the synthesis tests share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "smatrix/synthesis/structure.hpp"

namespace corlith::test {

// The films' thicknesses and material names, in stack order.
inline std::vector<double> thicknesses(const DesignStack& s) {
    std::vector<double> t;
    for (const auto& f : s.films) t.push_back(f.thickness);
    return t;
}

inline std::vector<std::string> materials(const DesignStack& s) {
    std::vector<std::string> m;
    for (const auto& f : s.films) m.push_back(f.material_name());
    return m;
}

// A non-dispersive, lossless index on n wavelengths.
inline ComplexBuf constant(std::size_t n, double v) { return ComplexBuf(n, cplx(v, 0.0)); }

inline FilmInput film(const char* name, double n, double d, std::size_t nw) {
    FilmInput f;
    f.name = name;
    f.nk = constant(nw, n);
    f.d_nm = d;
    return f;
}

}  // namespace corlith::test
