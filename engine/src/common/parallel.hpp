// The one way the engine runs data-parallel loops: a map over an index range on
// the process-wide TBB pool, sequential below the loop's threshold. Each index
// is computed independently and results are stored by index, so a result never
// depends on how the range was split (sequential and parallel runs agree bit for
// bit).
#pragma once

#include <cstddef>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace corlith {

// Whether the pool runs on one worker (a process pinned to one core), where
// splitting a loop only costs: loops whose chunks need no more memory than one
// chunk may then take their whole range at once.
inline bool pool_has_one_worker() { return tbb::this_task_arena::max_concurrency() < 2; }

// Calls body(i) for i in [0, n). Runs sequentially when n < threshold.
template <class F>
void parallel_for(std::size_t n, std::size_t threshold, F&& body) {
    if (n == 0) return;
    if (n < threshold || n < 2) {
        for (std::size_t i = 0; i < n; ++i) body(i);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                      });
}

// Calls body(begin, end) over chunks of [0, n), for loops that keep per-chunk
// scratch state. Chunks never overlap; the union is [0, n).
template <class F>
void parallel_chunks(std::size_t n, std::size_t threshold, F&& body) {
    if (n == 0) return;
    if (n < threshold || n < 2) {
        body(std::size_t{0}, n);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// Maps body over [0, n) and collects the results in index order.
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, std::size_t threshold, F&& body) {
    std::vector<T> out(n);
    parallel_for(n, threshold, [&](std::size_t i) { out[i] = body(i); });
    return out;
}

}  // namespace corlith
