// Material providers: exact-grid refusals and their order, array lengths,
// MaterialSpec evaluation and the memo of the spec provider.
#include <gtest/gtest.h>

#include <vector>

#include "structure/providers.hpp"

using namespace corlith;

namespace {

// Evaluates to the same n + ik at each wavelength, which lets the tests predict a served value
// without knowing the grid.
MaterialSpec konstant(double n, double k = 0.0) {
    return MaterialSpec{"Konstant", Json{{"n", n}, {"k", k}}};
}

// Building and inserting this spec succeeds; the unknown model is noticed only when it is
// evaluated.
MaterialSpec bad_spec() { return MaterialSpec{"NoSuchModel", Json::object()}; }

NkArray nk(std::initializer_list<cplx> v) { return NkArray(v); }

RealBuf wl_buf(std::initializer_list<double> v) { return RealBuf(v); }

}  // namespace

TEST(DictProvider, EmptyAndGridless) {
    DictProvider empty;
    EXPECT_EQ(empty.get_nk("X", std::vector<double>{500.0}).error(), "DictProvider: unknown material 'X'.");
    EXPECT_FALSE(empty.contains("X"));
    EXPECT_TRUE(empty.names().empty());
    EXPECT_FALSE(empty.grid().has_value());

    // Without a grid an array is served as stored, whatever was asked for; a
    // spec is evaluated on the request.
    DictProvider p(MaterialEntries{{"A", nk({1.0, 2.0, 3.0})}, {"B", konstant(1.5, 0.1)}});
    // Five points are requested while "A" holds three, so the two sizes below tell a stored array
    // from an evaluated spec.
    const std::vector<double> five{1, 2, 3, 4, 5};
    auto a = p.get_nk("A", five);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->size(), 3u);
    auto b = p.get_nk("B", five);
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(b->size(), 5u);
    EXPECT_EQ((*b)[4], cplx(1.5, 0.1));
    EXPECT_EQ(p.get_nk("B", std::vector<double>{}).error(), "wavelength_nm must be a non-empty 1-D array");
}

TEST(DictProvider, ExactGridRefusalsAndCheckOrder) {
    DictProvider p(MaterialEntries{{"A", nk({1.0, 2.0})}, {"L", nk({1.0, 2.0, 3.0})}, {"S", konstant(2.0)}},
                   wl_buf({400.0, 500.0}));
    // 500.00000000000006 is the next double above 500. The lengths agree and a single last bit
    // differs, which is enough for a refusal: the grid is matched exactly, with no tolerance.
    const std::string mismatch =
        "DictProvider: 'A' lives on a 2-point grid, requested 2 points: the values differ first at index 1 "
        "(grid 500, requested 500.00000000000006); resample first (exact-grid providers never interpolate "
        "silently).";
    EXPECT_TRUE(p.get_nk("A", std::vector<double>{400.0, 500.0}).ok());
    EXPECT_EQ(p.get_nk("A", std::vector<double>{400.0, 500.00000000000006}).error(), mismatch);
    // Unknown name is reported before the grid.
    EXPECT_EQ(p.get_nk("Q", std::vector<double>{1.0}).error(), "DictProvider: unknown material 'Q'.");
    // The constructor accepted three values on a two-point grid. The request matches the grid, so
    // the stored length is the one thing left to refuse, and it is found when serving.
    EXPECT_EQ(p.get_nk("L", std::vector<double>{400.0, 500.0}).error(),
              "DictProvider: 'L' has 3 points, provider grid has 2.");
    auto s = p.get_nk("S", std::vector<double>{400.0, 500.0});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->size(), 2u);

    // 0.0 == -0.0 is true, yet the request with 0.0 is refused. The grid comparison must tell the
    // two apart, so a plain == on doubles would break this.
    DictProvider z(MaterialEntries{{"A", nk({1.0})}}, wl_buf({-0.0}));
    EXPECT_FALSE(z.get_nk("A", std::vector<double>{0.0}).ok());
    EXPECT_TRUE(z.get_nk("A", std::vector<double>{-0.0}).ok());
}

// Here insert itself refuses a wrong length, unlike the constructor. A spec has no length and
// passes, and without a grid there is nothing to compare with.
TEST(DictProvider, InsertChecksLengthOnlyAgainstAKnownGrid) {
    DictProvider p(MaterialEntries{{"A", nk({1.0, 1.0, 1.0})}}, wl_buf({1.0, 2.0, 3.0}));
    EXPECT_EQ(p.insert("A", nk({2.0, 2.0, 2.0, 2.0})).error(), "DictProvider: 'A' has 4 points, grid has 3.");
    EXPECT_EQ(std::get<NkArray>(*p.export_entry("A"))[0], cplx(1.0));  // old entry kept
    EXPECT_TRUE(p.insert("B", konstant(1.0)).ok());

    DictProvider free;
    EXPECT_TRUE(free.insert("A", nk({2.0, 2.0, 2.0, 2.0})).ok());
}

TEST(SpecProvider, GridIsCheckedBeforeTheNameAndArraysBeforeServing) {
    EXPECT_EQ(SpecProvider::create(MaterialEntries{{"A", nk({1.0, 1.0})}}, wl_buf({1.0, 2.0, 3.0})).error(),
              "SpecProvider: 'A' has 2 points, grid has 3.");
    auto p = SpecProvider::create(MaterialEntries{}, wl_buf({1.0, 2.0, 3.0}));
    ASSERT_TRUE(p.ok());
    // Both the name and the grid are wrong, and the grid is reported. DictProvider has the
    // opposite order, so the two must not be unified without changing the messages.
    EXPECT_EQ(p->get_nk("Q", std::vector<double>{1.0}).error(),
              "SpecProvider: solve grid (1 points) != provider grid (3 points); point the provider at the solve grid.");
    EXPECT_EQ(p->get_nk("Q", std::vector<double>{1.0, 2.0, 3.0}).error(), "SpecProvider: unknown material 'Q'.");
    // Unlike DictProvider::insert, this takes an array of the wrong length; the mismatch with the
    // three-point grid comes up when the array is asked for.
    p->insert("A", nk({1.0, 1.0, 1.0, 1.0}));
    EXPECT_EQ(p->get_nk("A", std::vector<double>{1.0, 2.0, 3.0}).error(),
              "SpecProvider: 'A' has 4 points, grid has 3.");
    EXPECT_TRUE(p->grid().has_value());
}

TEST(SpecProvider, MemoFillsOnSuccessAndDropsOnEdits) {
    const std::vector<double> g{400.0, 500.0, 600.0};
    auto made = SpecProvider::create(MaterialEntries{{"S", konstant(1.5)}, {"T", konstant(2.0)}},
                                     RealBuf(g.begin(), g.end()));
    ASSERT_TRUE(made.ok());
    SpecProvider& p = *made;
    ASSERT_TRUE(p.get_nk("S", g).ok());
    ASSERT_TRUE(p.get_nk("S", g).ok());
    // Two requests for S leave one entry, and T has none because it was never requested.
    EXPECT_EQ(p.cached_count(), 1u);

    // Every edit path drops what it must, and a re-insert is served anew.
    p.insert("S", konstant(3.0));
    EXPECT_EQ(p.cached_count(), 0u);
    EXPECT_EQ((*p.get_nk("S", g))[0], cplx(3.0));
    ASSERT_TRUE(p.get_nk("T", g).ok());
    EXPECT_EQ(p.cached_count(), 2u);
    // With a name, invalidate drops that entry alone and S stays; without one, as below, it
    // empties the memo. The specs themselves remain and can be evaluated again.
    p.invalidate("T");
    EXPECT_EQ(p.cached_count(), 1u);
    p.invalidate();
    EXPECT_EQ(p.cached_count(), 0u);
    ASSERT_TRUE(p.get_nk("S", g).ok());
    // Cached arrays belong to the old three-point grid, so a new grid has to drop them all;
    // otherwise S would be served with three values for two wavelengths.
    p.set_wavelength(wl_buf({1.0, 2.0}));
    EXPECT_EQ(p.cached_count(), 0u);

    // A failing evaluation caches nothing and is retried.
    p.insert("B", bad_spec());
    // Must equal the grid set above, or the grid refusal would come before the evaluation this
    // part is about.
    const std::vector<double> g2{1.0, 2.0};
    auto e1 = p.get_nk("B", g2);
    ASSERT_FALSE(e1.ok());
    // rfind with position 0 matches only at the start, so this tests the beginning of the message
    // and leaves the rest open.
    EXPECT_EQ(e1.error().rfind("Unknown material model NoSuchModel.", 0), 0u);
    EXPECT_EQ(p.cached_count(), 0u);
    EXPECT_EQ(p.get_nk("B", g2).error(), e1.error());
}

TEST(Providers, EmptyGridServesEmptyArraysAndRefusesSpecs) {
    // An empty RealBuf is a known grid with zero points, not a missing grid. An empty request
    // matches it exactly, and the empty array has the right length, while a spec still needs at
    // least one wavelength.
    DictProvider p(MaterialEntries{{"A", NkArray{}}, {"S", konstant(1.0)}}, RealBuf{});
    auto a = p.get_nk("A", std::vector<double>{});
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->empty());
    EXPECT_EQ(p.get_nk("S", std::vector<double>{}).error(), "wavelength_nm must be a non-empty 1-D array");
}
