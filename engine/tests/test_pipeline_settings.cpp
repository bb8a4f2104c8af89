// Design-run settings: validation of the loop settings, the needle settings'
// checks and text forms, and the refusals of pipeline construction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "smatrix/synthesis/pipeline.hpp"

using namespace corlith;

namespace {

// Runs the settings validators and pipeline construction against tables of inputs and compares the
// refusal texts word for word, so rewording a message fails here. The helpers build film rows and
// spans, join them into a stack between air and glass, and reduce the result of
// NeedlePipeline::create to a string that is empty on success. The other tests call the validators
// directly on plain config values. Each test builds its own configs, which matters because
// validation writes into the config it is called on.
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Every material gets the same one-entry index of 1.5, so the name, the thickness and the optimize
// flag are all that tell rows apart. Passing optimize = false is how a case pins a row.
LayerSpec settings_row(const char* material, double thickness, bool optimize = true) {
    return make_layer_spec(material, ComplexBuf(1, cplx(1.5, 0.0)), thickness, true, 0, 0.0, optimize, true);
}

// A stack whose films form the given spans (start, end, bulk_start).
DesignStack settings_stack(std::vector<LayerSpec> films, std::vector<Span> spans) {
    // One default recipe slot goes with each span. The count is read here, before spans is moved
    // from in the call below.
    std::vector<RecipeSlot> recipes(spans.size());
    auto s = DesignStack::from_parts(settings_row("air", 0), settings_row("glass", 0), std::move(films), std::move(spans),
                                     std::move(recipes));
    EXPECT_TRUE(s.ok()) << s.error();
    return std::move(*s);
}

// The end is one past the last film, so (0, 2) covers films 0 and 1. The slice flag follows from
// the bulk start: (0, 2, 0, 1) has one row ahead of its bulk and sets it, (0, 2, 0, 0) does not.
Span settings_span(std::size_t start, std::size_t end, std::size_t logical, std::size_t bulk_start) {
    Span s;
    s.start = start;
    s.end = end;
    s.logical = logical;
    s.bulk_start = bulk_start;
    s.slice = bulk_start != start;
    return s;
}

// An empty string means the pipeline was built, which is why the accepted cases in the table below
// expect "". The needle inputs and the contrast map are left empty, so the stack and cfg alone
// decide the outcome.
std::string create_error(DesignStack stack, PipelineConfig cfg) {
    auto p = NeedlePipeline::create(std::move(stack), FoldedNeedleInputs{}, cfg, NeedleCycleConfig{}, ContrastMap{});
    return p ? std::string() : p.error();
}

}  // namespace

TEST(PipelineSettings, ValidationTable) {
    struct Case {
        const char* what;
        double clamp_min, clamp_max;
        std::uint64_t window;
        const char* error;  // nullptr: accepted
    };
    // The floor may be zero, and -0.0 passes because it compares equal to zero. The ceiling must
    // be strictly above the floor, so 5.0 with 5.0 is refused while infinity is accepted.
    const Case cases[] = {
        {"defaults", 2.0, 1000.0, 5, nullptr},
        {"negative zero floor", -0.0, 1000.0, 5, nullptr},
        {"infinite ceiling", 0.0, INFINITY, 5, nullptr},
        {"window 2", 2.0, 1000.0, 2, nullptr},
        {"negative floor", -0.1, 1000.0, 5, "clamp_min_nm must be non-negative."},
        {"equal bounds", 5.0, 5.0, 5, "clamp_max_nm must be greater than clamp_min_nm."},
        {"inverted bounds", 5.0, 1.0, 5, "clamp_max_nm must be greater than clamp_min_nm."},
        // A NaN bound would make every clamp comparison false.
        {"NaN floor", kNan, 1000.0, 5, "clamp_min_nm must be non-negative."},
        {"NaN ceiling", 2.0, kNan, 5, "clamp_max_nm must be greater than clamp_min_nm."},
        {"window 1", 2.0, 1000.0, 1, "stagnation_window must be >= 2."},
        {"window 0", 2.0, 1000.0, 0, "stagnation_window must be >= 2."},
        {"bounds are checked before the window", -1.0, 1000.0, 0, "clamp_min_nm must be non-negative."},
    };
    for (const Case& c : cases) {
        // A fresh config for each case: validate() fills an unset cleanup floor in place, so a
        // shared one would carry the first case's floor into the rest.
        PipelineConfig cfg;
        cfg.clamp_min_nm = c.clamp_min;
        cfg.clamp_max_nm = c.clamp_max;
        cfg.stagnation_window = c.window;
        auto v = cfg.validate();
        // The word "accepted" stands in for the error when a bad config passes, so error() is not
        // read from a success and the failure message shows what happened.
        if (c.error) EXPECT_EQ(v.ok() ? std::string("accepted") : v.error(), c.error) << c.what;
        else EXPECT_TRUE(v.ok()) << c.what << ": " << v.error();
    }
}

// An unset cleanup_min_nm takes the value of clamp_min_nm, here 3.5, while a given 0.7 is kept.
TEST(PipelineSettings, CleanupFloorIsCompletedEvenWhenRefused) {
    PipelineConfig cfg;
    cfg.clamp_min_nm = 3.5;
    auto v = cfg.validate();
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->cleanup_min_nm, std::optional<double>(3.5));
    PipelineConfig given;
    given.cleanup_min_nm = 0.7;
    EXPECT_EQ(given.validate()->cleanup_min_nm, std::optional<double>(0.7));
    PipelineConfig refused;
    refused.clamp_min_nm = 4.0;
    refused.clamp_max_nm = 1.0;
    EXPECT_FALSE(refused.validate().ok());
    // Read from the config itself, since the refused result carries no value: the floor of 4.0 was
    // filled in although the bounds 4.0 and 1.0 fail.
    EXPECT_EQ(refused.cleanup_min_nm, std::optional<double>(4.0));
}

TEST(PipelineSettings, NeedleCycleChecksAndTexts) {
    struct Case {
        double seed, step;
        const char* error;
    };
    // Both values must be finite and strictly positive, so -0.0 is refused but 5e-324, the
    // smallest positive double, passes. A check with a tolerance would break that last row.
    const Case cases[] = {
        {5.0, 0.0, "scan_step_nm must be finite and > 0"},
        {5.0, -0.0, "scan_step_nm must be finite and > 0"},
        {5.0, INFINITY, "scan_step_nm must be finite and > 0"},
        {0.0, kNan, "scan_step_nm must be finite and > 0"},  // the step is checked first
        {-1.0, 2.0, "needle_seed_thickness_nm must be finite and > 0"},
        {kNan, 2.0, "needle_seed_thickness_nm must be finite and > 0"},
        {5e-324, 5e-324, nullptr},  // subnormals are positive
    };
    for (const Case& c : cases) {
        auto r = make_needle_cycle_config(10, 1e-4, c.seed, c.step, true);
        if (c.error) EXPECT_EQ(r.ok() ? std::string("accepted") : r.error(), c.error);
        else EXPECT_TRUE(r.ok());
    }
    // Lengths print without trailing zeros, 5.0 as 5, and without an exponent, 1e-7 as 0.0000001.
    // The second argument does not show in the text, and neither its -1.0 nor a needle count of 0
    // is refused.
    EXPECT_EQ(needle_cycle_config_repr(NeedleCycleConfig{}),
              "NeedleCycleConfig(max_needles=10, seed=5nm, step=2nm, refold=true)");
    EXPECT_EQ(needle_cycle_config_repr(*make_needle_cycle_config(0, -1.0, 1e-7, 0.25, false)),
              "NeedleCycleConfig(max_needles=0, seed=0.0000001nm, step=0.25nm, refold=false)");
    EXPECT_EQ(pipeline_config_repr(PipelineConfig{}),
              "PipelineConfig(cycles=50, needles_per_cycle=3, cleanup=true, inflate=false, policy=Remove)");
}

TEST(PipelineSettings, ConstructionRefusals) {
    // Three cases share this text, so their rows must keep summing to 600 + 700 = 1300. The name
    // is that of the span's first row, even where the bulk starts at the second.
    const std::string pinned =
        "NeedlePipeline: span 'SiO2' is 1300.0 nm thick, above the clamp_max_nm ceiling of 1000.0 nm - refusing "
        "rather than rescaling a pinned profile";
    const std::string policy =
        "NeedlePipeline: thin_layer_policy 'clamp_up_always' conflicts with needles_per_cycle = 3 - with the floor "
        "as a hard LM bound nothing can ever be eliminated, so a rejected seed parks at the floor and the layer count "
        "only ever grows. Use 'clamp_up_final' (the policy meant for needle runs) or set needles_per_cycle = 0.";
    PipelineConfig always;
    always.thin_layer_policy = ThinLayerPolicy::ClampUpAlways;
    // Differs from the config above in the needle count alone, which shows that the policy is
    // refused only together with needles.
    PipelineConfig always_no_needles = always;
    always_no_needles.needles_per_cycle = 0;
    PipelineConfig zero_cycles;
    zero_cycles.max_macro_cycles = 0;
    zero_cycles.needles_per_cycle = 0;

    struct Case {
        const char* what;
        DesignStack stack;
        PipelineConfig cfg;
        std::string error;
    };
    // The ceiling is the default 1000 and is compared with the span's total, not with single rows.
    // Free rows may exceed it (750 + 750 = 1500 passes), pinned ones may reach it (400 + 600) but
    // not pass it.
    const Case cases[] = {
        {"a single film above the ceiling is left to the clamp passes",
         settings_stack({settings_row("TiO2", 1500)}, {settings_span(0, 1, 0, 0)}), PipelineConfig{}, ""},
        {"a free two-row bulk can be rescaled",
         settings_stack({settings_row("SiO2", 750), settings_row("SiO2", 750)}, {settings_span(0, 2, 0, 0)}), PipelineConfig{}, ""},
        {"a pinned row in a two-row span",
         settings_stack({settings_row("SiO2", 600), settings_row("TiO2", 700, false)}, {settings_span(0, 2, 0, 0)}), PipelineConfig{}, pinned},
        {"a slice before a single bulk row is pinned",
         settings_stack({settings_row("SiO2", 600, false), settings_row("TiO2", 700)}, {settings_span(0, 2, 0, 1)}), PipelineConfig{}, pinned},
        {"a pinned span exactly at the ceiling",
         settings_stack({settings_row("SiO2", 400), settings_row("TiO2", 600, false)}, {settings_span(0, 2, 0, 0)}), PipelineConfig{}, ""},
        {"clamp_up_always with needles", settings_stack({settings_row("SiO2", 100)}, {settings_span(0, 1, 0, 0)}), always, policy},
        {"clamp_up_always without needles", settings_stack({settings_row("SiO2", 100)}, {settings_span(0, 1, 0, 0)}), always_no_needles, ""},
        {"the span is reported before the policy",
         settings_stack({settings_row("SiO2", 600), settings_row("TiO2", 700, false)}, {settings_span(0, 2, 0, 0)}), always, pinned},
        {"no cycles and no needles", settings_stack({}, {}), zero_cycles, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(create_error(c.stack, c.cfg), c.error) << c.what;

    // A divergence count below 2 is raised to 2 instead of being refused, so 0 and 1 both give 2
    // and 3 stays 3.
    for (std::uint64_t count : {0u, 1u, 3u}) {
        PipelineConfig cfg;
        cfg.stagnation_divergence_count = count;
        auto p = NeedlePipeline::create(settings_stack({}, {}), FoldedNeedleInputs{}, cfg, NeedleCycleConfig{}, ContrastMap{});
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->detector.divergence_count, count < 2 ? 2u : count);
        EXPECT_EQ(p->detector.window, 5u);
        EXPECT_TRUE(p->detector.samples.empty());
        // The stored config has its cleanup floor completed as well, from the default clamp floor
        // of 2.0.
        EXPECT_EQ(p->config.cleanup_min_nm, std::optional<double>(2.0));
    }
}
