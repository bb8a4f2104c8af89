// The distribution-plan cache and the digest-confirmed grid lookups have no
// Python surface: a cached plan is, by design, indistinguishable from a fresh
// one. Check the cache's policy and the value-by-value confirmation here.
#include <gtest/gtest.h>

#include <vector>

#include "spectralweave/opticalweaver.hpp"

using namespace corlith;
using namespace corlith::spectralweave;

namespace {

std::vector<double> grid_of(double lo, int n, double step = 10.0) {
    std::vector<double> g(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) g[static_cast<std::size_t>(i)] = lo + step * i;
    return g;
}

WeaverHandle weaver_with_frames(std::size_t cache_size, int frames) {
    auto w = new_weaver_store(cache_size);
    const CurveKey key = curve_key_from_parts(0.0, "R", "s");
    for (int f = 0; f < frames; ++f) {
        auto g = grid_of(400.0 + 100.0 * f, 5);
        std::vector<double> v(g.size(), f);
        EXPECT_TRUE(weaver_set_data(*w, key, v, g).ok());
    }
    return w;
}

GridDigest digest_of(double lo) { return grid_digest(grid_of(lo, 3)); }

bool same_entries(const std::vector<PlanEntry>& a, const std::vector<PlanEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].frame != b[i].frame || a[i].run != b[i].run || a[i].start != b[i].start || a[i].end != b[i].end ||
            a[i].positions != b[i].positions)
            return false;
    }
    return true;
}

}  // namespace

TEST(SpectralWeavePlanLru, KeepsCapacityEvictsLeastRecentlyUsedZeroIsOne) {
    EXPECT_EQ(PlanLru(0).capacity(), 1u);
    EXPECT_EQ(PlanLru(128).capacity(), 128u);

    PlanLru lru(3);
    for (double lo : {1.0, 2.0, 3.0}) lru.insert(digest_of(lo), DistributionPlan{});
    ASSERT_NE(lru.find(digest_of(1.0)), nullptr);  // 1 becomes most recent: 2 is now the oldest
    lru.insert(digest_of(4.0), DistributionPlan{});
    EXPECT_EQ(lru.size(), 3u);
    EXPECT_EQ(lru.find(digest_of(2.0)), nullptr);
    EXPECT_EQ(lru.digests(), (std::vector<GridDigest>{digest_of(4.0), digest_of(1.0), digest_of(3.0)}));

    // re-inserting a held digest replaces its plan without evicting anything
    DistributionPlan replaced;
    replaced.generation = 7;
    lru.insert(digest_of(3.0), replaced);
    EXPECT_EQ(lru.size(), 3u);
    EXPECT_EQ(lru.find(digest_of(3.0))->generation, 7u);
    lru.clear();
    EXPECT_EQ(lru.size(), 0u);

    PlanLru one(0);
    one.insert(digest_of(1.0), DistributionPlan{});
    one.insert(digest_of(2.0), DistributionPlan{});
    EXPECT_EQ(one.digests(), std::vector<GridDigest>{digest_of(2.0)});
}

TEST(SpectralWeavePlanCache, HitsRebuildsAndStaleness) {
    auto w = weaver_with_frames(2, 3);
    const auto g1 = grid_of(400.0, 5);
    const auto g2 = grid_of(500.0, 5);
    const auto g3 = grid_of(600.0, 5);

    PlanEntries first = plan_for_grid(*w, g1);
    EXPECT_EQ(plan_for_grid(*w, g1), first);  // served from the cache
    ASSERT_EQ(first->size(), 1u);

    // a fresh plan equals the cached one
    invalidate_plans(*w);
    PlanEntries fresh = plan_for_grid(*w, g1);
    EXPECT_NE(fresh, first);
    EXPECT_TRUE(same_entries(*fresh, *first));

    // capacity 2: a third grid evicts the least recently used
    plan_for_grid(*w, g2);
    EXPECT_EQ(plan_for_grid(*w, g1), fresh);  // g1 most recent, g2 oldest
    PlanEntries for_g3 = plan_for_grid(*w, g3);
    EXPECT_EQ(plan_for_grid(*w, g1), fresh);
    EXPECT_EQ(w->plan_cache.size(), 2u);

    // a new frame (even one whose data are then refused) makes every plan
    // stale, the most recent one (g1) as well as an older one (g3)
    const CurveKey key = curve_key_from_parts(0.0, "R", "s");
    std::vector<double> two{1.0, 2.0};
    std::vector<double> overlap = {400.0, 410.0, 420.0};
    EXPECT_FALSE(weaver_set_data(*w, key, two, overlap).ok());
    PlanEntries after = plan_for_grid(*w, g1);
    EXPECT_NE(after, fresh);
    EXPECT_EQ(after->size(), 2u);  // the new, empty frame is reached too
    EXPECT_EQ(plan_for_grid(*w, g1), after);
    PlanEntries g3_after = plan_for_grid(*w, g3);
    EXPECT_NE(g3_after, for_g3);
    EXPECT_TRUE(same_entries(*g3_after, *for_g3));
}

TEST(SpectralWeavePlanCache, LongGridsDifferingInOneInnerValueGetTheirOwnPlans) {
    // Long enough for the cached grid to be compared in chunks on the pool; the
    // two grids share their ends and differ only in the middle.
    const auto grid = grid_of(400.0, 300000, 0.5);
    auto nudged = grid;
    nudged[150005] += 0.25;
    auto w = new_weaver_store(8);
    const CurveKey key = curve_key_from_parts(0.0, "R", "s");
    std::vector<double> frame(grid.begin() + 150000, grid.begin() + 150010);
    std::vector<double> v(frame.size(), 1.0);
    ASSERT_TRUE(weaver_set_data(*w, key, v, frame).ok());

    PlanEntries whole = plan_for_grid(*w, grid);
    ASSERT_EQ(whole->size(), 1u);
    EXPECT_EQ((*whole)[0].count(), 10u);
    PlanEntries partial = plan_for_grid(*w, nudged);
    ASSERT_EQ(partial->size(), 1u);
    EXPECT_EQ((*partial)[0].count(), 9u);  // the nudged wavelength matches nothing
    EXPECT_EQ(plan_for_grid(*w, grid), whole);
    EXPECT_EQ(plan_for_grid(*w, nudged), partial);
}

TEST(SpectralWeavePlanCache, CapacityOneRebuildsAlternatingGrids) {
    auto w = weaver_with_frames(0, 2);
    const auto g1 = grid_of(400.0, 5);
    const auto g2 = grid_of(500.0, 5);
    PlanEntries a = plan_for_grid(*w, g1);
    PlanEntries b = plan_for_grid(*w, g2);
    PlanEntries a2 = plan_for_grid(*w, g1);
    EXPECT_NE(a, a2);
    EXPECT_TRUE(same_entries(*a, *a2));
    EXPECT_EQ(plan_for_grid(*w, g1), a2);
    (void)b;
}

TEST(SpectralWeaveDigest, EqualDigestsAreConfirmedValueByValue) {
    // Plant a cached plan under g1's digest that was built for another grid: a
    // lookup of g1 must not take it.
    auto w = weaver_with_frames(4, 2);
    const auto g1 = grid_of(400.0, 5);
    const auto g2 = grid_of(500.0, 5);
    PlanEntries for_g2 = plan_for_grid(*w, g2);
    w->plan_cache.insert(grid_digest(g1), DistributionPlan{std::make_shared<const RealBuf>(g2.begin(), g2.end()),
                                                           w->generation.load(), for_g2});
    PlanEntries for_g1 = plan_for_grid(*w, g1);
    EXPECT_NE(for_g1, for_g2);
    ASSERT_EQ(for_g1->size(), 1u);
    EXPECT_EQ((*for_g1)[0].frame->wl_first, 400.0);

    // The same for the collection's grid index: a frame filed under g1's digest
    // with another grid is not reused for g1.
    OpticalCollection c;
    const CurveKey key = curve_key_from_parts(0.0, "R", "s");
    std::vector<double> v(5, 1.0);
    ASSERT_TRUE(collection_set_data(c, key, v, g2).ok());
    c.grid_index[grid_digest(g1)] = c.frames[0];
    auto appended = collection_set_data(c, key, v, g1);
    ASSERT_TRUE(appended.ok());
    EXPECT_TRUE(*appended);
    EXPECT_EQ(collection_frame_count(c), 2u);
}
