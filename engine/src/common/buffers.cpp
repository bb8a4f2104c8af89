#include "common/buffers.hpp"

#include <dlfcn.h>

#include <cstdlib>

namespace corlith {
namespace {

struct Mimalloc {
    void* (*malloc_aligned)(std::size_t, std::size_t) = nullptr;
    void (*free)(void*) = nullptr;

    Mimalloc() {
        void* h = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!h) return;
        auto m = reinterpret_cast<void* (*)(std::size_t, std::size_t)>(dlsym(h, "mi_malloc_aligned"));
        auto f = reinterpret_cast<void (*)(void*)>(dlsym(h, "mi_free"));
        if (m && f) {
            malloc_aligned = m;
            free = f;
        }
    }
};

const Mimalloc& mimalloc() {
    static const Mimalloc m;  // opened once, thread-safely, kept for the process
    return m;
}

constexpr std::size_t kAlign = 64;  // cache line: lets SIMD loops start aligned

}  // namespace

void* buffer_alloc(std::size_t bytes) {
    const Mimalloc& m = mimalloc();
    void* p = m.malloc_aligned ? m.malloc_aligned(bytes ? bytes : 1, kAlign)
                               : std::aligned_alloc(kAlign, ((bytes ? bytes : 1) + kAlign - 1) / kAlign * kAlign);
    if (!p) throw std::bad_alloc();
    return p;
}

void buffer_free(void* p) noexcept {
    if (!p) return;
    const Mimalloc& m = mimalloc();
    if (m.free)
        m.free(p);
    else
        std::free(p);
}

}  // namespace corlith
