// The joint needle sweep over several environments: its summed needle value
// against the merit change of a real thin seed placed in every environment,
// the seed it inserts, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/record_io.hpp"
#include "smatrix/synthesis/multi_env.hpp"
#include "smatrix/synthesis/targets.hpp"
#include "stack_fixtures.hpp"

using namespace corlith;

namespace {

const std::vector<double> kMultiGrid{450, 475, 500, 525, 550, 575, 600, 625, 650};

// A design of two films (L 180 nm, H 60 nm) in two surroundings: bare on glass,
// and under water behind a fixed 30 nm glass row, so that the design films sit
// at other rows in the second environment.
const char* kRequest = R"({
  "library": [{"name": "H", "model": "Konstant", "params": {"n": 2.35}},
              {"name": "L", "model": "Konstant", "params": {"n": 1.46}},
              {"name": "W", "model": "Konstant", "params": {"n": 1.33}},
              {"name": "glass", "code": "G", "model": "Konstant", "params": {"n": 1.52}}],
  "structure": {"label": "", "layers": []},
  "contrast": {"L": "H", "H": "L"},
  "design": {"core": {"layers": [{"material_code": "L", "thickness_nm": 180},
                                 {"material_code": "H", "thickness_nm": 60}]}},
  "environments": [
    {"name": "bare", "stack": [{"design": "core"},
                               {"layers": [{"material_code": "G", "thickness_nm": 0, "layer_type": 2}]}]},
    {"name": "immersed", "stack": [{"layers": [{"material_code": "W", "thickness_nm": 0, "layer_type": 0},
                                               {"material_code": "G", "thickness_nm": 30}]},
                                   {"design": "core"},
                                   {"layers": [{"material_code": "G", "thickness_nm": 0, "layer_type": 2}]}]}]
})";

// Rs at normal incidence: by default 0 in the bare environment, 0.02 under water.
MeritSpec two_env_spec(const char* bare = "0", const char* immersed = "0.02") {
    std::string grid = "[450, 475, 500, 525, 550, 575, 600, 625, 650]";
    auto target = [&](const char* value, const char* env) {
        std::string values = "[";
        for (std::size_t i = 0; i < kMultiGrid.size(); ++i) values += std::string(i ? ", " : "") + value;
        values += "]";
        return R"({"wavelengths": )" + grid + R"(, "values": )" + values +
               R"(, "tolerances": [0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01], "angle": 0,
                  "polarization": "s", "spectral": "R", "normalization_mode": "linear", "environment": ")" +
               env + "\"}";
    };
    auto set = read_target_set(R"({"environments": ["bare", "immersed"], "spectral": [)" + target(bare, "bare") +
                               ", " + target(immersed, "immersed") + "]}");
    EXPECT_TRUE(set.ok()) << set.error();
    auto spec = compile_merit_spec(*set);
    EXPECT_TRUE(spec.ok()) << spec.error();
    return std::move(spec).value();
}

struct Joint {
    EnvironmentBuild build;
    MeritSpec spec;
    FoldedNeedleInputs folded;

    explicit Joint(MeritSpec s = two_env_spec()) : spec(std::move(s)) {
        auto request = read_design_request(kRequest);
        EXPECT_TRUE(request.ok()) << request.error();
        auto b = build_environments(*request, kMultiGrid);
        EXPECT_TRUE(b.ok()) << b.error();
        build = std::move(b).value();
        auto f = fold_environment_inputs(spec, std::vector<double>{0.0}, kMultiGrid);
        EXPECT_TRUE(f.ok()) << f.error();
        folded = std::move(f).value();
    }

    SmatrixContext context(EnvironmentSet set) const {
        auto ctx = SmatrixContext::create(clone_merit_spec(spec), RealBuf{0.0}, RealBuf(kMultiGrid.begin(), kMultiGrid.end()),
                                          0.5, 1000.0, LmConfig{}, ThinLayerPolicy::ClampUpFinal,
                                          std::make_shared<EnvironmentSet>(std::move(set)));
        EXPECT_TRUE(ctx.ok()) << ctx.error();
        return std::move(ctx).value();
    }
};

NeedleCycleConfig one_needle() {
    NeedleCycleConfig cfg;
    cfg.max_needles = 1;
    cfg.convergence_threshold = -std::numeric_limits<double>::infinity();  // always insert
    cfg.refold_per_cycle = false;
    return cfg;
}

using test::materials;

}  // namespace

TEST(JointNeedle, SummedValueIsTheMeritSlopeOfASeedInEveryEnvironment) {
    Joint j;
    const EnvironmentSet set0 = j.build.set;
    const DesignStack design0 = set0.templates[0];
    const SmatrixContext probe = j.context(set0);
    const double m0 = *probe.evaluate_merit(design0);

    // The slope of the merit (both environments) for a thin seed of `tmpl` at
    // `depth` into design layer k, measured by inserting a real one.
    const double h = 1e-4;
    auto slope = [&](std::size_t k, double depth, const LayerSpec& tmpl) {
        LayerSpec seed = make_layer_spec(tmpl.material_name(), ComplexBuf(tmpl.nk_values().begin(),
                                                                          tmpl.nk_values().end()), h);
        DesignStack design = design0;
        EnvironmentSet set = set0;
        EXPECT_TRUE(design.insert_needle_seed(design.spans[set.slots[k][0]].bulk_start, depth, seed).ok());
        EXPECT_TRUE(insert_seed(set, k, depth, seed).ok());
        return (*j.context(set).evaluate_merit(design) - m0) / h;
    };
    double best_fd = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < set0.design_layers.size(); ++k) {
        const LayerSpec& host = design0.films[design0.spans[set0.slots[k][0]].bulk_start];
        for (const auto& [name, tmpl] : j.build.contrast)
            for (double depth = 2.0; depth <= host.thickness - 2.0; depth += 2.0)
                best_fd = std::min(best_fd, slope(k, depth, tmpl));
    }
    ASSERT_LT(best_fd, 0.0);

    for (const bool refold : {false, true}) {
        // Folded once at set-up or again against each environment's own
        // simulation: two-sided demands fold alike either way.
        NeedleCycleConfig cfg = one_needle();
        cfg.refold_per_cycle = refold;
        SmatrixContext ctx = j.context(set0);
        DesignStack design = design0;
        auto records = run_joint_needle_steps(ctx, design, j.folded, j.build.contrast, cfg);
        ASSERT_TRUE(records.ok()) << records.error();
        ASSERT_EQ(records->size(), 1u);
        const NeedleStepRecord& r = records->front();
        ASSERT_TRUE(r.best_p && r.insertion);
        EXPECT_EQ(r.merit_before, m0);
        // The chosen position is the best of all, and its value is the merit slope there.
        EXPECT_NEAR(*r.best_p, best_fd, 1e-3 * std::fabs(best_fd));
        EXPECT_DOUBLE_EQ(*r.predicted_improvement, -*r.best_p * 5.0);
        if (refold) continue;

        // The seed went into the design and into the immersed environment at the
        // same design position, with the name and index of the winning template.
        const NeedleInsertion& ins = *r.insertion;
        const LayerSpec* tmpl = nullptr;
        for (const auto& [host, t] : j.build.contrast)
            if (t.material_name() == *ins.material) tmpl = &t;
        ASSERT_NE(tmpl, nullptr);
        const std::size_t k = ins.film_idx == 0 ? 0 : 1;
        EXPECT_NEAR(slope(k, ins.depth_into_layer_nm, *tmpl), *r.best_p, 1e-3 * std::fabs(*r.best_p));
        ASSERT_EQ(design.film_count(), 4u);
        EXPECT_EQ(design.films[ins.film_idx + 1].material_name(), *ins.material);
        EXPECT_EQ(design.films[ins.film_idx + 1].nk_values()[3], tmpl->nk_values()[3]);
        auto stacks = assemble_environment_stacks(*ctx.environments, design);
        ASSERT_TRUE(stacks.ok()) << stacks.error();
        std::vector<std::string> immersed = materials(design);
        immersed.insert(immersed.begin(), "immersed.fixed[0][1]");
        EXPECT_EQ(materials((*stacks)[1]), immersed);
    }
}

TEST(JointNeedle, FaceValueIsTheMeritSlopeOfAFaceSeedInEveryEnvironment) {
    // Under water the design's top face lies on a fixed glass row, not on the
    // ambient: the design's outer faces are scanned wherever its films sit. A
    // high reflectance asked for makes a face seed of the other index pay.
    Joint j(two_env_spec("0.3", "0.3"));
    const EnvironmentSet set0 = j.build.set;
    const DesignStack design0 = set0.templates[0];
    const double m0 = *j.context(set0).evaluate_merit(design0);
    const double h = 1e-4;
    struct Face {
        std::size_t k;  // design layer
        bool bottom;
    };
    auto seeded = [&](const Face& f, const LayerSpec& tmpl, double thickness) {
        LayerSpec seed = make_layer_spec(tmpl.material_name(), ComplexBuf(tmpl.nk_values().begin(),
                                                                          tmpl.nk_values().end()), thickness);
        DesignStack design = design0;
        EnvironmentSet set = set0;
        const std::size_t host = design.spans[set.slots[f.k][0]].bulk_start;
        EXPECT_TRUE(design.insert_needle_seed(host, f.bottom ? design.films[host].thickness : 0.0, seed).ok());
        EXPECT_TRUE(design.remove_film(f.bottom ? host + 2 : host).ok());
        EXPECT_TRUE(insert_face_seed(set, f.k, f.bottom, seed).ok());
        return std::pair{design, set};
    };
    double best_fd = std::numeric_limits<double>::infinity();
    std::vector<std::string> best_films;
    for (const Face& f : {Face{0, false}, Face{1, true}})
        for (const auto& [name, tmpl] : j.build.contrast) {
            // A seed of the face film's own index would only thicken it.
            const LayerSpec& host = design0.films[design0.spans[set0.slots[f.k][0]].bulk_start];
            if (host.nk_values()[0] == tmpl.nk_values()[0]) continue;
            auto [design, set] = seeded(f, tmpl, h);
            const double slope = (*j.context(set).evaluate_merit(design) - m0) / h;
            if (slope < best_fd) {
                best_fd = slope;
                best_films = materials(*assemble_environment_stacks(set, design).value().rbegin());
            }
        }
    ASSERT_LT(best_fd, 0.0);

    // A step wider than every film leaves the faces as the only positions.
    NeedleCycleConfig cfg = one_needle();
    cfg.scan_step_nm = 500.0;
    SmatrixContext ctx = j.context(set0);
    DesignStack design = design0;
    auto records = run_joint_needle_steps(ctx, design, j.folded, j.build.contrast, cfg);
    ASSERT_TRUE(records.ok()) << records.error();
    ASSERT_EQ(records->size(), 1u);
    const NeedleStepRecord& r = records->front();
    ASSERT_TRUE(r.best_p && r.insertion);
    EXPECT_NEAR(*r.best_p, best_fd, 1e-3 * std::fabs(best_fd));
    ASSERT_EQ(design.film_count(), 3u);
    auto stacks = assemble_environment_stacks(*ctx.environments, design);
    ASSERT_TRUE(stacks.ok()) << stacks.error();
    EXPECT_EQ(materials((*stacks)[1]), best_films);
}

TEST(JointNeedle, Refusals) {
    Joint j;
    // A design film that takes needles in one environment but not in the other.
    EnvironmentSet split = j.build.set;
    split.templates[1].films[split.templates[1].spans[split.slots[0][1]].bulk_start].needle = false;
    auto flat = SmatrixContext::create(compile_merit_spec(TargetSet{}).value(), RealBuf{0.0},
                                       RealBuf(kMultiGrid.begin(), kMultiGrid.end()), 0.5, 1000.0, LmConfig{},
                                       ThinLayerPolicy::ClampUpFinal);
    ASSERT_TRUE(flat.ok()) << flat.error();
    struct Case {
        SmatrixContext ctx;
        std::string text;
    } cases[] = {
        {j.context(split), "joint needle sweep: the locus (slot 0, step 0, seed L_seed) appears in 1 of 2 "
                           "environments - the assemblies no longer share the design's scan grid"},
        {std::move(*flat), "joint_needle_sweep: the context has no environments"},
    };
    for (Case& c : cases) {
        DesignStack design = j.build.set.templates[0];
        auto r = run_joint_needle_steps(c.ctx, design, j.folded, j.build.contrast, one_needle());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(JointNeedle, JointJacobianIsTheSlopeOfTheResiduals) {
    // Under water the design films sit one row further down, behind a fixed
    // glass row: each environment's rows must read the deposits of the rows
    // that environment carries the films in.
    Joint j;
    const DesignStack design = j.build.set.templates[0];
    const std::vector<ThicknessParam> params = thickness_params(design);
    ASSERT_EQ(params.size(), 2u);
    ThicknessProblem problem{design, params, j.context(j.build.set)};
    RealBuf x(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) x[i] = param_value(design, params[i]);
    RealBuf jac, r0;
    auto rows = problem.analytic_jacobian(x, jac);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_TRUE(rows->has_value());
    ASSERT_TRUE(problem.residuals(x, r0).ok());
    ASSERT_EQ(**rows, r0.size());
    ASSERT_EQ(r0.size(), 18u);  // nine wavelengths in each environment
    const double h = 1e-6;
    for (std::size_t i = 0; i < params.size(); ++i) {
        RealBuf xp = x, xm = x, rp, rm;
        xp[i] += h;
        xm[i] -= h;
        ASSERT_TRUE(problem.residuals(xp, rp).ok());
        ASSERT_TRUE(problem.residuals(xm, rm).ok());
        for (std::size_t r = 0; r < r0.size(); ++r) {
            const double fd = (rp[r] - rm[r]) / (2 * h);
            EXPECT_NEAR(jac[r * params.size() + i], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << "row " << r << " film " << i;
        }
    }
}
