// Times read_design_request on one design request text (a file), for
// bench/records.py. Prints the median and the fastest of the timed reads in
// seconds, one line: "median best". Built with CORLITH_TESTS only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/record_io.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: records_bench FILE REPS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const int reps = std::atoi(argv[2]);
    std::size_t rows = 0;
    std::vector<double> times;
    for (int k = 0; k <= reps; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        auto req = corlith::read_design_request(text);
        const auto t1 = std::chrono::steady_clock::now();
        if (!req) {
            std::fprintf(stderr, "records_bench: %s\n", req.error().c_str());
            return 1;
        }
        rows = req->structure.layers.size();
        if (k > 0) times.push_back(std::chrono::duration<double>(t1 - t0).count());  // first read warms up
    }
    std::sort(times.begin(), times.end());
    std::printf("%.9f %.9f %zu\n", times[times.size() / 2], times.front(), rows);
    return 0;
}
