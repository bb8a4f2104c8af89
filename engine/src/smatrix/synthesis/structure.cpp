/*
 * Holds the film stack of a design run as three parallel views: rows of films, an ordered
 * partition of those rows into spans, and one optional recipe per span. A design or a list of
 * evaluated arrays is checked, expanded into rows and packed by from_parts. Edits then rebuild
 * rows, spans and recipes together and end with check_span_partition, so the next step can index
 * by span. A recipe records how a graded span was expanded; an edit that breaks its rows apart
 * sets it to null, while a plain thickness change keeps it so that refresh_profiles can expand the
 * span again. Unusable input comes back as an Err, whereas a broken partition goes to fault.
 */
#include "smatrix/synthesis/structure.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <utility>

#include "common/format.hpp"
#include "smatrix/solver.hpp"
#include "structure/expansion.hpp"

namespace corlith {

namespace {

// material_name hands out a reference, so a row without a material needs a string that outlives
// the call; the function-local static is that string.
const std::string& empty_text() {
    static const std::string empty;
    return empty;
}

// Rows that share one text buffer match on the pointer alone, and two rows without a material do
// too. Otherwise the names decide, so equal names in separate buffers still match, and a missing
// material equals an empty name.
bool same_material(const LayerSpec& a, const LayerSpec& b) {
    if (a.material == b.material) return true;
    return a.material_name() == b.material_name();
}

// Equal length and every entry equal as floating-point values (a NaN never
// matches, not even against its own buffer).
bool same_index(const LayerSpec& a, const LayerSpec& b) {
    auto x = a.nk_values();
    auto y = b.nk_values();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i].real() == y[i].real()) || !(x[i].imag() == y[i].imag())) return false;
    }
    return true;
}

// Whether merge_adjacent puts row b into the run that row a starts. Within a
// design run (`keep_fixed`) the rows must also agree in what the run may do
// to them: a fixed film stays as given beside a designed film of its material
// instead of lending it its flags or taking them.
bool joins(const LayerSpec& a, const LayerSpec& b, bool keep_fixed) {
    // With keep_fixed, a pinned 40 nm row next to a designed 10 nm row of the same material and
    // index stays two rows. Without it they join into one 50 nm row.
    if (keep_fixed && (a.optimize != b.optimize || a.needle != b.needle)) return false;
    return one_physical_film(a, b);
}

// The thickness of a span a clamp pass took away as under the floor, for its
// label: one decimal, or as many more as it takes to read as under the floor
// (1.96 nm under a 2.0 nm floor reads "1.96", not "2.0").
std::string under_floor_text(double total, double min_nm) {
    std::string text = fmt_fixed(total, 1);
    // An infinite or NaN total, or one at or above the floor, can never read as under it, so it
    // keeps its one decimal instead of running through the loop.
    if (!std::isfinite(total) || !(total < min_nm)) return text;
    // Each round parses the text back, so the test is on the number a reader sees and not on the
    // exact total. With 1.9996 under 2.0 the texts "2.0", "2.00" and "2.000" all read as 2.0, and
    // "1.9996" ends the loop. The upper limit bounds the search when the two values differ by
    // almost nothing.
    for (int decimals = 2; decimals <= 340; ++decimals) {
        double read = 0.0;
        const auto res = std::from_chars(text.data(), text.data() + text.size(), read);
        if (res.ec == std::errc() && read < min_nm) break;
        text = fmt_fixed(total, decimals);
    }
    return text;
}

// A row an edit puts into a stack: on the stack's grid, coherent like every
// film of a design stack, of a finite thickness and without optical gain.
Status check_seed(std::string_view operation, const LayerSpec& seed, std::size_t num_wavs) {
    // The operation name leads each message because insert_needle_seed and insert_span share this
    // check and pass their own name.
    const std::string what = std::string(operation) + ": seed ('" + seed.material_name() + "')";
    if (seed.nk_len() != num_wavs)
        return Err{what + " nk length " + u(seed.nk_len()) + " != stack nk length " + u(num_wavs)};
    if (!seed.coherent) return Err{what + " is marked coherent = false; every film of a design stack is coherent"};
    // Zero is allowed here. NaN and infinity must be caught by isfinite, because a NaN would pass
    // the comparison with zero.
    if (!std::isfinite(seed.thickness) || seed.thickness < 0.0)
        return Err{std::string(operation) + ": seed thickness must be finite and >= 0 (got " +
                   fmt_plain(seed.thickness) + ")"};
    if (auto why = gain_refusal(what, seed.nk_values())) return Err{std::move(*why)};
    return ok_status();
}

// Adds in row order, and the scaling step measures its result with this same function:
// floating-point sums depend on the order, so another order could land a few ulps on the other
// side of a limit. The start value -0.0 is the neutral element of addition, which leaves even a
// sum of negative zeros unchanged; an empty range gives -0.0.
double rows_sum(const std::vector<LayerSpec>& rows, std::size_t start, std::size_t end) {
    double s = -0.0;
    for (std::size_t i = start; i < end; ++i) s += rows[i].thickness;
    return s;
}

// Brings the rows [start, end) down so that their sum, added in row order, is
// at most max_nm, changing only the rows marked in `free` (indexed by row) and
// keeping their proportions; the other rows stay as they are, and the caller
// has made sure they alone are within max_nm. An infinite sum of the free rows
// leaves no proportions: what the others leave is then shared evenly.
void scale_free_rows_to(std::vector<LayerSpec>& rows, std::size_t start, std::size_t end,
                        const std::vector<bool>& free, double max_nm) {
    double fixed = -0.0, total = -0.0;
    std::size_t n_free = 0;
    std::vector<double> was;
    // The original thicknesses are kept so that each attempt below scales from them. Scaling rows
    // that were already scaled would compound the factors and the rounding.
    was.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
        was.push_back(rows[i].thickness);
        if (free[i]) {
            total += rows[i].thickness;
            ++n_free;
        } else {
            fixed += rows[i].thickness;
        }
    }
    const double room = max_nm - fixed;
    // With a ceiling of 100 nm, 40 nm held by the other rows and two free rows of which one is
    // infinite, each free row gets 30 nm. A NaN total takes this path as well. The division is
    // defined, since a non-finite total needs at least one free row.
    if (!std::isfinite(total)) {
        for (std::size_t i = start; i < end; ++i)
            if (free[i]) rows[i].thickness = room / static_cast<double>(n_free);
        return;
    }
    // The scaled rows can add up to a few ulps above the ceiling: shrink the
    // factor until they do not (no room at all stops at once, at zero).
    for (double f = room / total;; f = std::nextafter(f, 0.0)) {
        for (std::size_t i = start; i < end; ++i)
            if (free[i]) rows[i].thickness = was[i - start] * f;
        if (rows_sum(rows, start, end) <= max_nm || !(f > 0.0)) return;
    }
}

}  // namespace

// The text is const behind a shared pointer, so many rows can hold one name without a copy, and
// same_material can settle on the pointer.
SharedText share_text(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

SharedNk share_nk(ComplexBuf nk) { return std::make_shared<const ComplexBuf>(std::move(nk)); }

// Copies the values out of the view, so the new buffer does not depend on how long the viewed
// memory lives. The overload above takes over a buffer instead and moves it.
SharedNk share_nk(std::span<const cplx> nk) {
    return std::make_shared<const ComplexBuf>(nk.begin(), nk.end());
}

const std::string& LayerSpec::material_name() const {
    return material ? *material : empty_text();
}

// Stores the values unchecked. Spectrum length, coherence and gain are tested where a row enters a
// stack: in from_parts for the first rows and in check_seed for rows added later.
LayerSpec make_layer_spec(std::string material, ComplexBuf nk, double thickness, bool coherent,
                          std::int32_t rough_type, double rough_val, bool optimize, bool needle) {
    LayerSpec row;
    row.material = share_text(std::move(material));
    row.nk = share_nk(std::move(nk));
    row.thickness = thickness;
    row.coherent = coherent;
    row.rough_type = rough_type;
    row.rough_val = rough_val;
    row.optimize = optimize;
    row.needle = needle;
    return row;
}

std::string span_debug(const Span& s) {
    return "Span { start: " + u(s.start) + ", end: " + u(s.end) + ", logical: " + u(s.logical) +
           ", slice: " + (s.slice ? "true" : "false") + ", bulk_start: " + u(s.bulk_start) + " }";
}

// ---- thin-layer policy -------------------------------------------------------

Result<ThinLayerPolicy> parse_thin_layer_policy(std::string_view text) {
    // The match is exact, including case. The three spellings must stay in step with
    // thin_layer_policy_name, which writes the same texts back, and with the list in the error
    // message.
    if (text == "remove") return ThinLayerPolicy::Remove;
    if (text == "clamp_up_final") return ThinLayerPolicy::ClampUpFinal;
    if (text == "clamp_up_always") return ThinLayerPolicy::ClampUpAlways;
    return Err{"thin_layer_policy must be 'remove', 'clamp_up_final' or 'clamp_up_always', got " +
               quote_text(text)};
}

const char* thin_layer_policy_name(ThinLayerPolicy policy) {
    switch (policy) {
        case ThinLayerPolicy::Remove: return "remove";
        case ThinLayerPolicy::ClampUpFinal: return "clamp_up_final";
        case ThinLayerPolicy::ClampUpAlways: return "clamp_up_always";
    }
    // Reached only with a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new policy is added without a name.
    return "remove";
}

// ---- optical gain ----------------------------------------------------------------

std::optional<std::string> gain_refusal(std::string_view row, std::span<const cplx> nk) {
    // Counts the wavelengths with a negative imaginary part and remembers the first. Imaginary
    // parts 0, -0.1 and -0.2 give index 1 and "2 of 3 wavelengths". A NaN or a negative zero does
    // not count as gain, and an empty spectrum is never refused.
    std::size_t first = nk.size(), count = 0;
    for (std::size_t j = 0; j < nk.size(); ++j) {
        if (!(nk[j].imag() < 0.0)) continue;
        if (count++ == 0) first = j;
    }
    if (count == 0) return std::nullopt;
    return std::string(row) + " has Im(n) = " + fmt_plain(nk[first].imag()) + " at wavelength index " + u(first) +
           " (" + u(count) + " of " + u(nk.size()) + " wavelengths). " + gain_explanation();
}

// Stops at the first row with gain, going from the ambient through the films to the substrate.
// Film numbers in the message are positions in films, so the ambient does not shift them.
Status refuse_gain(const DesignStack& stack) {
    if (auto why = gain_refusal("ambient ('" + stack.ambient.material_name() + "')", stack.ambient.nk_values()))
        return Err{std::move(*why)};
    for (std::size_t i = 0; i < stack.films.size(); ++i) {
        const LayerSpec& f = stack.films[i];
        if (auto why = gain_refusal("film " + u(i) + " ('" + f.material_name() + "')", f.nk_values()))
            return Err{std::move(*why)};
    }
    if (auto why = gain_refusal("substrate ('" + stack.substrate.material_name() + "')", stack.substrate.nk_values()))
        return Err{std::move(*why)};
    return ok_status();
}

// contrast_map_from_seeds checks only the spectrum length, so gain in a seed has to be looked for
// separately: here on the raw inputs, or in the next overload on the finished map. Both use the
// same wording.
Status refuse_gain(const std::vector<SeedInput>& seeds) {
    for (const SeedInput& s : seeds)
        if (auto why = gain_refusal("contrast '" + s.host + "': seed '" + s.material + "'", s.nk))
            return Err{std::move(*why)};
    return ok_status();
}

Status refuse_gain(const ContrastMap& contrast) {
    for (const auto& [host, tmpl] : contrast)
        if (auto why = gain_refusal("contrast '" + host + "': seed '" + tmpl.material_name() + "'", tmpl.nk_values()))
            return Err{std::move(*why)};
    return ok_status();
}

// ---- construction ------------------------------------------------------------

Result<DesignStack> DesignStack::create(LayerSpec ambient, LayerSpec substrate,
                                        std::vector<LayerSpec> films) {
    // Each film becomes a span of its own without an interface slice, numbered by its position.
    // The recipes are null, so refresh_profiles passes over these spans and their index never
    // follows the thickness.
    std::vector<Span> spans;
    spans.reserve(films.size());
    for (std::size_t i = 0; i < films.size(); ++i) spans.push_back(Span{i, i + 1, i, false, i});
    std::vector<RecipeSlot> recipes(films.size());
    return from_parts(std::move(ambient), std::move(substrate), std::move(films), std::move(spans),
                      std::move(recipes));
}

Result<DesignStack> DesignStack::from_parts(LayerSpec ambient, LayerSpec substrate,
                                            std::vector<LayerSpec> films, std::vector<Span> spans,
                                            std::vector<RecipeSlot> recipes) {
    // The ambient sets the grid length that the substrate and each film must match. The flattening
    // later reads exactly this many values from each row without looking at its size again.
    const std::size_t n = ambient.nk_len();
    if (substrate.nk_len() != n)
        return Err{"substrate nk length " + u(substrate.nk_len()) + " != ambient nk length " + u(n)};
    for (std::size_t i = 0; i < films.size(); ++i) {
        const LayerSpec& f = films[i];
        if (f.nk_len() != n)
            return Err{"film " + u(i) + " ('" + f.material_name() + "') nk length " +
                       u(f.nk_len()) + " != ambient nk length " + u(n)};
        if (!f.coherent)
            return Err{
                "film " + u(i) + " ('" + f.material_name() +
                "') is marked coherent = false, but synthesis solves the whole stack as ONE "
                "coherent block. The flag is built into the solver arrays and never read, so the "
                "merit, the LM step and the needle scan would all return the fully-coherent answer "
                "for a stack you marked otherwise, silently. Refusing rather than answering "
                "wrongly. The engine doors do honor the flag: use solve_structure "
                "(corlith.structure) or ScatterMatrix (corlith.smatrix) to ANALYSE a stack with "
                "incoherent layers. To synthesize, set coherent = true."};
        if (auto why = gain_refusal("film " + u(i) + " ('" + f.material_name() + "')", f.nk_values()))
            return Err{std::move(*why)};
    }
    if (recipes.size() != spans.size())
        return Err{"recipes length " + u(recipes.size()) + " != spans length " + u(spans.size()) +
                   " - the recipe vector must be aligned index-for-index with the span partition"};
    DesignStack s;
    s.ambient = std::move(ambient);
    s.substrate = std::move(substrate);
    s.films = std::move(films);
    s.spans = std::move(spans);
    s.recipes = std::move(recipes);
    s.num_wavs = n;
    // The lengths of recipes and spans are checked above as an Err; whether the spans tile the
    // rows is left to this call, which reports through fault.
    s.check_span_partition();
    return s;
}

// States the invariant that the edits rely on: spans are non-empty, in order and without gaps,
// they end at the last row, and recipes has one slot per span. Spans 0..2 and 2..3 over three rows
// pass; 0..1 and 2..3 are reported as a gap at row 1.
void DesignStack::check_span_partition() const {
    if (recipes.size() != spans.size()) fault("recipes must stay aligned index-for-index with spans");
    const std::size_t rows = films.size();
    std::size_t expected = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Span& s = spans[i];
        if (s.start != expected)
            fault("spans must be contiguous and ordered (gap at row " + u(expected) + ")");
        if (s.start >= s.end) fault("span " + u(i) + " is empty");
        if (s.end > rows) fault("span " + span_debug(s) + " exceeds film rows (" + u(rows) + ")");
        // bulk_start may equal end. Such a span has only its slice row and no bulk, which is what
        // insert_needle_seed leaves above a seed when it splits a slice.
        if (s.bulk_start < s.start || s.bulk_start > s.end)
            fault("span " + span_debug(s) + " has bulk_start outside its rows");
        expected = s.end;
    }
    // With no spans the covered count is zero, so an empty stack passes while rows without spans
    // do not.
    const std::size_t covered = spans.empty() ? 0 : spans.back().end;
    if (covered != rows)
        fault("spans must cover every film row exactly once (stopped at " + u(covered) + " of " +
              u(rows) + ")");
}

double DesignStack::total_thickness() const { return rows_sum(films, 0, films.size()); }

double DesignStack::span_total(const Span& span) const {
    return rows_sum(films, span.start, span.end);
}

// Binary search for the first span whose end lies past the row, which works because the ends rise
// strictly. With spans 0..2 and 2..3, row 2 is not below 2 but is below 3, so the result is 1. A
// row past the last span ends in fault, so callers check the index first.
std::size_t DesignStack::span_of_row(std::size_t row) const {
    auto it = std::upper_bound(spans.begin(), spans.end(), row,
                               [](std::size_t r, const Span& s) { return r < s.end; });
    if (it == spans.end() || row < it->start)
        fault("film row " + u(row) + " lies in no span (" + u(films.size()) + " rows)");
    return static_cast<std::size_t>(it - spans.begin());
}

// ---- simple edits ------------------------------------------------------------

Status DesignStack::set_thickness(std::size_t film_idx, double thickness) {
    if (film_idx >= films.size()) return Err{"film_idx " + u(film_idx) + " out of range"};
    // A negative or non-finite thickness would poison every span sum and the
    // solver rows downstream; refuse it rather than store it.
    if (!std::isfinite(thickness) || thickness < 0.0)
        return Err{"set_thickness: thickness must be finite and >= 0 (got " + fmt_plain(thickness) +
                   ")"};
    // Only the row changes; the span keeps its recipe. For a profile that depends on thickness the
    // index rows are out of date from here on, until refresh_profiles notices that the span's
    // total no longer equals the recorded one.
    films[film_idx].thickness = thickness;
    return ok_status();
}

// Takes one row out and hands it back. The new span list is worked out from the old row numbers
// first, and only then is the row erased, so the index comparisons below all refer to the stack as
// it was. Neighbours of one material that now touch are not joined here; that is the work of
// merge_adjacent.
Result<LayerSpec> DesignStack::remove_film(std::size_t film_idx) {
    if (film_idx >= films.size())
        return Err{"film_idx " + u(film_idx) + " out of range (" + u(films.size()) + " films)"};
    std::vector<Span> new_spans;
    std::vector<RecipeSlot> new_recipes;
    new_spans.reserve(spans.size());
    new_recipes.reserve(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        Span s = spans[i];
        if (film_idx >= s.end) {
            new_spans.push_back(s);
            new_recipes.push_back(recipes[i]);
        } else if (film_idx < s.start) {
            // The span lies behind the removed row and moves up by one: 5..7 becomes 4..6. Its
            // rows are untouched, so its recipe stays valid.
            new_spans.push_back(Span{s.start - 1, s.end - 1, s.logical, s.slice, s.bulk_start - 1});
            new_recipes.push_back(recipes[i]);
        } else if (s.rows() > 1) {
            // The span loses one of several rows. For a sliced span 4..7 with its bulk at 5,
            // removing row 4 takes the slice and leaves 4..6 with the bulk at 4, while removing
            // row 5 leaves 4..6 still sliced with the bulk at 5.
            const bool slice = s.slice && film_idx != s.start;
            new_spans.push_back(Span{s.start, s.end - 1, s.logical, slice, s.start + (slice ? 1 : 0)});
            // The recipe would expand the whole layer again and bring the removed row back, so it
            // is dropped.
            new_recipes.push_back(nullptr);
        }
        // A single-row span goes with its row.
    }
    LayerSpec removed = std::move(films[film_idx]);
    films.erase(films.begin() + static_cast<std::ptrdiff_t>(film_idx));
    spans = std::move(new_spans);
    recipes = std::move(new_recipes);
    check_span_partition();
    return removed;
}

// Joins neighbouring rows of one physical film and returns how many rows disappeared. It first
// finds the runs, then builds one row per run, then assigns the runs to spans. When nothing joins
// it returns before touching the stack, so spans and recipes stay exactly as they were.
std::size_t DesignStack::merge_adjacent(bool keep_fixed) {
    if (films.empty()) return 0;
    struct Run {
        std::size_t first, last_end;
    };
    std::vector<Run> runs;
    std::size_t begin = 0;
    // The loop goes one step past the last row so that the final run is closed by the same code.
    // Comparing with the first row of the run is enough, because equality of material and index
    // carries over from row to row.
    for (std::size_t i = 1; i <= films.size(); ++i) {
        if (i < films.size() && joins(films[begin], films[i], keep_fixed)) continue;
        runs.push_back(Run{begin, i});
        begin = i;
    }
    std::size_t merged = 0;
    // A run of three rows becomes one and counts as two merged; a run of one adds nothing.
    for (const Run& r : runs) merged += (r.last_end - r.first) - 1;
    if (merged == 0) return 0;

    std::vector<LayerSpec> new_rows;
    new_rows.reserve(runs.size());
    for (const Run& r : runs) {
        // The first row of the run supplies everything except the thickness: index, roughness and
        // the optimize and needle flags. Joining 20, 30 and 10 nm gives a 60 nm row with the flags
        // of the 20 nm one.
        LayerSpec row = films[r.first];
        double t = films[r.first].thickness;
        for (std::size_t i = r.first + 1; i < r.last_end; ++i) t += films[i].thickness;
        row.thickness = t;
        new_rows.push_back(std::move(row));
    }

    std::vector<Span> new_spans;
    std::vector<RecipeSlot> new_recipes;
    // A run belongs to the span that contains its first row. For spans 0..1, 1..2 and 2..3 with
    // rows A, A, B the runs are 0..2 and 2..3: the first span takes run 0, the second finds no run
    // starting in it and vanishes, and the third becomes row 1..2.
    std::size_t k = 0;  // next run to assign
    std::size_t row_at = 0;
    for (std::size_t si = 0; si < spans.size(); ++si) {
        const Span& s = spans[si];
        const std::size_t first_run = k;
        while (k < runs.size() && runs[k].first < s.end) ++k;
        if (k == first_run) continue;  // fully absorbed by an earlier span
        const bool starts_at_start = runs[first_run].first == s.start;
        const bool ends_at_end = runs[k - 1].last_end == s.end;
        // If the first run of this span starts later than the span does, the leading slice was
        // absorbed by the span before it, and what remains is bulk only.
        const bool slice = s.slice && starts_at_start;
        const std::size_t start = row_at;
        row_at += k - first_run;
        new_spans.push_back(Span{start, row_at, s.logical, slice, start + (slice ? 1 : 0)});
        // The recipe survives only if the runs begin and end exactly at the span's borders.
        // Otherwise material was taken from or given to a neighbour, and expanding the recorded
        // layer again would no longer describe these rows. Joins inside the span do not matter.
        new_recipes.push_back(starts_at_start && ends_at_end ? recipes[si] : nullptr);
    }
    films = std::move(new_rows);
    spans = std::move(new_spans);
    recipes = std::move(new_recipes);
    check_span_partition();
    return merged;
}

// Cuts a host film at the given depth and places the seed between the halves, so the stack gains
// two rows and two spans. All checks come before the first change, so a refused call leaves the
// stack as it was.
Status DesignStack::insert_needle_seed(std::size_t film_idx, double depth_into_layer_nm,
                                       LayerSpec seed, bool clamp_depth_to_host) {
    const std::size_t h = film_idx;
    double d = depth_into_layer_nm;
    if (h >= films.size())
        return Err{"film_idx " + u(h) + " out of range (" + u(films.size()) + " films)"};
    const std::size_t si = span_of_row(h);
    const Span host = spans[si];
    // The bulk of the host's span must be a single row. A leading slice is allowed, but a profile
    // of several bulk rows is refused, since cutting it would break up the graded sequence.
    if (host.end - host.bulk_start != 1)
        return Err{"insert_needle_seed: film " + u(h) + " ('" + films[h].material_name() +
                   "') lies in solver rows " + u(host.start) + ".." + u(host.end) +
                   ", a multi-row span - not an admissible needle host"};
    // The seed and the split point come from callers; a seed off the grid or a
    // cut outside the host would leave rows that no later step can read safely.
    if (Status st = check_seed("insert_needle_seed", seed, num_wavs); !st) return st;
    const double t = films[h].thickness;
    // Clamping covers a depth that lies just outside the film, for instance -0.001 becomes 0. A
    // NaN or infinite depth is not clamped and falls to the refusal below, with the flag set or
    // not.
    if (clamp_depth_to_host && std::isfinite(d) && std::isfinite(t) && t >= 0.0)
        d = std::min(std::max(d, 0.0), t);
    if (!std::isfinite(d) || !(d >= 0.0) || !(d <= t))
        return Err{"insert_needle_seed: depth " + fmt_plain(d) + " nm is not within film " + u(h) +
                   " ('" + films[h].material_name() + "', 0.." + fmt_plain(t) + " nm)"};

    // A 100 nm host cut at 30 nm becomes 30 nm, the seed, and 70 nm. The lower half is copied
    // before the host is shortened so that it has the host's index, roughness and flags. A cut at
    // 0 or at the full thickness leaves a row of zero thickness, which stays in the stack until a
    // later pass merges or clamps it.
    LayerSpec bottom = films[h];
    bottom.thickness = t - d;
    films[h].thickness = d;
    films.insert(films.begin() + static_cast<std::ptrdiff_t>(h) + 1, std::move(seed));
    films.insert(films.begin() + static_cast<std::ptrdiff_t>(h) + 2, std::move(bottom));

    std::vector<Span> new_spans;
    std::vector<RecipeSlot> new_recipes;
    new_spans.reserve(spans.size() + 2);
    new_recipes.reserve(spans.size() + 2);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Span& s = spans[i];
        if (i != si) {
            // Spans in front of the host keep their place and those behind it move by the two new
            // rows. Their rows do not change, so their recipes go along.
            if (s.end <= h) {
                new_spans.push_back(s);
            } else {
                new_spans.push_back(Span{s.start + 2, s.end + 2, s.logical, s.slice, s.bulk_start + 2});
            }
            new_recipes.push_back(recipes[i]);
            continue;
        }
        // The span takes its row number at insertion as its logical number, and later edits do not
        // renumber it.
        const Span seed_span{h + 1, h + 2, h + 1, false, h + 1};
        if (s.rows() == 1) {
            new_spans.push_back(Span{h, h + 1, s.logical, false, h});
            new_spans.push_back(seed_span);
            new_spans.push_back(Span{h + 2, h + 3, s.logical, false, h + 2});
        } else if (s.start == h) {  // the leading slice row is the host
            // Cutting the slice of span 4..6 at row 4 gives 4..5 with a slice and no bulk, the
            // seed at 5..6, and 6..8 with the lower half of the slice leading and the bulk at row
            // 7.
            new_spans.push_back(Span{h, h + 1, s.logical, true, h + 1});
            new_spans.push_back(seed_span);
            new_spans.push_back(Span{h + 2, s.end + 2, s.logical, true, h + 3});
        } else {  // the bulk row of a sliced span is the host
            // Cutting the bulk of span 4..6 at row 5 leaves 4..6 as slice and upper half, the seed
            // at 6..7, and the lower half at 7..8 without a slice. The first span can be reused as
            // it is because its row numbers do not move.
            new_spans.push_back(s);
            new_spans.push_back(seed_span);
            new_spans.push_back(Span{s.end + 1, s.end + 2, s.logical, false, s.end + 1});
        }
        // None of the three pieces equals the layer that was expanded, so none may keep its
        // recipe.
        new_recipes.insert(new_recipes.end(), 3, nullptr);
    }
    spans = std::move(new_spans);
    recipes = std::move(new_recipes);
    check_span_partition();
    return ok_status();
}

// Puts a film between two spans and therefore never splits one; a position equal to the number of
// spans appends at the end. As the other rows only shift, their recipes stay.
Status DesignStack::insert_span(std::size_t at_span, LayerSpec row) {
    if (at_span > spans.size())
        return Err{"insert_span: span position " + u(at_span) + " out of range (" + u(spans.size()) + " spans)"};
    if (Status st = check_seed("insert_span", row, num_wavs); !st) return st;
    // Read before the spans are shifted below: the new row takes the place where the span at this
    // position starts now.
    const std::size_t r = at_span < spans.size() ? spans[at_span].start : films.size();
    films.insert(films.begin() + static_cast<std::ptrdiff_t>(r), std::move(row));
    for (std::size_t i = at_span; i < spans.size(); ++i) {
        ++spans[i].start;
        ++spans[i].end;
        ++spans[i].bulk_start;
    }
    spans.insert(spans.begin() + static_cast<std::ptrdiff_t>(at_span), Span{r, r + 1, r, false, r});
    recipes.insert(recipes.begin() + static_cast<std::ptrdiff_t>(at_span), nullptr);
    check_span_partition();
    return ok_status();
}

// ---- clamp pass --------------------------------------------------------------

Result<ClampReport> DesignStack::clamp_all(double min_nm, double max_nm, ThinLayerPolicy policy,
                                           bool final_pass, std::vector<std::size_t>* removed,
                                           bool keep_fixed) {
    // A span may be rescaled as a profile if its bulk has at least two rows and all of them are
    // optimised. The slice is left out of this test, since it is never marked for optimising, yet
    // it is scaled along with the bulk.
    auto scalable = [&](const Span& s) {
        if (s.end - s.bulk_start < 2) return false;
        for (std::size_t i = s.bulk_start; i < s.end; ++i)
            if (!films[i].optimize) return false;
        return true;
    };
    // A span counts as fixed only in a design run and only if none of its rows is optimised. One
    // optimised row makes it a designed span, with the floor and the ceiling applied to it.
    auto fixed = [&](const Span& s) {
        if (!keep_fixed) return false;
        for (std::size_t i = s.start; i < s.end; ++i)
            if (films[i].optimize) return false;
        return true;
    };
    // Spans of several rows that may not be rescaled are tested before any work starts. Films,
    // spans and recipes are replaced only at the very end of the pass, so a refusal here or
    // further down leaves the stack unchanged.
    for (const Span& s : spans) {
        if (s.rows() > 1 && !scalable(s) && !fixed(s)) {
            const double total = span_total(s);
            if (total > max_nm)
                return Err{"clamp_all: span '" + films[s.start].material_name() + "' is " +
                           fmt_fixed(total, 1) + " nm thick, above the " + fmt_fixed(max_nm, 1) +
                           " nm ceiling - refusing rather than rescaling a profile"};
        }
    }
    // ClampUpAlways raises thin spans in every pass, ClampUpFinal only in the last one, and Remove
    // in none. Where raising is not allowed, a span under the floor is taken out.
    const bool raise_allowed = final_pass ? policy != ThinLayerPolicy::Remove
                                          : policy == ThinLayerPolicy::ClampUpAlways;

    ClampReport report;
    std::vector<LayerSpec> new_rows;
    std::vector<Span> new_spans;
    std::vector<RecipeSlot> new_recipes;
    new_rows.reserve(films.size());
    for (std::size_t si = 0; si < spans.size(); ++si) {
        const Span& s = spans[si];
        const std::size_t n = s.rows();
        const double total = span_total(s);
        const bool scal = n > 1 && scalable(s);
        const std::size_t start = new_rows.size();
        for (std::size_t i = s.start; i < s.end; ++i) new_rows.push_back(films[i]);
        // Looks the row up by position on each use instead of holding a pointer, because new_rows
        // can move its storage while it grows.
        auto rows = [&](std::size_t k) -> LayerSpec& { return new_rows[start + k]; };
        bool keep = true;
        if (fixed(s)) {
            // as given
        } else if (total >= min_nm) {
            if (n == 1 && rows(0).thickness > max_nm) {
                rows(0).thickness = max_nm;
                ++report.spans_capped;
            } else if (scal && total > max_nm) {
                if (std::isfinite(total)) {
                    // Rows of 90 and 30 nm under a 100 nm ceiling are scaled by 5/6 to 75 and 25
                    // nm, which keeps the shape of the profile.
                    const double f = max_nm / total;
                    for (std::size_t k = 0; k < n; ++k) rows(k).thickness *= f;
                } else {
                    // An infinite row scaled by max/inf would become NaN.
                    const double each = max_nm / static_cast<double>(n);
                    for (std::size_t k = 0; k < n; ++k) rows(k).thickness = each;
                }
                ++report.spans_capped;
            }
        } else if (raise_allowed && scal) {
            if (total > 0.0) {
                // Rows of 0.5 and 0.3 nm under a 2.0 nm floor are scaled by 2.5 to 1.25 and 0.75
                // nm.
                const double f = min_nm / total;
                for (std::size_t k = 0; k < n; ++k) rows(k).thickness *= f;
            } else {
                // No proportions to keep: spread the floor evenly rather than
                // scale by min/0.
                const double each = min_nm / static_cast<double>(n);
                for (std::size_t k = 0; k < n; ++k) rows(k).thickness = each;
            }
        } else if (raise_allowed && s.end - s.bulk_start == 1) {
            // The slice keeps its thickness and the bulk row takes up the rest: with a 0.5 nm
            // slice and a 2.0 nm floor the bulk becomes 1.5 nm. Without a slice the single row is
            // set to the floor.
            const double slice_t = s.slice ? rows(0).thickness : 0.0;
            rows(n - 1).thickness = s.slice ? min_nm - slice_t : min_nm;
        } else {
            // Besides spans that may not be raised, this takes out a thin profile of several bulk
            // rows that are not all free, since raising it would mean rescaling it.
            keep = false;
        }
        if (!keep) {
            report.spans_removed.push_back(films[s.start].material_name() + " (" +
                                           under_floor_text(total, min_nm) + " nm)");
            report.rows_removed += n;
            // The index refers to the spans as they were before this pass. Entries are appended to
            // what the caller's list already holds, and they stay in it when the pass is refused
            // further down.
            if (removed) removed->push_back(si);
            // Drops the copied rows again, so the next span starts where this one would have.
            new_rows.resize(start);
            continue;
        }
        new_spans.push_back(
            Span{start, new_rows.size(), s.logical, s.slice, start + (s.slice ? 1 : 0)});
        // The recipe is kept although the thickness may have changed: the rows are still those of
        // the recorded layer, and the changed total is what makes refresh_profiles expand it
        // again.
        new_recipes.push_back(recipes[si]);
    }
    // Rows of one material and index that meet across a span boundary (a
    // removed span between them, or neighbours given as two films) are one
    // film once merged, and the merge that ends a design run joins them: the
    // ceiling holds for their sum. Each such film above it is brought down
    // as a whole and counted once, but only through the rows that may move
    // (the bulk of a span whose bulk is all free): pinned rows keep their
    // thickness, and when they alone are above the ceiling the pass is refused
    // as for a pinned profile on its own. In a design run (`keep_fixed`) a
    // fixed film is exempt from the ceiling, so a film is measured without
    // it: the ceiling bounds the designed film beside it, not the two. Which
    // rows the run's merges may join plays no part: two designed rows of one
    // material are one film whatever their needle flags.
    std::vector<std::size_t> span_of(new_rows.size());
    // free marks rows whose thickness may still be lowered, held marks rows of a span that is
    // exempt in a design run. Both are indexed by the new rows, like span_of, so the loop below
    // can work across span borders.
    std::vector<bool> free(new_rows.size(), false), held(new_rows.size(), false);
    for (std::size_t k = 0; k < new_spans.size(); ++k) {
        const Span& sp = new_spans[k];
        // A span with no bulk starts as not free, as an empty loop would otherwise count it as
        // entirely optimised.
        bool all_free = sp.bulk_start < sp.end;
        for (std::size_t r = sp.bulk_start; all_free && r < sp.end; ++r) all_free = new_rows[r].optimize;
        bool none_refined = keep_fixed;
        for (std::size_t r = sp.start; none_refined && r < sp.end; ++r) none_refined = !new_rows[r].optimize;
        for (std::size_t r = sp.start; r < sp.end; ++r) {
            span_of[r] = k;
            free[r] = all_free && r >= sp.bulk_start;
            held[r] = none_refined;
        }
    }
    // Collects runs of one physical film as merge_adjacent does, with the extra border between
    // exempt and designed rows. The step past the last row closes the final run.
    for (std::size_t begin = 0, i = 1; i <= new_rows.size(); ++i) {
        if (i < new_rows.size() && held[begin] == held[i] && one_physical_film(new_rows[begin], new_rows[i]))
            continue;
        // A run inside one span was dealt with above, so only runs that cross a border are
        // measured. Two 80 nm films that meet after a thin one between them was removed make 160
        // nm; under a 100 nm ceiling both go to 50 nm.
        if (span_of[begin] != span_of[i - 1] && rows_sum(new_rows, begin, i) > max_nm) {
            double pinned = -0.0;
            for (std::size_t r = begin; r < i; ++r)
                if (!free[r]) pinned += new_rows[r].thickness;
            // The pinned rows alone decide whether scaling can succeed. If they fit, the free rows
            // can always be reduced far enough, which scale_free_rows_to relies on.
            if (pinned > max_nm) {
                // A run leaves such a film as it is: what it was handed is
                // above the ceiling already, and its own part of the film is
                // within the ceiling span by span.
                if (!keep_fixed)
                    return Err{"clamp_all: span '" + new_rows[begin].material_name() + "' is " +
                               fmt_fixed(pinned, 1) + " nm thick, above the " + fmt_fixed(max_nm, 1) +
                               " nm ceiling - refusing rather than rescaling a profile"};
            } else {
                scale_free_rows_to(new_rows, begin, i, free, max_nm);
                ++report.spans_capped;
            }
        }
        begin = i;
    }
    films = std::move(new_rows);
    spans = std::move(new_spans);
    recipes = std::move(new_recipes);
    check_span_partition();
    return report;
}

// The one definition of "same film" that both merging and the ceiling test use, so the two cannot
// disagree on material or index. Thickness, roughness and flags play no part.
bool one_physical_film(const LayerSpec& a, const LayerSpec& b) { return same_material(a, b) && same_index(a, b); }

// ---- flattening --------------------------------------------------------------

StackArrays stack_solver_arrays(const DesignStack& stack) {
    // Lays the stack out for the solver with the ambient as row 0, film i as row i + 1 and the
    // substrate last, so n films give n + 2 rows.
    StackArrays a;
    const std::size_t rows = stack.films.size() + 2;
    const std::size_t nw = stack.num_wavs;
    a.n_rows = rows;
    a.indices.resize(rows * nw);
    a.thicknesses.resize(rows);
    a.incoherent_flags.resize(rows);
    a.rough_types.resize(rows);
    a.rough_vals.resize(rows);
    auto put = [&](std::size_t i, const LayerSpec& row) {
        auto nk = row.nk_values();
        // All rows of one wavelength lie next to each other. With two films there are four rows,
        // and film 0 at wavelength 3 is stored at 3 * 4 + 1 = 13.
        for (std::size_t j = 0; j < nw; ++j) a.indices[j * rows + i] = nk[j];
        a.thicknesses[i] = row.thickness;
        // The solver's flag has the opposite sense of the row's: 1 means incoherent.
        a.incoherent_flags[i] = row.coherent ? 0 : 1;
        a.rough_types[i] = row.rough_type;
        a.rough_vals[i] = row.rough_val;
    };
    put(0, stack.ambient);
    for (std::size_t i = 0; i < stack.films.size(); ++i) put(i + 1, stack.films[i]);
    put(rows - 1, stack.substrate);
    return a;
}

// ---- ambient absorption ------------------------------------------------------

std::optional<AmbientFix> drop_ambient_absorption(std::span<const cplx> nk) {
    // Returns nothing if every imaginary part is zero, so the caller can keep its buffer.
    // Otherwise it gives a new spectrum with the real parts and a warning that names the first and
    // the largest value dropped.
    std::size_t first = nk.size();
    std::size_t count = 0;
    double largest = 0.0;
    for (std::size_t j = 0; j < nk.size(); ++j) {
        const double im = nk[j].imag();
        // A NaN compares unequal to zero and is counted as absorbing, but it is kept out of the
        // largest value. A negative imaginary part would count too, which is why from_design
        // refuses gain before it calls this.
        if (im != 0.0) {
            if (first == nk.size()) first = j;
            ++count;
        }
        const double a = std::fabs(im);
        if (!std::isnan(a) && a > largest) largest = a;
    }
    if (first == nk.size()) return std::nullopt;
    AmbientFix fix;
    fix.nk.resize(nk.size());
    for (std::size_t j = 0; j < nk.size(); ++j) fix.nk[j] = cplx(nk[j].real(), 0.0);
    fix.warning =
        "the incident medium (layer 0) is absorbing at " + u(count) + " of " + u(nk.size()) +
        " wavelengths (first at index " + u(first) + ": " + fmt_complex(nk[first]) +
        "; largest |Im(n)| = " + fmt_plain(largest) +
        "). Its absorption has been dropped -- the stack is solved with a transparent ambient of "
        "index Re(n[0]). Reflectance is not defined against an absorbing ambient: R = |r|^2 stops "
        "being an energy ratio (R + T climbs past 1), and at oblique incidence the transverse "
        "wavevector goes complex, so a real angle of incidence no longer identifies one incident "
        "wave. The results are therefore the transparent-ambient values; attenuation along the "
        "path through the ambient is not included. Put the absorbing medium on the substrate side "
        "(fully supported) if you need it carried.";
    return fix;
}

// ---- span resynchronisation ---------------------------------------------------

namespace {

// Only a rate-capped profile is expanded again after a thickness change; rows of other kinds keep
// their index. If the layer has a gradient, that alone decides and the inhomogeneity mode is not
// looked at.
bool thickness_shapes_profile(const Layer& layer) {
    if (layer.gradient) return layer.gradient->mode.kind == GradientMode::Kind::RateCapped;
    return layer.inhomogen && layer.inh_mode.kind == InhMode::Kind::RateCapped;
}

// The rows of one expanded layer as stack rows: the layer's flags, except that
// a leading interface slice is never optimised or needled.
std::vector<LayerSpec> rows_of_span(const SolverArrays& arrays, const RowSpan& span,
                                    const SharedText& material, const Layer& layer) {
    std::vector<LayerSpec> rows;
    rows.reserve(span.end - span.start);
    for (std::size_t r = span.start; r < span.end; ++r) {
        LayerSpec row;
        row.material = material;
        row.nk = share_nk(arrays.row(r));
        row.thickness = arrays.thicknesses[r];
        row.coherent = arrays.incoherent_flags[r] == 0;
        row.rough_type = arrays.rough_types[r];
        row.rough_val = arrays.rough_vals[r];
        // Clamping depends on this: the slice is neither a free row nor a reason to call a
        // designed profile pinned.
        const bool slice_row = span.slice && r == span.start;
        row.optimize = layer.optimize && !slice_row;
        row.needle = layer.needle && !slice_row;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

// Brings graded spans up to date after their thickness changed: the recorded layer is expanded
// anew at the span's present total, and the result replaces the old rows. Each span is finished,
// with the later ones shifted, before the next begins, so an Err part-way leaves the earlier spans
// refreshed and the rows and spans still matching.
Status refresh_profiles(DesignStack& stack) {
    for (std::size_t i = 0; i < stack.spans.size(); ++i) {
        // Slot and span are copied because both entries are overwritten further down, while the
        // recipe is still being read.
        const RecipeSlot recipe = stack.recipes[i];
        if (!recipe) continue;
        const Span span = stack.spans[i];
        if (recipe->apply_errors)
            return Err{"refresh_profiles: span '" + stack.films[span.start].material_name() +
                       "' was built with apply_errors = true - refreshing would re-roll the error "
                       "ensemble; span recipes are construction-only (deterministic) today"};
        if (!thickness_shapes_profile(recipe->layer)) continue;
        const double t = stack.span_total(span);
        // The comparison is exact, so the smallest change in thickness leads to a new expansion.
        // An unchanged span costs only its sum.
        if (t == recipe->total_nm) continue;

        Layer layer = recipe->layer;
        layer.thickness = t;
        static const GroupValues kNoGroups;
        const GroupValues& groups = recipe->groups ? *recipe->groups : kNoGroups;
        // The default group must stay alive until the expansion is done, since a pointer to it is
        // handed over when the material has no group of its own.
        const Group dflt = default_group();
        auto g = groups.find(layer.material_name);
        const Group* group = g != groups.end() ? &g->second : &dflt;
        if (!recipe->provider) fault("a span recipe carries the provider it was expanded with");

        SolverArrays out;
        out.n_wavelengths = recipe->wavelengths.size();
        LayerRowInput in;
        in.layer = &layer;
        in.group = group;
        in.logical = span.logical;
        in.nk = recipe->nk;
        in.thickness = t;
        in.interface_used = recipe->layer_flag;
        in.source = &layer;
        in.source_group = group;
        // The neighbour's index comes from the recipe and not from the stack, so a film inserted
        // in front of this span since then does not change the result. It is null for the layer
        // that came first.
        in.prev_nk = recipe->prev_nk ? &*recipe->prev_nk : nullptr;
        DrawSpec draw{recipe->seed, false};
        auto r = expand_layer_rows(out, std::move(in), *recipe->provider, recipe->wavelengths, groups,
                                   draw, nullptr);
        if (!r) return Err{r.error()};
        if (out.spans.size() != 1) fault("a layer expanded alone yields one span");
        const RowSpan& got = out.spans[0];

        // Reuses the existing text where the name is unchanged, so the new rows can still match
        // others of this material by pointer.
        SharedText material = stack.films[span.start].material_name() == layer.material_name
                                  ? stack.films[span.start].material
                                  : share_text(layer.material_name);
        std::vector<LayerSpec> rows = rows_of_span(out, got, material, layer);
        const std::size_t old_n = span.rows();
        const std::size_t new_n = rows.size();
        auto at = [](std::size_t k) { return static_cast<std::ptrdiff_t>(k); };
        stack.films.erase(stack.films.begin() + at(span.start), stack.films.begin() + at(span.end));
        stack.films.insert(stack.films.begin() + at(span.start), rows.begin(), rows.end());
        stack.spans[i] = Span{span.start, span.start + new_n, span.logical, got.slice,
                              span.start + (got.slice ? 1 : 0)};
        for (std::size_t j = i + 1; j < stack.spans.size(); ++j) {
            Span& later = stack.spans[j];
            // The number of rows can change with the thickness. If span 2..7 is expanded to eight
            // rows, a following 7..9 becomes 10..12. Subtracting first cannot go below zero, as a
            // later span starts at or after the end of this one.
            later.start = later.start - old_n + new_n;
            later.end = later.end - old_n + new_n;
            later.bulk_start = later.bulk_start - old_n + new_n;
        }
        // A copy is made instead of changing the recipe in place, because recipes are shared and
        // another holder may still rely on the old total.
        auto refreshed = std::make_shared<SpanRecipe>(*recipe);
        // The total is summed from the new rows and not taken from t. The rows may add up to a
        // slightly different number, and with t recorded the next call would find a difference and
        // expand the span once more.
        refreshed->total_nm = stack.span_total(stack.spans[i]);
        stack.recipes[i] = std::move(refreshed);
    }
    stack.check_span_partition();
    return ok_status();
}

// ---- design stack from a design -----------------------------------------------

namespace {

// Averages the fraction at the two faces of the film. In the rate mode with a start of 0.2, a rate
// of 0.5 per 100 nm, limits 0 and 0.8 and a 200 nm film, the faces give 0.2 and 1.2 cut to 0.8, so
// the result is 0.5. Each face is limited before averaging; the cut at mid-depth is not computed.
double gradient_mid_fraction(const GradientMode& m, double d) {
    if (m.kind == GradientMode::Kind::FixedSpan) return (m.f_start + m.f_end) * 0.5;
    auto f = [&](double x) {
        return std::min(std::max(m.f_start + m.rate * (x / m.ref_thickness), m.f_min), m.f_max);
    };
    return (f(0.0) + f(d)) * 0.5;
}

}  // namespace

// Turns a list of layers into a stack: outer media first, then each profiled film is kept or made
// homogeneous, then everything is expanded in one go and packed with its recipes. Changes to the
// caller's intent are returned as warnings with the stack, not as errors.
Result<DesignStack> DesignStack::from_design(LayerSpec ambient, LayerSpec substrate,
                                             const std::vector<Layer>& films, const NkTable& nk,
                                             const GroupValues& groups,
                                             std::span<const double> wavelengths,
                                             const NameSet& background) {
    std::vector<std::string> warnings;
    // Gain is refused before absorption is dropped: it is not absorption.
    if (auto why = gain_refusal("ambient ('" + ambient.material_name() + "')", ambient.nk_values()))
        return Err{std::move(*why)};
    if (auto fix = drop_ambient_absorption(ambient.nk_values())) {
        ambient.nk = share_nk(std::move(fix->nk));
        warnings.push_back(std::move(fix->warning));
    }
    // Table and groups are copied because mixed spectra are added under new names below; the
    // caller's own stay unchanged.
    NkTable working(nk.begin(), nk.end());
    GroupValues group_values = groups;
    const std::size_t n = wavelengths.size();

    // Film conversion. The expansion reads each layer's index by its name; a
    // film made homogeneous from a gradient reads its mixed index under a key
    // of its own, so other films of the same material keep theirs. Its rows
    // still carry the film's own material name.
    std::vector<Layer> layers = films;
    std::vector<std::string> row_names(layers.size());
    for (std::size_t k = 0; k < layers.size(); ++k) {
        Layer& L = layers[k];
        row_names[k] = L.material_name;
        const bool profiled = L.inhomogen || L.gradient.has_value();
        if (!profiled) continue;
        // Three outcomes for a profiled film: named in background, it keeps its profile and is
        // pinned; otherwise optimised, it keeps its profile and gets a recipe; otherwise it is
        // made homogeneous. The background set works by name, so it pins each profiled film of
        // that material, whatever its own flags say.
        if (background.count(L.material_name)) {
            L.optimize = false;
            L.needle = false;
            continue;
        }
        if (L.optimize) continue;
        if (L.inhomogen) {
            L.inhomogen = false;
            warnings.push_back("DesignStack::from_design: film '" + L.material_name +
                               "' is graded (inhomogen) - the pipeline treats it as homogeneous "
                               "(base index, profile dropped); needle/thickness steps assume "
                               "uniform slabs. Pin it (optimize=False, needle=False) to keep the "
                               "profile as background.");
            continue;
        }
        const GradientSpec& g = *L.gradient;
        if (auto finding = validate_gradient(g, L.inhomogen))
            return Err{"layer '" + L.material_name + "': " + *finding};
        const std::string outer =
            "layer '" + L.material_name + "': gradient " + g.material_a + " -> " + g.material_b + ": ";
        auto a = working.find(g.material_a);
        if (a == working.end())
            return Err{outer + "the provider does not carry '" + g.material_a +
                       "' (the film's own nk rides its name)"};
        auto b = working.find(g.material_b);
        if (b == working.end())
            return Err{outer + "the provider does not carry '" + g.material_b +
                       "' (nk_b must ride the film dict)"};
        // Both endpoints are mixed point by point on the grid, so the lengths are settled before
        // mixing.
        if (a->second.size() != n || b->second.size() != n)
            return Err{outer + "endpoint spectrum length " + u(a->second.size()) + " / " +
                       u(b->second.size()) + " != grid length " + u(n)};
        const double f_mid = gradient_mid_fraction(g.mode, L.thickness);
        ComplexBuf mixed = mix_gradient_index(g.ema, b->second, a->second, f_mid);
        warnings.push_back("DesignStack::from_design: film '" + L.material_name +
                           "' carries a gradient ('" + g.material_a + "' -> '" + g.material_b +
                           "', " + mix_rule_name(g.ema.kind) +
                           "); the pipeline treats it as homogeneous (EMA at f_mid = " +
                           fmt_fixed(f_mid, 6) +
                           "); pin it (optimize=False, needle=False) to keep the profile as "
                           "background.");
        // The key carries a NUL and the film's position; should a caller
        // really use such a name, it grows until it is free.
        std::string key = L.material_name + std::string(1, '\0') + "gradient#" + u(k);
        while (working.count(key)) key += '#';
        // Groups are looked up by name as well. Without this copy the renamed film would lose the
        // group of its material and fall back to the default.
        if (auto grp = group_values.find(L.material_name); grp != group_values.end())
            group_values.insert_or_assign(key, grp->second);
        working.insert_or_assign(key, std::move(mixed));
        L.material_name = std::move(key);
        // With the gradient gone the film counts as homogeneous, so it gets no recipe further down
        // and its mixed index stays the same at any thickness.
        L.gradient.reset();
    }

    // from_parts compares the rows only with the ambient, so the ambient itself has to be matched
    // to the wavelength grid here.
    if (ambient.nk_len() != n || substrate.nk_len() != n)
        return Err{"DesignStack::from_design: boundary nk length != grid length."};

    MaterialEntries entries;
    for (auto& [name, values] : working) {
        if (values.size() != n)
            return Err{"DictProvider: '" + name + "' has " + u(values.size()) + " points, grid has " +
                       u(n) + "."};
        entries.emplace(name, MaterialEntry(values));
    }
    // Provider and groups are held by shared pointer because each recipe keeps them for later
    // expansions, long after this call has returned.
    auto provider = std::make_shared<const DictProvider>(std::move(entries),
                                                         RealBuf(wavelengths.begin(), wavelengths.end()));
    auto shared_groups = std::make_shared<const GroupValues>(std::move(group_values));

    std::vector<LayerSpec> rows;
    std::vector<Span> spans;
    std::vector<RecipeSlot> recipes;
    {
        std::vector<FlatLayer> flat;
        flat.reserve(layers.size());
        for (const Layer& L : layers) flat.push_back(FlatLayer{L, false});
        auto expanded = expand_layers(flat, *provider, wavelengths, *shared_groups, DrawSpec{});
        if (!expanded) return Err{expanded.error()};
        const ExpansionResult& res = *expanded;
        const SolverArrays& arr = res.arrays;
        for (std::size_t k = 0; k < arr.spans.size(); ++k) {
            const RowSpan& rs = arr.spans[k];
            const Layer& L = layers[rs.logical];
            Layer named = L;
            // The layer may be known to the expansion by its made-up key; the rows get the film's
            // real name back, which messages show and merging compares.
            named.material_name = row_names[rs.logical];
            std::vector<LayerSpec> span_rows = rows_of_span(arr, rs, share_text(named.material_name), named);
            rows.insert(rows.end(), span_rows.begin(), span_rows.end());
            // The row numbers of the expansion can be taken over unchanged, since the rows are
            // appended from zero in the same order.
            spans.push_back(Span{rs.start, rs.end, rs.logical, rs.slice, rs.bulk_start});
            if (!(L.inhomogen || L.gradient.has_value())) {
                recipes.push_back(nullptr);
                continue;
            }
            auto recipe = std::make_shared<SpanRecipe>();
            recipe->layer = L;
            recipe->nk = res.layer_nk[rs.logical];
            recipe->wavelengths = RealBuf(wavelengths.begin(), wavelengths.end());
            // The index of the layer in front is recorded for spans after the first, so that an
            // interface slice can be expanded again without its neighbour.
            if (rs.logical > 0) recipe->prev_nk = res.layer_nk[rs.logical - 1];
            recipe->groups = shared_groups;
            recipe->provider = provider;
            // Summed the way span_total does it, so the exact comparison in refresh_profiles finds
            // a freshly built span up to date.
            recipe->total_nm = rows_sum(rows, rs.start, rs.end);
            recipe->layer_flag = res.interface_source[rs.logical].first;
            recipes.push_back(std::move(recipe));
        }
    }
    auto stack = from_parts(std::move(ambient), std::move(substrate), std::move(rows),
                            std::move(spans), std::move(recipes));
    if (!stack) return Err{stack.error()};
    Status refreshed = refresh_profiles(*stack);
    if (!refreshed) return Err{refreshed.error()};
    return Result<DesignStack>(std::move(*stack), std::move(warnings));
}

// ---- assembly from evaluated arrays -------------------------------------------

LayerSpec boundary_layer_spec(std::string name, ComplexBuf nk) {
    // An outer medium is a coherent row of zero thickness, with roughness values of zero, and both
    // design flags off.
    return make_layer_spec(std::move(name), std::move(nk), 0.0, true, 0, 0.0, false, false);
}

// Joins all blocking findings into one message, so the caller sees every problem at once. Messages
// "a" and "b" under assemble_stack give "assemble_stack: 2 blocking issue(s): a; b". If there are
// only warnings or no findings the result is empty.
std::optional<std::string> blocking_issues_error(const std::vector<ValidationIssue>& findings,
                                                 std::string_view context) {
    std::size_t count = 0;
    std::string joined;
    for (const ValidationIssue& f : findings) {
        if (f.warning) continue;
        if (count++) joined += "; ";
        joined += f.message;
    }
    if (count == 0) return std::nullopt;
    return std::string(context) + ": " + u(count) + " blocking issue(s): " + joined;
}

namespace {

// Compares values and not buffers. A NaN never equals itself, so a spectrum with a NaN used for
// two films of one name is refused as two different ones.
bool same_nk(std::span<const cplx> a, std::span<const cplx> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i].real() == b[i].real()) || !(a[i].imag() == b[i].imag())) return false;
    return true;
}

Result<RoughnessType> roughness_code(std::uint64_t code) {
    // The range is checked before narrowing. Without it the code 4294967296 would wrap to 0 and
    // pass as a valid type.
    if (code <= static_cast<std::uint64_t>(INT32_MAX))
        return roughness_type_from_int(static_cast<std::int32_t>(code));
    return Err{"RoughnessType: invalid discriminant " + std::to_string(code) +
               " (valid: 0, 1, 2, 3, 4, 5)."};
}

}  // namespace

// Checks evaluated film arrays, turns them into layers plus a table of spectra by name, and leaves
// the expansion to from_design. A first pass settles names, lengths and gain for all films; the
// second builds the layers.
Result<DesignStack> assemble_stack(ComplexBuf ambient_nk, std::string ambient_name,
                                   ComplexBuf substrate_nk, std::string substrate_name,
                                   const std::vector<FilmInput>& films, const GroupValues& groups,
                                   std::span<const double> wavelengths) {
    const std::size_t n = wavelengths.size();
    // Film names key the nk table: one material may fill several films, but
    // only with one spectrum.
    std::map<std::string_view, std::size_t, std::less<>> first_of_name;
    for (std::size_t i = 0; i < films.size(); ++i) {
        const FilmInput& f = films[i];
        // emplace keeps the first film of each name, so later ones are all compared with that one.
        // The keys are views into the names in films, which outlives the map.
        auto [at, fresh] = first_of_name.emplace(f.name, i);
        if (!fresh && !same_nk(films[at->second].nk, f.nk))
            return Err{"film name " + quote_text(f.name) + " is given two different nk arrays (films " +
                       u(at->second) + " and " + u(i) + "; film names key the nk table)"};
        if (f.nk.size() != n)
            return Err{"film " + quote_text(f.name) + ": nk length " + u(f.nk.size()) + " != " + u(n) +
                       " wavelengths"};
        if (auto why = gain_refusal("film " + quote_text(f.name), f.nk)) return Err{std::move(*why)};
        if (f.gradient) {
            if (auto why = gain_refusal("film " + quote_text(f.name) + ": gradient material " +
                                            quote_text(f.gradient->material_b),
                                        f.gradient->nk_b))
                return Err{std::move(*why)};
        }
    }
    std::vector<std::string> warnings;
    NkTable table;
    std::vector<Layer> layers;
    layers.reserve(films.size());
    for (const FilmInput& f : films) {
        const std::string q = quote_text(f.name);
        auto rough = roughness_code(f.rough_type);
        // The film's name is put in front, since the inner message knows only the code.
        if (!rough) return Err{"film " + q + ": " + rough.error()};
        if (f.gradient) {
            if (f.gradient->nk_b.size() != n)
                return Err{"film " + q + ": gradient nk_b length " + u(f.gradient->nk_b.size()) +
                           " != " + u(n) + " wavelengths"};
            if (f.gradient->material_a != f.name)
                return Err{"film " + q + ": gradient host '" + f.gradient->material_a +
                           "' is not the film's own name; the design path resolves the host "
                           "spectrum through the film's registered nk"};
        }
        Layer L;
        L.material_name = f.name;
        L.thickness = f.d_nm;
        L.layer_type = LayerType::Film;
        L.inh_mode = InhMode{};
        L.inh_delta = f.inh_delta;
        L.roughness = f.roughness;
        L.interface_thickness = f.interface_thickness;
        L.coherent = f.coherent;
        L.inhomogen = f.inhomogen;
        L.interface = f.interface;
        L.optimize = f.optimize;
        L.needle = f.needle;
        L.rough_type = *rough;
        if (f.gradient) {
            GradientSpec g;
            g.material_a = f.gradient->material_a;
            g.material_b = f.gradient->material_b;
            g.ema = f.gradient->ema;
            g.mode = f.gradient->mode;
            g.shape = GradientShape::Linear;
            g.sublayers = f.gradient->sublayers;
            L.gradient = std::move(g);
        }
        auto findings = validate_layer(L, "film " + q);
        if (auto err = blocking_issues_error(findings, "assemble_stack")) return Err{*err};
        // Blocking findings have returned by now, so what is left are warnings.
        for (const ValidationIssue& w : findings) warnings.push_back(w.message);
        table.insert_or_assign(f.name, f.nk);
        // This can overwrite the entry of a film with the same name, and a later film can
        // overwrite this one. The loop after this one looks for both.
        if (f.gradient) table.insert_or_assign(f.gradient->material_b, f.gradient->nk_b);
        layers.push_back(std::move(L));
    }
    // A gradient's second material must reach the expansion as the spectrum
    // the caller gave for it. When a film (or another gradient) registered the
    // same name with another spectrum, one of the two would silently take the
    // other's index: refuse instead.
    for (const FilmInput& f : films) {
        if (!f.gradient) continue;
        const std::string& b = f.gradient->material_b;
        auto entry = table.find(b);
        // The table shows only what was written last. If this gradient wrote last, its own
        // spectrum is found and the entry looks right even though a film of that name gave another
        // one; the inner loop over the films catches that case.
        bool shadowed = entry == table.end() || !same_nk(entry->second, f.gradient->nk_b);
        for (const FilmInput& other : films)
            if (!shadowed && other.name == b && !same_nk(other.nk, f.gradient->nk_b)) shadowed = true;
        if (shadowed)
            return Err{"film " + quote_text(f.name) + ": gradient material_b " + quote_text(b) +
                       " is shadowed by another film of the same name"};
    }
    NameSet background;
    // A profile counts as background only if the film is neither optimised nor open to needles.
    // With one of the two flags set, from_design decides whether the profile is kept.
    for (const Layer& L : layers)
        if ((L.inhomogen || L.gradient) && !L.optimize && !L.needle) background.insert(L.material_name);

    LayerSpec ambient = boundary_layer_spec(std::move(ambient_name), std::move(ambient_nk));
    LayerSpec substrate = boundary_layer_spec(std::move(substrate_name), std::move(substrate_nk));
    auto stack = DesignStack::from_design(std::move(ambient), std::move(substrate), layers, table,
                                          groups, wavelengths, background);
    if (!stack) return Err{stack.error()};
    // The warnings of the expansion follow those of the layer checks, so the caller gets one list.
    for (std::string& w : stack.warnings()) warnings.push_back(std::move(w));
    return Result<DesignStack>(std::move(*stack), std::move(warnings));
}

// Builds one seed template per host material. If a host appears twice the later seed replaces the
// earlier one without an error.
Result<ContrastMap> contrast_map_from_seeds(const std::vector<SeedInput>& seeds,
                                            std::size_t n_wavelengths) {
    ContrastMap map;
    for (const SeedInput& s : seeds) {
        if (s.nk.size() != n_wavelengths)
            return Err{"contrast '" + s.host + "': nk length " + u(s.nk.size()) + " != " +
                       u(n_wavelengths) + " wavelengths"};
        // The template has zero thickness, which check_seed accepts, and both design flags are
        // set, so a film made from it can be optimised and can host further needles.
        map.insert_or_assign(s.host, make_layer_spec(s.material, s.nk, 0.0, true, 0, 0.0, true, true));
    }
    return map;
}

}  // namespace corlith
