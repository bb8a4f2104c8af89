/*
 * Picks the fields of a Group that belong to an error channel and turns one channel's law into
 * random numbers. The const and non-const accessors of Group share two field-selecting templates,
 * so a read and a write reach the same member. The two draw functions keep no state: they take the
 * law and its parameters as arguments and advance the caller's generator, so every result also
 * depends on what was drawn from that generator before.
 */
#include "structure/group.hpp"

#include <fmt/format.h>

namespace corlith {

// The range check comes before the cast, so a code outside the enum never becomes an ErrorType
// here: 2 gives Both, while -1 and 3 come back as an error that quotes the code.
Result<ErrorType> error_type_from_int(std::int32_t code) {
    if (code >= 0 && code <= 2) return static_cast<ErrorType>(code);
    return Err{fmt::format("ErrorType: invalid discriminant {} (valid: {}).", code, "0, 1, 2")};
}

const char* error_channel_name(ErrorChannel ch) {
    switch (ch) {
        case ErrorChannel::Thickness: return "thickness";
        case ErrorChannel::N: return "n";
        case ErrorChannel::K: return "k";
        case ErrorChannel::Roughness: return "roughness";
        case ErrorChannel::InhDelta: return "inh_delta";
        case ErrorChannel::Interface: return "interface";
    }
    fault("error_channel_name: bad channel");
}

ErrorParams default_error_params(ErrorChannel ch) {
    // The same spread fills both absolute fields: the deviation of the Gaussian draw and the range
    // argument of the uniform draw.
    const double spread = ch == ErrorChannel::Roughness ? 0.001 : 0.01;
    ErrorParams p{};
    p.abs_mean_delta_g = 0.0;
    p.abs_std_dev = spread;
    p.rel_mean_delta_g = 0.0;
    p.rel_std_dev = 1.0;
    p.abs_mean_delta_h = 0.0;
    p.abs_variance = spread;
    p.rel_mean_delta_h = 0.0;
    p.rel_variance = 1.0;
    return p;
}

namespace {

// The type and parameter fields of a channel (const or not).
template <class G>
auto& type_field(G& g, ErrorChannel ch) {
    // The deduced return type is a const reference for a const Group and a mutable one otherwise,
    // so one switch serves both accessors.
    switch (ch) {
        case ErrorChannel::Thickness: return g.thickness_error_type;
        case ErrorChannel::N: return g.n_error_type;
        case ErrorChannel::K: return g.k_error_type;
        case ErrorChannel::Roughness: return g.roughness_error_type;
        case ErrorChannel::InhDelta: return g.inh_delta_error_type;
        case ErrorChannel::Interface: return g.interface_error_type;
    }
    fault("Group: bad error channel");
}

template <class G>
auto& params_field(G& g, ErrorChannel ch) {
    switch (ch) {
        case ErrorChannel::Thickness: return g.thickness_error_params;
        case ErrorChannel::N: return g.n_error_params;
        case ErrorChannel::K: return g.k_error_params;
        case ErrorChannel::Roughness: return g.roughness_error_params;
        case ErrorChannel::InhDelta: return g.inh_delta_error_params;
        case ErrorChannel::Interface: return g.interface_error_params;
    }
    fault("Group: bad error channel");
}

}  // namespace

ErrorType Group::error_type(ErrorChannel ch) const { return type_field(*this, ch); }
const ErrorParams& Group::error_params(ErrorChannel ch) const { return params_field(*this, ch); }
// Returns a reference into the group, so assigning to the result changes the law; the const
// overload hands out a copy.
ErrorType& Group::error_type(ErrorChannel ch) { return type_field(*this, ch); }
ErrorParams& Group::error_params(ErrorChannel ch) { return params_field(*this, ch); }

// The draw order below is part of the contract: a seed reproduces a
// realisation only if every implementation takes the same words in the same
// order.
double draw_error(double v, ErrorType type, const ErrorParams& p, ChaCha12Rng& rng) {
    // The result is v + abs + v * rel: v = 2.0 with a = 0.01 and r = 0.1 gives 0.2 + 2.01 = 2.21.
    // Regrouping the floating-point sums can change the last bits of a realisation.
    switch (type) {
        case ErrorType::Gaussian: {
            const double a = sample_normal(rng, p.abs_mean_delta_g, p.abs_std_dev);
            const double r = sample_normal(rng, p.rel_mean_delta_g, p.rel_std_dev);
            return v * r + (a + v);
        }
        case ErrorType::Uniform: {
            // The absolute Gaussian draw is taken and discarded: it advances the
            // generator exactly as the combined law does.
            (void)sample_normal(rng, p.abs_mean_delta_g, p.abs_std_dev);
            const double ua = sample_uniform_symmetric(rng, p.abs_variance);
            const double ur = sample_uniform_symmetric(rng, p.rel_variance);
            return v * ur + (ua + v);
        }
        // Takes both Gaussian draws first, then both uniform ones.
        default: {
            const double a = sample_normal(rng, p.abs_mean_delta_g, p.abs_std_dev);
            const double r = sample_normal(rng, p.rel_mean_delta_g, p.rel_std_dev);
            const double ua = sample_uniform_symmetric(rng, p.abs_variance);
            const double ur = sample_uniform_symmetric(rng, p.rel_variance);
            return v * ur + (((v * r) + (a + v)) + ua);
        }
    }
}

std::pair<double, double> draw_error_terms(ErrorType type, const ErrorParams& p, ChaCha12Rng& rng) {
    switch (type) {
        case ErrorType::Gaussian: {
            const double a = sample_normal(rng, p.abs_mean_delta_g, p.abs_std_dev);
            const double r = sample_normal(rng, p.rel_mean_delta_g, p.rel_std_dev);
            return {a, r};
        }
        // Unlike draw_error, this case takes no discarded Gaussian draw, so the two functions give
        // different uniform numbers from the same generator state.
        case ErrorType::Uniform: {
            const double ua = sample_uniform_symmetric(rng, p.abs_variance);
            const double ur = sample_uniform_symmetric(rng, p.rel_variance);
            return {ua, ur};
        }
        // The draws alternate here (a, ua, r, ur), whereas draw_error takes a, r, ua, ur. With a =
        // 0.01, ua = -0.004, r = 0.5 and ur = 0.1 the terms are 0.006 and 0.6.
        default: {
            const double a = sample_normal(rng, p.abs_mean_delta_g, p.abs_std_dev);
            const double ua = sample_uniform_symmetric(rng, p.abs_variance);
            const double r = sample_normal(rng, p.rel_mean_delta_g, p.rel_std_dev);
            const double ur = sample_uniform_symmetric(rng, p.rel_variance);
            return {a + ua, r + ur};
        }
    }
}

}  // namespace corlith
