// Design requests into stacks: the flat design (library, boundaries, film
// flags, contrast) and the environments (roster, segments, fixed rows, slots),
// each with its refusals in check order.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "config/record_io.hpp"
#include "smatrix/synthesis/environments.hpp"
#include "stack_fixtures.hpp"

using namespace corlith;

namespace {

// Feeds JSON request texts through the reader and then through build_design or build_environments,
// and checks the stacks or the refusal text that come back. Helpers splice a body into a full
// request with a common library, so a test spells out just the part it is about. For environments,
// the shared design films are tied to their place in each environment's template by a slot table.
// Thickness changes and needles are made on the design and carried through those slots into the
// other stacks. Expected refusals are whole messages, which also fixes the order of the checks.
const std::vector<double> kRequestGrid{450, 550, 650};

// Rows look up an entry by its code, or by its name when it has none: glass is reached as G and
// not as "glass". L appears twice on purpose, with 1.46 and then 1.45, to show which entry is
// used.
const char* kLibrary = R"([
  {"name": "H", "model": "Konstant", "params": {"n": 2.3}},
  {"name": "L", "model": "Konstant", "params": {"n": 1.46}},
  {"name": "glass", "code": "G", "model": "Konstant", "params": {"n": 1.52}},
  {"name": "water", "model": "Konstant", "params": {"n": 1.33}},
  {"name": "L", "model": "Konstant", "params": {"n": 1.45}}
])";

// Wraps a body in a complete request. A body without a structure gets an empty one, because
// environment requests keep their layers elsewhere. The library is always put in front, so a body
// that brings its own must not go through here.
DesignRequest request(const std::string& body) {
    std::string full = body;
    if (full.find("\"structure\"") == std::string::npos)
        full = R"("structure": {"label": "", "layers": []})" + (full.empty() ? "" : ", " + full);
    std::string text = std::string("{\"library\": ") + kLibrary + ", " + full + "}";
    auto r = read_design_request(text);
    // A fatal assertion needs a function returning void, so a read failure is recorded here and an
    // empty request is returned, after which the calling test goes on.
    EXPECT_TRUE(r.ok()) << r.error() << "\n" << text;
    return r.ok() ? std::move(*r) : DesignRequest{};
}

// The result contains the "structure" key, which stops request() from adding an empty one.
std::string rows(const std::string& layers) {
    return R"("structure": {"label": "", "layers": [)" + layers + "]}";
}

using test::materials;

}  // namespace

TEST(FlatDesign, BoundariesLibraryAndFlags) {
    // Has no boundary rows, so the surrounding media fall back to their defaults: "air" with index
    // 1.0 and "sub" with 1.52.
    auto plain = build_design(
        request(rows(R"({"material_code": "H", "thickness_nm": 100}, {"material_code": "L", "thickness_nm": 80})")),
        kRequestGrid);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->stack.ambient.material_name(), "air");
    EXPECT_EQ(plain->stack.ambient.nk_values()[0], cplx(1.0, 0.0));
    EXPECT_EQ(plain->stack.substrate.material_name(), "sub");
    EXPECT_EQ(plain->stack.substrate.nk_values()[2], cplx(1.52, 0.0));
    EXPECT_EQ(plain->stack.films[1].nk_values()[0], cplx(1.45, 0.0));  // the later library row wins
    EXPECT_TRUE(plain.warnings().empty());

    // A row's non-blocking findings come back as warnings, as for array-built films.
    auto warned = build_design(request(rows(R"({"material_code": "H", "thickness_nm": 3, "interface": true,
                                               "interface_thickness_nm": 4})")),
                               kRequestGrid);
    ASSERT_TRUE(warned.ok()) << warned.error();
    EXPECT_EQ(warned.warnings(),
              (std::vector<std::string>{"film \"H\": Interface thickness (4) >= layer thickness (3); "
                                        "clamped at expansion."}));

    // Rows of type 0 and 2 turn into the ambient and the substrate, which leaves H as the one
    // film. The flags are layered: film_flags first, then the row, then per_film_flags, so the
    // last one to set a flag wins.
    auto bounded = build_design(
        request(rows(R"({"material_code": "water", "thickness_nm": 1, "layer_type": 0}, {"material_code": "H", "thickness_nm": 10},
                        {"material_code": "G", "thickness_nm": 7, "layer_type": 2})") +
                R"(, "ambient_name": "medium", "film_flags": {"rough_val": 1, "needle": false},
                    "per_film_flags": {"H": {"optimize": false}}, "contrast": {"H": "L"})"),
        kRequestGrid);
    ASSERT_TRUE(bounded.ok()) << bounded.error();
    const DesignStack& s = bounded->stack;
    // ambient_name changes the label alone; the spectrum still comes from the water row.
    EXPECT_EQ(s.ambient.material_name(), "medium");
    EXPECT_EQ(s.ambient.nk_values()[1], cplx(1.33, 0.0));
    EXPECT_EQ(s.substrate.material_name(), "sub");
    // A boundary is a half-space, so the 7 nm given in its row is dropped.
    EXPECT_EQ(s.substrate.thickness, 0.0);
    EXPECT_EQ(s.substrate.nk_values()[1], cplx(1.52, 0.0));
    ASSERT_EQ(s.film_count(), 1u);
    EXPECT_FALSE(s.films[0].optimize);  // per-film flags act after the row
    EXPECT_TRUE(s.films[0].needle);     // film_flags come before the row, which sets needle again
    const LayerSpec& seed = bounded->contrast.at("H");
    // The seed is named after its host and not after its material L, so its spectrum is the way to
    // tell what it is made of. The 1.45 is again the later library entry.
    EXPECT_EQ(seed.material_name(), "H_seed");
    EXPECT_EQ(seed.nk_values()[0], cplx(1.45, 0.0));
}

TEST(FlatDesign, OneMaterialCodeFillsSeveralFilms) {
    // A code names one library entry: its films share one spectrum, and
    // same-material neighbours stay films of their own until a merge.
    auto built = build_design(request(rows(R"({"material_code": "H", "thickness_nm": 10},
                                              {"material_code": "H", "thickness_nm": 20},
                                              {"material_code": "G", "thickness_nm": 30},
                                              {"material_code": "H", "thickness_nm": 40})")),
                              kRequestGrid);
    ASSERT_TRUE(built.ok()) << built.error();
    const DesignStack& s = built->stack;
    // Four rows give four films and four spans: the two neighbouring H rows are not joined while
    // the request is built.
    ASSERT_EQ(s.film_count(), 4u);
    EXPECT_EQ(s.spans.size(), 4u);
    for (std::size_t i : {1u, 3u}) {
        EXPECT_EQ(s.films[i].material_name(), "H");
        // Compares the values of the whole spectrum, since equal names alone would not prove that
        // the films share one material.
        EXPECT_TRUE(std::equal(s.films[i].nk_values().begin(), s.films[i].nk_values().end(),
                               s.films[0].nk_values().begin()));
    }
    DesignStack merged = s;
    // The first two films join into 10 + 20 = 30 nm. The last H stays apart because G lies
    // between, hence a count of one. It runs on a copy since s is a const reference.
    EXPECT_EQ(merged.merge_adjacent(), 1u);
    EXPECT_EQ(merged.films[0].thickness, 30.0);
}

TEST(FlatDesign, RefusalsInCheckOrder) {
    const std::string H = R"({"material_code": "H", "thickness_nm": 10})";
    // Some bodies hold two faults to fix the order. The first has two ambient rows and a layer
    // type of 3, and the type is reported; the second has two ambient rows and an unknown code,
    // and the ambient rows are reported. The value 4294967296 is 2 to the power 32, which would
    // become a valid 0 if it were cut to 32 bits.
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {rows(R"({"material_code": "H", "thickness_nm": 1, "layer_type": 0}, {"material_code": "H", "thickness_nm": 1, "layer_type": 0},
                 {"material_code": "L", "thickness_nm": 1, "layer_type": 3})"),
         "layer_type must be 0, 1 or 2 (got 3)"},
        {rows(R"({"material_code": "H", "thickness_nm": 1, "layer_type": 0}, {"material_code": "X", "thickness_nm": 1, "layer_type": 1},
                 {"material_code": "H", "thickness_nm": 1, "layer_type": 0})"),
         "at most one ambient (layer_type=0) row"},
        {rows(R"({"material_code": "X", "thickness_nm": 1, "layer_type": 2})"), "material code \"X\" not found in library"},
        {rows(R"({"material_code": "glass", "thickness_nm": 1})"), "material code \"glass\" not found in library"},
        {rows(H) + R"(, "film_flags": {"optimize": 1})", "flag \"optimize\" must be a boolean"},
        {rows(H) + R"(, "film_flags": {"thickness": 5})", "unknown film flag \"thickness\""},
        {rows(H) + R"(, "film_flags": {"rough_type": 2.0})", "flag \"rough_type\" must be an integer"},
        {rows(H) + R"(, "film_flags": {"rough_type": 4294967296})", "flag \"rough_type\" must be an integer"},
        {rows(H) + R"(, "film_flags": {"rough_type": 9})",
         "flag \"rough_type\": RoughnessType: invalid discriminant 9 (valid: 0, 1, 2, 3, 4, 5)."},
        {rows(H) + R"(, "film_flags": {"inh_delta": "x"})", "flag \"inh_delta\" must be a number"},
        {rows(R"({"material_code": "H", "thickness_nm": 1, "rough_type": 7})"),
         "rough_type: RoughnessType: invalid discriminant 7 (valid: 0, 1, 2, 3, 4, 5)."},
        // every film row is validated, with or without a gradient
        {rows(R"({"material_code": "L", "thickness_nm": 10}, {"material_code": "H", "thickness_nm": -5})"),
         "build_design: 1 blocking issue(s): film \"H\": Negative thickness -5 nm."},
        {rows(H) + R"(, "contrast": {"H": "Q"})",
         "material code \"Q\" not found in library (it is the seed material that \"contrast\" gives host \"H\"; "
         "add \"Q\" to \"library\" or map the host to a code the library has)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = build_design(request(c.body), kRequestGrid);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
    // Written out in full because it needs its own library. No row uses T, yet the build fails, so
    // library entries are evaluated whether or not a film needs them.
    auto table = R"({"library": [{"name": "T", "model": "TableMaterial"}], "structure": {"label": "", "layers": []}})";
    // The reader accepts the entry without data; the fault surfaces when the material is built.
    auto r = build_design(*read_design_request(table), kRequestGrid);
    EXPECT_EQ(r.error(), "TableMaterial requires n_data");
}

namespace {

// The layout puts the shared films at different positions in the two environments: a fixed G row
// precedes them in e1 and nothing does in e2. The empty second segment of e1 adds no rows but
// still counts in the numbering, so the last fixed segment has index 3.
const char* kTwoEnvs = R"(
  "design": {"core": {"layers": [{"material_code": "H", "thickness_nm": 100},
                                 {"material_code": "L", "thickness_nm": 80}]}},
  "environments": [
    {"name": "e1", "stack": [
        {"layers": [{"material_code": "water", "thickness_nm": 1, "layer_type": 0},
                    {"material_code": "G", "thickness_nm": 20}]},
        {"layers": []},
        {"design": "core"},
        {"layers": [{"material_code": "H", "thickness_nm": 5}, {"material_code": "L", "thickness_nm": 6},
                    {"material_code": "G", "thickness_nm": 7}]}]},
    {"name": "e2", "stack": [{"design": "core"}, {"layers": [{"material_code": "G", "thickness_nm": 1, "layer_type": 2}]}]}
  ])";

}  // namespace

// Without environments the flat structure acts as a single environment and a single design
// segment, both named "default", so later code can treat the two kinds of request alike.
TEST(Environments, FlatRequestIsOneDefaultEnvironment) {
    auto r = build_environments(
        request(rows(R"({"material_code": "H", "thickness_nm": 100}, {"material_code": "L", "thickness_nm": 80})")),
        kRequestGrid);
    ASSERT_TRUE(r.ok()) << r.error();
    const EnvironmentSet& set = r->set;
    EXPECT_EQ(set.roster, (std::vector<std::string>{"default"}));
    ASSERT_EQ(set.design_layers.size(), 2u);
    EXPECT_EQ(*set.design_layers[1].film, "L");
    EXPECT_EQ(*set.design_layers[1].segment, "default");
    EXPECT_EQ(set.design_layers[1].index_in_segment, 1u);
    // The outer index is the design film and the inner one the environment. With nothing around
    // the films, each slot is simply the film's own position.
    EXPECT_EQ(set.slots, (std::vector<std::vector<std::size_t>>{{0}, {1}}));
}

TEST(Environments, TwoEnvironmentsShareTheDesignFilms) {
    auto r = build_environments(request(kTwoEnvs), kRequestGrid);
    ASSERT_TRUE(r.ok()) << r.error();
    const EnvironmentSet& set = r->set;
    EXPECT_EQ(set.roster, (std::vector<std::string>{"e1", "e2"}));
    // Fixed rows are named by environment, segment and row, while design films keep their plain
    // code. The row number counts the ambient row too, so the G after water is [0][1] although it
    // is the first film.
    EXPECT_EQ(materials(set.templates[0]),
              (std::vector<std::string>{"e1.fixed[0][1]", "H", "L", "e1.fixed[3][0]", "e1.fixed[3][1]",
                                        "e1.fixed[3][2]"}));
    EXPECT_EQ(materials(set.templates[1]), (std::vector<std::string>{"H", "L"}));
    EXPECT_EQ(set.templates[0].ambient.nk_values()[0], cplx(1.33, 0.0));
    EXPECT_EQ(set.templates[1].substrate.nk_values()[0], cplx(1.52, 0.0));
    // a fixed row takes its code's spectrum and never moves
    EXPECT_EQ(set.templates[0].films[0].nk_values()[0], cplx(1.52, 0.0));
    EXPECT_FALSE(set.templates[0].films[0].optimize || set.templates[0].films[0].needle);
    // H is span 1 in e1, behind the fixed G row, and span 0 in e2; L follows at 2 and 1. Each
    // later change to a design film finds its target through these pairs.
    EXPECT_EQ(set.slots, (std::vector<std::vector<std::size_t>>{{1, 0}, {2, 1}}));

    // The run's design is environment 0's assembly: it evaluates and follows needles.
    DesignStack design = set.templates[0];
    // Row 2 is L in the layout of e1. The change is made on the copy, so the templates still hold
    // 80 nm.
    ASSERT_TRUE(design.set_thickness(2, 90.0).ok());
    auto stacks = assemble_environment_stacks(set, design);
    ASSERT_TRUE(stacks.ok()) << stacks.error();
    // In e2 the same film sits at row 1, and the 90 nm reaches it through the slots.
    EXPECT_EQ((*stacks)[1].films[1].thickness, 90.0);

    // A needle into design film H goes into the design and, through the slots, into every template.
    EnvironmentSet joint = set;
    // Looks up design film 1, which is L, in environment 0. bulk_start turns the span into the
    // film row that insert_needle_seed works on.
    const std::size_t host = joint.templates[0].spans[joint.slots[1][0]].bulk_start;
    // Three samples, to match kRequestGrid.
    const LayerSpec seed = make_layer_spec("L", ComplexBuf(3, cplx(1.45, 0.0)), 2.0);
    // The design and the templates must receive the same needle at the same depth before the next
    // assembly, or their rows would no longer correspond.
    ASSERT_TRUE(design.insert_needle_seed(host, 30.0, seed).ok());
    ASSERT_TRUE(insert_seed(joint, 1, 30.0, seed).ok());
    stacks = assemble_environment_stacks(joint, design);
    ASSERT_TRUE(stacks.ok()) << stacks.error();
    // The seed is of the same material as its host, yet the pieces stay separate films because
    // nothing merges them here.
    EXPECT_EQ(materials((*stacks)[1]), (std::vector<std::string>{"H", "L", "L", "L"}));
    std::vector<double> t1;
    for (const auto& f : (*stacks)[1].films) t1.push_back(f.thickness);
    // The 90 nm film is cut at 30 nm into 30 and 60, with the 2 nm seed set between them and not
    // taken from the host. The template's L was 80 nm, so a last piece of 60 and not 50 shows that
    // thicknesses come from the design.
    EXPECT_EQ(t1, (std::vector<double>{100, 30, 2, 60}));
}

TEST(Environments, RefusalsInCheckOrder) {
    const std::string core = R"("design": {"core": {"layers": [{"material_code": "H", "thickness_nm": 100}]}})";
    // These small builders assemble the JSON by joining strings, so the names and lists passed in
    // must already be valid JSON content.
    auto env = [](const std::string& name, const std::string& stack) {
        return R"({"name": ")" + name + R"(", "stack": [)" + stack + "]}";
    };
    auto envs = [](const std::string& list) { return R"("environments": [)" + list + "]"; };
    const std::string use_core = R"({"design": "core"})";
    // The arguments are the segment that declared the film first and the one that repeats it; they
    // are equal when the repeat lies within a single segment.
    auto twice = [](const std::string& first, const std::string& second) {
        return "design film \"H\" is defined by both segment \"" + first + "\" and segment \"" + second +
               "\" - design film names are global (they ARE the cross-environment parameter identity), so each "
               "design row needs a material_code of its own, within a segment and across segments. To use one "
               "material twice, copy its \"library\" entry under a second code (for example \"H_2\") and give "
               "that code to the second row (\"contrast\" and \"per_film_flags\" are keyed by the code too)";
    };
    // The bodies vary one rule at a time around a single-film segment named core. A film name
    // containing ".fixed[" is refused even when the rest of the pattern is incomplete. A per-film
    // flag is matched by material code, so a key of G reaches the fixed row although that row is
    // named e.fixed[1][0].
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {core,
         "\"design\" segments are defined but \"environments\" is empty - a design segment is only "
         "reachable through an environment that references it"},
        {rows(R"({"material_code": "H", "thickness_nm": 1})") + ", " + core + ", " + envs(env("e", use_core)),
         "structure.layers must be empty when \"environments\" is set (the shared films live in \"design\" "
         "segments, the surroundings in each environment's fixed segments) - got 1 rows"},
        {envs(env("e", use_core)),
         "\"environments\" is set but no \"design\" segments are defined - there would be no shared "
         "parameters to optimize"},
        {core + ", " + envs(env("", use_core)), "environment names must be non-empty"},
        {core + ", " + envs(env("e", use_core) + "," + env("e", use_core)), "duplicate environment name \"e\""},
        {R"("design": {"a": {"layers": []}}, )" + envs(env("e", use_core)),
         "design segment \"a\" is empty - a segment with no layers contributes no shared parameters"},
        {R"("design": {"core": {"layers": [{"material_code": "H", "thickness_nm": 1, "layer_type": 2}]}}, )" + envs(env("e", use_core)),
         "design segment \"core\" layer 0: layer_type must be 1 (film) - half-spaces belong to an "
         "environment's fixed segments, not to the shared design"},
        {R"("design": {"core": {"layers": [{"material_code": "H", "thickness_nm": 1}, {"material_code": "H", "thickness_nm": 1}]}}, )" +
             envs(env("e", use_core)),
         twice("core", "core")},
        // across segments the first declaring segment (in name order) is named first
        {R"("design": {"core": {"layers": [{"material_code": "H", "thickness_nm": 1}]},
                       "shell": {"layers": [{"material_code": "L", "thickness_nm": 1}, {"material_code": "H", "thickness_nm": 1}]}}, )" +
             envs(env("e", use_core)),
         twice("core", "shell")},
        {core + ", " + envs(env("e", R"({"design": "core", "layers": []})")),
         "environment \"e\" segment 0: exactly one of \"layers\" or \"design\" must be set"},
        {core + ", " + envs(env("e", R"({})")),
         "environment \"e\" segment 0: exactly one of \"layers\" or \"design\" must be set"},
        // an unreferenced segment of the first environment comes before the flagged row of the second
        {core + ", " + envs(env("e", "") + "," + env("f", R"({"layers": [{"material_code": "G", "thickness_nm": 1, "needle": true}]})")),
         "environment \"e\" does not reference design segment \"core\" - every environment must "
         "reference each design segment exactly once"},
        {core + ", " + envs(env("f", use_core + R"(, {"layers": [{"material_code": "G", "thickness_nm": 1}, {"material_code": "G", "thickness_nm": 1, "needle": true}]})")),
         "\"f.fixed[1][1]\": optimize/needle must be false - surroundings are not design variables"},
        {core + ", " + envs(env("e", R"({"design": "shell"})")),
         "environment \"e\" segment 0: unknown design segment \"shell\" (known: \"core\")"},
        {core + ", " + envs(env("e", use_core + "," + use_core)),
         "environment \"e\" references design segment \"core\" 2 times - every environment must "
         "reference each design segment exactly once"},
        {core + ", " + envs(env("e", use_core + R"(, {"layers": [{"material_code": "X", "thickness_nm": 1}]})")),
         "material code \"X\" not found in library"},
        {R"("library": [{"name": "g.fixed[x", "model": "Konstant", "params": {"n": 1.5}}],
            "design": {"core": {"layers": [{"material_code": "g.fixed[x", "thickness_nm": 1}]}}, )" + envs(env("e", use_core)),
         "design film \"g.fixed[x\" collides with the auto-naming scheme for surroundings "
         "({env}.fixed[{seg}][{i}]) - rename the material"},
        {core + R"(, "per_film_flags": {"G": {"needle": true}}, )" +
             envs(env("e", use_core + R"(, {"layers": [{"material_code": "G", "thickness_nm": 1}]})")),
         "environment \"e\": per_film_flags[\"G\"][\"needle\"] = true would make \"e.fixed[1][0]\" a free "
         "variable, and it is a FIXED surrounding row - surroundings are not design variables, and an "
         "override cannot undo the row schema that forced both flags false. Put the flag on the design "
         "film you meant, or move this film into a design segment so every environment shares it."},
        {core + ", " + envs(env("e", use_core + R"(, {"layers": [{"material_code": "G", "thickness_nm": -1}]})")),
         "environment \"e\": build_environments: 1 blocking issue(s): film \"G\": Negative thickness -1 nm."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string body = c.body;
        DesignRequest req;
        // A case that starts with its own library bypasses request(), which would put the common
        // library in front and leave two "library" keys in one object.
        if (body.rfind(R"("library")", 0) == 0) {
            // The empty structure that request() would have added has to be supplied by hand here.
            auto parsed = read_design_request(R"({"structure": {"label": "", "layers": []}, )" + body + "}");
            ASSERT_TRUE(parsed.ok()) << parsed.error();
            req = std::move(*parsed);
        } else {
            req = request(body);
        }
        auto r = build_environments(req, kRequestGrid);
        // Stops the test before error() is read from a result that holds a value.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
}
