// A bounded fuzz run of the program loader: mutated documents end in a loaded
// program or an error text, never a crash, a fault or an exception.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/program.hpp"

using namespace corlith;

namespace {

// Edits one valid program document at random, loads the result and repeats this many times,
// counting how many still load. Every run starts again from this text, so damage does not pile up
// from run to run, but the generator's state carries on, which makes the whole sequence
// repeatable. The text must load unedited, and the test checks that first. A change to it, to the
// tokens or to the order of random draws changes every document that follows.
const char* const SEED = R"({"kind": "program", "schema_version": 2, "name": "f",
 "sections": {
  "materials": [{"name": "air", "model": "Konstant", "params": {"n": 1.0}},
                {"name": "t", "code": "H", "model": "Cauchy", "params": {"A": 2.2, "B": 0.02, "C": 0.0}},
                ["glass", "sub", "TableMaterial", {}, {"wavelengths": [300, 900], "values": [1.5, 1.5]}, null]],
  "groups": [{"name": "H", "thick_factor": 1.02, "error_mask": [0, 1, 0, 0, 0, 0]}, ["sub", 1.0]],
  "structures": [{"label": "top", "layers": [["air", 0, true, 0, 0, false, 0.1, false, 0, false, false, 0],
                   {"material_code": "H", "thickness_nm": 55.0, "gradient": null}]},
                 {"label": "pair", "layers": [["H", 61.0, true, 1.0, 2, true, 0.2, true, 3.0],
                   ["sub", 40, true, 0, 0, false, 0.1, false, 0, true, true, 1,
                    {"material_a": "H", "material_b": "sub", "ema": {"Bruggeman": {"max_iter": 50, "tol": 1e-9}},
                     "mode": {"RateCapped": {"f_start": 0.1, "rate": 0.5, "ref_thickness": 100, "f_min": 0, "f_max": 1}}, "shape": "Linear", "sublayers": 3}]],
                  "groups": [{"name": "H", "n_factor": 0.99}]},
                 {"label": "base", "layers": [["sub", 0, false, 0, 0, false, 0.1, false, 0, false, false, 2]]}],
  "architect": {"blocks": [{"structure": "top", "kind": 0}, ["pair", true, 3, "m", 1], {"structure": "base", "kind": 0}]},
  "design": {"core": {"layers": [["H", 80.0]]}},
  "environments": [{"name": "e", "stack": [{"design": "core"}, [[["sub", 0]]]]}]}})";

// Pieces that random bytes would seldom form: a number too large for a double, an integer one
// above the 64-bit range, a lone surrogate, a repeated key, and a byte that is never valid in
// UTF-8 beside a valid two-byte character.
const char* const kProgramTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "-1", "0", "1e999", "2.5",
                              "18446744073709551616", "\"kind\"", "\"sections\"", "\"blocks\"", "\\u0000",
                              "\"\\ud800\"", "{\"a\":1,\"a\":2}", "\xff", "\xc3\xa9", "\"structure\""};

// A xorshift generator: a state of zero would stay zero for good, so the seed must be nonzero.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Gives 0 to n - 1. The zero case avoids a division by zero when an earlier edit has emptied
    // the document.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

std::string mutate_program(std::string doc, Rng& rng) {
    const int rounds = 1 + static_cast<int>(rng.below(4));
    for (int k = 0; k < rounds; ++k) {
        // The end position is included so that text can be appended. The insert, erase and resize
        // calls accept it, but indexing does not, hence the check in case 1.
        const std::size_t at = rng.below(doc.size() + 1);
        switch (rng.below(7)) {
            case 0: doc.resize(at); break;
            case 1:
                if (at < doc.size()) doc[at] = static_cast<char>(rng.next());
                break;
            case 2: doc.insert(at, kProgramTokens[rng.below(std::size(kProgramTokens))]); break;
            case 3: doc.erase(at, rng.below(40)); break;
            case 4: {
                // In an empty document this is 0, which substr still accepts; any larger start
                // would throw out of range.
                const std::size_t from = rng.below(doc.size());
                doc.insert(at, doc.substr(from, rng.below(120)));
                break;
            }
            case 5: {
                // One time in three the run of open brackets is far deeper than a recursive
                // parser's stack could be expected to hold; otherwise it is below 200.
                const std::size_t depth = rng.below(3) == 0 ? 100000 : rng.below(200);
                doc.insert(at, std::string(depth, rng.below(2) ? '[' : '{'));
                break;
            }
            default:
                // Swap digits to reach counts, codes and versions at their edges.
                for (std::size_t i = at; i < doc.size() && i < at + 60; ++i)
                    if (doc[i] >= '0' && doc[i] <= '9') {
                        doc[i] = static_cast<char>('0' + rng.below(10));
                        // Leaves the loop after one digit, so a round changes at most a single
                        // digit within 60 characters of the chosen place.
                        break;
                    }
        }
    }
    return doc;
}

}  // namespace

TEST(ProgramFuzz, MutatedDocumentsEndInAProgramOrAnErrorText) {
    const std::vector<double> wl{400.0, 550.0, 700.0};
    {
        auto seed = load_program_json_prefixed(SEED, wl, std::nullopt);
        ASSERT_TRUE(seed.ok()) << seed.error();
    }
    Rng rng{0x9e3779b97f4a7c15ull};
    std::size_t loaded = 0;
    constexpr int RUNS = 100000;
    for (int i = 0; i < RUNS; ++i) {
        const std::string doc = mutate_program(SEED, rng);
        // Odd runs load with a name prefix and even runs without, so both paths see mutated input.
        const Prefix prefix = (i & 1) ? Prefix("p_") : std::nullopt;
        // The material lookups sit inside the try as well, so an exception while evaluating a
        // loaded program fails the test just as one from the loader does.
        try {
            auto p = load_program_json_prefixed(doc, wl, prefix);
            if (p.ok()) {
                ++loaded;
                // Loaded materials evaluate or refuse, on the load grid.
                if (p->materials)
                    for (const auto& name : p->materials->names()) (void)p->materials->get_nk(name, wl);
            } else {
                // A refusal with no text counts as a failure, and the document is printed so that
                // the case can be replayed.
                ASSERT_FALSE(p.error().empty()) << doc;
            }
        } catch (const std::exception& e) {
            FAIL() << "exception " << e.what() << " on:\n" << doc;
        }
    }
    // The mutations must leave a fair share loadable, or the run tests only the parser.
    EXPECT_GT(loaded, static_cast<std::size_t>(RUNS / 50));
}
