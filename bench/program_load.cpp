// Times load_program_json_prefixed on one program document (a file), for
// bench/documents.py. Prints "median best layers" with the times in seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/program.hpp"

// Reads the file once, then parses its text REPS + 1 times against one fixed wavelength grid and
// prints the sorted timings with the layer count of the last parse. A missing argument exits with
// 2, a failed read or load with 1.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_program_load FILE REPS\n");
        return 2;
    }
    auto text = corlith::read_program_file(argv[1]);
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().c_str());
        return 1;
    }
    const int reps = std::atoi(argv[2]);
    std::vector<double> wl;
    // 401 points, 1 apart: 400.0 to 800.0.
    for (int i = 0; i < 401; ++i) wl.push_back(400.0 + i);
    std::size_t layers = 0;
    std::vector<double> times;
    for (int k = 0; k <= reps; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        auto p = corlith::load_program_json_prefixed(*text, wl, std::nullopt);
        const auto t1 = std::chrono::steady_clock::now();
        if (!p) {
            std::fprintf(stderr, "bench_program_load: %s\n", p.error().c_str());
            return 1;
        }
        // Reset on every pass, so the printed count is that of one load and not a sum over the
        // repetitions; it is taken after t1 and stays out of the time.
        layers = 0;
        for (const auto& [label, cell] : p->structures) layers += cell.read()->layer_list.size();
        if (k > 0) times.push_back(std::chrono::duration<double>(t1 - t0).count());  // first load warms up
    }
    std::sort(times.begin(), times.end());
    std::printf("%.9f %.9f %zu\n", times[times.size() / 2], times.front(), layers);
    return 0;
}
