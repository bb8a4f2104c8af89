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
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corlith {

using cplx = std::complex<double>;

void* buffer_alloc(std::size_t bytes);  // throws std::bad_alloc
void buffer_free(void* p) noexcept;

// The machine's physical memory in bytes (0 when the system does not say).
std::size_t physical_memory_bytes();
// Whether `count` items of `each` bytes could be held at all: the product does
// not overflow and stays within physical memory. Outputs sized by a caller's
// count are checked with it before anything is allocated, since under memory
// overcommit a larger request is not refused by the allocator but ends with
// the out-of-memory killer.
bool fits_in_memory(std::size_t count, std::size_t each);

// An allocation refused before it was tried, because a size derived from a
// caller's parameter cannot fit in memory. It stops the operation as a failed
// allocation does (the bindings raise MemoryError), but its text names what
// was asked, and nothing of that size was allocated first, so the refusal is
// the same under every allocator and sanitizer.
class MemoryRefused : public std::bad_alloc {
public:
    explicit MemoryRefused(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Throws MemoryRefused "<what>: <count> <noun> need more memory than this
// machine has" unless `count` items of `each` bytes fit in memory.
void require_memory(std::string_view what, std::size_t count, std::size_t each, std::string_view noun = "values");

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

// The same allocation, but `resize(n)` and `Vec(n)` leave the elements
// uninitialised: for large outputs that are written in full right after, where
// a zero fill would be one more pass over memory than the results need.
template <class T>
struct UninitBufferAllocator : BufferAllocator<T> {
    template <class U>
    struct rebind {
        using other = UninitBufferAllocator<U>;
    };
    UninitBufferAllocator() noexcept = default;
    template <class U>
    UninitBufferAllocator(const UninitBufferAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

template <class T>
using UninitBuffer = std::vector<T, UninitBufferAllocator<T>>;

// A read-only strided view (element stride, not bytes).
template <class T>
struct StridedView {
    const T* data = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t stride = 1;
    const T& operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

}  // namespace corlith
