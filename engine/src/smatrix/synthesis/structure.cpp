#include "smatrix/synthesis/structure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/format.hpp"

namespace corlith {

namespace {

const std::string& empty_text() {
    static const std::string empty;
    return empty;
}

std::string u(std::size_t v) { return std::to_string(v); }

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

double rows_sum(const std::vector<LayerSpec>& rows, std::size_t start, std::size_t end) {
    double s = -0.0;
    for (std::size_t i = start; i < end; ++i) s += rows[i].thickness;
    return s;
}

}  // namespace

SharedText share_text(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

SharedNk share_nk(ComplexBuf nk) { return std::make_shared<const ComplexBuf>(std::move(nk)); }

SharedNk share_nk(std::span<const cplx> nk) {
    return std::make_shared<const ComplexBuf>(nk.begin(), nk.end());
}

const std::string& LayerSpec::material_name() const {
    return material ? *material : empty_text();
}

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

std::string quoted_name(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// ---- thin-layer policy -------------------------------------------------------

Result<ThinLayerPolicy> parse_thin_layer_policy(std::string_view text) {
    if (text == "remove") return ThinLayerPolicy::Remove;
    if (text == "clamp_up_final") return ThinLayerPolicy::ClampUpFinal;
    if (text == "clamp_up_always") return ThinLayerPolicy::ClampUpAlways;
    return Err{"thin_layer_policy must be 'remove', 'clamp_up_final' or 'clamp_up_always', got " +
               quoted_name(text)};
}

const char* thin_layer_policy_name(ThinLayerPolicy policy) {
    switch (policy) {
        case ThinLayerPolicy::Remove: return "remove";
        case ThinLayerPolicy::ClampUpFinal: return "clamp_up_final";
        case ThinLayerPolicy::ClampUpAlways: return "clamp_up_always";
    }
    return "remove";
}

// ---- construction ------------------------------------------------------------

Result<DesignStack> DesignStack::create(LayerSpec ambient, LayerSpec substrate,
                                        std::vector<LayerSpec> films) {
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
    s.check_span_partition();
    return s;
}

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
        if (s.bulk_start < s.start || s.bulk_start > s.end)
            fault("span " + span_debug(s) + " has bulk_start outside its rows");
        expected = s.end;
    }
    const std::size_t covered = spans.empty() ? 0 : spans.back().end;
    if (covered != rows)
        fault("spans must cover every film row exactly once (stopped at " + u(covered) + " of " +
              u(rows) + ")");
}

double DesignStack::total_thickness() const { return rows_sum(films, 0, films.size()); }

double DesignStack::span_total(const Span& span) const {
    return rows_sum(films, span.start, span.end);
}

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
    films[film_idx].thickness = thickness;
    return ok_status();
}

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
            new_spans.push_back(Span{s.start - 1, s.end - 1, s.logical, s.slice, s.bulk_start - 1});
            new_recipes.push_back(recipes[i]);
        } else if (s.rows() > 1) {
            const bool slice = s.slice && film_idx != s.start;
            new_spans.push_back(Span{s.start, s.end - 1, s.logical, slice, s.start + (slice ? 1 : 0)});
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

std::size_t DesignStack::merge_adjacent() {
    if (films.empty()) return 0;
    struct Run {
        std::size_t first, last_end;
    };
    std::vector<Run> runs;
    std::size_t begin = 0;
    for (std::size_t i = 1; i <= films.size(); ++i) {
        if (i < films.size() && same_material(films[begin], films[i]) &&
            same_index(films[begin], films[i]))
            continue;
        runs.push_back(Run{begin, i});
        begin = i;
    }
    std::size_t merged = 0;
    for (const Run& r : runs) merged += (r.last_end - r.first) - 1;
    if (merged == 0) return 0;

    std::vector<LayerSpec> new_rows;
    new_rows.reserve(runs.size());
    for (const Run& r : runs) {
        LayerSpec row = films[r.first];
        double t = films[r.first].thickness;
        for (std::size_t i = r.first + 1; i < r.last_end; ++i) t += films[i].thickness;
        row.thickness = t;
        new_rows.push_back(std::move(row));
    }

    std::vector<Span> new_spans;
    std::vector<RecipeSlot> new_recipes;
    std::size_t k = 0;  // next run to assign
    std::size_t row_at = 0;
    for (std::size_t si = 0; si < spans.size(); ++si) {
        const Span& s = spans[si];
        const std::size_t first_run = k;
        while (k < runs.size() && runs[k].first < s.end) ++k;
        if (k == first_run) continue;  // fully absorbed by an earlier span
        const bool starts_at_start = runs[first_run].first == s.start;
        const bool ends_at_end = runs[k - 1].last_end == s.end;
        const bool slice = s.slice && starts_at_start;
        const std::size_t start = row_at;
        row_at += k - first_run;
        new_spans.push_back(Span{start, row_at, s.logical, slice, start + (slice ? 1 : 0)});
        new_recipes.push_back(starts_at_start && ends_at_end ? recipes[si] : nullptr);
    }
    films = std::move(new_rows);
    spans = std::move(new_spans);
    recipes = std::move(new_recipes);
    check_span_partition();
    return merged;
}

Status DesignStack::insert_needle_seed(std::size_t film_idx, double depth_into_layer_nm,
                                       LayerSpec seed, bool clamp_depth_to_host) {
    const std::size_t h = film_idx;
    double d = depth_into_layer_nm;
    if (h >= films.size())
        return Err{"film_idx " + u(h) + " out of range (" + u(films.size()) + " films)"};
    const std::size_t si = span_of_row(h);
    const Span host = spans[si];
    if (host.end - host.bulk_start != 1)
        return Err{"insert_needle_seed: film " + u(h) + " ('" + films[h].material_name() +
                   "') lies in solver rows " + u(host.start) + ".." + u(host.end) +
                   ", a multi-row span - not an admissible needle host"};
    // The seed and the split point come from callers; a seed off the grid or a
    // cut outside the host would leave rows that no later step can read safely.
    if (seed.nk_len() != num_wavs)
        return Err{"insert_needle_seed: seed ('" + seed.material_name() + "') nk length " +
                   u(seed.nk_len()) + " != stack nk length " + u(num_wavs)};
    if (!seed.coherent)
        return Err{"insert_needle_seed: seed ('" + seed.material_name() +
                   "') is marked coherent = false; every film of a design stack is coherent"};
    if (!std::isfinite(seed.thickness) || seed.thickness < 0.0)
        return Err{"insert_needle_seed: seed thickness must be finite and >= 0 (got " +
                   fmt_plain(seed.thickness) + ")"};
    const double t = films[h].thickness;
    if (clamp_depth_to_host && std::isfinite(d) && std::isfinite(t) && t >= 0.0)
        d = std::min(std::max(d, 0.0), t);
    if (!std::isfinite(d) || !(d >= 0.0) || !(d <= t))
        return Err{"insert_needle_seed: depth " + fmt_plain(d) + " nm is not within film " + u(h) +
                   " ('" + films[h].material_name() + "', 0.." + fmt_plain(t) + " nm)"};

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
            if (s.end <= h) {
                new_spans.push_back(s);
            } else {
                new_spans.push_back(Span{s.start + 2, s.end + 2, s.logical, s.slice, s.bulk_start + 2});
            }
            new_recipes.push_back(recipes[i]);
            continue;
        }
        const Span seed_span{h + 1, h + 2, h + 1, false, h + 1};
        if (s.rows() == 1) {
            new_spans.push_back(Span{h, h + 1, s.logical, false, h});
            new_spans.push_back(seed_span);
            new_spans.push_back(Span{h + 2, h + 3, s.logical, false, h + 2});
        } else if (s.start == h) {  // the leading slice row is the host
            new_spans.push_back(Span{h, h + 1, s.logical, true, h + 1});
            new_spans.push_back(seed_span);
            new_spans.push_back(Span{h + 2, s.end + 2, s.logical, true, h + 3});
        } else {  // the bulk row of a sliced span is the host
            new_spans.push_back(s);
            new_spans.push_back(seed_span);
            new_spans.push_back(Span{s.end + 1, s.end + 2, s.logical, false, s.end + 1});
        }
        new_recipes.insert(new_recipes.end(), 3, nullptr);
    }
    spans = std::move(new_spans);
    recipes = std::move(new_recipes);
    check_span_partition();
    return ok_status();
}

// ---- clamp pass --------------------------------------------------------------

Result<ClampReport> DesignStack::clamp_all(double min_nm, double max_nm, ThinLayerPolicy policy,
                                           bool final_pass) {
    auto scalable = [&](const Span& s) {
        if (s.end - s.bulk_start < 2) return false;
        for (std::size_t i = s.bulk_start; i < s.end; ++i)
            if (!films[i].optimize) return false;
        return true;
    };
    for (const Span& s : spans) {
        if (s.rows() > 1 && !scalable(s)) {
            const double total = span_total(s);
            if (total > max_nm)
                return Err{"clamp_all: span '" + films[s.start].material_name() + "' is " +
                           fmt_fixed(total, 1) + " nm thick, above the " + fmt_fixed(max_nm, 1) +
                           " nm ceiling - refusing rather than rescaling a profile"};
        }
    }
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
        auto rows = [&](std::size_t k) -> LayerSpec& { return new_rows[start + k]; };
        bool keep = true;
        if (total >= min_nm) {
            if (n == 1 && rows(0).thickness > max_nm) {
                rows(0).thickness = max_nm;
                ++report.spans_capped;
            } else if (scal && total > max_nm) {
                const double f = max_nm / total;
                for (std::size_t k = 0; k < n; ++k) rows(k).thickness *= f;
                ++report.spans_capped;
            }
        } else if (raise_allowed && scal) {
            if (total > 0.0) {
                const double f = min_nm / total;
                for (std::size_t k = 0; k < n; ++k) rows(k).thickness *= f;
            } else {
                // No proportions to keep: spread the floor evenly rather than
                // scale by min/0.
                const double each = min_nm / static_cast<double>(n);
                for (std::size_t k = 0; k < n; ++k) rows(k).thickness = each;
            }
        } else if (raise_allowed && s.end - s.bulk_start == 1) {
            const double slice_t = s.slice ? rows(0).thickness : 0.0;
            rows(n - 1).thickness = s.slice ? min_nm - slice_t : min_nm;
        } else {
            keep = false;
        }
        if (!keep) {
            report.spans_removed.push_back(films[s.start].material_name() + " (" +
                                           fmt_fixed(total, 1) + " nm)");
            report.rows_removed += n;
            new_rows.resize(start);
            continue;
        }
        new_spans.push_back(
            Span{start, new_rows.size(), s.logical, s.slice, start + (s.slice ? 1 : 0)});
        new_recipes.push_back(recipes[si]);
    }
    films = std::move(new_rows);
    spans = std::move(new_spans);
    recipes = std::move(new_recipes);
    check_span_partition();
    return report;
}

// ---- flattening --------------------------------------------------------------

StackArrays stack_solver_arrays(const DesignStack& stack) {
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
        for (std::size_t j = 0; j < nw; ++j) a.indices[j * rows + i] = nk[j];
        a.thicknesses[i] = row.thickness;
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
    std::size_t first = nk.size();
    std::size_t count = 0;
    double largest = 0.0;
    for (std::size_t j = 0; j < nk.size(); ++j) {
        const double im = nk[j].imag();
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

}  // namespace corlith
