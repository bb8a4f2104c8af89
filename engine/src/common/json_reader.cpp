#include "common/json_reader.hpp"

#include <charconv>
#include <limits>

#include "common/format.hpp"
#include "common/utf8.hpp"

namespace corlith {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string invalid_text(const char* what, const Json& found, std::string_view expected) {
    std::string m = what;
    m += describe_found(found);
    m += ", expected ";
    m.append(expected);
    return m;
}

// Whether a decimal token that from_chars found out of range lies below the
// double range (a signed zero) rather than above it: the decimal exponent of
// its first non-zero digit is negative.
bool underflows(std::string_view tok) {
    std::size_t i = 0;
    if (i < tok.size() && tok[i] == '-') ++i;
    long long lead = 0;
    bool found = false;
    std::size_t int_start = i;
    while (i < tok.size() && is_digit(tok[i])) ++i;
    if (!(i - int_start == 1 && tok[int_start] == '0')) {
        lead = static_cast<long long>(i - int_start) - 1;
        found = true;
    }
    if (i < tok.size() && tok[i] == '.') {
        ++i;
        long long zeros = 0;
        while (i < tok.size() && is_digit(tok[i])) {
            if (!found && tok[i] != '0') {
                lead = -(zeros + 1);
                found = true;
            }
            if (!found) ++zeros;
            ++i;
        }
    }
    long long exp = 0;
    if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
        while (i < tok.size() && is_digit(tok[i])) {
            if (exp < 1'000'000'000) exp = exp * 10 + (tok[i] - '0');
            ++i;
        }
        if (neg) exp = -exp;
    }
    return lead + exp < 0;
}

// Whether the floating-point unit rounds to nearest (the shortcut of
// scan_number holds only then; a full conversion follows the mode it finds).
bool rounds_to_nearest() {
    static volatile float tiny = std::numeric_limits<float>::min();
    const float t = tiny;
    return t + 1.0f == 1.0f - t;
}

// Exact powers of ten as doubles.
constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

namespace {

constexpr std::size_t RELEASE_MAX_DEPTH = 256;

void release_nested(Json& value, std::size_t depth) {
    if (depth >= RELEASE_MAX_DEPTH) return;
    if (auto* items = value.get_ptr<Json::array_t*>()) {
        for (Json& item : *items)
            if (item.is_structured()) release_nested(item, depth + 1);
        items->clear();
    } else if (auto* members = value.get_ptr<Json::object_t*>()) {
        for (auto& [key, member] : *members)
            if (member.is_structured()) release_nested(member, depth + 1);
        members->clear();
    }
}

}  // namespace

void release_json(Json& value) {
    release_nested(value, 0);
    value = nullptr;
}

double JsonNumber::to_f64() const {
    switch (kind) {
        case Kind::U64: return static_cast<double>(u);
        case Kind::I64: return static_cast<double>(i);
        default: return f;
    }
}

Json JsonNumber::to_json() const {
    switch (kind) {
        case Kind::U64: return Json(u);
        case Kind::I64: return Json(i);
        default: return Json(f);
    }
}

JsonReader::JsonReader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {
    first_.reserve(max_depth < 256 ? max_depth : 256);
}

JsonReader::Position JsonReader::position_at(std::size_t offset) const {
    if (offset > text_.size()) offset = text_.size();
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < offset; ++k) {
        const unsigned char c = static_cast<unsigned char>(text_[k]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

Err JsonReader::error_at(std::size_t offset, std::string_view message) const {
    Position p = position_at(offset);
    std::string m(message);
    m += " at line ";
    m += std::to_string(p.line);
    m += " column ";
    m += std::to_string(p.column);
    return Err{std::move(m)};
}

void JsonReader::skip_ws() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++pos_;
    }
}

Result<JsonKind> JsonReader::peek() {
    skip_ws();
    start_ = pos_;
    if (pos_ >= text_.size()) return err("EOF while parsing a value");
    switch (text_[pos_]) {
        case 'n': return JsonKind::Null;
        case 't':
        case 'f': return JsonKind::Bool;
        case '"': return JsonKind::String;
        case '[': return JsonKind::Array;
        case '{': return JsonKind::Object;
        default:
            if (text_[pos_] == '-' || is_digit(text_[pos_])) return JsonKind::Number;
            return err("expected value");
    }
}

Result<bool> JsonReader::take_null() {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (*k != JsonKind::Null) return false;
    if (auto s = parse_literal("null"); !s) return Err{s.error()};
    return true;
}

Status JsonReader::parse_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return ok_status();
    }
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (pos_ + k >= text_.size()) return error_at(pos_ + k, "EOF while parsing a value");
        if (text_[pos_ + k] != word[k]) return error_at(pos_ + k, "expected ident");
    }
    return err("expected ident");  // not reached
}

Status JsonReader::read_null() {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (*k != JsonKind::Null) return err("expected value");
    return parse_literal("null");
}

Result<bool> JsonReader::read_bool() {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (*k != JsonKind::Bool) return err("expected value");
    const bool v = text_[pos_] == 't';
    if (auto s = parse_literal(v ? "true" : "false"); !s) return Err{s.error()};
    return v;
}

Result<JsonNumber> JsonReader::read_number() {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (*k != JsonKind::Number) return err("expected value");
    return parse_number();
}

Result<JsonNumber> JsonReader::parse_number() {
    JsonNumber num;
    std::size_t at = 0;
    if (const char* e = scan_number(num, at)) return error_at(at, e);
    return num;
}

const char* JsonReader::scan_number(JsonNumber& num, std::size_t& err_at) {
    // A local cursor: the text's characters could alias the reader's members.
    const char* const t = text_.data();
    const std::size_t n = text_.size();
    const std::size_t s = pos_;
    std::size_t i = pos_;
    auto fail = [&](std::size_t at, const char* message) {
        pos_ = i;
        err_at = at;
        return message;
    };
    // The decimal's significand while it has at most 19 significant digits
    // (leading zeros are not counted), for the shortcut below.
    std::uint64_t w = 0;
    std::size_t sig = 0;
    auto take_run = [&] {  // a run of digits, all significant
        const std::size_t run = i;
        for (; i < n && is_digit(t[i]); ++i)
            if (sig + (i - run) < 19) w = w * 10 + static_cast<std::uint64_t>(t[i] - '0');
        sig += i - run;
    };
    const bool neg = t[i] == '-';
    if (neg) ++i;
    if (i >= n) return fail(i, "EOF while parsing a value");
    if (t[i] == '0') {
        ++i;
    } else if (is_digit(t[i])) {
        take_run();
    } else {
        return fail(i, "invalid number");
    }
    const std::size_t int_end = i;
    bool integral = true;
    std::size_t frac = 0;  // digits after the point
    if (i < n && t[i] == '.') {
        ++i;
        if (i >= n) return fail(i, "EOF while parsing a value");
        if (!is_digit(t[i])) return fail(i, "invalid number");
        const std::size_t frac_start = i;
        if (sig == 0)
            while (i < n && t[i] == '0') ++i;
        take_run();
        frac = i - frac_start;
        integral = false;
    }
    long exp = 0;
    bool short_exp = true;  // at most 6 exponent digits
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool exp_neg = false;
        if (i < n && (t[i] == '+' || t[i] == '-')) exp_neg = t[i++] == '-';
        if (i >= n) return fail(i, "EOF while parsing a value");
        if (!is_digit(t[i])) return fail(i, "invalid number");
        const std::size_t es = i;
        for (; i < n && is_digit(t[i]); ++i)
            if (i - es < 6) exp = exp * 10 + (t[i] - '0');
        short_exp = i - es <= 6;
        if (exp_neg) exp = -exp;
        integral = false;
    }
    pos_ = i;
    if (integral) {
        std::uint64_t mag = 0;
        bool overflow = false;
        for (std::size_t k2 = s + (neg ? 1 : 0); k2 < int_end; ++k2) {
            const std::uint64_t d = static_cast<std::uint64_t>(t[k2] - '0');
            if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                overflow = true;
                break;
            }
            mag = mag * 10 + d;
        }
        constexpr std::uint64_t I64_MIN_MAG = std::uint64_t{1} << 63;
        if (!overflow && !neg) {
            num.kind = JsonNumber::Kind::U64;
            num.u = mag;
            return nullptr;
        }
        if (!overflow && mag <= I64_MIN_MAG) {
            num.kind = JsonNumber::Kind::I64;
            num.i = mag == I64_MIN_MAG ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
            return nullptr;
        }
    }
    num.kind = JsonNumber::Kind::F64;
    // The shortcut: a significand up to 2^53 and a power of ten up to 10^22
    // are both exact doubles, so one correctly rounded multiply or divide
    // gives the nearest double of the decimal, as the full conversion does.
    const long q = exp - static_cast<long>(frac);
    if (sig <= 19 && short_exp && w <= (std::uint64_t{1} << 53) && q >= -22 && q <= 22 && rounds_to_nearest()) {
        const double d = q < 0 ? static_cast<double>(w) / POW10[-q] : static_cast<double>(w) * POW10[q];
        num.f = neg ? -d : d;
        return nullptr;
    }
    const std::string_view tok = text_.substr(s, i - s);
    double d = 0.0;
    auto res = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
        if (!underflows(tok)) return fail(s, "number out of range");
        d = neg ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != tok.data() + tok.size()) {
        return fail(s, "invalid number");
    }
    num.f = d;
    return nullptr;
}

Status JsonReader::parse_string(std::string_view& out, std::string& buf) {
    std::size_t at = 0;
    if (const char* e = scan_string(out, buf, at)) return error_at(at, e);
    return ok_status();
}

const char* JsonReader::scan_string(std::string_view& out, std::string& buf, std::size_t& err_at) {
    const std::size_t n = text_.size();
    auto fail = [&err_at](std::size_t at, const char* message) {
        err_at = at;
        return message;
    };
    ++pos_;  // opening quote
    const std::size_t s = pos_;
    bool escaped = false;
    while (true) {
        if (!escaped) {
            // plain ASCII runs need no other test (a local cursor: the text's
            // characters could alias the reader's members)
            const char* const t = text_.data();
            std::size_t i = pos_;
            while (i < n) {
                const unsigned char c = static_cast<unsigned char>(t[i]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++i;
            }
            pos_ = i;
        }
        if (pos_ >= n) return fail(pos_, "EOF while parsing a string");
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') break;
        if (c == '\\') {
            if (!escaped) {
                buf.assign(text_.data() + s, pos_ - s);
                escaped = true;
            }
            ++pos_;
            if (pos_ >= n) return fail(pos_, "EOF while parsing a string");
            const char e = text_[pos_];
            switch (e) {
                case '"': buf += '"'; break;
                case '\\': buf += '\\'; break;
                case '/': buf += '/'; break;
                case 'b': buf += '\b'; break;
                case 'f': buf += '\f'; break;
                case 'n': buf += '\n'; break;
                case 'r': buf += '\r'; break;
                case 't': buf += '\t'; break;
                case 'u': {
                    auto hex4 = [&](std::size_t at, char32_t& v) -> const char* {
                        v = 0;
                        for (std::size_t k = 0; k < 4; ++k) {
                            if (at + k >= n) return fail(at + k, "EOF while parsing a string");
                            const int h = hex_value(text_[at + k]);
                            if (h < 0) return fail(at + k, "invalid escape");
                            v = (v << 4) | static_cast<char32_t>(h);
                        }
                        return nullptr;
                    };
                    char32_t cp = 0;
                    if (const char* bad = hex4(pos_ + 1, cp)) return bad;
                    const std::size_t esc_start = pos_ - 1;
                    pos_ += 4;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(esc_start, "lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (text_.substr(pos_ + 1, 2) != "\\u")
                            return fail(esc_start, "lone leading surrogate in hex escape");
                        char32_t lo = 0;
                        if (const char* bad = hex4(pos_ + 3, lo)) return bad;
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail(esc_start, "lone leading surrogate in hex escape");
                        pos_ += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(buf, cp);
                    break;
                }
                default: return fail(pos_, "invalid escape");
            }
            ++pos_;
            continue;
        }
        if (c < 0x20) return fail(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
        std::size_t len = 1;
        if (c >= 0x80) {
            char32_t cp = 0;
            len = decode_utf8(text_, pos_, cp);
            if (len == 0) return fail(pos_, "invalid UTF-8 in string");
        }
        if (escaped) buf.append(text_.data() + pos_, len);
        pos_ += len;
    }
    out = escaped ? std::string_view(buf) : text_.substr(s, pos_ - s);
    ++pos_;  // closing quote
    return nullptr;
}

Result<std::string> JsonReader::read_string() {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (*k != JsonKind::String) return err("expected value");
    std::string_view v;
    std::string buf;
    if (auto st = parse_string(v, buf); !st) return Err{st.error()};
    if (v.data() == buf.data()) return buf;
    return std::string(v);
}

Result<Json> JsonReader::scalar_json() {
    auto k = peek();
    if (!k) return Err{k.error()};
    switch (*k) {
        case JsonKind::Null: {
            if (auto st = read_null(); !st) return Err{st.error()};
            return Json(nullptr);
        }
        case JsonKind::Bool: {
            auto b = read_bool();
            if (!b) return Err{b.error()};
            return Json(*b);
        }
        case JsonKind::Number: {
            auto num = read_number();
            if (!num) return Err{num.error()};
            return num->to_json();
        }
        case JsonKind::String: {
            auto s = read_string();
            if (!s) return Err{s.error()};
            return Json(std::move(*s));
        }
        case JsonKind::Array: return Json::array();
        case JsonKind::Object: return Json::object();
    }
    return Json();
}

Err JsonReader::invalid_type(std::string_view expected) {
    auto found = scalar_json();
    if (!found) return Err{found.error()};
    const std::size_t at = start_;
    return error_at(at, invalid_text("invalid type: ", *found, expected));
}

Result<double> JsonReader::read_f64(std::string_view expected) {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (*k != JsonKind::Number) return invalid_type(expected);
    auto num = parse_number();
    if (!num) return Err{num.error()};
    return num->to_f64();
}

namespace {

// The integer a number holds, range-checked as that integer: never truncated.
template <class T>
Result<T> integer_of(const JsonReader& r, std::size_t at, const JsonNumber& num, std::string_view expected) {
    using L = std::numeric_limits<T>;
    switch (num.kind) {
        case JsonNumber::Kind::F64:
            return r.error_at(at, invalid_text("invalid type: ", Json(num.f), expected));
        case JsonNumber::Kind::U64:
            if (num.u > static_cast<std::uint64_t>(L::max()))
                return r.error_at(at, invalid_text("invalid value: ", Json(num.u), expected));
            return static_cast<T>(num.u);
        case JsonNumber::Kind::I64:
            if constexpr (L::is_signed) {
                if (num.i < static_cast<std::int64_t>(L::min()))
                    return r.error_at(at, invalid_text("invalid value: ", Json(num.i), expected));
                return static_cast<T>(num.i);
            } else {
                return r.error_at(at, invalid_text("invalid value: ", Json(num.i), expected));
            }
    }
    return T{};
}

}  // namespace

#define CORLITH_READ_INTEGER(T)                                   \
    auto k = peek();                                              \
    if (!k) return Err{k.error()};                                \
    if (*k != JsonKind::Number) return invalid_type(expected);    \
    const std::size_t at = start_;                                \
    auto num = parse_number();                                    \
    if (!num) return Err{num.error()};                            \
    return integer_of<T>(*this, at, *num, expected);

Result<std::int32_t> JsonReader::read_i32(std::string_view expected) { CORLITH_READ_INTEGER(std::int32_t) }
Result<std::int64_t> JsonReader::read_i64(std::string_view expected) { CORLITH_READ_INTEGER(std::int64_t) }
Result<std::uint32_t> JsonReader::read_u32(std::string_view expected) { CORLITH_READ_INTEGER(std::uint32_t) }
Result<std::uint64_t> JsonReader::read_u64(std::string_view expected) { CORLITH_READ_INTEGER(std::uint64_t) }

#undef CORLITH_READ_INTEGER

Result<bool> JsonReader::read_bool_as(std::string_view expected) {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (*k != JsonKind::Bool) return invalid_type(expected);
    return read_bool();
}

Result<std::string> JsonReader::read_string_as(std::string_view expected) {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (*k != JsonKind::String) return invalid_type(expected);
    return read_string();
}

Status JsonReader::open(char bracket) {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (text_[pos_] != bracket) return err("expected value");
    if (first_.size() >= max_depth_) return err("recursion limit exceeded");
    first_.push_back(1);
    ++pos_;
    return ok_status();
}

Status JsonReader::begin_array() { return open('['); }
Status JsonReader::begin_object() { return open('{'); }

Result<bool> JsonReader::next_element() {
    skip_ws();
    if (pos_ >= text_.size()) return err("EOF while parsing a list");
    const char c = text_[pos_];
    if (c == ']') {
        close_ = pos_++;
        first_.pop_back();
        return false;
    }
    if (first_.back()) {
        first_.back() = 0;
        return true;
    }
    if (c != ',') return err("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return err("EOF while parsing a value");
    if (text_[pos_] == ']') return err("trailing comma");
    return true;
}

Status JsonReader::end_array() {
    skip_ws();
    if (pos_ >= text_.size()) return err("EOF while parsing a list");
    const char c = text_[pos_];
    if (c == ']') {
        close_ = pos_++;
        first_.pop_back();
        return ok_status();
    }
    if (c == ',' && !first_.back()) return err("trailing characters");
    return err("expected `,` or `]`");
}

Status JsonReader::end_object(std::string_view on_comma) {
    skip_ws();
    if (pos_ >= text_.size()) return err("EOF while parsing an object");
    const char c = text_[pos_];
    if (c == '}') {
        close_ = pos_++;
        first_.pop_back();
        return ok_status();
    }
    if (c == ',' && !first_.back()) return err(on_comma);
    return err("expected `,` or `}`");
}

Result<bool> JsonReader::next_key() {
    skip_ws();
    if (pos_ >= text_.size()) return err("EOF while parsing an object");
    char c = text_[pos_];
    if (c == '}') {
        close_ = pos_++;
        first_.pop_back();
        return false;
    }
    if (first_.back()) {
        first_.back() = 0;
    } else {
        if (c != ',') return err("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return err("EOF while parsing a value");
        c = text_[pos_];
        if (c == '}') return err("trailing comma");
    }
    if (c != '"') return err("key must be a string");
    key_start_ = pos_;
    if (auto st = parse_string(key_, key_buf_); !st) return Err{st.error()};
    skip_ws();
    if (pos_ >= text_.size()) return err("EOF while parsing an object");
    if (text_[pos_] != ':') return err("expected `:`");
    ++pos_;
    return true;
}

Status JsonReader::skip_value_impl() {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (*k == JsonKind::Array) {
        if (auto st = begin_array(); !st) return st;
        while (true) {
            auto more = next_element();
            if (!more) return Err{more.error()};
            if (!*more) return ok_status();
            if (auto st = skip_value_impl(); !st) return st;
        }
    }
    if (*k == JsonKind::Object) {
        if (auto st = begin_object(); !st) return st;
        while (true) {
            auto more = next_key();
            if (!more) return Err{more.error()};
            if (!*more) return ok_status();
            if (auto st = skip_value_impl(); !st) return st;
        }
    }
    if (*k == JsonKind::String) {
        std::string_view v;
        return parse_string(v, key_buf_);
    }
    auto s = scalar_json();
    if (!s) return Err{s.error()};
    return ok_status();
}

Status JsonReader::skip_value() { return skip_value_impl(); }

Result<Json> JsonReader::read_value_impl() {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (*k == JsonKind::Array) {
        if (auto st = begin_array(); !st) return Err{st.error()};
        Json arr = Json::array();
        while (true) {
            auto more = next_element();
            if (!more) return Err{more.error()};
            if (!*more) return arr;
            auto v = read_value_impl();
            if (!v) return v;
            arr.push_back(std::move(*v));
        }
    }
    if (*k == JsonKind::Object) {
        if (auto st = begin_object(); !st) return Err{st.error()};
        Json obj = Json::object();
        while (true) {
            auto more = next_key();
            if (!more) return Err{more.error()};
            if (!*more) return obj;
            std::string key(key_);
            auto v = read_value_impl();
            if (!v) return v;
            obj[std::move(key)] = std::move(*v);
        }
    }
    return scalar_json();
}

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The offset of the first character at or after i that is not white space (a
// local cursor: the text's characters could alias the reader's members).
inline std::size_t skip_ws_from(std::string_view text, std::size_t i) {
    const char* const t = text.data();
    const std::size_t n = text.size();
    while (i < n && is_ws(t[i])) ++i;
    return i;
}

// Constructs the number in place, at the end of a JSON array. (Made from its
// kind and then set: the library's constructor from a number first destroys
// the value it is building.)
inline void emplace_number(Json::array_t& items, const JsonNumber& num) {
    switch (num.kind) {
        case JsonNumber::Kind::U64:
            *items.emplace_back(Json::value_t::number_unsigned).get_ptr<Json::number_unsigned_t*>() = num.u;
            break;
        case JsonNumber::Kind::I64:
            *items.emplace_back(Json::value_t::number_integer).get_ptr<Json::number_integer_t*>() = num.i;
            break;
        default: *items.emplace_back(Json::value_t::number_float).get_ptr<Json::number_float_t*>() = num.f; break;
    }
}

}  // namespace


bool JsonReader::build_value(Json& out, std::size_t depth) {
    const std::size_t n = text_.size();
    pos_ = skip_ws_from(text_, pos_);
    if (pos_ >= n) return false;
    start_ = pos_;
    std::size_t err_at = 0;
    const char first = text_[pos_];
    if (first == '[') {
        if (depth >= max_depth_) return false;
        ++pos_;
        out = Json::array();
        auto& items = *out.get_ptr<Json::array_t*>();
        pos_ = skip_ws_from(text_, pos_);
        if (pos_ < n && text_[pos_] == ']') {
            close_ = pos_++;
            return true;
        }
        // A leading run of numbers (the bulk of tables) is gathered first, so
        // that the array is allocated once at its final size.
        const std::size_t base = numbers_.size();
        auto flush = [&] {
            items.reserve(items.size() + numbers_.size() - base);
            for (std::size_t k = base; k < numbers_.size(); ++k) emplace_number(items, numbers_[k]);
            numbers_.resize(base);
        };
        bool gathering = true;
        while (true) {
            pos_ = skip_ws_from(text_, pos_);
            if (pos_ >= n) return false;
            const char c = text_[pos_];
            if (gathering && (c == '-' || is_digit(c))) {
                start_ = pos_;
                if (scan_number(numbers_.emplace_back(), err_at)) return false;
            } else {
                if (gathering) {
                    flush();
                    gathering = false;
                }
                // Built in its slot: a nested value is never moved after reading.
                items.emplace_back();
                if (!build_value(items.back(), depth + 1)) return false;
            }
            pos_ = skip_ws_from(text_, pos_);
            if (pos_ >= n) return false;
            const char sep = text_[pos_];
            if (sep == ']') {
                if (gathering) flush();
                close_ = pos_++;
                return true;
            }
            if (sep != ',') return false;
            ++pos_;
        }
    }
    if (first == '{') {
        if (depth >= max_depth_) return false;
        ++pos_;
        out = Json::object();
        auto& members = *out.get_ptr<Json::object_t*>();
        pos_ = skip_ws_from(text_, pos_);
        if (pos_ < n && text_[pos_] == '}') {
            close_ = pos_++;
            return true;
        }
        while (true) {
            if (pos_ >= n || text_[pos_] != '"') return false;
            std::string_view key;
            if (scan_string(key, key_buf_, err_at)) return false;
            pos_ = skip_ws_from(text_, pos_);
            if (pos_ >= n || text_[pos_] != ':') return false;
            ++pos_;
            // A repeated key's slot is overwritten: the last value wins.
            auto slot = members.lower_bound(key);
            if (slot == members.end() || slot->first != key) slot = members.emplace_hint(slot, key, nullptr);
            if (!build_value(slot->second, depth + 1)) return false;
            pos_ = skip_ws_from(text_, pos_);
            if (pos_ >= n) return false;
            const char sep = text_[pos_];
            if (sep == '}') {
                close_ = pos_++;
                return true;
            }
            if (sep != ',') return false;
            ++pos_;
            pos_ = skip_ws_from(text_, pos_);
        }
    }
    if (first == '"') {
        std::string_view v;
        if (scan_string(v, key_buf_, err_at)) return false;
        out = std::string(v);
        return true;
    }
    if (first == 'n' || first == 't' || first == 'f') {
        const std::string_view word = first == 'n' ? "null" : first == 't' ? "true" : "false";
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        if (first == 'n')
            out = nullptr;
        else
            out = first == 't';
        return true;
    }
    if (first != '-' && !is_digit(first)) return false;
    JsonNumber num;
    if (scan_number(num, err_at)) return false;
    switch (num.kind) {
        case JsonNumber::Kind::U64: out = num.u; break;
        case JsonNumber::Kind::I64: out = num.i; break;
        default: out = num.f; break;
    }
    return true;
}

Result<Json> JsonReader::read_value() {
    const std::size_t pos = pos_, start = start_, close = close_;
    Json out;
    numbers_.clear();
    if (build_value(out, first_.size())) return out;
    // Malformed somewhere: read again from the start of the value, this time
    // with the error text and its position.
    pos_ = pos;
    start_ = start;
    close_ = close;
    return read_value_impl();
}

Status JsonReader::finish() {
    skip_ws();
    if (pos_ < text_.size()) return err("trailing characters");
    return ok_status();
}

}  // namespace corlith
