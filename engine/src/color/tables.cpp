/*
 * Supplies CIE tables from two sources: JSON embedded in the program and JSON text given by a
 * caller. The embedded pair is parsed, checked and stored once behind a once_flag, and later calls
 * share that result. Caller text goes through parse_cie_tables, whose columns xyz_column_names can
 * then search for a matching x, y, z set. Bad input comes back as an Err with a message, whereas
 * bad embedded data is a fault.
 */
#include "color/tables.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/json.hpp"

namespace corlith::color {
namespace {

#include "color/cie_data.inc"

// Reads one object whose named members are arrays of numbers. Members with
// other keys are skipped; a missing or repeated named member is a failure.
Result<std::map<std::string, std::vector<double>>> read_columns(std::string_view text,
                                                               std::initializer_list<const char*> keys) {
    std::set<std::string> wanted(keys.begin(), keys.end());
    std::set<std::string> seen;
    std::string repeated;
    Json doc;
    try {
        doc = Json::parse(text.begin(), text.end(),
                          [&](int depth, Json::parse_event_t event, Json& parsed) {
                              // Repeats have to be caught while parsing, because the finished
                              // object holds one value per key. Depth 1 limits the test to keys of
                              // the outermost object, so the same name inside a nested object is
                              // not counted.
                              if (depth == 1 && event == Json::parse_event_t::key) {
                                  const std::string& k = parsed.get_ref<const std::string&>();
                                  // insert reports false when the key was already seen. Only the
                                  // first repeated name is kept for the message.
                                  if (wanted.count(k) && !seen.insert(k).second && repeated.empty()) repeated = k;
                              }
                              return true;
                          });
    } catch (const Json::exception& e) {
        return Err{e.what()};
    }
    if (!repeated.empty()) return Err{fmt::format("duplicate member '{}'", repeated)};
    if (!doc.is_object()) return Err{"expected an object"};
    std::map<std::string, std::vector<double>> out;
    for (const char* key : keys) {
        auto it = doc.find(key);
        if (it == doc.end()) return Err{fmt::format("missing member '{}'", key)};
        if (!it->is_array()) return Err{fmt::format("member '{}' is not an array", key)};
        std::vector<double> values;
        values.reserve(it->size());
        for (const Json& v : *it) {
            if (!v.is_number()) return Err{fmt::format("member '{}' holds a value that is not a number", key)};
            values.push_back(v.get<double>());
        }
        out.emplace(key, std::move(values));
    }
    return out;
}

// The negated comparison also refuses a NaN that has a neighbour, reporting it as an order error.
// The second loop is still needed for a lone NaN and for infinities: 400 followed by infinity is
// strictly increasing.
std::optional<std::string> check_grid(const std::vector<double>& w, const char* label) {
    for (std::size_t i = 1; i < w.size(); ++i)
        if (!(w[i] > w[i - 1])) return fmt::format("embedded {} default: wavelengths not strictly increasing.", label);
    for (double x : w)
        if (!std::isfinite(x)) return fmt::format("embedded {} default: non-finite wavelength.", label);
    return std::nullopt;
}

// g_defaults is written only inside the call_once below, so readers that have passed it need no
// further lock.
std::once_flag g_defaults_once;
std::optional<CieDefaults> g_defaults;
std::atomic<std::size_t> g_builds{0};

}  // namespace

// sizeof counts the terminating zero, hence the - 1. This works only while the constant is a char
// array; for a pointer it would measure the pointer.
std::string_view embedded_cmf_json() { return {EMBEDDED_CMF_JSON, sizeof(EMBEDDED_CMF_JSON) - 1}; }
std::string_view embedded_d65_json() { return {EMBEDDED_D65_JSON, sizeof(EMBEDDED_D65_JSON) - 1}; }

Result<CieDefaults> build_cie_defaults(std::string_view cmf_json, std::string_view d65_json) {
    auto cmf = read_columns(cmf_json, {"wavelengths", "x", "y", "z"});
    if (!cmf) return Err{"embedded CMF default: invalid JSON: " + cmf.error()};
    auto d65 = read_columns(d65_json, {"wavelengths", "values"});
    if (!d65) return Err{"embedded D65 default: invalid JSON: " + d65.error()};

    // These are references into the parsed maps, and the wavelength and D65 columns are moved out
    // at the end. Any check on them has to come before that.
    auto& cw = (*cmf)["wavelengths"];
    auto& x = (*cmf)["x"];
    auto& y = (*cmf)["y"];
    auto& z = (*cmf)["z"];
    const std::size_t n = cw.size();
    // The CMF and D65 grids are each checked against their own columns only; their lengths may
    // differ from one another.
    if (n < 1 || x.size() != n || y.size() != n || z.size() != n)
        return Err{"embedded CMF default: column length mismatch."};
    auto& dw = (*d65)["wavelengths"];
    auto& dv = (*d65)["values"];
    if (dw.empty() || dv.size() != dw.size()) return Err{"embedded D65 default: column length mismatch."};
    if (auto e = check_grid(cw, "CMF")) return Err{*e};
    if (auto e = check_grid(dw, "D65")) return Err{*e};

    // The index runs on through x, y, z and then the D65 values, leaving out wavelengths. With
    // three CMF rows, the first y value has index 3.
    std::size_t index = 0;
    for (const auto* col : {&x, &y, &z, &dv})
        for (double v : *col) {
            if (!std::isfinite(v))
                return Err{fmt::format("embedded default: non-finite table value at flat index {}.", index)};
            ++index;
        }

    CieDefaults out;
    out.cmf.xyz.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.cmf.xyz[i] = {x[i], y[i], z[i]};
    out.cmf.wavelengths = std::move(cw);
    out.d65.wavelengths = std::move(dw);
    out.d65.values = std::move(dv);
    return out;
}

const CieDefaults& embedded_cie_defaults() {
    // call_once: concurrent first callers wait for the one build; a build that
    // throws leaves the flag unset, so the next call tries again.
    std::call_once(g_defaults_once, [] {
        auto built = build_cie_defaults(embedded_cmf_json(), embedded_d65_json());
        if (!built) fault("embedded CIE defaults are sync-checked: \"" + built.error() + "\"");
        g_defaults.emplace(std::move(built).value());
        // Counted only after the tables are stored, so a build that fails is not included.
        g_builds.fetch_add(1);
    });
    // The optional is filled by the time call_once returns normally, and nothing here resets it,
    // so callers can keep the reference.
    return *g_defaults;
}

std::size_t embedded_cie_builds() { return g_builds.load(); }

Result<std::vector<CieColumn>> parse_cie_tables(std::string_view text) {
    Json doc;
    try {
        doc = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return Err{std::string("CIE table: invalid JSON: ") + e.what()};
    }
    if (!doc.is_object()) return Err{"CIE table: missing 'data' mapping (not a CIE table document)."};
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_object())
        return Err{"CIE table: missing 'data' mapping (not a CIE table document)."};
    if (data->empty()) return Err{"CIE table: 'data' mapping is empty."};

    std::vector<CieColumn> out;
    out.reserve(data->size());
    for (auto it = data->begin(); it != data->end(); ++it) {
        const std::string& name = it.key();
        const Json& col = it.value();
        auto values = col.is_object() ? col.find("values") : col.end();
        // The object test stands first so that values is not dereferenced for a column that is a
        // bare number or array.
        if (!col.is_object() || values == col.end() || !values->is_array())
            return Err{fmt::format("CIE table: column '{}' has no 'values' array.", name)};
        if (values->empty()) return Err{fmt::format("CIE table: column '{}' has no rows.", name)};
        CieColumn c{name, {}};
        c.values.reserve(values->size());
        // Row numbers in the messages start at 0.
        std::size_t row = 0;
        for (const Json& v : *values) {
            if (!v.is_number()) return Err{fmt::format("CIE table: column '{}' row {} is not a number.", name, row)};
            double d = v.get<double>();
            if (!std::isfinite(d)) return Err{fmt::format("CIE table: column '{}' row {} is not finite.", name, row)};
            c.values.push_back(d);
            ++row;
        }
        out.push_back(std::move(c));
    }
    // An empty 'data' mapping was refused above, so front() exists. The first column sets the
    // expected length, and a mismatch is reported against the later one.
    const std::size_t expected = out.front().values.size();
    for (const auto& c : out)
        if (c.values.size() != expected)
            return Err{fmt::format("CIE table: column '{}' has {} rows, expected {}.", c.name, c.values.size(), expected)};
    return out;
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// Groups columns by what follows the letter, then requires exactly one group with all three
// letters. With ascii_lower, "X_10(lambda)" loses its suffix, folds to "x_10", becomes the key
// "x10" and fills slot 0 of group "10".
Result<std::array<std::string, 3>> xyz_column_names(const std::vector<CieColumn>& table, const LowerFn& lower) {
    static constexpr std::string_view kSuffix = "(lambda)";
    // qualifier -> letter index (x, y, z) -> column name
    std::map<std::string, std::array<std::optional<std::string>, 3>> groups;
    for (const auto& col : table) {
        const std::string& name = col.name;
        if (name.size() < kSuffix.size() || std::string_view(name).substr(name.size() - kSuffix.size()) != kSuffix)
            continue;
        std::string folded = lower(std::string_view(name).substr(0, name.size() - kSuffix.size()));
        std::string key;
        key.reserve(folded.size());
        // Dropping separators lets spellings such as "x_2,10" and "x 2 10" meet in one group,
        // "210".
        for (char ch : folded)
            if (ch != ' ' && ch != '\t' && ch != ',' && ch != '_') key.push_back(ch);
        if (key.empty() || (key[0] != 'x' && key[0] != 'y' && key[0] != 'z')) continue;
        // x, y and z are consecutive character codes, so the subtraction gives 0, 1 or 2. The
        // stored name keeps its original spelling, so the caller can look it up in the table.
        groups[key.substr(1)][static_cast<std::size_t>(key[0] - 'x')] = name;
    }
    std::size_t complete = 0;
    // Points into groups, which must not change from here on. It is used only when a single group
    // is complete.
    const std::array<std::optional<std::string>, 3>* found = nullptr;
    for (const auto& [qualifier, letters] : groups)
        if (letters[0] && letters[1] && letters[2]) {
            ++complete;
            found = &letters;
        }
    if (complete == 0) {
        std::string names;
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (i) names += ", ";
            names += table[i].name;
        }
        return Err{fmt::format("CIE table: no XYZ triplet found (columns: {}).", names)};
    }
    if (complete > 1) {
        std::vector<std::string> labels;
        // An empty qualifier comes from plain names such as "x(lambda)" and needs a visible label
        // in the message.
        for (const auto& g : groups) labels.push_back(g.first.empty() ? "(bare)" : g.first);
        std::sort(labels.begin(), labels.end());
        std::string joined;
        for (const auto& l : labels) {
            if (!joined.empty()) joined += ", ";
            joined += l;
        }
        return Err{fmt::format("CIE table: ambiguous XYZ triplets ({}) \u2014 qualify explicitly.", joined)};
    }
    return std::array<std::string, 3>{*(*found)[0], *(*found)[1], *(*found)[2]};
}

}  // namespace corlith::color
