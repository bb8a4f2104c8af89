// Findings of layers, gradients, groups and group rows, in order; the split
// into one refusal or warnings; and the checks of a whole structure before it
// is solved.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "smatrix/solver.hpp"
#include "structure/providers.hpp"
#include "structure/structure.hpp"
#include "structure/validation.hpp"

using namespace corlith;

namespace {

using Findings = std::vector<ValidationIssue>;
// E and W build an error and a warning, which keeps the expected lists below short enough to read
// in order.
ValidationIssue E(std::string m) { return issue_error(std::move(m)); }
ValidationIssue W(std::string m) { return issue_warning(std::move(m)); }

// Leaving n out keeps the sublayer count unset, so a case meets the count's range check only if it
// passes one.
GradientSpec span_gradient(double f0, double f1, std::optional<std::uint32_t> n = std::nullopt) {
    return GradientSpec{"A", "B", MixRule{}, GradientMode{GradientMode::Kind::FixedSpan, f0, f1},
                        GradientShape::Linear, n};
}

// Starts from a span gradient to reuse its materials and shape, then replaces the whole mode. The
// 0.0 after f_start fills the end fraction. With f_start 0 both fractions are equal, yet the rate
// cases below get no constant-span finding from that.
GradientSpec rate_gradient(double f_start, double rate, double ref, double fmin, double fmax) {
    GradientSpec g = span_gradient(0, 1);
    g.mode = GradientMode{GradientMode::Kind::RateCapped, f_start, 0.0, rate, ref, fmin, fmax};
    return g;
}

}  // namespace

TEST(Validation, LayerFindingsInOrder) {
    // The negative strength case leaves inhomogen at its default of false, so the strength is
    // checked even on a layer that is not graded. The limit is half open: 2 gives a lowest scale
    // of 1 - 2/2 = 0 and is refused, while 1.999 gives 0.0005 and passes.
    const std::string neg_delta =
        "Layer: Negative inh_delta -0.5. Grading strength is a magnitude, not a direction: a negative value "
        "collapses the sub-layer count to 1, so the profile is dropped and the film solves as homogeneous.";
    // Each case edits a default layer and lists the complete findings, so an extra, lost or
    // reordered finding fails it. The field what only labels the failure output.
    struct Case {
        const char* what;
        std::function<void(Layer&)> edit;
        Findings want;
    } cases[] = {
        {"default", [](Layer&) {}, {}},
        {"thickness and roughness",
         [](Layer& l) {
             // Two bad fields give two findings, since a layer's checks do not stop at the first.
             // The wording also separates a negative value from one that is not finite.
             l.thickness = -1;
             l.roughness = NAN;
         },
         {E("Layer: Negative thickness -1 nm."), E("Layer: Non-finite roughness NaN nm.")}},
        {"zero film with a zero interface",
         [](Layer& l) {
             // Equality is enough for the clamping warning, because 0 >= 0 holds. A zero thickness
             // by itself draws no error.
             l.thickness = 0;
             l.interface = true;
         },
         {W("Layer: Interface thickness (0) >= layer thickness (0); clamped at expansion.")}},
        {"interface values",
         [](Layer& l) {
             // The interface flag is not set, yet its thickness is still checked. Thickness is
             // reported first although it is edited last, so the order comes from the validator.
             l.interface_thickness = -INFINITY;
             l.thickness = INFINITY;
         },
         {E("Layer: Non-finite thickness inf nm."), E("Layer: Non-finite interface thickness -inf nm.")}},
        {"graded at zero strength",
         [](Layer& l) {
             // The count in the text is computed from the layer: 100 nm at zero strength gives 8
             // sub-layers, while the zero-thickness case below gives 1.
             l.thickness = 100;
             l.inhomogen = true;
             l.inh_delta = 0;
         },
         {W("Layer: Graded layer with inh_delta 0 expands to 8 identical sub-layers; set inhomogen = false "
            "instead.")}},
        {"graded at zero strength, zero thickness",
         [](Layer& l) {
             l.thickness = 0;
             l.inhomogen = true;
             l.inh_delta = 0;
         },
         {W("Layer: Graded layer with inh_delta 0 expands to 1 identical sub-layers; set inhomogen = false "
            "instead.")}},
        {"negative strength", [](Layer& l) { l.inh_delta = -0.5; }, {E(neg_delta)}},
        {"strength 2", [](Layer& l) { l.inh_delta = 2.0; },
         {E("Layer: inh_delta 2 is outside [0, 2). The profile scales the complex index by 1 - d/2 ..= 1 + d/2, "
            "so d >= 2 drives Re(n) through zero and flips the sign of k -- which is optical gain, not a graded "
            "film.")}},
        {"strength 1.999", [](Layer& l) { l.inh_delta = 1.999; }, {}},
        {"rate mode, all three bad, no inhomogen",
         [](Layer& l) { l.inh_mode = InhMode{InhMode::Kind::RateCapped, NAN, 0, 2}; },
         {E("Layer: inh rate NaN is not finite."), E("Layer: inh ref_thickness 0 must be > 0."),
          E("Layer: inh cap 2 is outside [0, 1]."),
          W("Layer: inh_mode RateCapped has no effect while inhomogen is false; set inhomogen = true (or drop "
            "the mode).")}},
        {"gradient sublayers out of range", [](Layer& l) { l.gradient = span_gradient(0, 1, 300); },
         {W("Layer: gradient sublayers 300 outside [2, 256]; clamped at expansion.")}},
        {"gradient and inhomogen",
         [](Layer& l) {
             // The gradient's own fault comes first and the clash with inhomogen second. Both
             // appear here, whereas validate_gradient returns a single finding.
             l.gradient = span_gradient(0.3, 0.3);
             l.inhomogen = true;
         },
         {E("Layer: gradient f_start == f_end (0.3): a constant profile - the span is degenerate and merges "
            "away; use a plain layer."),
          E("Layer: gradient and inhomogen are both set: two profile engines on one layer. Single-material "
            "drift = inhomogen alone; a mixture profile = gradient alone - set one.")}},
    };
    for (const auto& c : cases) {
        // A fresh layer for each case keeps one edit from leaking into the next.
        Layer l;
        c.edit(l);
        EXPECT_EQ(validate_layer(l, "Layer"), c.want) << c.what;
    }
}

TEST(Validation, GradientFirstFindingOnly) {
    struct Case {
        // Several rows break more than one rule in order to fix the priority. With rate inf,
        // reference 0 and caps 2 and 3, only the rate is named. With f_start 2 and reference 0,
        // the reference wins. NaN fails the range test like any value outside [0, 1].
        GradientSpec g;
        std::optional<std::string> want;
    } cases[] = {
        {span_gradient(0, 1), std::nullopt},
        {span_gradient(1.2, 0.3), "gradient f_start 1.2 is outside [0, 1]."},
        {span_gradient(0.2, NAN), "gradient f_end NaN is outside [0, 1]."},
        {span_gradient(0.3, 0.3),
         "gradient f_start == f_end (0.3): a constant profile - the span is degenerate and merges away; use a "
         "plain layer."},
        {rate_gradient(0, INFINITY, 0, 2, 3), "gradient rate inf is not finite."},
        {rate_gradient(2, 1, 0, 0, 1), "gradient ref_thickness 0 must be > 0."},
        {rate_gradient(2, 1, 10, 0, 1), "gradient f_start 2 is outside [0, 1]."},
        {rate_gradient(0, 1, 10, -0.5, 1), "gradient f_min -0.5 is outside [0, 1]."},
        {rate_gradient(0, 1, 10, 0, 1.5), "gradient f_max 1.5 is outside [0, 1]."},
        {rate_gradient(0, 1, 10, 0.8, 0.2), "gradient f_min 0.8 > f_max 0.2: the cap window is empty."},
        {rate_gradient(0, 0, 10, 0, 1),
         "gradient rate 0: a constant profile - the span is degenerate and merges away; use a plain layer."},
    };
    // The second argument says whether inhomogen is also set. It is false here, so the clash
    // between the two profile engines cannot hide the finding under test.
    for (const auto& c : cases) EXPECT_EQ(validate_gradient(c.g, false), c.want);
    GradientSpec same = span_gradient(0, 1);
    same.material_b = "A";
    EXPECT_EQ(validate_gradient(same, false),
              "gradient materials are identical ('A'): a gradient of a material with itself is a spec bug; "
              "single-material drift is inhomogen.");
    // The same gradient still has identical materials, but the clash with inhomogen is now
    // reported instead, so it takes priority. Searching with rfind from position 0 tests only the
    // start of the text.
    EXPECT_EQ(validate_gradient(same, true)->rfind("gradient and inhomogen are both set", 0), 0u);
    // A count outside [2, 256] is only a warning.
    EXPECT_EQ(gradient_issues(span_gradient(0, 1, 1)),
              (Findings{W("gradient sublayers 1 outside [2, 256]; clamped at expansion.")}));
}

TEST(Validation, GroupsAndGroupRows) {
    Group g("G");
    g.n_factor = -0.5;
    // The mask has seven slots and this is the last one. A 2 there is refused because entries must
    // be 0 or 1, and the negative factor is still reported before it.
    g.optimization_mask[6] = 2;
    EXPECT_EQ(validate_group(g), (Findings{E("Group 'G': n_factor -0.5 < 0 (no negative-index media)."),
                                           E("Group 'G': optimization_mask must be 7 binary entries (see OptMask).")}));
    Group h("H");
    // A plain NaN < 0 is false, so the factor check has to catch NaN explicitly. Together with the
    // negative k_factor and the mask entry of -1 this makes three findings.
    h.thick_factor = NAN;
    h.k_factor = -1;
    h.optimization_mask[0] = -1;
    EXPECT_EQ(validate_group(h).size(), 3u);
    EXPECT_EQ(validate_group(h)[0].message, "Group 'H': thick_factor NaN < 0 (NaN counts as invalid).");

    struct Case {
        // Group rows yield at most one finding, unlike groups, which return a list. Their masks
        // can change length, so the cases cover wrong sizes as well as wrong values.
        std::function<void(GroupRow&)> edit;
        std::optional<std::string> want;
    } cases[] = {
        {[](GroupRow&) {}, std::nullopt},
        {[](GroupRow& r) { r.error_mask.pop_back(); }, "group g: error_mask needs 6 entries."},
        {[](GroupRow& r) { r.optimization_mask.push_back(1); }, "group g: optimization_mask must be 7 binary entries."},
        {[](GroupRow& r) { r.optimization_mask[2] = 3; }, "group g: optimization_mask must be 7 binary entries."},
        {[](GroupRow& r) {
             // Both error types are out of range, but only the one for inh_delta is reported, so
             // it is checked before roughness. The last case fills error_mask with nines and
             // passes: only its length of 6 is checked, not its values.
             r.roughness_error_type = 3;
             r.inh_delta_error_type = -1;
         },
         "group g: inh_delta error type must be 0, 1 or 2."},
        {[](GroupRow& r) { r.error_mask = {9, 9, 9, 9, 9, 9}; }, std::nullopt},
    };
    for (const auto& c : cases) {
        GroupRow row;
        // The name supplies the "group g:" prefix in the expected texts.
        row.name = "g";
        c.edit(row);
        EXPECT_EQ(validate_group_row(row), c.want);
    }
}

TEST(Validation, IssuesBecomeOneRefusalOrWarnings) {
    // Errors are joined by line breaks under one heading, and w1 is left out of the refusal.
    // Warnings come back as a result only when no error is present, in their original order.
    EXPECT_EQ(check_structure_issues({W("w1"), E("e1"), E("e2")}).error(), "Corlith_Structure invalid:\ne1\ne2");
    auto ok = check_structure_issues({W("w1"), W("w2")});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (std::vector<std::string>{"w1", "w2"}));
}

// ---- checks of a whole structure ---------------------------------------------

namespace {

// A structure with a provider that knows its materials. Every index is constant over the two
// wavelengths, so a finding comes from the edit a test makes and not from dispersion.
struct ValidationStack {
    Structure s;
    DictProvider provider;
    ValidationStack() {
        const std::vector<double> g{500.0, 600.0};
        MaterialEntries e;
        for (auto [name, n] : {std::pair<const char*, cplx>{"air", 1.0}, {"H", {2.3, 0.0}}, {"L", 1.46},
                               {"sub", 1.52}})
            e.emplace(name, NkArray{n, n});
        provider = DictProvider(std::move(e), RealBuf(g.begin(), g.end()));
    }
    // Returns the stored layer, not the local copy, so that a test can edit it in place. Use the
    // reference before adding another layer, since growing the list may move its elements.
    Layer& add(std::string name, double t, LayerType type = LayerType::Film) {
        Layer l;
        l.material_name = std::move(name);
        l.thickness = t;
        l.layer_type = type;
        s.layer_list.push_back(l);
        return s.layer_list.back();
    }
    // The tests rely on these positions: 0 is the ambient, 1 is H, 2 is L and 3 is the substrate.
    // The outer two have zero thickness, which is allowed.
    void basic() {
        add("air", 0, LayerType::Ambient);
        add("H", 100);
        add("L", 150);
        add("sub", 0, LayerType::Substrate);
    }
};

std::vector<std::string> finding_texts(const Findings& f) {
    std::vector<std::string> out;
    // Only warnings get a prefix, so comparing the texts also checks the severity of each finding.
    for (const auto& i : f) out.push_back((i.warning ? "warning: " : "") + i.message);
    return out;
}

}  // namespace

TEST(StructureChecks, EmptyStructureAndMissingMaterials) {
    ValidationStack st;
    EXPECT_EQ(finding_texts(structure_nominal_rows(st.s, &st.provider)),
              (std::vector<std::string>{"Structure contains no layers."}));
    st.basic();
    // The untouched stack has no findings, so those that follow come from the two edits below.
    EXPECT_TRUE(structure_nominal_rows(st.s, &st.provider).empty());
    st.s.layer_list[2].material_name = "X";
    st.s.layer_list[1].thickness = NAN;  // would also fail the rows, but no expansion is tried
    // Findings follow the layer order, with the bad thickness of layer 1 before the missing
    // material of layer 2, although the edits were made the other way round.
    EXPECT_EQ(finding_texts(structure_nominal_rows(st.s, &st.provider)),
              (std::vector<std::string>{"Layer 1 (H): Non-finite thickness NaN nm.",
                                        "Layer 2: Material 'X' not found in material provider."}));
    // Without a provider nothing is looked up.
    EXPECT_EQ(structure_nominal_rows(st.s, nullptr).size(), 1u);
}

TEST(StructureChecks, GroupsValidatedOnceAndUnusedKeysWarned) {
    ValidationStack st;
    st.basic();
    // With a second H layer the bad group governs two layers, yet its error must appear once.
    st.add("H", 80);
    GroupCell bad(Group("bad"));
    bad.write()->k_factor = -1;
    // The dictionary key and the group's name differ on purpose. Layers find the group through the
    // key "H", while the message uses the name "bad".
    st.s.group_dict.emplace("H", bad);
    st.s.group_dict.emplace("Z", GroupCell(Group("Z")));
    EXPECT_EQ(finding_texts(structure_nominal_rows(st.s, nullptr)),
              (std::vector<std::string>{
                  "Group 'bad': k_factor -1 < 0 (no gain media).",
                  "warning: Group 'Z' governs no layer material (lookup is by material name; silent "
                  "_DEFAULT_GROUP applies)."}));
}

TEST(StructureChecks, NominalRowFindings) {
    // Zero ambient and substrate are fine; a film floored away is not, unless
    // an interface row took it.
    ValidationStack st;
    st.basic();
    GroupCell g(Group("L"));
    // A factor of 0 is not negative, so the group itself is valid. The fault shows only after
    // expansion, where 150 * 0 leaves a film row of 0 between the ambient and the substrate.
    g.write()->thick_factor = 0;
    st.s.group_dict.emplace("L", g);
    EXPECT_EQ(finding_texts(structure_nominal_rows(st.s, &st.provider)),
              (std::vector<std::string>{"Nominal expansion produced interior zero-thickness rows (group factors "
                                        "floored a film away; ambient/substrate may be 0)."}));
    st.s.layer_list[2].interface = true;  // a zero interface row, and the body floored to 0 under it
    EXPECT_TRUE(structure_nominal_rows(st.s, &st.provider).empty());

    // Provider values: -0.0 is not gain, -1e-12 is; NaN and n < 0 have their own texts.
    struct Case {
        cplx h;
        std::vector<std::string> want;
    } cases[] = {
        {{2.3, -0.0}, {}},
        {{2.3, -1e-12},
         {std::string("Nominal expansion produced k < 0 (check provider data / group k_factor). ") + gain_explanation()}},
        {{-2.3, NAN},
         {"Nominal expansion produced NaN/inf (check group factors).",
          "Nominal expansion produced n < 0 (check provider data / group n_factor)."}},
    };
    for (const auto& c : cases) {
        ValidationStack t;
        t.basic();
        // Replaces the H entry made by the constructor, using the same value at both wavelengths.
        // In the last case k is NaN, which is reported as not finite and not as gain, while the
        // negative n is reported as well.
        ASSERT_TRUE(t.provider.insert("H", NkArray{c.h, c.h}).ok());
        EXPECT_EQ(finding_texts(structure_nominal_rows(t.s, &t.provider)), c.want);
    }
    // An expansion refusal is framed.
    ValidationStack u;
    u.basic();
    u.s.layer_list[1].gradient = span_gradient(0, 1);
    u.s.layer_list[1].gradient->material_a = "H";
    // The layer's own material H is known, so the material lookup passes. The unknown end material
    // is met only while the gradient is expanded, and its error is wrapped with the layer and
    // gradient names.
    u.s.layer_list[1].gradient->material_b = "nowhere";
    EXPECT_EQ(finding_texts(structure_nominal_rows(u.s, &u.provider)),
              (std::vector<std::string>{"Nominal expansion failed: layer 'H': gradient H -> nowhere: DictProvider: "
                                        "unknown material 'nowhere'."}));
}

TEST(StructureChecks, InterfaceThatSwallowsAFilmIsTolerated) {
    ValidationStack st;
    st.basic();
    Layer& l = st.s.layer_list[2];
    l.interface = true;
    // The interface is thicker than the film, 200 against 150, which leaves no body. That earns
    // one warning and no error about a zero-thickness row.
    l.interface_thickness = 200;  // takes all 150 nm
    auto f = structure_nominal_rows(st.s, &st.provider);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].warning);
    // With a group that floors the film to 0, the interface row is 0 as well: tolerated.
    GroupCell g(Group("L"));
    g.write()->thick_factor = 0;
    st.s.group_dict.emplace("L", g);
    // The count stays at one, so the floored film adds no error to the warning already there.
    EXPECT_EQ(structure_nominal_rows(st.s, &st.provider).size(), 1u);
}

TEST(StructureChecks, RowTotalsAndOptimisationEntries) {
    ValidationStack st;
    st.add("air", 0, LayerType::Ambient);
    st.add("H", 100).interface = true;
    Layer& graded = st.add("L", 100);
    graded.inhomogen = true;
    st.add("sub", 0, LayerType::Substrate);
    const std::vector<double> wl{500.0, 600.0};
    // The graded layer gives 11 rows and the other layers 4, one of them the interface row of H,
    // so the total is 15. Counting without a provider must agree with a real expansion.
    EXPECT_EQ(structure_total_sub_layers(st.s, nullptr, wl), 15u);
    EXPECT_EQ(structure_total_sub_layers(st.s, &st.provider, wl), 15u);
    // A failed expansion falls back to the count.
    EXPECT_EQ(structure_total_sub_layers(st.s, &st.provider, std::vector<double>{1.0}), 15u);
    // A count that wraps to 0 counts one row.
    st.s.layer_list[2].thickness = 1e30;
    // The graded layer now counts as one row, so the total falls from 15 to 4 + 1 = 5.
    EXPECT_EQ(structure_total_sub_layers(st.s, nullptr, wl), 5u);
    EXPECT_EQ(structure_total_sub_layers(Structure{}, &st.provider, wl), 0u);

    GroupCell g(Group("H"));
    // Only the first mask entry is 0, and that alone removes layer 1 from the list. The ambient
    // and the substrate are listed like any other layer.
    g.write()->optimization_mask = {0, 1, 1, 1, 1, 1, 1};
    st.s.group_dict.emplace("H", g);
    std::vector<std::size_t> idx;
    for (const auto& [i, layer] : structure_optimization_entries(st.s)) idx.push_back(i);
    EXPECT_EQ(idx, (std::vector<std::size_t>{0, 2, 3}));
    // The cell in the dictionary was copied from g, yet a write through g still reaches it, so the
    // copies share one group. With the first entry back at 1, layer 1 returns even though the
    // other entries are 0.
    g.write()->optimization_mask = {1, 0, 0, 0, 0, 0, 0};
    // A layer can also opt out by its own flag, without any group, which removes index 3.
    st.s.layer_list[3].optimize = false;
    idx.clear();
    for (const auto& [i, layer] : structure_optimization_entries(st.s)) idx.push_back(i);
    EXPECT_EQ(idx, (std::vector<std::size_t>{0, 1, 2}));
}
