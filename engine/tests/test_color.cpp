// The built-in CIE tables (no Python function returns them) and the engine
// pieces the colour merit calls one row at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "color/bradford.hpp"
#include "color/convert.hpp"
#include "color/tables.hpp"

using namespace corlith::color;

// The barrier makes the eight first calls overlap, which is when a second build could slip in. One
// shared address and a build count of 1 together show that a single table serves the whole
// process.
TEST(ColorTables, BuiltOncePerProcessAcrossThreads) {
    constexpr int kThreads = 8;
    // The count must equal the number of threads started, or arrive_and_wait would never release
    // the last ones.
    std::barrier start(kThreads);
    std::vector<const CieDefaults*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread writes only its own, already allocated element, so the vector needs no
            // lock; the joins come before the reads.
            seen[t] = &embedded_cie_defaults();
        });
    for (auto& th : threads) th.join();
    for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(&embedded_cie_defaults(), seen[0]);
    EXPECT_EQ(embedded_cie_builds(), 1u);
}

TEST(ColorTables, BuiltInRows) {
    const CieDefaults& d = embedded_cie_defaults();
    ASSERT_EQ(d.cmf.wavelengths.size(), 471u);
    ASSERT_EQ(d.cmf.xyz.size(), 471u);
    ASSERT_EQ(d.d65.wavelengths.size(), 531u);
    // One row per nanometre, so a row's index is its wavelength minus the first one: 555 nm is CMF
    // row 195, and 560 nm is D65 row 260.
    for (std::size_t i = 0; i < 471; ++i) ASSERT_EQ(d.cmf.wavelengths[i], 360.0 + static_cast<double>(i));
    for (std::size_t i = 0; i < 531; ++i) ASSERT_EQ(d.d65.wavelengths[i], 300.0 + static_cast<double>(i));
    EXPECT_EQ(d.cmf.xyz[0], (std::array<double, 3>{0.0001299, 3.917e-06, 0.0006061}));
    EXPECT_EQ(d.cmf.xyz[555 - 360][1], 1.0);
    for (std::size_t i = 650 - 360; i < 471; ++i) EXPECT_EQ(d.cmf.xyz[i][2], 0.0);
    EXPECT_EQ(d.d65.values[560 - 300], 100.0);
    EXPECT_EQ(d.d65.values[460 - 300], 117.812);
}

TEST(ColorTables, BuildRefusals) {
    const std::string cmf(embedded_cmf_json());
    const std::string d65(embedded_d65_json());
    struct Case {
        std::string cmf, d65, message;
    };
    // Each refusal spoils one table and leaves the other as embedded. A missing column and a
    // repeated key both count as invalid JSON, while the unknown key "note" is passed over. The
    // last case shows that the two tables may differ in length.
    const std::vector<Case> cases = {
        {"{\"wavelengths\": [1, 2], \"x\": [1, 2], \"y\": [1, 2]}", d65, "embedded CMF default: invalid JSON: "},
        {cmf, "{\"values\": [1], \"wavelengths\": [1], \"values\": [2]}", "embedded D65 default: invalid JSON: "},
        {"{\"wavelengths\": [1, 2], \"x\": [1, 2], \"y\": [1], \"z\": [1, 2]}", d65,
         "embedded CMF default: column length mismatch."},
        {cmf, "{\"values\": [], \"wavelengths\": []}", "embedded D65 default: column length mismatch."},
        {"{\"wavelengths\": [2, 1], \"x\": [1, 2], \"y\": [1, 2], \"z\": [1, 2], \"note\": 3}", d65,
         "embedded CMF default: wavelengths not strictly increasing."},
        {cmf, "{\"values\": [1, 2], \"wavelengths\": [1, 1]}", "embedded D65 default: wavelengths not strictly increasing."},
        {"{\"wavelengths\": [1, 2], \"x\": [1, 2], \"y\": [1, 2], \"z\": [1, 2]}",
         "{\"values\": [1, 2, 3], \"wavelengths\": [1, 2, 3]}", ""},
    };
    for (const auto& c : cases) {
        auto r = build_cie_defaults(c.cmf, c.d65);
        if (c.message.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.message;
            // Only the start is compared, because the invalid JSON messages go on after the colon.
            EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << r.error();
        }
    }
}

TEST(ColorEngine, RowOperationsMatchTheirBatches) {
    // xyz_to_lab and bradford_adapt are also called one row at a time; a short
    // output slice limits the rows converted.
    std::vector<Row3> xyz = {{0.2, 0.3, 0.4}, {0.5, 0.4, 0.1}};
    std::vector<Row3> lab(1, Row3{-1, -1, -1});
    xyz_to_lab(xyz, REF_WHITE_D65, lab);
    std::vector<Row3> both(2);
    xyz_to_lab(xyz, REF_WHITE_D65, both);
    EXPECT_EQ(lab[0], both[0]);
    // Two input rows against one output row must throw here, where xyz_to_lab converts just the
    // rows that fit.
    std::vector<Row3> out(1);
    EXPECT_THROW(bradford_adapt(xyz, REF_WHITE_D65, REF_WHITE_D50, true, out), corlith::Fault);
}
