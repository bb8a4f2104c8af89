// Compilation of a target set into a MeritSpec, and the row checks of the
// target validation entry. The reader of the document is in targets_read.cpp.
//
// The compilation normalises nothing itself: every spectral and angular target
// goes through a private target store, exactly as the TargetWeaver class stores
// it, and the rows are built from the store's exported entries, so a target
// compiled here carries the values, tolerances, band, mode and factor it gets
// in such a store.
#include "smatrix/synthesis/targets.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/format.hpp"
#include "spectralweave/opticalweaver.hpp"

namespace corlith {

namespace sw = spectralweave;

namespace {

// Builds a MeritSpec from a target set in one run, and separately offers row checks that build
// nothing. compile_merit_spec sends each spectral and angular target into a store, walks the
// entries back out, pairs them with the targets they came from, and has Compiler::push_row make
// one row per pair. Colour demands bypass the store and join the spec last. The Compiler carries
// the growing spec, the environment roster and the key table between these steps. Pairing has to
// finish before rows are made, since a row takes weight, phase flag and environment from the
// document but its arrays from the entry. The first error ends the run.
bool is_differential_label(std::string_view spectral) { return spectral == "PDts" || spectral == "PDtp"; }

// Band half-widths of n points, none when absent.
Result<std::optional<std::vector<double>>> expand_band(const std::optional<Band>& band, std::size_t n,
                                                       std::string_view label) {
    using Out = std::optional<std::vector<double>>;
    // An absent band is a success holding an empty optional, so callers test the Result first and
    // the optional second.
    if (!band) return Out{};
    if (const double* x = std::get_if<double>(&*band)) {
        if (*x < 0.0) return Err{fmt::format("{}: band must be >= 0.", label)};
        // A single half-width is repeated for each point: 0.02 with three points becomes {0.02,
        // 0.02, 0.02}.
        return Out{std::vector<double>(n, *x)};
    }
    const auto& list = std::get<std::vector<double>>(*band);
    // A list is not stretched: it needs one half-width per point, so two entries for three points
    // are refused here even if both numbers are fine.
    if (list.size() != n) return Err{fmt::format("{} band shape mismatch: {} != {}.", label, list.size(), n)};
    for (double v : list)
        if (v < 0.0) return Err{fmt::format("{}: band must be >= 0.", label)};
    return Out{list};
}

// The checks every spectral and angular target passes before it is stored.
template <class T>
Result<std::optional<std::vector<double>>> check_target(const T& t, std::size_t points, std::string_view label) {
    const std::size_t n = t.values.size();
    // The order of these checks decides which message a target with several problems gets; weight
    // comes first, kind last.
    if (!finite_nonneg(t.weight))
        return Err{fmt::format("{}: weight must be finite and >= 0 (got {}).", label, fmt_plain(t.weight))};
    if (t.normalize_count && t.integral)
        return Err{fmt::format("{}: integral targets reject normalize_count (the mean already is one).", label)};
    // points is the number of wavelengths or angles. Later code indexes values, tolerances and
    // band with one shared index, so equal lengths are a precondition for everything after this
    // check.
    if (points != n || t.tolerances.size() != n) return Err{fmt::format("{} shape mismatch", label)};
    auto band = expand_band(t.band, n, label);
    if (!band) return Err{band.error()};
    if (!parse_target_kind(t.kind)) return Err{"Invalid kind (use 'e', 'a', 'b', 'r', or 'c')"};
    return band;
}

// A phase target compares radians: its values are stored raw whatever the
// document's normalisation mode says (a log or scaled phase would compare
// log10 of a phase with a phase).
template <class T>
std::string mode_text(const T& t) {
    // A differential label selects the phase mode even when the phase flag is off; push_row later
    // refuses that combination.
    if (is_differential_label(t.spectral) || t.phase) return "phase";
    return t.normalization_mode;
}

// The cast carries the number of the parsed kind straight into the store's enum, so both enums
// must number their kinds alike. The letter must already have passed check_target, because the
// parse result is dereferenced without a test.
sw::TargetKind store_kind(std::string_view letter) {
    return static_cast<sw::TargetKind>(static_cast<std::uint8_t>(*parse_target_kind(letter)));
}

// One store entry with its curve key spelled out as text, so it can be compared directly with the
// strings of a document target. It holds its own copy of the entry, taken during the walk.
struct Exported {
    double angle;
    std::string polarization;
    std::string spectral;
    sw::SharedArray grid;
    sw::TargetEntry entry;
};

// Accepts a gap of 1e-8 plus 1e-5 of the size of w, so the expected value belongs in the second
// argument. For w = 550 the allowance is about 0.0055; for w = 0 it is 1e-8. A NaN on either side
// gives false.
bool close_to(double g, double w) { return std::fabs(g - w) <= 1e-8 + 1e-5 * std::fabs(w); }

// Joins the two labels into the text that parse_curve_id reads: "R" and "u" give "Ru". The
// differential labels already contain a polarization, so "PDts" with "s" maps to "Ts", while
// "PDts" with "p" is an error.
Result<std::string> curve_id_text(const std::string& spectral, const std::string& polarization) {
    if (is_differential_label(spectral)) {
        const char own = spectral == "PDts" ? 's' : 'p';
        if (polarization.size() == 1 && polarization[0] == own) return std::string(own == 's' ? "Ts" : "Tp");
        return Err{fmt::format("Cannot convert spectral={}, polarization={}: {} is {}-polarized (label encodes "
                               "polarization).",
                               quote_text(spectral), quote_text(polarization), quote_text(spectral), own)};
    }
    const bool quantity_ok = spectral == "R" || spectral == "T" || spectral == "A" || spectral == "RB" ||
                             spectral == "TB" || spectral == "AB";
    const bool pol_ok = polarization == "s" || polarization == "p" || polarization == "u";
    if (quantity_ok && pol_ok) return spectral + polarization;
    return Err{fmt::format("Cannot convert spectral={}, polarization={}.", quote_text(spectral),
                           quote_text(polarization))};
}

// State of a single compilation. It refers to the target set without copying it, so the set must
// outlive it. Entries of key_map hold indices into spec.keys, which is why keys are added through
// intern_key_group alone.
struct Compiler {
    const TargetSet& set;
    std::vector<std::string> roster;  // resolution roster
    MeritSpec spec;
    std::map<std::pair<std::uint64_t, std::string>, std::uint32_t> key_map;

    // Returns the key index for an angle and curve, adding the key on first use so that rows and
    // colour demands on the same pair share it. The text must be a valid curve name, since the
    // parse is dereferenced directly.
    std::uint32_t intern_key_group(double angle, const std::string& text) {
        std::uint64_t bits;
        // Comparing the bit pattern rather than the number gives 0.0 and -0.0 separate keys and
        // keeps the map's ordering well defined for every double.
        std::memcpy(&bits, &angle, sizeof bits);
        // The 0 is only a placeholder: a fresh slot gets its real index on the next line, and an
        // existing slot keeps the one it has.
        auto [it, fresh] = key_map.try_emplace({bits, text}, 0u);
        if (fresh) it->second = spec.add_key(angle, *parse_curve_id(text));
        return it->second;
    }

    Result<std::uint32_t> environment_index(const std::optional<std::string>& name, std::string_view label) const {
        // A target that names no environment belongs to the first one in the roster. A name that
        // is given must match exactly, and the error lists the whole roster.
        if (!name) return 0u;
        for (std::size_t i = 0; i < roster.size(); ++i)
            if (roster[i] == *name) return static_cast<std::uint32_t>(i);
        std::string known;
        for (std::size_t i = 0; i < roster.size(); ++i) {
            if (i) known += ", ";
            known += quote_text(roster[i]);
        }
        return Err{fmt::format("{}: unknown environment {} (known environments: {})", label, quote_text(*name),
                               known)};
    }

    // One row from an exported entry and its document target.
    template <class T>
    Status push_row(const Exported& e, const T& t, const std::string& label) {
        auto env = environment_index(t.environment, label);
        if (!env) return Err{env.error()};
        auto channel = curve_id_text(e.spectral, e.polarization);
        if (!channel) return Err{channel.error()};
        const std::uint32_t key = intern_key_group(e.angle, *channel);
        const bool differential = is_differential_label(e.spectral);
        // For these labels the phase flag must be set explicitly. The label alone is not taken as
        // consent, although it already chose the phase mode during storage.
        if (differential && !t.phase)
            return Err{fmt::format("spectral={} is differential-phase: pass phase=True.", quote_text(e.spectral))};

        MeritTarget row;
        row.key_idx = key;
        row.env_idx = *env;
        row.wavelengths = e.grid;
        row.tolerances = e.entry.tolerances;
        // The kind travels back as a letter, so this direction does not depend on how the two
        // enums are numbered.
        row.kind = *parse_target_kind(std::string(1, sw::target_kind_letter(e.entry.kind)));
        if (t.phase) {
            // Phase rows are scored in plain radians, so the store's factor is divided out of
            // values and band and the row's own factor becomes 1. With a factor of 2, a stored 0.6
            // becomes 0.3. The lower limit of 1e-300 keeps a zero factor from dividing.
            const double s = std::fmax(e.entry.norm_factor, 1e-300);
            RealBuf values(e.entry.targets->size()), band(e.entry.band->size());
            for (std::size_t i = 0; i < values.size(); ++i) values[i] = (*e.entry.targets)[i] / s;
            for (std::size_t i = 0; i < band.size(); ++i) band[i] = (*e.entry.band)[i] / s;
            row.normalized = share(std::move(values));
            row.band = share(std::move(band));
            row.transform = TargetTransform::Phase;
            row.norm_factor = 1.0;
        } else {
            // Other rows keep the store's normalised arrays, so transform and factor must come
            // from the same entry to describe them correctly.
            row.normalized = e.entry.targets;
            row.band = e.entry.band;
            row.transform = *parse_target_transform(sw::norm_mode_text(e.entry.mode));
            row.norm_factor = e.entry.norm_factor;
        }
        row.phase = t.phase;
        if (differential) row.differential_passes = 1.0;
        row.weight = t.weight;
        row.count_norm = e.entry.count_norm;
        row.integral = e.entry.integral;
        // Copied out before the push, because the curve is still needed for the check and message
        // that follow.
        const CurveId curve = spec.keys[key].curve;
        if (Status st = spec.push_target(std::move(row)); !st) return Err{"compile_merit_spec: " + st.error()};
        // No simulation fills back-side curves or reflection phases: such a row
        // would score the missing penalty on every evaluation.
        if (!simulation_fills(curve, t.phase))
            return Err{fmt::format("compile_merit_spec: {} targets {}{}, a curve the stack simulation does not fill "
                                   "(back-side curves and reflection phases are not simulated)",
                                   label, curve_text(curve), t.phase ? " phase" : "")};
        return ok_status();
    }
};

}  // namespace

Result<MeritSpec> compile_merit_spec(const TargetSet& set) {
    // The initialisers follow the member order of Compiler; the roster stays empty until the names
    // have been checked.
    Compiler cc{set, {}, new_merit_spec(), {}};

    // 1. Environment names.
    for (std::size_t i = 0; i < set.environments.size(); ++i) {
        const std::string& name = set.environments[i];
        if (name.empty()) return Err{"environments: names must be non-empty"};
        for (std::size_t j = 0; j < i; ++j)
            if (set.environments[j] == name) return Err{"environments: duplicate name " + quote_text(name)};
    }
    // With no environments listed the roster still has one name, so a target may say "default" or
    // nothing and gets index 0 either way.
    cc.roster = set.environments.empty() ? std::vector<std::string>{"default"} : set.environments;

    // 2. The private target store.
    auto made = sw::new_target_weaver(set.cache_size, set.tolerance_floor);
    if (!made) return Err{made.error()};
    // Both references point into what made holds, so made has to stay in scope while the store is
    // used.
    sw::TargetStore& tw = **made;
    sw::WeaverStore& store = *tw.store;

    // 3. Spectral targets, one frame each.
    for (const SpectralTarget& t : set.spectral) {
        // Checked before a frame is appended, so the length and kind assumptions of the calls
        // below already hold.
        auto band = check_target(t, t.wavelengths.size(), "SpectralTarget");
        if (!band) return Err{band.error()};
        const std::string mode = mode_text(t);
        sw::CurveKey key = sw::curve_key_from_parts(t.angle, t.spectral, t.polarization);
        auto frame = sw::append_frame(store, t.wavelengths);
        if (!frame) return Err{frame.error()};
        auto stored = sw::frame_set_data(**frame, key, sw::slice_copy(t.values), std::span<const double>(t.wavelengths));
        if (!stored) return Err{stored.error()};
        const sw::FrameHandle one[1] = {*frame};
        sw::index_key_frame(store.collection, key, one);
        // Mode and factor are worked out from the target's complete list of values, not point by
        // point.
        const sw::ResolvedNorm norm = sw::resolve_norm_mode(t.values, mode);
        // A named empty vector lets the conditional below pick between two existing vectors
        // without building a temporary.
        const std::vector<double> no_band;
        sw::ingest_target_entry(tw, (*frame)->uid, key, t.values, t.tolerances, store_kind(t.kind), norm.mode,
                                norm.norm_factor, band->has_value() ? **band : no_band, t.weight, t.normalize_count,
                                static_cast<double>(t.values.size()), t.integral);
    }

    // 4. Angular targets: one one-point frame each, one entry per angle.
    for (const AngularTarget& t : set.angular) {
        auto band = check_target(t, t.angles.size(), "AngularTarget");
        if (!band) return Err{band.error()};
        const std::string mode = mode_text(t);
        // Resolved once over all angles. Each angle is stored as its own entry, and resolving
        // there would let every point choose its own mode and factor.
        const sw::ResolvedNorm norm = sw::resolve_norm_mode(t.values, mode);
        const double grid[1] = {t.wavelength};
        auto frame = sw::append_frame(store, grid);
        if (!frame) return Err{frame.error()};
        const sw::FrameHandle one[1] = {*frame};
        // The count is that of the whole target, not of the single value stored per entry: four
        // angles make four entries, each carrying a count of 4.
        const double count = static_cast<double>(t.values.size());
        for (std::size_t j = 0; j < t.angles.size(); ++j) {
            sw::CurveKey key = sw::curve_key_from_parts(t.angles[j], t.spectral, t.polarization);
            // Each span is a one-element window into the document's list at index j, which relies
            // on the equal lengths established by check_target.
            const std::span<const double> value(&t.values[j], 1);
            auto stored = sw::frame_set_data(**frame, key, sw::slice_copy(value), std::span<const double>(grid));
            if (!stored) return Err{stored.error()};
            sw::index_key_frame(store.collection, key, one);
            const std::span<const double> band_point =
                band->has_value() ? std::span<const double>(&(**band)[j], 1) : std::span<const double>{};
            sw::ingest_target_entry(tw, (*frame)->uid, key, value, std::span<const double>(&t.tolerances[j], 1),
                                    store_kind(t.kind), norm.mode, norm.norm_factor, band_point, t.weight,
                                    t.normalize_count, count, t.integral);
        }
    }

    // 5. Export, grouped by frame in ascending frame number.
    std::vector<std::pair<std::uint64_t, std::vector<Exported>>> groups;
    sw::walk_target_entries(tw, [&](std::uint64_t uid, const sw::SharedArray& grid, const sw::CurveKey& key,
                                    const sw::TargetEntry& entry) {
        // Only the last group is compared, so the entries of a frame end up together when the walk
        // yields them one after another.
        if (groups.empty() || groups.back().first != uid) groups.push_back({uid, {}});
        const sw::CurveKeyTexts texts = sw::curve_key_texts(key);
        groups.back().second.push_back({key.angle, texts.polarisation, texts.type, grid, entry});
    });
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Indexed like groups after the sort. From here on groups must not be reordered or resized,
    // because the match lists keep pointers into it.
    std::vector<bool> matched(groups.size(), false);
    // Frames matched so far form a prefix in the usual case (each target meets
    // its own frame first): searches start after it.
    std::size_t first_open = 0;
    auto advance_open = [&] {
        while (first_open < groups.size() && matched[first_open]) ++first_open;
    };

    // 6. Each spectral target finds its entry.
    std::vector<const Exported*> spectral_match(set.spectral.size());
    for (std::size_t ti = 0; ti < set.spectral.size(); ++ti) {
        const SpectralTarget& t = set.spectral[ti];
        advance_open();
        for (std::size_t g = first_open; g < groups.size() && !spectral_match[ti]; ++g) {
            // A spectral target stores one entry in its frame. An angular target with a single
            // angle does too, so the labels, angle and grid below have to tell them apart.
            if (matched[g] || groups[g].second.size() != 1) continue;
            const Exported& e = groups[g].second[0];
            // The angle must be equal, not merely close, while the grid points are allowed the
            // close_to margin.
            if (e.spectral != t.spectral || e.polarization != t.polarization || !(e.angle == t.angle)) continue;
            if (e.grid->size() != t.wavelengths.size()) continue;
            bool near = true;
            for (std::size_t i = 0; i < t.wavelengths.size() && near; ++i)
                near = close_to((*e.grid)[i], t.wavelengths[i]);
            if (!near) continue;
            // A frame is used up by its first match, so two identical targets are paired with two
            // different frames.
            matched[g] = true;
            spectral_match[ti] = &e;
        }
        if (!spectral_match[ti])
            return Err{fmt::format("compile_merit_spec: no exported entry matches a spectral target (spectral={}, "
                                   "polarization={}, angle={}).",
                                   quote_text(t.spectral), quote_text(t.polarization), fmt_debug(t.angle))};
    }

    // 7. Each angular target finds its entries, ordered by angle.
    std::vector<std::vector<const Exported*>> angular_match(set.angular.size());
    for (std::size_t ti = 0; ti < set.angular.size(); ++ti) {
        const AngularTarget& t = set.angular[ti];
        // Both sides are sorted so they can be compared position by position: angles written as
        // {45, 0} become {0, 45} and meet the entries in that order. The document's own list stays
        // as it was.
        std::vector<double> want = t.angles;
        std::sort(want.begin(), want.end());
        bool found = false;
        advance_open();
        for (std::size_t g = first_open; g < groups.size() && !found; ++g) {
            // The entry count must equal the angle count, which also keeps the index into want
            // within range.
            if (matched[g] || groups[g].second.size() != want.size()) continue;
            std::vector<const Exported*> entries;
            for (const Exported& e : groups[g].second) entries.push_back(&e);
            // Equal angles (0.0 and -0.0) keep a fixed order: the negative zero first.
            std::stable_sort(entries.begin(), entries.end(), [](const Exported* a, const Exported* b) {
                if (a->angle != b->angle) return a->angle < b->angle;
                return std::signbit(a->angle) && !std::signbit(b->angle);
            });
            bool ok = true;
            for (std::size_t i = 0; i < entries.size() && ok; ++i) {
                const Exported& e = *entries[i];
                ok = close_to(e.angle, want[i]) && e.spectral == t.spectral && e.polarization == t.polarization &&
                     e.grid->size() == 1 && close_to((*e.grid)[0], t.wavelength);
            }
            if (!ok) continue;
            matched[g] = true;
            // The pointers keep their sorted order, so the rows of an angular target come out by
            // rising angle, not in the order written.
            angular_match[ti] = std::move(entries);
            found = true;
        }
        if (!found)
            return Err{fmt::format("compile_merit_spec: no exported entries match an angular target (spectral={}, "
                                   "polarization={}, wavelength={}).",
                                   quote_text(t.spectral), quote_text(t.polarization), fmt_debug(t.wavelength))};
    }

    // 8. The spec and its environments.
    if (!set.environments.empty()) {
        // The spec learns its environments before rows arrive, since each row refers to one by
        // index. The unnamed case sets a count of one, matching the single "default" in the
        // roster.
        if (Status st = cc.spec.set_roster(set.environments); !st) return Err{st.error()};
    } else if (Status st = cc.spec.set_n_envs(1); !st) {
        return Err{st.error()};
    }

    // 9. Target rows: spectral targets, then the angles of the angular targets.
    for (std::size_t ti = 0; ti < set.spectral.size(); ++ti)
        if (Status st = cc.push_row(*spectral_match[ti], set.spectral[ti], fmt::format("spectral[{}]", ti)); !st)
            return Err{st.error()};
    for (std::size_t ti = 0; ti < set.angular.size(); ++ti)
        for (const Exported* e : angular_match[ti])
            if (Status st = cc.push_row(*e, set.angular[ti], fmt::format("angular[{}]", ti)); !st)
                return Err{st.error()};

    // 10. Colour demands.
    for (std::size_t ci = 0; ci < set.color.size(); ++ci) {
        const ColorTargetJson& c = set.color[ci];
        // The demand is compiled from the colour record alone; its key and environment indices
        // depend on this run and are filled in below.
        auto demand = compile_color_demand(c);
        if (!demand) return Err{demand.error()};
        const std::uint32_t key = cc.intern_key_group(c.angle, c.curve);
        auto env = cc.environment_index(c.environment, fmt::format("color[{}]", ci));
        if (!env) return Err{env.error()};
        demand->key_idx = key;
        demand->env_idx = *env;
        if (Status st = cc.spec.push_color_demand(std::move(*demand)); !st)
            return Err{"compile_merit_spec: " + st.error()};
    }
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(cc.spec);
}

// ---------------------------------------------------------------------------
// Row checks of the validation entry

namespace {

// Returns the message of the first rule a row breaks, or nothing when it passes. It shares no
// state with the compilation and stores nothing.
template <class T>
std::optional<std::string> check_row(const T& t, std::size_t points) {
    const std::size_t n = t.values.size();
    if (points != n || t.tolerances.size() != n) return std::string("target shape mismatch.");
    if (!finite_nonneg(t.weight)) return fmt::format("weight must be finite and >= 0 (got {}).", fmt_plain(t.weight));
    if (t.integral && t.normalize_count)
        return std::string("integral targets reject normalize_count (the mean already is one).");
    if (!parse_target_kind(t.kind)) return std::string("Invalid kind (use 'e', 'a', 'b', 'r', or 'c').");
    if (t.band) {
        // A NaN half-width is refused like a negative one: it would make every
        // residual of its point NaN.
        auto bad = [](double b) { return !(b >= 0.0); };
        if (const double* x = std::get_if<double>(&*t.band)) {
            if (bad(*x)) return std::string("band must be >= 0.");
        } else {
            const auto& list = std::get<std::vector<double>>(*t.band);
            // A list may hold one half-width or one per point: for five points, lengths 1 and 5
            // pass and length 3 is refused.
            if (list.size() != 1 && list.size() != n) return std::string("band shape mismatch.");
            for (double b : list)
                if (bad(b)) return std::string("band must be >= 0.");
        }
    }
    return std::nullopt;
}

}  // namespace

// Stops at the first message, so a later bad row stays unreported until the earlier one is
// corrected. Colour targets are not examined.
std::optional<std::string> check_target_rows(const TargetSet& set) {
    for (const SpectralTarget& t : set.spectral)
        if (auto p = check_row(t, t.wavelengths.size())) return p;
    for (const AngularTarget& t : set.angular)
        if (auto p = check_row(t, t.angles.size())) return p;
    return std::nullopt;
}

}  // namespace corlith
