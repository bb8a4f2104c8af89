/*
 * Turns a stack of layers into the flat table the solver reads: one row per film, sublayer or
 * interface, holding a thickness, n/k on each wavelength, a coherence flag and roughness.
 * expand_layers works in two phases: it first fetches each layer's n/k and applies the group
 * factors without drawing, then walks the layers in order, drawing errors from one generator and
 * appending rows. Mixed rows are only queued during that walk and are computed together at its
 * end, so their inputs must stay alive until then. expand_layer_rows runs the same row builder for
 * a single layer and mixes at once. solver_from_arrays hands a finished table to the solver.
 */
#include "structure/expansion.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include <xxhash.h>

#include <fmt/format.h>

#include "common/checked.hpp"
#include "common/parallel.hpp"
#include "materials/ema.hpp"
#include "smatrix/solver.hpp"
#include "structure/validation.hpp"

namespace corlith {

namespace {

constexpr const char* kExpander = "_LayerExpander.expand";

// Thickness, roughness and interface values: below 0, -0.0 and NaN become 0.
inline double floor0(double x) { return x > 0.0 ? x : 0.0; }
// A perturbed index part: never below 0 (optical gain or a negative index);
// a NaN stays NaN so the checks still see it.
inline double floor_index(double x) { return x < 0.0 ? 0.0 : x; }

// A NaN factor compares unequal to 1 and so counts as different: it is multiplied in and shows up
// in the n/k values instead of being skipped.
inline bool differs_from_one(double f) { return !(f == 1.0); }

// The pointer leads into the caller's map, so it holds only while that map is left unchanged. A
// material without a group gives null, and callers then fall back to default_group() or skip the
// adjustment.
const Group* find_group(const GroupValues& groups, std::string_view name) {
    auto it = groups.find(name);
    return it == groups.end() ? nullptr : &it->second;
}

std::string length_refusal(std::string_view name, std::size_t got, std::size_t want) {
    return fmt::format("provider returned {} n/k values for '{}' on {} wavelengths.", got, name, want);
}

// n and k are scaled separately, never as a complex product: with n_factor 1.1 and k_factor 2, the
// value (2.0, 0.01) becomes (2.2, 0.02). Nothing is floored here.
void apply_factors(NkArray& nk, const Group& g) {
    if (!differs_from_one(g.n_factor) && !differs_from_one(g.k_factor)) return;
    for (cplx& z : nk) z = cplx(z.real() * g.n_factor, z.imag() * g.k_factor);
}

// One (abs, rel) pair per channel for the whole list: every wavelength of a
// layer moves together.
void draw_nk(NkArray& nk, const Group& g, ChaCha12Rng& rng) {
    // The n terms are drawn before the k terms, and a channel that is off makes no draw call, so
    // switching one on can shift what later calls take from the generator. With a = 0.02 and r =
    // 0.01, an n of 2.0 becomes 2.0 * 0.01 + (0.02 + 2.0) = 2.04.
    if (g.channel_on(ErrorChannel::N)) {
        const auto [a, r] = draw_error_terms(g.n_error_type, g.n_error_params, rng);
        for (cplx& z : nk) z.real(floor_index(z.real() * r + (a + z.real())));
    }
    if (g.channel_on(ErrorChannel::K)) {
        // The k sum is grouped differently from the n sum above. Floating-point addition is not
        // associative, so making the two alike could change the last bits of seeded results.
        const auto [a, r] = draw_error_terms(g.k_error_type, g.k_error_params, rng);
        for (cplx& z : nk) z.imag(floor_index((z.imag() * r + a) + z.imag()));
    }
}

// Mixing is draw-free: large grids run on the pool in chunks (each element is
// computed alone, so the chunking never changes a bit).
void mix_into(const MixRule& rule, std::span<const cplx> incl, std::span<const cplx> host, double f, cplx* out) {
    // Both lists are cut with the same chunk bounds below, so a shorter host would be sliced past
    // its end. `out` needs room for as many values as the inclusion list holds.
    CORLITH_ENSURE(incl.size() == host.size(), "mixing: n/k lists differ in length");
    parallel_chunks(incl.size(), MATERIAL_PARALLEL_THRESHOLD, [&](std::size_t b, std::size_t e) {
        const ComplexBuf eps = apply_mix_rule(rule, incl.subspan(b, e - b), host.subspan(b, e - b), f);
        const NkArray nk = eps_to_nk(eps);
        std::copy(nk.begin(), nk.end(), out + b);
    });
}

MixRule looyenga() {
    MixRule r;
    r.kind = MixRule::Kind::Looyenga;
    return r;
}

// Mixed rows (interface rows, gradient sublayers) depend on no draw once their
// inputs are known. A whole expansion collects them while it walks the layers
// in draw order and mixes them all on the pool at the end; a single layer
// mixes at once.
class RowMixer {
public:
    explicit RowMixer(bool defer) : defer_(defer) {}

    // Row cells at `offset` become the mixture; `keep_*` own the inputs' storage
    // when nothing else does until the mix runs.
    void mix(SolverArrays& out, std::size_t offset, const MixRule& rule, std::span<const cplx> incl,
             std::span<const cplx> host, double f, std::shared_ptr<const NkArray> keep_a = {},
             std::shared_ptr<const NkArray> keep_b = {}) {
        // Mixing at once writes straight into `out`, so the row's cells must already exist:
        // callers resize the index table before they call.
        if (!defer_) {
            mix_into(rule, incl, host, f, out.indices.data() + offset);
            return;
        }
        // A job records the offset of its row, not an address, because the index table may move
        // while later layers are appended. The input spans do not own their data: it must outlive
        // run(), through keep_a and keep_b or through the caller.
        jobs_.push_back(Job{offset, rule, f, incl, host, std::move(keep_a), std::move(keep_b)});
    }

    // Runs every collected mix. A stack of a few materials repeats the same
    // interface mixture on many rows: each distinct (rule, fraction, inputs)
    // is computed once and copied, found by a digest and confirmed by
    // comparing the inputs themselves.
    void run(SolverArrays& out) {
        if (jobs_.empty()) return;
        const std::size_t nw = out.n_wavelengths;
        // For jobs A, B, A this becomes {0, 1, 0} and `unique` becomes {0, 1}: two mixtures are
        // computed and the third row is a copy of the first.
        std::vector<std::size_t> first(jobs_.size());  // the job whose result this one copies
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> seen;
        std::vector<std::size_t> unique;
        for (std::size_t j = 0; j < jobs_.size(); ++j) {
            // A bucket lists only first occurrences. Two different mixtures that share a digest
            // both end up in it, since a match also has to pass same_inputs.
            auto& bucket = seen[digest(jobs_[j])];
            first[j] = j;
            for (std::size_t k : bucket)
                if (same_inputs(jobs_[k], jobs_[j])) {
                    first[j] = k;
                    break;
                }
            if (first[j] == j) {
                bucket.push_back(j);
                unique.push_back(j);
            }
        }
        const std::size_t per_job = std::max<std::size_t>(nw, 1);
        // Converts the threshold from cells to jobs, rounding up: if it were 1000 cells, a grid of
        // 300 wavelengths would give (1000 + 299) / 300 = 4 jobs. per_job is at least 1 so that an
        // empty grid does not divide by zero.
        const std::size_t threshold = (MATERIAL_PARALLEL_THRESHOLD + per_job - 1) / per_job;
        parallel_for(unique.size(), std::max<std::size_t>(threshold, 2), [&](std::size_t u) {
            const Job& job = jobs_[unique[u]];
            mix_into(job.rule, job.incl, job.host, job.f, out.indices.data() + job.offset);
        });
        // Copies wait until the parallel loop is done. first[j] names a job that was computed
        // itself, never another copy, so the source row is complete whatever the order here.
        for (std::size_t j = 0; j < jobs_.size(); ++j)
            if (first[j] != j)
                std::copy_n(out.indices.data() + jobs_[first[j]].offset, nw, out.indices.data() + jobs_[j].offset);
        jobs_.clear();
    }

private:
    // Gradient rows fill keep_a and keep_b, because their end-material lists would otherwise die
    // with append_gradient. Interface rows leave them empty: their inputs are the layers' own n/k
    // lists, which expand_layers keeps in `done`.
    struct Job {
        std::size_t offset;
        MixRule rule;
        double f;
        std::span<const cplx> incl, host;
        std::shared_ptr<const NkArray> keep_a, keep_b;
    };
    static std::uint64_t digest(const Job& j) {
        XXH3_state_t* st = XXH3_createState();
        CORLITH_ENSURE(st != nullptr, "mixing digest state");
        XXH3_64bits_reset(st);
        // The parameters are hashed field by field and by their bits, matching same_inputs:
        // whatever that function calls equal must also hash equal, or repeats would go unnoticed.
        // A field added to MixRule that affects the mixture belongs in both places.
        const double params[5] = {static_cast<double>(j.rule.kind), j.rule.tol, j.rule.l, j.rule.alpha, j.f};
        XXH3_64bits_update(st, params, sizeof params);
        XXH3_64bits_update(st, &j.rule.max_iter, sizeof j.rule.max_iter);
        XXH3_64bits_update(st, j.incl.data(), j.incl.size_bytes());
        XXH3_64bits_update(st, j.host.data(), j.host.size_bytes());
        const std::uint64_t h = XXH3_64bits_digest(st);
        XXH3_freeState(st);
        return h;
    }
    // Comparing bytes lets a NaN match an identical NaN, which == would never do, and keeps 0.0
    // apart from -0.0, so a copied row has exactly the bits it would have been given by its own
    // mix.
    static bool same_bytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }
    // The list sizes are compared before the bytes, so memcmp never reads past the shorter list.
    static bool same_inputs(const Job& a, const Job& b) {
        const MixRule &r = a.rule, &s = b.rule;
        return r.kind == s.kind && same_bytes(&r.tol, &s.tol, sizeof r.tol) && same_bytes(&r.l, &s.l, sizeof r.l) &&
               same_bytes(&r.alpha, &s.alpha, sizeof r.alpha) && r.max_iter == s.max_iter &&
               same_bytes(&a.f, &b.f, sizeof a.f) && a.incl.size() == b.incl.size() &&
               a.host.size() == b.host.size() && same_bytes(a.incl.data(), b.incl.data(), a.incl.size_bytes()) &&
               same_bytes(a.host.data(), b.host.data(), a.host.size_bytes());
    }

    bool defer_;
    std::vector<Job> jobs_;
};

std::string too_many_rows(std::string_view material, std::uint64_t count) {
    return fmt::format("layer '{}': {} sub-layers are too many to allocate.", material, count);
}

// Room for `extra` more rows; a total that overflows, exceeds physical
// memory or cannot be allocated is an error text, never an abort.
Status reserve_rows(SolverArrays& out, std::uint64_t extra, std::string_view material) {
    // Bytes per row besides the n/k cells: thickness and roughness value (8 each), the incoherence
    // flag (1) and the roughness type (4), 21 in all. A new per-row column has to be added here
    // too.
    constexpr std::size_t kRowBytes = sizeof(double) * 2 + sizeof(std::uint8_t) + sizeof(std::int32_t);
    // Each step passes an empty value on once something overflows, so the one test of `bytes`
    // below covers the whole chain, and a set `bytes` also means `cells` and `rows` are set. For
    // 100 rows on 500 wavelengths at 16 bytes a cell the need is 800,000 + 2,100 bytes.
    const auto rows = checked_add(out.n_rows(), static_cast<std::size_t>(extra));
    const auto cells = rows ? checked_mul(*rows, std::max<std::size_t>(out.n_wavelengths, 1)) : std::nullopt;
    const auto cell_bytes = cells ? checked_mul(*cells, sizeof(cplx)) : std::nullopt;
    const auto row_bytes = rows ? checked_mul(*rows, kRowBytes) : std::nullopt;
    const auto bytes = cell_bytes && row_bytes ? checked_add(*cell_bytes, *row_bytes) : std::nullopt;
    if (!bytes || !fits_in_memory(*bytes, 1) || *cells > out.indices.max_size())
        return Err{too_many_rows(material, extra)};
    // Only capacities change here, never sizes, so a refusal leaves the existing rows as they
    // were.
    try {
        // Growing to at least twice the old capacity keeps a long run of small appends from
        // reallocating each time: with room for 1000 cells and a need of 1001, 2000 are reserved.
        if (*cells > out.indices.capacity())
            out.indices.reserve(std::max(*cells, 2 * out.indices.capacity()));
        // The capacity of `thicknesses` stands for all four per-row columns, which are reserved
        // together at the same size.
        if (*rows > out.thicknesses.capacity()) {
            const std::size_t cap = std::max(*rows, 2 * out.thicknesses.capacity());
            out.thicknesses.reserve(cap);
            out.incoherent_flags.reserve(cap);
            out.rough_types.reserve(cap);
            out.rough_vals.reserve(cap);
        }
    } catch (const std::bad_alloc&) {
        return Err{too_many_rows(material, extra)};
    } catch (const std::length_error&) {
        return Err{too_many_rows(material, extra)};
    }
    return ok_status();
}

// Keeps the four per-row columns equally long. The row's n/k cells are added separately by the
// caller, and the flag is stored inverted: a coherent layer writes 0.
void push_meta(SolverArrays& out, double t, bool coherent, std::int32_t rtype, double rval) {
    out.thicknesses.push_back(t);
    out.incoherent_flags.push_back(coherent ? 0 : 1);
    out.rough_types.push_back(rtype);
    out.rough_vals.push_back(rval);
}

// `nk` must not point into out.indices: inserting a vector's own elements into itself is
// undefined.
void push_row(SolverArrays& out, double t, std::span<const cplx> nk, bool coherent, std::int32_t rtype,
              double rval) {
    out.indices.insert(out.indices.end(), nk.begin(), nk.end());
    push_meta(out, t, coherent, rtype, rval);
}

// Restores `out` when a layer fails half way, so a caller that appends to its
// own arrays never keeps a partial layer.
struct Rollback {
    // Create it before the first append, since it remembers the sizes at that moment. It does not
    // withdraw mixes already queued in a RowMixer, so after a failed layer that mixer must not be
    // run; expand_layers returns the error instead.
    SolverArrays& out;
    std::size_t rows, cells, spans;
    // Rows of an earlier layer, with the thickness each had before a flipped interface was carved
    // out of it. Resizing alone would not bring these values back.
    std::vector<std::pair<std::size_t, double>> thicknesses;
    bool armed = true;
    explicit Rollback(SolverArrays& o)
        : out(o), rows(o.n_rows()), cells(o.indices.size()), spans(o.spans.size()) {}
    ~Rollback() {
        if (!armed) return;
        out.thicknesses.resize(rows);
        out.incoherent_flags.resize(rows);
        out.rough_types.resize(rows);
        out.rough_vals.resize(rows);
        out.indices.resize(cells);
        out.spans.resize(spans);
        for (const auto& [r, t] : thicknesses) out.thicknesses[r] = t;
    }
};

// Body rows of a graded film: n sublayers of t / n, the index scaled linearly
// from 1 - h at the top to 1 + h at the bottom.
Status append_graded(SolverArrays& out, const Layer& L, const Group& G, bool flipped, double t,
                     const NkArray& nk, std::int32_t rtype, double rval, std::uint32_t n, const DrawSpec& draw,
                     ChaCha12Rng* rng) {
    // Half of the total index spread. A fixed inh_delta of 0.04 with a summand of 0.02 gives h =
    // 0.03, so the index runs from 0.97 to 1.03 times its value.
    double h;
    if (L.inh_mode.kind == InhMode::Kind::Fixed) {
        h = summand_floor0(L.inh_delta, G.inh_delta_summand) * 0.5;
    } else {
        const InhMode& m = L.inh_mode;
        // The layer's own thickness is used, not `t`, which may already hold group adjustments, a
        // drawn error and the interface cut. With rate 0.1, thickness 200, ref_thickness 100 and
        // cap 0.15, the spread is min(0.2, 0.15) and h is 0.075.
        const double d = L.thickness;
        h = summand_floor0(std::fmin(m.rate * d / m.ref_thickness, m.cap), G.inh_delta_summand) * 0.5;
        // The cap is applied again because the summand was added after the first one: cap 0.1 with
        // summand 0.3 gives h = 0.2, cut to 0.1. The drawn error below comes after this limit and
        // may exceed it.
        h = std::max(std::min(h, m.cap), -m.cap);
    }
    if (draw.perturb && G.channel_on(ErrorChannel::InhDelta))
        h = draw_error(h, G.inh_delta_error_type, G.inh_delta_error_params, *rng);
    if (Status s = reserve_rows(out, n, L.material_name); !s) return s;
    const double tn = t / static_cast<double>(n);
    // Divides the loop below, so n must be at least 2; layer_rows comes here only for counts above
    // 1.
    const double last = static_cast<double>(n - 1);
    for (std::uint32_t i = 0; i < n; ++i) {
        // `k` is the sublayer's place in the unflipped film and `i` the order of output. With n =
        // 3 and h = 0.03 the scales are 0.97, 1.00, 1.03, and a flipped film writes them as 1.03,
        // 1.00, 0.97.
        const std::uint32_t k = flipped ? n - 1 - i : i;
        // A scale below 0 would flip the signs of n and k (gain); it stops at 0.
        const double scale = floor_index((1.0 - h) + 2.0 * h * static_cast<double>(k) / last);
        const std::size_t base = out.indices.size();
        out.indices.resize(base + nk.size());
        // Taken after the resize, which may move the table.
        cplx* dst = out.indices.data() + base;
        for (std::size_t w = 0; w < nk.size(); ++w)
            dst[w] = cplx(nk[w].real() * scale, nk[w].imag() * scale);
        // The roughness belongs to the interface on top, so it goes to the first row written,
        // whichever end of the film that is.
        push_meta(out, tn, L.coherent, i == 0 ? rtype : 0, i == 0 ? rval : 0.0);
    }
    return ok_status();
}

std::uint32_t gradient_count(const GradientSpec& g, double t, std::span<const double> wl, const NkArray& a,
                             const NkArray& b) {
    // A requested count is held to 2..256. row_bound repeats this clamp and the limit of 64 used
    // below, so the two should change together.
    if (g.sublayers) return std::min<std::uint32_t>(std::max<std::uint32_t>(*g.sublayers, 2), 256);
    double lambda_min = INFINITY;
    for (double w : wl)
        if (w < lambda_min) lambda_min = w;
    double n_max = 0.0;
    for (const NkArray* l : {&a, &b})
        for (const cplx& z : *l)
            if (z.real() > n_max) n_max = z.real();
    // The step is a tenth of the shortest wavelength inside the higher index, at most 20. With 400
    // as shortest wavelength and n = 2.5 it is 400 / 25 = 16, so a film of 100 gets ceil(6.25) = 7
    // sublayers. An empty grid leaves lambda_min infinite and the step at 20.
    double step = 20.0;
    if (std::isfinite(lambda_min) && n_max > 0.0) step = std::fmin(lambda_min / (10.0 * n_max), 20.0);
    const double x = std::ceil(t / step);
    if (std::isnan(x)) return 0;
    // The limits of 3 and 64 are applied while the count is still a double, because converting an
    // out-of-range double to an integer is undefined; NaN has been returned as 0 just before for
    // the same reason.
    return static_cast<std::uint32_t>(std::min(std::max(x, 3.0), 64.0));
}

// In a fixed span both ends are returned as given, free of rounding, and handling i == 0 first
// also keeps n = 1 from dividing by zero. From 0 to 1 over five sublayers the fractions are 0,
// 0.25, 0.5, 0.75 and 1.
double gradient_fraction(const GradientMode& m, std::uint32_t i, std::uint32_t n, double t) {
    if (m.kind == GradientMode::Kind::FixedSpan) {
        if (i == 0) return m.f_start;
        if (i == n - 1) return m.f_end;
        return m.f_start + static_cast<double>(i) * (m.f_end - m.f_start) / static_cast<double>(n - 1);
    }
    // Depth runs from 0 at the first sublayer to the full thickness at the last. For t = 200 and n
    // = 5, sublayer 2 lies at 100; with f_start 0.1, rate 0.3 and ref_thickness 100 its fraction
    // is 0.4 before the limits.
    const double x = n >= 2 ? static_cast<double>(i) * t / static_cast<double>(n - 1) : 0.0;
    const double f = m.f_start + m.rate * (x / m.ref_thickness);
    return std::min(std::max(f, m.f_min), m.f_max);
}

// Body rows of a mixture gradient: n sublayers whose fraction of material_b
// runs from the top of the film to its bottom.
Status append_gradient(SolverArrays& out, RowMixer& mixer, const Layer& L, bool flipped, double t,
                       const NkArray& nk, std::int32_t rtype, double rval, const MaterialProvider& provider,
                       std::span<const double> wl, const GroupValues& groups, const DrawSpec& draw,
                       ChaCha12Rng* rng) {
    const GradientSpec& g = *L.gradient;
    // Checked before any end material is fetched, so a refused gradient costs no provider call and
    // no draw here.
    if (auto e = validate_gradient(g, L.inhomogen)) return Err{fmt::format("layer '{}': {}", L.material_name, *e)};
    auto end_material = [&](const std::string& name) -> Result<NkArray> {
        // When an end is the film's own material its list is reused: it already carries the group
        // factors and the drawn errors, and fetching it again would draw a second, different error
        // for the same film.
        if (name == L.material_name) return NkArray(nk);
        return material_row_indices(name, L, provider, wl, groups, draw, rng);
    };
    // Material a is resolved before b because either may draw from the generator; swapping them
    // would change seeded results.
    auto nk_a = end_material(g.material_a);
    if (!nk_a) return Err{nk_a.error()};
    auto nk_b = end_material(g.material_b);
    if (!nk_b) return Err{nk_b.error()};
    const std::uint32_t n = gradient_count(g, t, wl, *nk_a, *nk_b);
    if (n == 0) return ok_status();
    // One copy of each end list is shared by all n queued mixes and lives until the last of them
    // has run.
    const auto a = std::make_shared<const NkArray>(std::move(*nk_a));
    const auto b = std::make_shared<const NkArray>(std::move(*nk_b));
    if (Status s = reserve_rows(out, n, L.material_name); !s) return s;
    const double tn = t / static_cast<double>(n);
    // The bottom sublayer takes what the others leave, so that rounding in t / n does not build up
    // in the film's total.
    const double last_t = t - tn * static_cast<double>(n - 1);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t k = flipped ? n - 1 - i : i;
        const std::size_t base = out.indices.size();
        out.indices.resize(base + nk.size());
        // material_b is the inclusion and material_a the host, so the fraction counts material_b.
        // Using `k` here and for last_t makes a flipped film the mirror image of the unflipped
        // one.
        mixer.mix(out, base, g.ema, *b, *a, gradient_fraction(g.mode, k, n, t), a, b);
        push_meta(out, k == n - 1 ? last_t : tn, L.coherent, i == 0 ? rtype : 0, i == 0 ? rval : 0.0);
    }
    return ok_status();
}

}  // namespace

// The film bake folds its adjustments through this same function, so a change here alters baked
// layers as well as expanded rows.
double summand_floor0(double value, double summand) { return floor0(value + summand); }

// Works from the layer alone, without group values or draws, so perturbing a film never changes
// its number of rows. A thickness that is zero, negative or NaN gives 1, which layer_rows treats
// as a plain film.
std::uint32_t graded_sublayer_count(const Layer& layer) {
    if (!layer.inhomogen || !(layer.thickness > 0.0)) return 1;
    return graded_count(layer.thickness, effective_inh_delta(layer));
}

NkArray mix_gradient_index(const MixRule& rule, std::span<const cplx> inclusion, std::span<const cplx> host,
                           double f) {
    NkArray out(inclusion.size());
    mix_into(rule, inclusion, host, f, out.data());
    return out;
}

// The layer must have a gradient, which is read at once for the error texts, and `rng` must be set
// when draw.perturb is on. Factors are applied before errors are drawn, the same order a layer's
// own material goes through.
Result<NkArray> material_row_indices(std::string_view name, const Layer& layer, const MaterialProvider& provider,
                                     std::span<const double> wavelengths, const GroupValues& groups,
                                     const DrawSpec& draw, ChaCha12Rng* rng) {
    const GradientSpec& g = *layer.gradient;
    auto frame = [&](const std::string& text) {
        return Err{fmt::format("layer '{}': gradient {} -> {}: {}", layer.material_name, g.material_a, g.material_b,
                               text)};
    };
    auto r = provider.get_nk(name, wavelengths);
    if (!r) return frame(r.error());
    NkArray nk = std::move(*r);
    if (nk.size() != wavelengths.size()) return frame(length_refusal(name, nk.size(), wavelengths.size()));
    const Group* found = find_group(groups, name);
    // default_group() is called only when the map has no entry; `grp` then refers to this local,
    // otherwise to the caller's map.
    const Group dflt = found ? Group() : default_group();
    const Group& grp = found ? *found : dflt;
    apply_factors(nk, grp);
    if (draw.perturb) draw_nk(nk, grp, *rng);
    return nk;
}

namespace {

// Draws happen in a fixed order, each only if its channel is on: thickness, n, k, roughness,
// interface thickness, then the body's inh_delta or gradient end materials. Moving a step that
// draws changes every later value of a seeded expansion, in this layer and in those after it.
Result<LayerRowOutput> layer_rows(SolverArrays& out, RowMixer& mixer, LayerRowInput in,
                                  const MaterialProvider& provider, std::span<const double> wavelengths,
                                  const GroupValues& groups, const DrawSpec& draw, ChaCha12Rng* rng) {
    CORLITH_ENSURE(in.layer != nullptr && in.group != nullptr, "expand_layer_rows: layer and group required");
    // The helpers below dereference `rng` without testing it whenever draw.perturb is set.
    CORLITH_ENSURE(!draw.perturb || rng != nullptr, "expand_layer_rows: a perturbed expansion needs a generator");
    CORLITH_ENSURE(in.nk.size() == out.n_wavelengths, "expand_layer_rows: n/k list off the grid");
    const Layer& L = *in.layer;
    const Group& G = *in.group;
    const bool perturb = draw.perturb;
    Rollback rollback(out);

    NkArray nk = std::move(in.nk);
    double t = in.thickness;
    if (perturb) {
        if (G.channel_on(ErrorChannel::Thickness))
            t = draw_error(t, G.thickness_error_type, G.thickness_error_params, *rng);
        draw_nk(nk, G, *rng);
    }
    t = floor0(t);
    // The full thickness, before an interface is cut from it. A flipped layer that follows
    // receives it as source_thickness.
    const double stored_t = t;

    // The roughness of the interface on top of the layer, carried by its first
    // body row. A flipped layer takes it from the layer that was above it
    // before the flip, or has none.
    const Layer& src = in.source != nullptr ? *in.source : L;
    const Group& sg = in.source_group != nullptr ? *in.source_group : G;
    double rval = 0.0;
    std::int32_t rtype = 0;
    // A flipped layer without a usable source keeps roughness 0 and type 0, and makes no roughness
    // draw.
    if (!in.flipped || in.interface_used) {
        rval = floor0(src.roughness + sg.roughness_summand);
        if (perturb && sg.channel_on(ErrorChannel::Roughness))
            rval = floor0(draw_error(rval, sg.roughness_error_type, sg.roughness_error_params, *rng));
        rtype = static_cast<std::int32_t>(src.rough_type);
    }

    // Rows from start to bulk_start are the interface slice, if there is one; those from
    // bulk_start to end are the film's body.
    RowSpan span;
    span.start = out.n_rows();
    span.logical = in.logical;
    if (in.interface_used && src.interface) {
        double it = summand_floor0(src.interface_thickness, sg.interface_summand);
        if (perturb && sg.channel_on(ErrorChannel::Interface))
            it = floor0(draw_error(it, sg.interface_error_type, sg.interface_error_params, *rng));
        if (Status s = reserve_rows(out, 1, L.material_name); !s) return Err{s.error()};
        const std::size_t base = out.indices.size();
        out.indices.resize(base + nk.size());
        double m;
        if (!in.flipped) {
            // Carved out of this film; mixed with the film above.
            m = std::fmin(it, t);
            // The cut keeps the total: a film of 100 with an interface of 3 becomes 3 + 97. An
            // interface of 120 is limited to 100 by the fmin above and leaves a body of thickness
            // 0.
            t = t - m;
            const NkArray& above = in.prev_nk != nullptr ? *in.prev_nk : nk;
            mixer.mix(out, base, looyenga(), nk, above, 0.5);
        } else {
            // The interface belonged to the layer now above this one: carved out
            // of that layer's rows and placed between the two.
            CORLITH_ENSURE(in.prev_nk != nullptr, "expand_layer_rows: flipped interface without a previous layer");
            const double ts = in.source_thickness;
            m = std::fmin(it, ts);
            const auto [b0, b1] = in.source_body;
            if (ts > 0.0 && b1 > b0) {
                // Every body row of the layer above shrinks by the same share: with ts = 50 and m
                // = 5 two rows of 25 become 22.5 each, and the interface row brings the sum back
                // to 50. A source of zero thickness skips this, which also avoids dividing by it.
                const double f = (ts - m) / ts;
                for (std::size_t r = b0; r < b1; ++r) {
                    // The old thickness is noted before it is scaled, because a failure further
                    // down has to restore rows that belong to an earlier layer.
                    rollback.thicknesses.emplace_back(r, out.thicknesses[r]);
                    out.thicknesses[r] *= f;
                }
            }
            // The inputs are swapped against the unflipped case so that the layer owning the
            // interface stays the inclusion and its neighbour the host; a mirrored stack therefore
            // asks for the same mixture.
            mixer.mix(out, base, looyenga(), *in.prev_nk, nk, 0.5);
        }
        // The interface row is written as coherent and without roughness; the roughness goes to
        // the first body row.
        push_meta(out, m, true, 0, 0.0);
        span.slice = true;
    }
    span.bulk_start = out.n_rows();

    std::uint32_t graded = 0;
    // A gradient film with nothing left after the interface cut skips the sublayers, so
    // gradient_count sees only positive thicknesses.
    if (L.gradient && t > 0.0) {
        if (Status s = append_gradient(out, mixer, L, in.flipped, t, nk, rtype, rval, provider, wavelengths, groups,
                                       draw, rng);
            !s)
            return Err{s.error()};
    } else if (L.inhomogen && (graded = graded_sublayer_count(L)) > 1) {
        if (Status s = append_graded(out, L, G, in.flipped, t, nk, rtype, rval, graded, draw, rng); !s)
            return Err{s.error()};
    } else {
        if (Status s = reserve_rows(out, 1, L.material_name); !s) return Err{s.error()};
        push_row(out, t, nk, L.coherent, rtype, rval);
    }
    span.end = out.n_rows();
    out.spans.push_back(span);
    // Disarmed only after the last step that can fail, the push of the span, so any earlier return
    // or exception still trims the partial layer.
    rollback.armed = false;
    return LayerRowOutput{stored_t, std::move(nk), {span.bulk_start, span.end}};
}

// An upper bound of the rows a layer makes (interface row included), so that
// the whole table is allocated once.
std::size_t row_bound(const Layer& l, bool interface_row) {
    // Too low a bound would cost only extra reallocation, since each append reserves its own rows
    // again.
    std::size_t body = 1;
    if (l.gradient) {
        body = l.gradient->sublayers ? std::min<std::uint32_t>(std::max<std::uint32_t>(*l.gradient->sublayers, 2), 256)
                                     : 64;
    } else if (l.inhomogen) {
        body = std::max<std::size_t>(graded_sublayer_count(l), 1);
    }
    return body + (interface_row ? 1 : 0);
}

}  // namespace

Result<LayerRowOutput> expand_layer_rows(SolverArrays& out, LayerRowInput in, const MaterialProvider& provider,
                                         std::span<const double> wavelengths, const GroupValues& groups,
                                         const DrawSpec& draw, ChaCha12Rng* rng) {
    // Mixing is immediate here because nobody would call run() later; the rows are complete on
    // return.
    RowMixer now(false);
    return layer_rows(out, now, std::move(in), provider, wavelengths, groups, draw, rng);
}

Result<ExpansionResult> expand_layers(std::span<const FlatLayer> layers, const MaterialProvider& provider,
                                      std::span<const double> wavelengths, const GroupValues& groups,
                                      const DrawSpec& draw) {
    if (layers.empty())
        return Err{fmt::format("{}: No layers to expand. Empty layer sequence provided.", kExpander)};
    try {
        const std::size_t nl = layers.size();
        const std::size_t nw = wavelengths.size();
        ExpansionResult res;
        res.layer_nk.reserve(nl);
        res.interface_source.reserve(nl);
        std::vector<const Group*> group_of(nl, nullptr);
        std::vector<double> thickness(nl);

        // Phase one: every layer's material, factors and thickness; no draws.
        for (std::size_t p = 0; p < nl; ++p) {
            const Layer& L = layers[p].layer;
            group_of[p] = find_group(groups, L.material_name);
            auto r = provider.get_nk(L.material_name, wavelengths);
            if (!r) return Err{r.error()};
            NkArray nk = std::move(*r);
            // A short or long answer would be indexed past its end by every row
            // built from it: refused before any row exists.
            if (nk.size() != nw)
                return Err{fmt::format("{}: {}", kExpander, length_refusal(L.material_name, nk.size(), nw))};
            // layer_nk receives factors but no drawn errors, so the result reports the nominal
            // indices even for a perturbed expansion.
            if (group_of[p] != nullptr) apply_factors(nk, *group_of[p]);
            res.layer_nk.push_back(std::move(nk));
            // May be negative here, for instance with a large negative summand; layer_rows floors
            // it at 0 only after the thickness error is drawn.
            thickness[p] = group_of[p] != nullptr
                               ? L.thickness * group_of[p]->thick_factor + group_of[p]->thick_summand
                               : L.thickness;
            const bool flipped = layers[p].flipped;
            // The pair says whether an interface is used and which layer describes it. Take X
            // above Y, where Y describes the boundary between them: inverted, Y comes first and X,
            // now below, must use Y's values, hence p - 1. The first layer has nothing above it,
            // and a flipped layer under an unflipped one has no description to take over.
            if (p == 0) res.interface_source.emplace_back(false, 0);
            else if (!flipped) res.interface_source.emplace_back(true, p);
            else if (layers[p - 1].flipped) res.interface_source.emplace_back(true, p - 1);
            else res.interface_source.emplace_back(false, p);
        }

        // One generator for the whole expansion, read layer by layer in order.
        std::optional<ChaCha12Rng> seeded;
        // Stays null when there is neither a seed nor a perturbation. A seed without perturbation
        // creates a generator that is never drawn from.
        ChaCha12Rng* rng = nullptr;
        if (draw.seed) {
            seeded.emplace(ChaCha12Rng::from_seed(*draw.seed));
            rng = &*seeded;
        } else if (draw.perturb) {
            rng = &thread_rng();
        }

        const Group dflt = default_group();
        SolverArrays& out = res.arrays;
        out.n_wavelengths = nw;
        out.spans.reserve(nl);
        std::size_t bound = 0;
        for (std::size_t p = 0; p < nl; ++p) {
            const auto [used, s] = res.interface_source[p];
            // A sum that overflows becomes the largest size_t and stays there, since any further
            // addition overflows again.
            bound = checked_add(bound, row_bound(layers[p].layer, used && layers[s].layer.interface))
                        .value_or(std::numeric_limits<std::size_t>::max());
        }
        // Too large a bound is left to the per-layer checks, which name the layer.
        (void)reserve_rows(out, bound, "");
        RowMixer mixer(true);
        // Owns the n/k lists as drawn, which the queued interface mixes point into, so it must
        // stay alive until mixer.run has returned.
        std::vector<LayerRowOutput> done;
        done.reserve(nl);
        for (std::size_t p = 0; p < nl; ++p) {
            const Layer& L = layers[p].layer;
            LayerRowInput in;
            in.layer = &L;
            in.group = group_of[p] != nullptr ? group_of[p] : &dflt;
            in.flipped = layers[p].flipped;
            in.logical = p;
            // A copy, so that the errors drawn in layer_rows leave res.layer_nk untouched.
            in.nk = res.layer_nk[p];
            in.thickness = thickness[p];
            in.interface_used = res.interface_source[p].first;
            const std::size_t s = res.interface_source[p].second;
            in.source = &layers[s].layer;
            in.source_group = group_of[s] != nullptr ? group_of[s] : &dflt;
            // True only for a flipped layer under another flipped one, whose rows already exist
            // and can give up thickness to the interface.
            if (s < p) {
                in.source_thickness = done[s].thickness;
                in.source_body = done[s].body;
            }
            // The neighbour's list includes its drawn errors, so an interface mixes the indices
            // its two films really received.
            in.prev_nk = p > 0 ? &done[p - 1].nk : nullptr;
            auto r = layer_rows(out, mixer, std::move(in), provider, wavelengths, groups, draw, rng);
            if (!r) return Err{r.error()};
            done.push_back(std::move(*r));  // moves keep the n/k buffers the mixer points into
        }
        // Runs after the last append, when the index table no longer moves; until then the mixed
        // rows have their place but not their values.
        mixer.run(out);
        return res;
    } catch (const std::bad_alloc&) {
        return Err{fmt::format("{}: out of memory while building the solver rows.", kExpander)};
    }
}

Result<SolverArrays> expand_to_solver_arrays(std::span<const FlatLayer> layers, const MaterialProvider& provider,
                                             std::span<const double> wavelengths, const GroupValues& groups,
                                             const DrawSpec& draw) {
    auto r = expand_layers(layers, provider, wavelengths, groups, draw);
    if (!r) return Err{r.error()};
    return std::move(r->arrays);
}

Result<Solver> solver_from_arrays(const SolverArrays& a, std::span<const double> wavelengths,
                                  std::span<const double> sin_theta, std::uint32_t coherence_mode) {
    const std::size_t rows = a.n_rows();
    const std::size_t nw = a.n_wavelengths;
    CORLITH_ENSURE(a.indices.size() == rows * nw, "solver arrays: index table off its shape");
    // Only the count is compared, not the values: the caller has to pass the same grid the arrays
    // were expanded on.
    if (wavelengths.size() != nw)
        return Err{fmt::format("solver arrays hold {} wavelengths, {} given.", nw, wavelengths.size())};
    // The solver reads a dispersive table row-major, the layout the expansion
    // writes, so the hand-off is one copy.
    ComplexBuf table(a.indices.begin(), a.indices.end());
    std::vector<std::int32_t> flags(a.incoherent_flags.begin(), a.incoherent_flags.end());
    return init_solver(wavelengths, sin_theta, std::move(table), true, rows, a.thicknesses, flags, a.rough_types,
                       a.rough_vals, coherence_mode);
}

}  // namespace corlith
