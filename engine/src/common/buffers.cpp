/*
 * Hands out and takes back the engine's 64-byte-aligned buffers, through a privately opened
 * mimalloc when both of its functions resolve and through the C library otherwise. The choice is
 * made once, at the first call that needs it, and then stays, so a block goes back to the
 * allocator it came from. The memory checks compare a requested size with physical memory and
 * allocate nothing of that size.
 */
#include "common/buffers.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace corlith {
namespace {

struct Mimalloc {
    void* (*malloc_aligned)(std::size_t, std::size_t) = nullptr;
    void (*free)(void*) = nullptr;

    Mimalloc() {
        // Sanitizer builds leave mimalloc closed: every buffer then goes through
        // the allocator the sanitizer watches.
#ifndef CORLITH_PLAIN_ALLOCATOR
        void* h = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!h) return;
        auto m = reinterpret_cast<void* (*)(std::size_t, std::size_t)>(dlsym(h, "mi_malloc_aligned"));
        auto f = reinterpret_cast<void (*)(void*)>(dlsym(h, "mi_free"));
        // Both or neither: with one symbol alone, a block from one allocator would be freed by the
        // other.
        if (m && f) {
            malloc_aligned = m;
            free = f;
        }
#endif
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
    // Zero bytes are requested as 1, so a null result means failure alone. The fallback rounds up
    // to a multiple of the alignment: 100 bytes become (100 + 63) / 64 * 64 = 128.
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

std::size_t physical_memory_bytes() {
    static const std::size_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return std::size_t{0};
        std::size_t b;
        // Saturates on overflow, since 0 would read as "unknown" and switch the limit off.
        if (__builtin_mul_overflow(static_cast<std::size_t>(pages), static_cast<std::size_t>(page), &b))
            return static_cast<std::size_t>(-1);
        return b;
    }();
    return bytes;
}

bool fits_in_memory(std::size_t count, std::size_t each) {
    std::size_t bytes;
    if (__builtin_mul_overflow(count, each, &bytes)) return false;
    const std::size_t limit = physical_memory_bytes();
    return limit == 0 || bytes <= limit;
}

void require_memory(std::string_view what, std::size_t count, std::size_t each, std::string_view noun) {
    if (fits_in_memory(count, each)) return;
    std::string text(what);
    text += ": ";
    text += std::to_string(count);
    text += ' ';
    text += noun;
    text += " need more memory than this machine has";
    throw MemoryRefused(std::move(text));
}

}  // namespace corlith
