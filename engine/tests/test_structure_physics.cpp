// Expanded rows handed to the solver: splitting a film into identical
// sublayers changes nothing, and lossless graded, gradient and interface
// stacks conserve energy.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "smatrix/optics_core.hpp"
#include "smatrix/solver.hpp"
#include "structure/expansion.hpp"

using namespace corlith;

namespace {

// Power fractions at one solver point: reflectance and transmittance for s and p polarization. The
// split test compares all four one by one; the energy test sums R and T within one polarization,
// never across the two.
struct PhysRT {
    double Rs, Rp, Ts, Tp;
};

// Gives 17 wavelengths. The start and the step are exact in binary, so the repeated addition lands
// on 800.0 exactly and the last point is kept.
std::vector<double> phys_grid() {
    std::vector<double> wl;
    for (double w = 400.0; w <= 800.0; w += 25.0) wl.push_back(w);
    return wl;
}

// The index falls with wavelength: H has 2.25 + 20000/160000 = 2.375 at 400 and 2.28125 at 800. H
// is the one material with a nonzero k, and lossless sets that to zero, which R + T = 1 depends
// on.
DictProvider provider(const std::vector<double>& wl, bool lossless) {
    MaterialEntries e;
    auto add = [&](const char* name, double n, double k) {
        NkArray a(wl.size());
        for (std::size_t i = 0; i < wl.size(); ++i) a[i] = cplx(n + 2e4 / (wl[i] * wl[i]), lossless ? 0.0 : k);
        e.emplace(name, std::move(a));
    };
    e["air"] = NkArray(wl.size(), cplx(1.0, 0.0));
    add("H", 2.25, 0.02);
    add("L", 1.44, 0.0);
    add("sub", 1.50, 0.0);
    return DictProvider(std::move(e), RealBuf(wl.begin(), wl.end()));
}

Layer phys_layer(const char* name, double t) {
    Layer l;
    l.material_name = name;
    l.thickness = t;
    return l;
}

// Runs rows through expansion, solver set-up and one solve per point. Failures are reported with
// EXPECT because ASSERT needs a function that returns void.
std::vector<PhysRT> solve(const std::vector<FlatLayer>& layers, const DictProvider& p, const std::vector<double>& wl) {
    auto arrays = expand_to_solver_arrays(layers, p, wl, {}, {});
    EXPECT_TRUE(arrays.ok()) << arrays.error();
    // Normal incidence cannot tell s from p, so an oblique angle of 0.7 rad is added. Two sines
    // times 17 wavelengths give 34 points.
    const std::vector<double> sines{0.0, std::sin(0.7)};
    auto solver = solver_from_arrays(*arrays, wl, sines, 0);
    EXPECT_TRUE(solver.ok()) << solver.error();
    const SolveFlags flags = solve_flags(bit(REQ_RS) | bit(REQ_RP) | bit(REQ_TS) | bit(REQ_TP));
    std::vector<PhysRT> out;
    for (std::size_t pt = 0; pt < sines.size() * wl.size(); ++pt) {
        const PointResponse r = solve_point(*solver, pt, flags);
        out.push_back({r.Rs, r.Rp, r.Ts, r.Tp});
    }
    return out;
}

std::vector<FlatLayer> phys_flat(std::vector<Layer> ls) {
    std::vector<FlatLayer> out;
    for (auto& l : ls) out.push_back({std::move(l), false});
    return out;
}

}  // namespace

TEST(StructurePhysics, IdenticalGradedSublayersEqualTheUnsplitFilm) {
    const auto wl = phys_grid();
    const DictProvider p = provider(wl, false);
    Layer graded = phys_layer("H", 137.0);
    graded.inhomogen = true;
    graded.inh_delta = 0.0;  // zero strength: ceil(137^0.4) + 1 = 9 identical sublayers
    // H absorbs here, so the sublayers have to add up to the whole film in attenuation as well as
    // in phase.
    const auto split = solve(phys_flat({phys_layer("air", 0), phys_layer("L", 90), graded, phys_layer("sub", 0)}), p, wl);
    const auto whole = solve(phys_flat({phys_layer("air", 0), phys_layer("L", 90), phys_layer("H", 137.0), phys_layer("sub", 0)}), p, wl);
    ASSERT_EQ(split.size(), whole.size());
    for (std::size_t i = 0; i < split.size(); ++i) {
        EXPECT_NEAR(split[i].Rs, whole[i].Rs, 1e-12);
        EXPECT_NEAR(split[i].Rp, whole[i].Rp, 1e-12);
        EXPECT_NEAR(split[i].Ts, whole[i].Ts, 1e-12);
        EXPECT_NEAR(split[i].Tp, whole[i].Tp, 1e-12);
    }
    // The film really was split.
    EXPECT_EQ(expand_to_solver_arrays(phys_flat({graded}), p, wl, {}, {})->n_rows(), 9u);
}

TEST(StructurePhysics, LosslessGradedGradientAndInterfaceStacksConserveEnergy) {
    const auto wl = phys_grid();
    const DictProvider p = provider(wl, true);
    Layer graded = phys_layer("H", 180.0);
    graded.inhomogen = true;
    graded.inh_delta = 0.3;
    graded.roughness = 0.0;
    Layer gradient = phys_layer("L", 120.0);
    MixRule rule;
    rule.kind = MixRule::Kind::Bruggeman;
    // The mix of L and H stays inside 0.1 to 0.9, so neither end of the gradient is a pure
    // material. Both have k = 0 here, which keeps the mixture lossless too.
    gradient.gradient =
        GradientSpec{"L", "H", rule, GradientMode{GradientMode::Kind::FixedSpan, 0.1, 0.9}, GradientShape::Linear,
                     std::nullopt};
    Layer with_interface = phys_layer("H", 60.0);
    with_interface.interface = true;
    with_interface.interface_thickness = 6.0;
    const auto rt = solve(phys_flat({phys_layer("air", 0), graded, gradient, with_interface, phys_layer("L", 95), phys_layer("sub", 0)}),
                          p, wl);
    double spread = 0;  // the stack is not trivially transparent
    for (const PhysRT& r : rt) {
        EXPECT_NEAR(r.Rs + r.Ts, 1.0, 1e-12);
        EXPECT_NEAR(r.Rp + r.Tp, 1.0, 1e-12);
        spread = std::max(spread, r.Rs);
    }
    EXPECT_GT(spread, 0.05);
}
