// Numeric buffers of the engine: vectors on mimalloc. A buffer handed to NumPy
// is kept alive by a capsule and freed through the same allocator.
//
// Debian's mimalloc is a shared library built to override malloc: linking it
// would swap the allocator under the interpreter, NumPy and libstdc++ that
// share our process (mixing allocators crashes them). So the library is opened
// privately (RTLD_LOCAL, nothing binds to its symbols) and only our buffers
// allocate through it; when it cannot be opened they fall back to malloc.
#pragma once

#include <complex>
#include <cstddef>
#include <new>
#include <span>
#include <vector>

namespace corlith {

using cplx = std::complex<double>;

void* buffer_alloc(std::size_t bytes);  // throws std::bad_alloc
void buffer_free(void* p) noexcept;

template <class T>
struct BufferAllocator {
    using value_type = T;
    BufferAllocator() noexcept = default;
    template <class U>
    BufferAllocator(const BufferAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(buffer_alloc(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { buffer_free(p); }
    template <class U>
    bool operator==(const BufferAllocator<U>&) const noexcept { return true; }
};

template <class T>
using Buffer = std::vector<T, BufferAllocator<T>>;

using RealBuf = Buffer<double>;
using ComplexBuf = Buffer<cplx>;
using IntBuf = Buffer<int>;

// A read-only strided view (element stride, not bytes).
template <class T>
struct StridedView {
    const T* data = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t stride = 1;
    const T& operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

}  // namespace corlith
