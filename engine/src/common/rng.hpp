// The engine's random generator: ChaCha with 12 rounds, keyed from a 64-bit
// seed by the PCG32 expansion so that a seed reproduces its sequence on any
// build, and the two samplers the error draws read it through (a 256-layer
// ziggurat for normal deviates, a uniform draw on a half-open interval).
// Without a seed, callers use the calling thread's own generator, seeded from
// the operating system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corlith {

// One ChaCha block: `rounds` rounds (an even count: 8, 12, 20) over the
// sixteen input words, with the input added back in. The input layout is the
// usual one: four constant words, eight key words, then the counter and nonce
// words (12..15).
void chacha_block(const std::uint32_t in[16], std::uint32_t out[16], int rounds);

// The 32 key bytes of a 64-bit seed: eight PCG32 steps (multiplier
// 6364136223846793005, increment 11634580027462260723), each output word
// appended little-endian.
std::array<std::uint8_t, 32> pcg32_seed_expansion(std::uint64_t seed);

// ChaCha12 keystream as a source of 32- and 64-bit words: 64-bit block
// counter in words 12-13 starting at 0, zero nonce, each block's sixteen words
// read in order, a 64-bit word being two consecutive 32-bit words (low first).
class ChaCha12Rng {
public:
    explicit ChaCha12Rng(const std::array<std::uint8_t, 32>& key);
    static ChaCha12Rng from_seed(std::uint64_t seed) { return ChaCha12Rng(pcg32_seed_expansion(seed)); }

    std::uint32_t next_u32();
    std::uint64_t next_u64();
    // How many 32-bit words have been handed out (a test of what a draw consumes).
    std::uint64_t words_used() const { return used_; }

private:
    void refill();

    std::array<std::uint32_t, 16> input_{};
    std::array<std::uint32_t, 16> block_{};
    std::size_t index_ = 16;
    std::uint64_t used_ = 0;
};

// The calling thread's generator, seeded once per thread from the operating
// system's entropy source. Draws from it are not reproducible.
ChaCha12Rng& thread_rng();

// The tail of the ziggurat starts here; draws beyond it come from the
// exponential tail method.
inline constexpr double ZIGGURAT_R = 3.654152885361009;

// A standard normal deviate (mean 0, unit variance) from a 256-layer ziggurat.
double standard_normal(ChaCha12Rng& rng);

// mean + std * z for 0 < std < inf; otherwise mean exactly, nothing consumed.
double sample_normal(ChaCha12Rng& rng, double mean, double std_dev);

// A value in [-h, h) for h > 0 with 2h finite, from one 64-bit word; otherwise
// 0 and nothing consumed.
double sample_uniform_symmetric(ChaCha12Rng& rng, double h);
// The value that draw gives for one word (h > 0, 2h finite).
double uniform_symmetric_from_word(double h, std::uint64_t word);

}  // namespace corlith
