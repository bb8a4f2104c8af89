#include "structure/state.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/format.hpp"

namespace corlith {

Status check_schema_version(const Json& document, std::string_view what) {
    const Json* v = nullptr;
    if (document.is_object()) {
        auto it = document.find("schema_version");
        if (it != document.end()) v = &*it;
    }
    // Only a non-negative JSON integer is a tag: 2.0, "2", -1 and null are not.
    if (v == nullptr || !v->is_number_unsigned())
        return Err{fmt::format("{}: missing schema_version tag (malformed state).", what)};
    const std::uint64_t version = v->get<std::uint64_t>();
    if (version == 0)
        return Err{fmt::format("{}: schema_version {} unsupported (this code reads up to {}); refusing a stale state.",
                               what, version, STATE_SCHEMA_VERSION)};
    if (version > STATE_SCHEMA_VERSION)
        return Err{fmt::format("{}: schema_version {} unsupported (this code reads up to {}); refusing a state "
                               "written by a newer build - upgrade corlith to read it.",
                               what, version, STATE_SCHEMA_VERSION)};
    return ok_status();
}

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_float: {
            // Plain digits from 0.00001 up to 1e16, exponent form outside.
            const double x = v.get<double>();
            const double ax = std::fabs(x);
            if (ax >= 1e-5 && ax < 1e-4) return fmt::format("floating point `{}`", fmt_plain(x));
            return fmt::format("floating point `{}`", fmt_debug(x));
        }
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace corlith
