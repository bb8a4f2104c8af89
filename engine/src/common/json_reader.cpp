/*
 * Pulls JSON values out of a text through one shared cursor, pos_. A typed read first calls peek,
 * which skips white space, records start_ and names the kind; a parse step then checks the syntax
 * and moves pos_ past the value. Open containers live on the first_ stack: a begin call pushes a
 * flag, and the next or end call that meets the closing bracket pops it. The caller must consume
 * the value after each true answer from next_element or next_key before asking again, and calls
 * finish after the outermost value. Whole-value reading and skipping are recursive walks over
 * these same calls, so they meet the same syntax and depth checks.
 */
#include "common/json_reader.hpp"

#include <charconv>
#include <limits>

#include "common/format.hpp"
#include "common/utf8.hpp"

namespace corlith {
namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Answers -1 for anything that is not a hex digit, which parse_string turns into an "invalid
// escape" error.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The caller's what must end in its own separator, as "invalid type: " does, because the found
// text is joined straight on.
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
    // Computes the power of ten of the leading non-zero digit: 123e-400 has lead 2 and exponent
    // -400, so -398 means underflow, while 1e400 gives 400 and means overflow. A plain sign test
    // is enough because the token is already known to be out of range.
    std::size_t i = 0;
    if (i < tok.size() && tok[i] == '-') ++i;
    long long lead = 0;
    bool found = false;
    std::size_t int_start = i;
    while (i < tok.size() && is_digit(tok[i])) ++i;
    // An integer part of just "0" holds no leading digit, so the search goes on in the fraction.
    // Otherwise its first digit is non-zero, since parse_number refuses longer runs that start
    // with 0, and 123 gives lead 2.
    if (!(i - int_start == 1 && tok[int_start] == '0')) {
        lead = static_cast<long long>(i - int_start) - 1;
        found = true;
    }
    if (i < tok.size() && tok[i] == '.') {
        ++i;
        long long zeros = 0;
        while (i < tok.size() && is_digit(tok[i])) {
            // For 0.001 two zeros are counted before the 1, so lead becomes -3, matching 1e-3.
            // Digits after the first non-zero one change nothing.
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
            // Stops adding digits once the exponent reaches a billion, so a very long exponent
            // cannot overflow long long; the remaining digits are still stepped over.
            if (exp < 1'000'000'000) exp = exp * 10 + (tok[i] - '0');
            ++i;
        }
        if (neg) exp = -exp;
    }
    return lead + exp < 0;
}

}  // namespace

// Reads just the field that kind selects; the other two keep their defaults and carry no meaning.
// An integer above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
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
    // The reservation is capped so that a large max_depth costs no memory up front; the vector
    // still grows past 256 when the text nests that deep.
    first_.reserve(max_depth < 256 ? max_depth : 256);
}

// Rescans the text from its start, so the cost grows with the offset; within this code it runs
// just when an error is built. An offset past the end is clamped to the end, which lets
// end-of-text errors pass such offsets.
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

// Calling it again without reading gives the same answer, since white space is all it consumes.
// The other readers rely on it to leave pos_ and start_ equal at the value's first character.
Result<JsonKind> JsonReader::peek() {
    skip_ws();
    start_ = pos_;
    if (pos_ >= text_.size()) return err("EOF while parsing a value");
    // One character decides the kind, so "nope" is named Null here and refused later by
    // parse_literal.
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
    // The false answer leaves pos_ at the value, so the caller can go straight on to a typed read.
    if (*k != JsonKind::Null) return false;
    if (auto s = parse_literal("null"); !s) return Err{s.error()};
    return true;
}

// Must start at the first character of the word. What follows the word is left to the next call:
// in "nullx" the x is refused by whoever reads on.
Status JsonReader::parse_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return ok_status();
    }
    // The word did not match, so it is walked again to put the error on the exact character:
    // "trae" fails at the a, and "tru" at the end of the text.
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
    // The kind is already Bool, so the character is either t or f and the rest is checked by
    // parse_literal.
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

// Walks the JSON number grammar first and converts afterwards, so from_chars is never given a form
// that JSON forbids. It reads text_[pos_] without a bounds check, so callers must have seen Number
// from peek.
Result<JsonNumber> JsonReader::parse_number() {
    const std::size_t s = pos_;
    const std::size_t n = text_.size();
    const bool neg = text_[pos_] == '-';
    if (neg) ++pos_;
    if (pos_ >= n) return err("EOF while parsing a value");
    // A leading zero ends the integer part. In "01" the number is 0, and the 1 is left for the
    // next call to refuse, for example finish with "trailing characters".
    if (text_[pos_] == '0') {
        ++pos_;
    } else if (is_digit(text_[pos_])) {
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    } else {
        return err("invalid number");
    }
    // Marks the end of the digits for the integer pass below; pos_ may move on over a fraction or
    // exponent.
    const std::size_t int_end = pos_;
    bool integral = true;
    if (pos_ < n && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return err("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return err("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        integral = false;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= n) return err("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return err("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        integral = false;
    }
    JsonNumber num;
    if (integral) {
        std::uint64_t mag = 0;
        bool overflow = false;
        for (std::size_t k2 = s + (neg ? 1 : 0); k2 < int_end; ++k2) {
            const std::uint64_t d = static_cast<std::uint64_t>(text_[k2] - '0');
            // Tests before multiplying, as an unsigned overflow would wrap silently. With mag at
            // 1844674407370955161 a next digit of 5 gives exactly the 64-bit maximum and passes,
            // while 6 is an overflow and sends the number to the float path.
            if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                overflow = true;
                break;
            }
            mag = mag * 10 + d;
        }
        // The magnitude of the lowest signed 64-bit value is one more than the highest positive
        // one, so it needs its own constant and is compared unsigned.
        constexpr std::uint64_t I64_MIN_MAG = std::uint64_t{1} << 63;
        if (!overflow && !neg) {
            num.kind = JsonNumber::Kind::U64;
            num.u = mag;
            return num;
        }
        // Negative integers down to -9223372036854775808 stay exact. That lowest value is set
        // directly because its magnitude has no positive signed form to negate. The token -0
        // becomes the integer 0, while -0.0 goes on as a float.
        if (!overflow && mag <= I64_MIN_MAG) {
            num.kind = JsonNumber::Kind::I64;
            num.i = mag == I64_MIN_MAG ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
            return num;
        }
    }
    // Reached by numbers with a fraction or exponent and by integers too large for 64 bits, such
    // as 18446744073709551616. The token includes the minus sign, which from_chars accepts.
    const std::string_view tok = text_.substr(s, pos_ - s);
    double d = 0.0;
    auto res = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    // from_chars reports too large and too small with the same code, so underflows tells them
    // apart: 1e400 is refused, while -1e-400 becomes -0.0.
    if (res.ec == std::errc::result_out_of_range) {
        if (!underflows(tok)) return error_at(s, "number out of range");
        d = neg ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != tok.data() + tok.size()) {
        return error_at(s, "invalid number");
    }
    num.kind = JsonNumber::Kind::F64;
    num.f = d;
    return num;
}

// Expects pos_ at the opening quote. A string without escapes is returned as a view into text_
// with no copy; otherwise out views buf, so buf must stay alive and unchanged while out is used.
Status JsonReader::parse_string(std::string_view& out, std::string& buf) {
    const std::size_t n = text_.size();
    ++pos_;  // opening quote
    const std::size_t s = pos_;
    bool escaped = false;
    while (true) {
        // Runs can be skipped this way only until the first escape, because afterwards each
        // character also has to be appended to buf.
        if (!escaped) {
            // plain ASCII runs need no other test
            while (pos_ < n) {
                const unsigned char c = static_cast<unsigned char>(text_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++pos_;
            }
        }
        if (pos_ >= n) return err("EOF while parsing a string");
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') break;
        if (c == '\\') {
            // The first escape switches to copying: the text so far is moved into buf, and assign
            // also drops whatever an earlier string left there.
            if (!escaped) {
                buf.assign(text_.data() + s, pos_ - s);
                escaped = true;
            }
            ++pos_;
            if (pos_ >= n) return err("EOF while parsing a string");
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
                    // Reads four hex digits at the given offset without moving pos_, so a bad or
                    // missing digit is reported at its own place.
                    auto hex4 = [&](std::size_t at, char32_t& v) -> Status {
                        v = 0;
                        for (std::size_t k = 0; k < 4; ++k) {
                            if (at + k >= n) return error_at(at + k, "EOF while parsing a string");
                            const int h = hex_value(text_[at + k]);
                            if (h < 0) return error_at(at + k, "invalid escape");
                            v = (v << 4) | static_cast<char32_t>(h);
                        }
                        return ok_status();
                    };
                    char32_t cp = 0;
                    if (auto st = hex4(pos_ + 1, cp); !st) return st;
                    // pos_ is at the u here, so this is the backslash. Surrogate errors point at
                    // it, and it has to be saved before pos_ moves.
                    const std::size_t esc_start = pos_ - 1;
                    // Leaves pos_ on the last hex digit, not after it, because the shared step
                    // after the switch adds the final one.
                    pos_ += 4;
                    // A low half is valid only as the second part of a pair, and the branch below
                    // consumes those, so one met here stands alone.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at(esc_start, "lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // From the last digit of the high half, the next two characters must be a
                        // backslash and u, and the low half's digits start three characters on.
                        // Taking all six then leaves pos_ on the last digit again.
                        if (text_.substr(pos_ + 1, 2) != "\\u")
                            return error_at(esc_start, "lone leading surrogate in hex escape");
                        char32_t lo = 0;
                        if (auto st = hex4(pos_ + 3, lo); !st) return st;
                        if (lo < 0xDC00 || lo > 0xDFFF) return error_at(esc_start, "lone leading surrogate in hex escape");
                        pos_ += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(buf, cp);
                    break;
                }
                default: return err("invalid escape");
            }
            ++pos_;
            continue;
        }
        // Raw line breaks and tabs are refused too; they have to be written as escapes.
        if (c < 0x20) return err("control character (\\u0000-\\u001F) found while parsing a string");
        std::size_t len = 1;
        // A non-ASCII character is decoded just to validate it and learn its length. Its original
        // bytes are kept, and pos_ moves past the whole character, so it never stops inside one.
        if (c >= 0x80) {
            char32_t cp = 0;
            len = decode_utf8(text_, pos_, cp);
            if (len == 0) return err("invalid UTF-8 in string");
        }
        if (escaped) buf.append(text_.data() + pos_, len);
        pos_ += len;
    }
    out = escaped ? std::string_view(buf) : text_.substr(s, pos_ - s);
    ++pos_;  // closing quote
    return ok_status();
}

Result<std::string> JsonReader::read_string() {
    auto k = peek();
    if (!k) return Err{k.error()};
    if (*k != JsonKind::String) return err("expected value");
    std::string_view v;
    std::string buf;
    if (auto st = parse_string(v, buf); !st) return Err{st.error()};
    // Equal addresses mean the string had escapes and was built in buf, which can be returned
    // itself; otherwise the view points into text_ and is copied out.
    if (v.data() == buf.data()) return buf;
    return std::string(v);
}

// Reads the next scalar in full, but for an array or object returns an empty one and consumes
// nothing. That is enough to describe a wrong kind, while the whole-value walks must handle
// containers before calling it.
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

// A malformed value gives its own syntax error instead of the type error, because it has to be
// read before it can be described.
Err JsonReader::invalid_type(std::string_view expected) {
    auto found = scalar_json();
    if (!found) return Err{found.error()};
    // The reads just made moved pos_ past a scalar, but start_ still marks its first character,
    // where the error belongs.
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
        // A float is refused even when it is whole: 1.0 and 1e3 do not pass as integers, nor do
        // integers too large for 64 bits, which parse_number turned into floats.
        case JsonNumber::Kind::F64:
            return r.error_at(at, invalid_text("invalid type: ", Json(num.f), expected));
        case JsonNumber::Kind::U64:
            // The comparison is made in 64 unsigned bits before the cast, so 2147483648 read as a
            // 32-bit signed integer is refused rather than wrapped.
            if (num.u > static_cast<std::uint64_t>(L::max()))
                return r.error_at(at, invalid_text("invalid value: ", Json(num.u), expected));
            return static_cast<T>(num.u);
        case JsonNumber::Kind::I64:
            // The I64 kind comes from tokens with a minus sign and is never above zero, so the
            // lower bound is the one to test. An unsigned target has no use for this kind and
            // refuses it.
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

// The shared body of the integer readers, which expects a parameter named expected. It keeps
// start_ from peek so that a range error points at the number's first character although
// parse_number has moved on.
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

// The size of first_ is the current depth, tested before the push: with max_depth 2 the third
// bracket of "[[[" is refused, and with 0 no container opens. The new flag 1 says nothing has been
// read inside yet.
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
    // Tested before the flag so that an empty array closes at once. Popping brings back the
    // enclosing container's flag, which its next call needs.
    if (c == ']') {
        close_ = pos_++;
        first_.pop_back();
        return false;
    }
    // The first element needs no comma. Nothing is checked about it here: for "[,1]" the answer is
    // true, and reading the element then fails with "expected value".
    if (first_.back()) {
        first_.back() = 0;
        return true;
    }
    if (c != ',') return err("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return err("EOF while parsing a value");
    // A bracket right after the comma is refused here, so a true answer after a comma never leaves
    // the reader at a closing bracket.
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
    // The comma counts as surplus only after an element has been taken: with "[1,2]" and one
    // element read, the error is at the comma. In an array with nothing read yet, a comma is plain
    // bad syntax.
    if (c == ',' && !first_.back()) return err("trailing characters");
    return err("expected `,` or `]`");
}

// Works as end_array does, except that the caller words the error for a surplus key, for example
// to say which keys the record allows.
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

// Follows the comma rules of next_element, then also consumes the key and its colon, so the
// caller's next read starts at the value.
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
    // key_ may view key_buf_, which the next escaped key or skipped string overwrites. A caller
    // that needs the key after reading its value has to copy it first.
    if (auto st = parse_string(key_, key_buf_); !st) return Err{st.error()};
    skip_ws();
    if (pos_ >= text_.size()) return err("EOF while parsing an object");
    if (text_[pos_] != ':') return err("expected `:`");
    ++pos_;
    return true;
}

// Skipped text is still checked in full, escapes and UTF-8 included, so a fault inside an ignored
// value is reported. The recursion is bounded because begin_array and begin_object refuse to go
// past max_depth_.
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
        // Lends key_buf_ as scratch space, so a long run of skipped strings can reuse one
        // allocation; the decoded text is dropped.
        return parse_string(v, key_buf_);
    }
    auto s = scalar_json();
    if (!s) return Err{s.error()};
    return ok_status();
}

Status JsonReader::skip_value() { return skip_value_impl(); }

// Builds the tree bottom up, and an error at any depth discards what was built so far. Its
// recursion has the same max_depth_ bound as skipping.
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
            // Copied before the value is read, because keys of nested objects replace key_.
            std::string key(key_);
            auto v = read_value_impl();
            if (!v) return v;
            // Assignment through the index replaces an earlier value: {"a":1,"a":2} gives a as 2.
            obj[std::move(key)] = std::move(*v);
        }
    }
    return scalar_json();
}

Result<Json> JsonReader::read_value() { return read_value_impl(); }

// Looks just at the text left over, not at first_, so it belongs after the outermost value has
// been read to its end.
Status JsonReader::finish() {
    skip_ws();
    if (pos_ < text_.size()) return err("trailing characters");
    return ok_status();
}

}  // namespace corlith
