// The seeded generator and its samplers: the block function against the
// published ChaCha20 vector, the seed expansion against values computed apart,
// and the distributions of the normal and uniform samplers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/rng.hpp"

using namespace corlith;

TEST(Rng, TwentyRoundBlockMatchesPublishedVector) {
    // Key 00 01 .. 1f, block counter 1, nonce 00000009 0000004a 00000000.
    std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) {
        const auto b = static_cast<std::uint32_t>(4 * i);
        in[4 + i] = b | ((b + 1) << 8) | ((b + 2) << 16) | ((b + 3) << 24);
    }
    in[12] = 1;
    in[13] = 0x09000000;
    in[14] = 0x4a000000;
    in[15] = 0;
    const std::uint32_t expected[16] = {
        0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
        0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
        0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2,
    };
    std::uint32_t out[16];
    chacha_block(in, out, 20);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(Rng, SeedExpansionMatchesBigIntegerRecomputation) {
    // Made once with Python integers: state = (state * M + I) % 2**64, then
    // rotr32(((state >> 45) ^ (state >> 27)) & 0xffffffff, state >> 59), each
    // word little-endian, eight times; printed with bytes.hex().
    const struct {
        std::uint64_t seed;
        const char* hex;
    } cases[] = {
        {0, "ecf273f981b5cd4587f0467306ad6cadd0d0a3e33317e767f29bea72d78a7dfe"},
        {1, "ead81d725d26104e899c3bf842ce782ebad303da9997d2c2120256ac7366fb1b"},
        {~std::uint64_t{0}, "2f4792e3d610281035542d952cf95e439ae9347b03ddc537637ac7b04320613e"},
    };
    for (const auto& c : cases) {
        const auto key = pcg32_seed_expansion(c.seed);
        std::string hex;
        for (auto b : key) {
            static const char* d = "0123456789abcdef";
            hex += d[b >> 4];
            hex += d[b & 15];
        }
        EXPECT_EQ(hex, c.hex) << c.seed;
    }
}

TEST(Rng, SameSeedSameSequenceAndSeedsDiffer) {
    auto a = ChaCha12Rng::from_seed(42), b = ChaCha12Rng::from_seed(42), c = ChaCha12Rng::from_seed(43);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        const auto wa = a.next_u64();
        EXPECT_EQ(wa, b.next_u64());
        differs |= wa != c.next_u64();
    }
    EXPECT_TRUE(differs);
}

TEST(Rng, NormalDrawsPassKolmogorovSmirnovAndHitTheTail) {
    constexpr std::size_t n = 1'000'000;
    auto rng = ChaCha12Rng::from_seed(20240611);
    std::vector<double> z(n);
    std::size_t tail = 0;
    for (auto& v : z) {
        v = standard_normal(rng);
        if (std::fabs(v) > ZIGGURAT_R) ++tail;
    }
    std::sort(z.begin(), z.end());
    double d = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double cdf = 0.5 * std::erfc(-z[i] / std::sqrt(2.0));
        d = std::max({d, cdf - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - cdf});
    }
    // Critical value of the one-sample KS statistic at the 0.1% level.
    EXPECT_LT(d, 1.949 / std::sqrt(static_cast<double>(n)));
    // P(|z| > R) = erfc(R / sqrt 2) ~ 2.6e-4: about 258 of a million, sd ~ 16.
    const double p = std::erfc(ZIGGURAT_R / std::sqrt(2.0));
    const double expected = p * n, sd = std::sqrt(n * p * (1 - p));
    EXPECT_NEAR(static_cast<double>(tail), expected, 5 * sd);
}

TEST(Rng, DegenerateParametersDrawNothing) {
    auto rng = ChaCha12Rng::from_seed(7);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (double s : {0.0, -1.0, nan, inf}) EXPECT_EQ(sample_normal(rng, 1.25, s), 1.25);
    for (double h : {0.0, -1.0, nan, inf, 1e308}) EXPECT_EQ(sample_uniform_symmetric(rng, h), 0.0);
    EXPECT_EQ(rng.words_used(), 0u);
    sample_uniform_symmetric(rng, 0.5);
    EXPECT_EQ(rng.words_used(), 2u);  // one 64-bit word
}

TEST(Rng, UniformStaysInsideTheHalfOpenInterval) {
    // The largest word gives the largest value; it must stay below h for any h,
    // including sizes where 2h sits at the edge of the exponent range.
    const double hs[] = {1.0, 0.5, 1e-3, 0.1, 3.0, 1e-300, 5e-324, 8.9e307,
                         std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0), 123456.789};
    for (double h : hs) {
        EXPECT_LT(uniform_symmetric_from_word(h, ~std::uint64_t{0}), h) << h;
        EXPECT_EQ(uniform_symmetric_from_word(h, 0), -h) << h;
    }
    auto rng = ChaCha12Rng::from_seed(3);
    double lo = 1, hi = -1;
    for (int i = 0; i < 100000; ++i) {
        const double v = sample_uniform_symmetric(rng, 1.0);
        ASSERT_GE(v, -1.0);
        ASSERT_LT(v, 1.0);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_LT(lo, -0.999);
    EXPECT_GT(hi, 0.999);
}
