// Times simulate_grid with thickness deposits (the Jacobian's simulation of a
// refinement: R and T of every point plus d/dd of Rs, Rp, Ts, Tp for every
// film) on alternating 30- and 100-film stacks on glass, 2 angles x 200
// wavelengths. Rounds alternate between the two stacks; the table gives the
// median and the fastest round of each. Run it on one core, so that the pool
// has one worker:
//
//     taskset -c 3 build/dev/bench_deposits [rounds] [dump-file]
//
// With a dump file, the R/T rows and deposits of both stacks and of an
// unusual one (an absorbing and a metal film, 0 nm and 1e-13 nm films, rough
// interfaces, a film listed twice, grazing angles) are written there as raw
// bytes, so that two builds can be compared bit for bit (cmp).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "smatrix/synthesis/evaluator.hpp"

using namespace corlith;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

RealBuf grid(std::size_t n, double lo, double hi) {
    RealBuf out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
    return out;
}

ComplexBuf flat(std::size_t n_wl, cplx v) { return ComplexBuf(n_wl, v); }

struct Case {
    const char* name;
    SmatrixContext ctx;
    DesignStack stack;
    std::vector<std::size_t> films;
};

Case quarter_stack(const char* name, std::size_t n_films, const RealBuf& wl) {
    std::vector<LayerSpec> films;
    for (std::size_t i = 0; i < n_films; ++i) {
        // Thicknesses spread over 40..160 nm without a pattern the stack could exploit.
        const double d = 100.0 + 60.0 * std::sin(1.7 * static_cast<double>(i) + 0.3);
        films.push_back(make_layer_spec(i % 2 ? "L" : "H", flat(wl.size(), i % 2 ? 1.46 : 2.35), d));
    }
    auto stack = DesignStack::create(boundary_layer_spec("air", flat(wl.size(), 1.0)),
                                     boundary_layer_spec("sub", flat(wl.size(), 1.52)), films);
    auto ctx = SmatrixContext::create(MeritSpec{}, RealBuf{0.0, 30.0}, wl, 0.0, 1000.0, LmConfig{},
                                      ThinLayerPolicy::ClampUpFinal);
    if (!stack.ok() || !ctx.ok()) std::abort();
    std::vector<std::size_t> idx(n_films);
    for (std::size_t i = 0; i < n_films; ++i) idx[i] = i;
    return {name, std::move(ctx).value(), std::move(stack).value(), idx};
}

Case unusual_stack(const RealBuf& wl) {
    const std::size_t n = wl.size();
    std::vector<LayerSpec> films{
        make_layer_spec("H", flat(n, 2.35), 95.0),
        make_layer_spec("A", flat(n, cplx(2.0, 0.3)), 40.0, true, 1, 1.5),
        make_layer_spec("Z", flat(n, 1.46), 0.0),
        make_layer_spec("M", flat(n, cplx(0.05, 3.5)), 12.0, true, 5, 0.8),
        make_layer_spec("T", flat(n, 1.9), 1e-13),
        make_layer_spec("L", flat(n, 1.46), 130.0),
        make_layer_spec("H", flat(n, 2.35), 60.0),
    };
    auto stack = DesignStack::create(boundary_layer_spec("air", flat(n, 1.0)),
                                     boundary_layer_spec("sub", flat(n, cplx(1.52, 0.001))), films);
    auto ctx = SmatrixContext::create(MeritSpec{}, RealBuf{0.0, 89.9, 89.99999}, wl, 0.0, 1000.0, LmConfig{},
                                      ThinLayerPolicy::ClampUpFinal);
    if (!stack.ok() || !ctx.ok()) std::abort();
    return {"unusual", std::move(ctx).value(), std::move(stack).value(), {0, 1, 2, 3, 4, 5, 6, 3}};
}

void dump(std::FILE* f, const RealBuf& v) { std::fwrite(v.data(), sizeof(double), v.size(), f); }

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    const RealBuf wl = grid(200, 420.0, 720.0);
    std::vector<Case> cases;
    cases.push_back(quarter_stack("30 films", 30, wl));
    cases.push_back(quarter_stack("100 films", 100, wl));
    if (argc > 2) {
        cases.push_back(unusual_stack(wl));
        std::FILE* f = std::fopen(argv[2], "wb");
        if (!f) return 1;
        for (const Case& c : cases) {
            auto sim = simulate_grid(c.ctx, c.stack, c.films);
            if (!sim.ok() || !sim->deposits) {
                std::fprintf(stderr, "%s: %s\n", c.name, sim.ok() ? "no deposits" : sim.error().c_str());
                return 1;
            }
            for (std::size_t k : {0, 1, 3, 4}) dump(f, *sim->curves.front[k]);
            const SimDeposits& d = *sim->deposits;
            for (const RealBuf* b : {&d.d_rs, &d.d_rp, &d.d_ts, &d.d_tp}) dump(f, *b);
        }
        std::fclose(f);
        cases.pop_back();
    }
    std::vector<std::vector<double>> ms(cases.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto t0 = Clock::now();
            auto sim = simulate_grid(cases[i].ctx, cases[i].stack, cases[i].films);
            ms[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (!sim.ok()) return 1;
        }
    for (std::size_t i = 0; i < cases.size(); ++i)
        std::printf("%-10s median %.3f ms  fastest %.3f ms\n", cases[i].name, median(ms[i]),
                    *std::min_element(ms[i].begin(), ms[i].end()));
    return 0;
}
