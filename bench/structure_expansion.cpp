// Times the expansion of a 200-layer structure (interface rows on every film,
// every fourth film graded) on 1000 wavelengths, and its hand-off to the
// solver (the one transpose and the solver record), against one solve of the
// expanded rows at one angle for Rs, Rp, Ts, Tp. Rounds alternate between the
// two; the table gives the median and the fastest round of each.
//
//     build/dev/bench_structure_expansion [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "smatrix/core_engine.hpp"
#include "smatrix/optics_core.hpp"
#include "smatrix/solver.hpp"
#include "structure/expansion.hpp"

using namespace corlith;
using Clock = std::chrono::steady_clock;

namespace {

// Fractional milliseconds on the steady clock, which a change of the system time does not move.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's round order alone. Needs at least one value; with
// an even count it gives the upper of the two middle ones, for example index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    std::vector<double> wl(1000);
    // 400.0 to 899.5 in steps of 0.5.
    for (std::size_t i = 0; i < wl.size(); ++i) wl[i] = 400.0 + 0.5 * static_cast<double>(i);

    MaterialEntries entries;
    auto add = [&](const char* name, double n, double k) {
        NkArray a(wl.size());
        // The index falls with the square of the wavelength while k stays flat: at 400 the added
        // term is 1.5e4 / 160000 = 0.09375, so H starts at 2.29375.
        for (std::size_t i = 0; i < wl.size(); ++i) a[i] = cplx(n + 1.5e4 / (wl[i] * wl[i]), k);
        entries.emplace(name, std::move(a));
    };
    add("air", 1.0, 0.0);
    add("H", 2.2, 1e-3);
    add("L", 1.42, 0.0);
    add("sub", 1.5, 0.0);
    // The entries are moved away here, so every material has to be added above. The provider gets
    // the same grid the expansion asks for later.
    const DictProvider provider(std::move(entries), RealBuf(wl.begin(), wl.end()));

    std::vector<FlatLayer> layers;
    Layer amb;
    amb.material_name = "air";
    amb.thickness = 0;
    amb.layer_type = LayerType::Ambient;
    layers.push_back({amb, false});
    const std::string film_names[2] = {"H", "L"};
    // 198 films plus the ambient and the substrate make the 200 layers of the printed line.
    for (int i = 0; i < 198; ++i) {
        Layer l;
        l.material_name = film_names[i % 2];
        // Cycles through 80, 90, ... 140; film 8 has 8 % 7 = 1 and gets 90.
        l.thickness = 80.0 + (i % 7) * 10.0;
        l.roughness = 0.5;
        l.interface = true;
        l.interface_thickness = 2.0;
        // True for films 0, 4, ... 196, which is 50 films. Their indices are all even, so every
        // graded film is an H film.
        l.inhomogen = i % 4 == 0;
        layers.push_back({l, false});
    }
    Layer sub;
    sub.material_name = "sub";
    sub.thickness = 0;
    sub.layer_type = LayerType::Substrate;
    layers.push_back({sub, false});

    // The sine of the angle is passed on, not the angle itself; 0.2 is in radians, about 11.5
    // degrees.
    const std::vector<double> sines{std::sin(0.2)};
    const std::uint64_t request = bit(REQ_RS) | bit(REQ_RP) | bit(REQ_TS) | bit(REQ_TP);
    std::vector<double> t_expand, t_hand, t_solve;
    std::size_t rows = 0;
    for (int r = 0; r < rounds + 1; ++r) {
        auto t0 = Clock::now();
        auto arrays = expand_to_solver_arrays(layers, provider, wl, {}, {});
        if (!arrays) {
            std::fprintf(stderr, "%s\n", arrays.error().c_str());
            return 1;
        }
        const double te = ms_since(t0);
        // The clock restarts for each phase, so no phase includes the one before it.
        t0 = Clock::now();
        auto solver = solver_from_arrays(*arrays, wl, sines, 0);
        if (!solver) {
            std::fprintf(stderr, "%s\n", solver.error().c_str());
            return 1;
        }
        const double th = ms_since(t0);
        // Read between two timings, so it counts in neither.
        rows = arrays->n_rows();
        t0 = Clock::now();
        auto res = solve_requested(*solver, request);
        const double ts = ms_since(t0);
        if (!res) return 1;
        if (r > 0) {  // the first round warms caches and the pool
            t_expand.push_back(te);
            t_hand.push_back(th);
            t_solve.push_back(ts);
        }
    }
    std::printf("200 layers -> %zu rows x %zu wavelengths, one angle, %d rounds\n", rows, wl.size(), rounds);
    std::printf("expansion: median %.3f ms, best %.3f ms\n", median(t_expand),
                *std::min_element(t_expand.begin(), t_expand.end()));
    std::printf("hand-off (transpose + solver record): median %.3f ms, best %.3f ms\n", median(t_hand),
                *std::min_element(t_hand.begin(), t_hand.end()));
    std::printf("one solve (Rs,Rp,Ts,Tp): median %.3f ms, best %.3f ms\n", median(t_solve),
                *std::min_element(t_solve.begin(), t_solve.end()));
    // The ratio of the two medians, not the median of the ratios per round; above 1 the solve is
    // the slower part.
    std::printf("solve / expansion (median): %.2f\n", median(t_solve) / median(t_expand));
    return 0;
}
