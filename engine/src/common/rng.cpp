#include "common/rng.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

namespace corlith {

namespace {

inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    a += b; d ^= a; d = std::rotl(d, 16);
    c += d; b ^= c; b = std::rotl(b, 12);
    a += b; d ^= a; d = std::rotl(d, 8);
    c += d; b ^= c; b = std::rotl(b, 7);
}

std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// ---- ziggurat tables ---------------------------------------------------------
// Layer i (0..255) is the box [0, x[i]] x [f(x[i]), f(x[i+1])] under the
// unnormalised density f(x) = exp(-x^2/2); every box has area V. Layer 0 is the
// base: the box below f(R) out to R plus the tail beyond R, drawn as one box of
// width V / f(R).
struct Ziggurat {
    double x[257];
    double f[257];
    Ziggurat() {
        const double r = ZIGGURAT_R;
        const double fr = std::exp(-0.5 * r * r);
        const double v = r * fr + std::sqrt(M_PI / 2.0) * std::erfc(r / std::sqrt(2.0));
        x[0] = v / fr;
        x[1] = r;
        for (int i = 1; i < 255; ++i) {
            const double top = v / x[i] + std::exp(-0.5 * x[i] * x[i]);
            x[i + 1] = std::sqrt(-2.0 * std::log(top));
        }
        x[256] = 0.0;
        for (int i = 0; i < 257; ++i) f[i] = std::exp(-0.5 * x[i] * x[i]);
    }
};

const Ziggurat& ziggurat() {
    static const Ziggurat z;
    return z;
}

// Uniform on [0, 1) from the top 53 bits of a word, and on (0, 1] for logarithms.
inline double unit_closed_open(std::uint64_t w) { return static_cast<double>(w >> 11) * 0x1p-53; }
inline double unit_open_closed(std::uint64_t w) { return static_cast<double>((w >> 11) + 1) * 0x1p-53; }

}  // namespace

void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int rounds) {
    std::uint32_t s[16];
    std::memcpy(s, in, sizeof s);
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(s[0], s[4], s[8], s[12]);
        quarter_round(s[1], s[5], s[9], s[13]);
        quarter_round(s[2], s[6], s[10], s[14]);
        quarter_round(s[3], s[7], s[11], s[15]);
        quarter_round(s[0], s[5], s[10], s[15]);
        quarter_round(s[1], s[6], s[11], s[12]);
        quarter_round(s[2], s[7], s[8], s[13]);
        quarter_round(s[3], s[4], s[9], s[14]);
    }
    for (int i = 0; i < 16; ++i) out[i] = s[i] + in[i];
}

std::array<std::uint8_t, 32> pcg32_seed_expansion(std::uint64_t seed) {
    constexpr std::uint64_t kMul = 6364136223846793005ull;
    constexpr std::uint64_t kInc = 11634580027462260723ull;
    std::array<std::uint8_t, 32> key{};
    std::uint64_t state = seed;
    for (int chunk = 0; chunk < 8; ++chunk) {
        state = state * kMul + kInc;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 45) ^ (state >> 27)));
        const auto rot = static_cast<int>(state >> 59);
        const std::uint32_t word = std::rotr(xorshifted, rot);
        for (int b = 0; b < 4; ++b) key[chunk * 4 + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return key;
}

ChaCha12Rng::ChaCha12Rng(const std::array<std::uint8_t, 32>& key) {
    // "expand 32-byte k"
    input_[0] = 0x61707865u;
    input_[1] = 0x3320646eu;
    input_[2] = 0x79622d32u;
    input_[3] = 0x6b206574u;
    for (int i = 0; i < 8; ++i) input_[4 + i] = load_le32(key.data() + 4 * i);
    // counter (12, 13) and nonce (14, 15) start at zero
}

void ChaCha12Rng::refill() {
    chacha_block(input_.data(), block_.data(), 12);
    if (++input_[12] == 0) ++input_[13];
    index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
    if (index_ >= 16) refill();
    ++used_;
    return block_[index_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
}

ChaCha12Rng& thread_rng() {
    thread_local ChaCha12Rng rng = [] {
        std::random_device dev;
        std::array<std::uint8_t, 32> key{};
        for (std::size_t i = 0; i < key.size(); i += 4) {
            const std::uint32_t w = dev();
            for (std::size_t b = 0; b < 4; ++b) key[i + b] = static_cast<std::uint8_t>(w >> (8 * b));
        }
        return ChaCha12Rng(key);
    }();
    return rng;
}

double standard_normal(ChaCha12Rng& rng) {
    const Ziggurat& z = ziggurat();
    for (;;) {
        const std::uint64_t w = rng.next_u64();
        const unsigned i = static_cast<unsigned>(w & 0xff);
        const double u = 2.0 * unit_closed_open(w) - 1.0;  // [-1, 1), bits 11..63
        const double x = u * z.x[i];
        if (std::fabs(x) < z.x[i + 1]) return x;
        if (i == 0) {
            // Beyond R: Marsaglia's exponential method for the normal tail.
            double xt, yt;
            do {
                xt = -std::log(unit_open_closed(rng.next_u64())) / ZIGGURAT_R;
                yt = -std::log(unit_open_closed(rng.next_u64()));
            } while (yt + yt < xt * xt);
            return u < 0.0 ? -(ZIGGURAT_R + xt) : ZIGGURAT_R + xt;
        }
        const double y = z.f[i] + unit_closed_open(rng.next_u64()) * (z.f[i + 1] - z.f[i]);
        if (y < std::exp(-0.5 * x * x)) return x;
    }
}

double sample_normal(ChaCha12Rng& rng, double mean, double std_dev) {
    if (!(std_dev > 0.0) || !(std_dev < INFINITY)) return mean;
    return mean + std_dev * standard_normal(rng);
}

double uniform_symmetric_from_word(double h, std::uint64_t word) {
    // Largest value (x - 1) reaches for x in [1, 2) built from 52 mantissa bits.
    constexpr double kTop = 0.9999999999999998;
    // The scale is lowered until the largest value falls below h. For normal h
    // the first scale already does; for subnormal h the products round, and a
    // strict test is what keeps the upper end out.
    double scale = 2.0 * h;
    while (scale * kTop - h >= h) scale = std::nextafter(scale, 0.0);
    const std::uint64_t bits = (word >> 12) | 0x3FF0000000000000ull;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return (x - 1.0) * scale - h;
}

double sample_uniform_symmetric(ChaCha12Rng& rng, double h) {
    if (!(h > 0.0) || !std::isfinite(2.0 * h)) return 0.0;
    return uniform_symmetric_from_word(h, rng.next_u64());
}

}  // namespace corlith
