// Bounded fuzz run of the design request reader: mutated documents must end
// in a record or in a positioned error, never in a crash, a hang or an error
// without position. Every tenth document that is still valid JSON also goes
// through the value readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/json_reader.hpp"
#include "config/record_io.hpp"

using namespace corlith;

namespace {

// Feeds damaged variants of two readable design requests to read_design_request and checks how
// each attempt ends. The test first proves both seeds readable, then lets mutate_record damage a
// copy of one seed per run, drawing from a single generator shared by the whole loop. An accepted
// document has its structure written out and read again; a refused one has the position at the end
// of its error text parsed and checked. On every tenth run the parsed document is also walked by
// read_values, where only a crash or an escaping exception can fail the test.
const char* const SEEDS[] = {
    R"({"structure": {"label": "s", "layers": [
          {"material_code": "H", "thickness_nm": 100.5, "coherent": false, "roughness_nm": 1, "rough_type": 2,
           "gradient": {"material_a": "H", "material_b": "L", "ema": {"Bruggeman": {"max_iter": 50, "tol": 1e-9}},
                        "mode": {"RateCapped": {"f_start": 0, "rate": 0.01, "ref_thickness": 100, "f_min": 0,
                                                "f_max": 1, "x": [1, {"y": null}]}}, "shape": "Linear",
                        "sublayers": 12}},
          ["L", 80, true, 0.0, 0, false, 0.1, false, 0.0, true, true, 1,
           ["A", "B", {"PowerLaw": [0.5]}, {"FixedSpan": [0, 1]}, {"Linear": null}, null]]],
        "groups": [{"name": "H", "thick_factor": 1.01, "error_mask": [1, 0, 0, 0, 0, 0],
                    "thickness_error_params": {"abs_std_dev": 0.5, "rel_std_dev": 2},
                    "n_error_params": [0, 0.1, 0, 1]},
                   ["L", 1, 0, 1, 1, 0, 0, 0, [0, 0, 0, 0, 0, 0], [1, 1, 1, 1, 1, 1, 1], 2]]},
     "library": [{"name": "H", "code": "h", "model": "Table", "params": {"n": [2.1, 2.0], "k": {"a": -0.0}},
                  "n_data": {"wavelengths": [400, 500], "values": [2.1, 2.0]}, "k_data": null},
                 ["L", null, "Konstant", {"n": 1.46}]],
     "contrast": {"H": "L", "L": "H"},
     "film_flags": {"f": [18446744073709551615, -9223372036854775808, 5e-324, "\u00e9\ud83d\ude00"]},
     "per_film_flags": {"H": {"k": true}},
     "ambient_name": "air", "substrate_name": "sub",
     "design": {"core": {"layers": [["H", 10], ["L", 20]]}, "cap": [[]]},
     "environments": [{"name": "e1", "stack": [{"layers": [["G", 1000]]}, {"design": "core"}, [null, "cap"]]},
                      ["e2", []]]})",
    R"([["s", [["A", 1]], []], [], {}, {}, {}, "air", "sub", {}, []])",
};

// Fragments that are wrong or borderline wherever they land: stray punctuation, cut-off literals,
// unpaired surrogate escapes, broken UTF-8, and integers one past a limit, such as
// 18446744073709551616, which is 2^64.
const char* const kRecordTokens[] = {
    "[", "]", "{", "}", ",", ":", "\"", "\\", "null", "true", "nul", "-", "0", "-0", "2.0", "1e400", "1e-400",
    "18446744073709551615", "18446744073709551616", "-9223372036854775809", "99999999999999999999999999999999",
    "\"\\ud800\"", "\"\\udc00\"", "\"\\u00\"", "\xF0\x9F", "\xFF", "\xC0\x80", "\t", "\n", "\"layers\"",
    "\"gradient\": ", "{\"Bruggeman\": ", "\"structure\"", "4294967296", "2147483648", "-2147483649",
};

// Applies one to three mutations, each to the result of the one before, so a truncated document
// may still gain tokens afterwards. The document is taken by value, which leaves the seed
// untouched.
std::string mutate_record(std::string doc, std::mt19937_64& rng) {
    // Gives an index from 0 to n - 1; n = 0 gives 0 instead of a division by zero.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % (n ? n : 1)); };
    const int ops = 1 + static_cast<int>(pick(3));
    for (int k = 0; k < ops; ++k) {
        // The size itself is a possible position, so insertions can append. It is drawn anew for
        // each mutation because the previous one may have changed the length, and insert and erase
        // throw on a position past the end.
        const std::size_t at = pick(doc.size() + 1);
        switch (pick(7)) {
            case 0: doc.resize(at); break;                                         // truncation
            case 1:                                                                 // byte flip
                if (!doc.empty()) doc[pick(doc.size())] = static_cast<char>(rng() & 0xFF);
                break;
            case 2: doc.insert(at, kRecordTokens[pick(std::size(kRecordTokens))]); break;       // token
            case 3: {                                                               // deep nesting
                // Up to 3000 brackets are opened and none closed, which puts recursion depth under
                // test.
                const std::size_t depth = 1 + pick(3000);
                doc.insert(at, std::string(depth, pick(2) ? '[' : '{'));
                break;
            }
            case 4: {                                                               // huge numbers
                // Up to 400 nines: beyond 309 digits the value no longer fits a double even
                // without an exponent.
                std::string digits(1 + pick(400), '9');
                if (pick(2)) digits = "-" + digits;
                if (pick(2)) digits += pick(2) ? "e999999999999" : ".5e-999999";
                doc.insert(at, digits);
                break;
            }
            case 5: {                                                               // duplicate a span
                const std::size_t len = pick(64);
                // substr cuts the span at the end of the document and returns a copy, so inserting
                // into the same string is well defined.
                doc.insert(at, doc.substr(pick(doc.size() + 1), len));
                break;
            }
            default: doc.erase(at, pick(16)); break;                              // deletion
        }
    }
    return doc;
}

// The value readers over every part of a parsed document: refusals are error
// texts, never exceptions of the JSON library.
void read_values(const Json& v) {
    (void)structure_cfg_from_value(v);
    (void)layer_rows_from_value(v);
    (void)group_rows_from_value(v);
    (void)gradient_spec_from_value(v);
    (void)inh_mode_from_value(v);
    (void)mix_rule_from_value(v);
    (void)gradient_mode_from_value(v);
    (void)error_params_from_value(v);
    (void)error_params_cfg_from_value(v);
    (void)material_def_from_value(v);
    (void)tab_data_from_value(v);
    (void)design_segments_from_value(v);
    (void)environments_from_value(v);
    (void)fixed_layer_row_from_value(v);
    (void)block_cfg_from_value(v);
    // Descends into arrays and objects, so each nested value meets every reader, mostly ones
    // expecting another shape.
    if (v.is_structured())
        for (const auto& e : v) read_values(e);
}

}  // namespace

TEST(RecordsFuzz, MutatedDesignRequestsEndInARecordOrAPositionedError) {
    for (const char* seed : SEEDS) ASSERT_TRUE(read_design_request(seed)) << read_design_request(seed).error();

    // The fixed seed and the plain modulo in pick, in place of a library distribution, make the
    // documents repeat from run to run. An added or removed draw changes all the documents after
    // it.
    std::mt19937_64 rng(20261216);
    std::size_t accepted = 0;
    const std::size_t runs = 100'000;
    for (std::size_t n = 0; n < runs; ++n) {
        const std::string doc = mutate_record(SEEDS[n % std::size(SEEDS)], rng);
        if (n % 10 == 0) {
            JsonReader vr(doc);
            auto v = vr.read_value();
            // The order matters: v is tested before finish is called and before it is
            // dereferenced.
            if (v && vr.finish()) read_values(*v);
        }
        auto req = read_design_request(doc);
        if (req) {
            ++accepted;
            // what was accepted writes and reads back whole
            const Json s = structure_cfg_to_value(req->structure);
            auto again = structure_cfg_from_value(s);
            ASSERT_TRUE(again) << again.error();
            // The checks below read req.error(), which is meaningful only for a refusal.
            continue;
        }
        // "... at line L column C", L within the document
        const std::string& e = req.error();
        // Searching from the end finds the position suffix even if the message contains the same
        // words earlier.
        const std::size_t at = e.rfind(" at line ");
        ASSERT_NE(at, std::string::npos) << e << "\n" << doc;
        std::size_t line = 0, column = 0;
        ASSERT_EQ(std::sscanf(e.c_str() + at, " at line %zu column %zu", &line, &column), 2) << e;
        ASSERT_EQ(e.substr(at), " at line " + std::to_string(line) + " column " + std::to_string(column)) << e;
        ASSERT_GE(line, 1u);
        ASSERT_GE(column, 1u);
        // The upper limit is the line holding the end of the document; the column has only its
        // lower limit of 1.
        ASSERT_LE(line, JsonReader(doc).position_at(doc.size()).line) << e;
    }
    // the mutations keep some documents readable, so both outcomes are exercised
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, runs);
}
