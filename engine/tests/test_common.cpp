/*
 * Pins down the basics that other code builds on: number formatting, the parallel helpers,
 * overflow-checked size arithmetic and the Result type. The tests are independent and share no
 * state. Expected texts and numbers are compared exactly, so a change in rounding, sign or digit
 * count shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "common/checked.hpp"
#include "common/format.hpp"
#include "common/parallel.hpp"
#include "common/result.hpp"

using namespace corlith;

TEST(Format, PlainIsShortestPositional) {
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {500.0, "500"},     {0.25, "0.25"},       {1e-7, "0.0000001"},
        {-0.01, "-0.01"},   {-1e-20, "-0.00000000000000000001"},
        {1e21, "1000000000000000000000"},         {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"}, {0.0, "0"},         {-0.0, "-0"},
        {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
    };
    // The text has the fewest digits that read back as the same double, which is why 0.1 + 0.2
    // needs seventeen, and the sign of -0.0 is kept.
    for (const auto& c : cases) EXPECT_EQ(fmt_plain(c.x), c.text) << c.x;
}

TEST(Format, FixedSciAndComplex) {
    EXPECT_EQ(fmt_fixed(200.0, 4), "200.0000");
    EXPECT_EQ(fmt_fixed(2.47968, 4), "2.4797");
    EXPECT_EQ(fmt_fixed(INFINITY, 4), "inf");
    EXPECT_EQ(fmt_sci(-0.01), "-1e-2");
    EXPECT_EQ(fmt_sci(1.5e-7), "1.5e-7");
    EXPECT_EQ(fmt_sci(12345.0), "1.2345e4");
    EXPECT_EQ(fmt_sci(1.0), "1e0");
    EXPECT_EQ(fmt_sci_prec(1.5e-7, 2, true), "+1.50e-7");
    // The last argument adds a plus sign to positive numbers only; -1.2345e3 cut to two decimals
    // gives -1.23e3.
    EXPECT_EQ(fmt_sci_prec(-1234.5, 2, true), "-1.23e3");
    EXPECT_EQ(fmt_complex({1.5, 0.02}), "1.5+0.02i");
    EXPECT_EQ(fmt_complex({1.5, -0.02}), "1.5-0.02i");
    EXPECT_EQ(fmt_complex({std::nan(""), std::nan("")}), "NaN+NaNi");
    EXPECT_EQ(fmt_debug(1.0), "1.0");
    EXPECT_EQ(fmt_debug(1e-7), "1e-7");
}

TEST(Parallel, SameResultSequentialAndParallel) {
    const std::size_t n = 100000;
    auto f = [](std::size_t i) { return std::sin(static_cast<double>(i)) * 1e-3 + std::sqrt(static_cast<double>(i)); };
    // The two calls differ only in the second argument, and f depends on nothing but its index, so
    // the results must be exactly equal.
    auto seq = parallel_map<double>(n, n + 1, f);
    auto par = parallel_map<double>(n, 1, f);
    ASSERT_EQ(seq.size(), par.size());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seq[i], par[i]);
}

TEST(Parallel, ChunksCoverRangeOnce) {
    const std::size_t n = 54321;
    std::vector<int> hits(n, 0);
    parallel_chunks(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) hits[i] += 1;
    });
    // A sum of n over n elements with a minimum of 1 leaves no room for an index visited twice.
    EXPECT_EQ(std::accumulate(hits.begin(), hits.end(), 0), static_cast<int>(n));
    EXPECT_EQ(*std::min_element(hits.begin(), hits.end()), 1);
}

TEST(Checked, OverflowIsReported) {
    EXPECT_EQ(checked_mul(3, 4).value(), 12u);
    EXPECT_FALSE(checked_mul(std::numeric_limits<std::size_t>::max() / 2 + 1, 2).has_value());
    // The first product, 2^62, still fits a 64-bit size; only the third factor overflows, so each
    // partial product has to be checked.
    EXPECT_FALSE(checked_mul(1u << 31, 1u << 31, 1u << 31).has_value());
    EXPECT_FALSE(checked_add(std::numeric_limits<std::size_t>::max(), 1).has_value());
}

TEST(ResultType, ValueWarningsAndError) {
    Result<int> ok(3, {"careful"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 3);
    EXPECT_EQ(ok.warnings().size(), 1u);
    Result<int> bad = Err{"no"};
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), "no");
    EXPECT_THROW(bad.value(), Fault);
}
