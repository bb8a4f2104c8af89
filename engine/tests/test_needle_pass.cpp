// The needle scan: candidate depths, input checks, the needle values against
// finite differences of a characteristic-matrix merit, and independence from
// the number of threads.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "smatrix/synthesis/needle_pass.hpp"

using namespace corlith;

namespace {

using C = std::complex<double>;

// The index buffer holds a single entry, which is enough for the depth tests; PassFixture widens
// it to the whole wavelength grid before anything is solved.
LayerSpec pass_film(double n, double d, bool needle = true, const char* name = "L") {
    return make_layer_spec(name, ComplexBuf(1, cplx(n, 0.0)), d, true, 0, 0.0, true, needle);
}

// The slice flag is set exactly when other rows come before the bulk row: (0, 2, 1) is a sliced
// film of two rows, (0, 1, 0) a plain one.
Span pass_span(std::size_t start, std::size_t end, std::size_t bulk_start) {
    Span s;
    s.start = start;
    s.end = end;
    s.bulk_start = bulk_start;
    s.slice = bulk_start != start;
    return s;
}

// Depths are measured from the top of the host film. locus_depths gives the same loci measured
// from the top of the stack.
std::vector<double> depths_of(const std::vector<NeedleLocus>& loci) {
    std::vector<double> d;
    for (const auto& l : loci) d.push_back(l.depth_into_layer_nm);
    return d;
}

// Amplitudes of a lossless stack by the characteristic matrix (s or p).
struct PassRT {
    // T is a power ratio that already includes the admittances of both media, so R + T = 1 for a
    // lossless stack.
    double R, T;
};
// Layers are {index, thickness} pairs listed from the incidence side, with thickness in the unit
// of lambda. With no layers, n0 = 1 and ns = 1.52 at normal incidence, B = 1 and Cc = 1.52, so r =
// -0.52 / 2.52, R is about 0.043 and T about 0.957.
PassRT char_matrix(double n0, const std::vector<std::pair<double, double>>& layers, double ns, double lambda,
               double theta_deg, bool s_pol) {
    const double pi = 3.14159265358979323846;
    // n sin(theta) is the same in every layer by Snell's law, so this one product fixes each
    // layer's cosine without tracking angles through the stack.
    const C sin0 = n0 * std::sin(theta_deg * pi / 180.0);
    auto cosine = [&](C n) { return std::sqrt(1.0 - (sin0 / n) * (sin0 / n)); };
    // The tilted admittance is the only place where the polarisations differ. At normal incidence
    // the cosine is 1 and both forms reduce to n.
    auto eta = [&](C n) { return s_pol ? n * cosine(n) : n / cosine(n); };
    C m11 = 1, m12 = 0, m21 = 0, m22 = 1;
    for (const auto& [n, d] : layers) {
        const C delta = 2.0 * pi * C(n) * cosine(n) * d / lambda;
        const C e = eta(n);
        const C a11 = std::cos(delta), a12 = C(0, 1) * std::sin(delta) / e, a21 = C(0, 1) * e * std::sin(delta),
                a22 = std::cos(delta);
        // Each new entry needs two old ones, so the product goes into temporaries before m is
        // overwritten. The layer matrix multiplies from the right, which keeps the layers in order
        // from incidence side to substrate.
        const C b11 = m11 * a11 + m12 * a21, b12 = m11 * a12 + m12 * a22, b21 = m21 * a11 + m22 * a21,
                b22 = m21 * a12 + m22 * a22;
        m11 = b11, m12 = b12, m21 = b21, m22 = b22;
    }
    const C e0 = eta(n0), es = eta(ns);
    const C B = m11 + m12 * es, Cc = m21 + m22 * es;
    const C r = (e0 * B - Cc) / (e0 * B + Cc);
    const C t = 2.0 * e0 / (e0 * B + Cc);
    // |t|^2 alone compares field amplitudes; the admittance ratio turns it into transmitted power
    // over incident power.
    return {std::norm(r), es.real() / e0.real() * std::norm(t)};
}

// One grid, one stack, hand-made fold buckets.
struct PassFixture {
    std::vector<double> wavls, sins;
    DesignStack stack;
    StackArrays arrays;
    SpectralInputs inputs;
    ComplexBuf seed;

    // Every film takes one real index for all wavelengths, and so does the seed. The surrounding
    // media are fixed at 1.0 and 1.52, the same values the merit functions pass to char_matrix.
    PassFixture(std::vector<double> wl, std::vector<double> angles_deg, std::vector<LayerSpec> films, double seed_n)
        : wavls(std::move(wl)) {
        for (double a : angles_deg) sins.push_back(std::sin(a * 3.14159265358979323846 / 180.0));
        const std::size_t nw = wavls.size();
        auto with_grid = [&](LayerSpec l) {
            // The first entry is copied into a new buffer of nw values before the shared pointer
            // is replaced. All layers must cover the same grid as wavls.
            l.nk = share_nk(ComplexBuf(nw, (*l.nk)[0]));
            return l;
        };
        std::vector<LayerSpec> rows;
        for (auto& f : films) rows.push_back(with_grid(f));
        stack = *DesignStack::create(with_grid(pass_film(1.0, 0)), with_grid(pass_film(1.52, 0)), std::move(rows));
        arrays = stack_solver_arrays(stack);
        // Buckets hold one value per angle and wavelength, angle-major: wavelength w at angle a
        // sits at a * nw + w.
        const std::size_t np = nw * sins.size();
        // Every bucket starts with zero weight, so a test switches on only the quantities it gives
        // a weight to.
        for (NeedleTargetPair* p : {&inputs.r, &inputs.t, &inputs.a, &inputs.rb, &inputs.tb, &inputs.ab,
                                    &inputs.phi0, &inputs.phi1, &inputs.phi2, &inputs.phi3}) {
            p->targets.assign(np, 0.0);
            p->weights.assign(np, 0.0);
        }
        inputs.grads_r.assign(np, 0.0);
        inputs.grads_t.assign(np, 0.0);
        seed.assign(nw, cplx(seed_n, 0.0));
    }

    // The result refers to the fixture's own arrays and to its inputs member, so the fixture must
    // outlive it and its vectors must not be resized while it is in use.
    NeedleBlockScanInputs scan_inputs(bool s = true, bool p = true) const {
        NeedleBlockScanInputs in;
        // The solver takes the complex indices as consecutive real and imaginary doubles, hence
        // twice the element count.
        in.n_stack_cache = std::span<const double>(reinterpret_cast<const double*>(arrays.indices.data()),
                                                   2 * arrays.indices.size());
        in.thicknesses = arrays.thicknesses;
        in.rough_types = std::span<const std::int32_t>(arrays.rough_types.data(), arrays.rough_types.size());
        in.rough_vals = arrays.rough_vals;
        in.wavls = wavls;
        in.sin_theta_arr = sins;
        in.needle_n_per_wav = seed;
        in.n_layers = arrays.n_rows;
        in.start_idx = 0;
        // The block runs from the entry medium's row to the exit medium's row. Only the rows
        // strictly between them can host a seed.
        in.end_idx = arrays.n_rows - 1;
        in.inputs = &inputs;
        in.calc_s = s;
        in.calc_p = p;
        return in;
    }

    Result<NeedleBlockScan> scan(double step, bool s = true, bool p = true) const {
        return scan_needle_block(scan_inputs(s, p), stack.films, stack.spans, step);
    }
};

}  // namespace

// At step 2 a film offers the multiples of the step that leave at least one whole step beneath
// them. In 10 nm the depth 8 leaves exactly 2 and is kept; in 9 nm it would leave 1, so the list
// ends at 6; in 3.9 nm even the first depth leaves too little.
TEST(NeedleScan, CandidateDepths) {
    struct Case {
        const char* what;
        std::vector<LayerSpec> films;
        std::vector<Span> spans;
        std::vector<double> depths;
        std::vector<double> z;
        // Left out of a case, this requests no outer faces, so only interior depths are expected.
        OuterFaces faces{};
        // The number of loci that is_face_locus must accept. It stays 0 in the last two cases,
        // where both faces are requested but the films may not offer them.
        std::size_t face_loci = 0;
    };
    const OuterFaces both{true, true};
    // Depths restart at each film while z accumulates: films of 6 and 5 nm with both faces give
    // depths 0, 2, 4, 2, 5 but z 0, 2, 4, 8, 11. The bottom face is the full depth of the last
    // film.
    const Case cases[] = {
        {"10 nm film", {pass_film(1.5, 10)}, {pass_span(0, 1, 0)}, {2, 4, 6, 8}, {2, 4, 6, 8}},
        {"9 nm film", {pass_film(1.5, 9)}, {pass_span(0, 1, 0)}, {2, 4, 6}, {2, 4, 6}},
        {"3.9 nm film", {pass_film(1.5, 3.9)}, {pass_span(0, 1, 0)}, {}, {}},
        {"z counts the rows before, needle-flagged or not",
         {pass_film(1.5, 5, false), pass_film(2.0, 6)}, {pass_span(0, 1, 0), pass_span(1, 2, 1)}, {2, 4}, {7, 9}},
        {"a span whose bulk row is not its last row gives no loci",
         {pass_film(1.5, 10), pass_film(1.5, 10)}, {pass_span(0, 2, 0)}, {}, {}},
        {"a slice before the bulk row keeps the bulk row's loci",
         {pass_film(1.5, 10, false), pass_film(1.5, 6)}, {pass_span(0, 2, 1)}, {2, 4}, {12, 14}},
        {"rows after the last span are scanned without the span test",
         {pass_film(1.5, 4), pass_film(1.5, 6)}, {pass_span(0, 1, 0)}, {2, 2, 4}, {2, 6, 8}},
        {"zero, negative and NaN thicknesses have no loci",
         {pass_film(1.5, 0), pass_film(1.5, -5), pass_film(1.5, NAN)}, {}, {}, {}},
        {"both faces of one film, even a thin one", {pass_film(1.5, 3.9)}, {pass_span(0, 1, 0)}, {0, 3.9}, {0, 3.9}, both, 2},
        {"faces come first and last", {pass_film(1.5, 6), pass_film(2.0, 5)}, {pass_span(0, 1, 0), pass_span(1, 2, 1)},
         {0, 2, 4, 2, 5}, {0, 2, 4, 8, 11}, both, 2},
        {"the top face alone", {pass_film(1.5, 6), pass_film(2.0, 5)}, {}, {0, 2, 4, 2}, {0, 2, 4, 8}, {true, false}, 1},
        {"the bottom face alone", {pass_film(1.5, 6), pass_film(2.0, 5)}, {}, {2, 4, 2, 5}, {2, 4, 8, 11}, {false, true}, 1},
        {"no face on a film without needles", {pass_film(1.5, 5, false), pass_film(2.0, 6, false)}, {}, {}, {}, both},
        {"no face on a film of several rows", {pass_film(1.5, 10, false), pass_film(1.5, 6)}, {pass_span(0, 2, 1)}, {2, 4},
         {12, 14}, both},
    };
    for (const Case& c : cases) {
        auto loci = needle_scan_positions(c.films, c.spans, 2.0, c.faces);
        ASSERT_TRUE(loci.ok()) << c.what;
        EXPECT_EQ(depths_of(*loci), c.depths) << c.what;
        EXPECT_EQ(locus_depths(*loci), c.z) << c.what;
        std::size_t faces = 0;
        // Every locus is tested, so an interior depth mistaken for a face changes the count just
        // as a missed face does.
        for (const NeedleLocus& l : *loci) faces += is_face_locus(l, c.films);
        EXPECT_EQ(faces, c.face_loci) << c.what;
    }
}

TEST(NeedleScan, StepTooSmallForMemoryIsRefusedBeforeAllocating) {
    // A thousand films of 1 mm at a femtometre step: ~2e12 depths.
    std::vector<LayerSpec> films(1000, pass_film(1.5, 1e6));
    try {
        (void)needle_scan_positions(films, {}, 1e-6);
        // Reached only if the call returns normally, since a refusal jumps straight to the
        // handler.
        ADD_FAILURE() << "the step was not refused";
    } catch (const MemoryRefused& e) {
        // The expected count is 1000 films times 2147483646, or 2^31 - 2 depths each, although
        // each film spans 1e12 steps. The message therefore depends on a per-film limit as well as
        // on the thicknesses.
        EXPECT_EQ(std::string(e.what()), "scan_step_nm = 0.000001 is too small: 2147483646000 candidate depths need "
                                         "more memory than this machine has");
    }
    // A zero or NaN step must throw rather than come back as an empty list, which would look like
    // films too thin to scan.
    EXPECT_THROW((void)needle_scan_positions(films, {}, 0.0), Fault);
    EXPECT_THROW((void)needle_scan_positions(films, {}, NAN), Fault);
}

TEST(NeedleScan, InputChecksInOrder) {
    // Two wavelengths and one angle make buckets of two entries, so the cases below can make one
    // too short (1) or too long (5). Two films plus two media give four rows.
    PassFixture f({500, 600}, {0}, {pass_film(1.46, 100), pass_film(2.35, 60)}, 2.35);
    auto base = f.scan_inputs();
    struct Case {
        const char* error;
        std::function<void(NeedleBlockScanInputs&, SpectralInputs&)> change;
    };
    // Declared outside the case list because the lambda captures it by reference and is called
    // later.
    const std::vector<double> none;
    // With rows 0 to 3 the valid end is 3. An end of 4 is out of range, an end equal to the start
    // is an empty range, and an end of 1 is a proper range with no row between its bounds, which
    // has its own message.
    const Case cases[] = {
        {"empty spectral/angular grid", [&](auto& in, auto&) { in.sin_theta_arr = none; }},
        {"n_stack_cache layout mismatch", [&](auto& in, auto&) { in.n_stack_cache = in.n_stack_cache.first(3); }},
        {"per-layer array length mismatch", [&](auto& in, auto&) { in.rough_vals = in.rough_vals.first(1); }},
        {"fold buckets must be angle-major na*nw", [&](auto&, auto& d) { d.phi3.weights.resize(1); }},
        {"fold grad buckets must be angle-major na*nw", [&](auto&, auto& d) { d.grads_t.resize(5); }},
        {"needle_n_per_wav must have one index per wavelength",
         [&](auto& in, auto&) { in.needle_n_per_wav = in.needle_n_per_wav.first(1); }},
        {"invalid block range", [&](auto& in, auto&) { in.end_idx = in.n_layers; }},
        {"invalid block range", [&](auto& in, auto&) { in.start_idx = in.end_idx; }},
        {"block must contain at least one host layer", [&](auto& in, auto&) { in.end_idx = in.start_idx + 1; }},
        {"no polarization branch enabled", [&](auto& in, auto&) { in.calc_s = in.calc_p = false; }},
    };
    for (const Case& c : cases) {
        NeedleBlockScanInputs in = base;
        // Each case works on fresh copies, so one case's damage can't reach the next. The pointer
        // must be moved to the copy as well, or changes to the buckets would go unseen by the
        // scan.
        SpectralInputs d = f.inputs;
        in.inputs = &d;
        c.change(in, d);
        auto r = scan_needle_block(in, f.stack.films, f.stack.spans, 2.0);
        // error() is read only on failure; an input wrongly accepted shows up as the word
        // "accepted" in the mismatch.
        EXPECT_EQ(r.ok() ? std::string("accepted") : r.error(), c.error);
    }
    // No loci: an empty result, even with both branches off.
    NeedleBlockScanInputs off = base;
    // This pins the order of the checks: having no loci must end the scan before the disabled
    // branches are reported. A step of 1000 exceeds both films.
    off.calc_s = off.calc_p = false;
    auto empty = scan_needle_block(off, f.stack.films, f.stack.spans, 1000.0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->loci.empty());
    EXPECT_TRUE(empty->p_values.empty());
    // All weights zero: every value is zero.
    auto zero = f.scan(10.0);
    ASSERT_TRUE(zero.ok());
    // At step 10 the 100 nm film gives depths 10 to 90 and the 60 nm film 10 to 50.
    ASSERT_EQ(zero->p_values.size(), 9u + 5u);
    for (double p : zero->p_values) EXPECT_EQ(p, 0.0);
}

TEST(NeedleScan, ValuesAreTheMeritSlopeOfAThinSeed) {
    // Merit sum over the grid of W_r (R - 0.1)^2 + W_t (T - 0.95)^2 with the seed
    // of index 2.35 inserted at depth z: the scan's value must be its slope in
    // the seed thickness. At normal incidence the s and p branches together give
    // the merit of one polarisation; at 30 degrees the s branch alone gives half
    // the merit of Rs and Ts.
    const std::vector<LayerSpec> films = {pass_film(1.46, 100), pass_film(2.35, 60), pass_film(1.46, 35)};
    for (double angle : {0.0, 30.0}) {
        const bool normal = angle == 0.0;
        // The seed index 1.8 must equal the index of the inserted layer in merit below, or the
        // scan and the differences would describe different materials.
        PassFixture f({450, 550, 650}, {angle}, films, 1.8);
        for (std::size_t j = 0; j < 3; ++j) {
            f.inputs.r.targets[j] = 0.1;
            // Unequal weights per wavelength make a mix-up between grid points visible. The
            // factors 1 + j and 2 and both targets are repeated by hand in merit.
            f.inputs.r.weights[j] = 1.0 + j;
            f.inputs.t.targets[j] = 0.95;
            f.inputs.t.weights[j] = 2.0;
        }
        auto scan = f.scan(7.0, true, normal);
        ASSERT_TRUE(scan.ok()) << scan.error();
        // Without this, an empty scan would pass because the comparison loop would never run.
        ASSERT_FALSE(scan->loci.empty());
        auto merit = [&](double z, double delta) {
            std::vector<std::pair<double, double>> layers;
            double top = 0.0;
            for (const auto& l : films) {
                const double n = (*l.nk)[0].real();
                // The strict bounds split exactly one film. For z = 107 the second film starts at
                // 100, so it becomes 7 nm, the seed, and 53 nm: the host keeps its full thickness
                // and the stack grows by delta. With delta = 0 the films stay whole.
                if (delta > 0.0 && z > top && z < top + l.thickness) {
                    layers.push_back({n, z - top});
                    layers.push_back({1.8, delta});
                    layers.push_back({n, top + l.thickness - z});
                } else {
                    layers.push_back({n, l.thickness});
                }
                // The running top ignores the seed's thickness, so later films are still compared
                // with z in the coordinates of the unseeded stack.
                top += l.thickness;
            }
            double m = 0.0;
            for (std::size_t j = 0; j < 3; ++j) {
                const PassRT rt = char_matrix(1.0, layers, 1.52, f.wavls[j], angle, true);
                m += (1.0 + j) * (rt.R - 0.1) * (rt.R - 0.1) + 2.0 * (rt.T - 0.95) * (rt.T - 0.95);
            }
            return normal ? m : 0.5 * m;
        };
        for (std::size_t k = 0; k < scan->loci.size(); ++k) {
            // A seed can't have negative thickness, so a central difference is not available. For
            // a merit 3x + 5x^2 the quotients are 3 + 5h and 3 + 10h; twice the first minus the
            // second leaves exactly 3.
            const double z = scan->loci[k].z, h = 1e-4;
            // Two one-sided differences combined to cancel the first-order error.
            const double fd = 2.0 * (merit(z, h) - merit(z, 0)) / h - (merit(z, 2 * h) - merit(z, 0)) / (2 * h);
            // The small absolute term covers loci where the slope passes near zero and a purely
            // relative bound would demand more than the differences can resolve.
            EXPECT_NEAR(scan->p_values[k], fd, 1e-6 * std::fabs(fd) + 1e-9) << "angle " << angle << " z " << z;
        }
    }
}

// Floating-point sums depend on the order of their terms, so equal bits require a summation order
// that does not change with the number of threads.
TEST(NeedleScan, SameValuesWithOneThreadAndWithAll) {
    std::vector<double> wl;
    for (int i = 0; i < 240; ++i) wl.push_back(400.0 + i);
    PassFixture f(wl, {0.0, 20.0, 45.0}, {pass_film(1.46, 250), pass_film(2.35, 80), pass_film(1.46, 120)}, 2.35);
    for (std::size_t q = 0; q < f.inputs.r.weights.size(); ++q) {
        // Over 240 wavelengths and 3 angles the weight rises from 1.0 to 1.719, so no two points
        // contribute with the same weight.
        f.inputs.r.weights[q] = 1.0 + 0.001 * static_cast<double>(q);
        f.inputs.t.weights[q] = 0.5;
        f.inputs.t.targets[q] = 1.0;
        f.inputs.phi2.weights[q] = 0.1;
        f.inputs.grads_r[q] = 0.01;
    }
    auto all = f.scan(1.0);
    ASSERT_TRUE(all.ok());
    // Starts as an error so that it can be declared outside the block that limits the threads; the
    // assignment inside replaces it.
    Result<NeedleBlockScan> one = Err{""};
    {
        // The limit lasts as long as this object does. The inner block ends it right after the
        // scan, so later tests are not held to one thread.
        tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
        one = f.scan(1.0);
    }
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(all->p_values.size(), one->p_values.size());
    for (std::size_t k = 0; k < all->p_values.size(); ++k)
        ASSERT_EQ(std::memcmp(&all->p_values[k], &one->p_values[k], sizeof(double)), 0) << k;
}

TEST(NeedleScan, FaceValuesAreTheMeritSlopeOfANewOuterFilm) {
    // A seed on the top face is a new first film, one on the bottom face a new
    // last film: merit sum of W (R - 0.05)^2 at normal incidence.
    const std::vector<LayerSpec> films = {pass_film(1.46, 100), pass_film(2.35, 60)};
    // Both branches stay on at normal incidence, so the scan's values compare with the full merit
    // of one polarisation, without the factor of a half.
    PassFixture f({450, 550, 650}, {0.0}, films, 1.8);
    for (std::size_t j = 0; j < 3; ++j) {
        f.inputs.r.targets[j] = 0.05;
        f.inputs.r.weights[j] = 1.0 + j;
    }
    NeedleBlockScanInputs in = f.scan_inputs();
    // The fixture's scan() leaves the faces off, so the inputs are changed here and passed to
    // scan_needle_block directly.
    in.faces = OuterFaces{true, true};
    auto scan = scan_needle_block(in, f.stack.films, f.stack.spans, 7.0);
    ASSERT_TRUE(scan.ok()) << scan.error();
    // A zero thickness leaves that outer film out, so merit(0, 0) is the bare stack, the common
    // base of both slopes.
    auto merit = [&](double top, double bottom) {
        std::vector<std::pair<double, double>> layers;
        if (top > 0) layers.push_back({1.8, top});
        for (const auto& l : films) layers.push_back({(*l.nk)[0].real(), l.thickness});
        if (bottom > 0) layers.push_back({1.8, bottom});
        double m = 0.0;
        for (std::size_t j = 0; j < 3; ++j) {
            const double R = char_matrix(1.0, layers, 1.52, f.wavls[j], 0.0, true).R;
            m += (1.0 + j) * (R - 0.05) * (R - 0.05);
        }
        return m;
    };
    const double h = 1e-4;
    auto slope = [&](bool top) {
        auto at = [&](double d) { return top ? merit(d, 0) : merit(0, d); };
        // The same two-step extrapolation as for interior seeds: the error linear in h cancels
        // between the two quotients.
        return 2.0 * (at(h) - at(0)) / h - (at(2 * h) - at(0)) / (2 * h);
    };
    // Values are matched to loci by position, so front and back must really be the two faces
    // before their values are compared.
    ASSERT_TRUE(is_face_locus(scan->loci.front(), f.stack.films));
    ASSERT_TRUE(is_face_locus(scan->loci.back(), f.stack.films));
    EXPECT_NEAR(scan->p_values.front(), slope(true), 1e-6 * std::fabs(slope(true)));
    EXPECT_NEAR(scan->p_values.back(), slope(false), 1e-6 * std::fabs(slope(false)));
}
