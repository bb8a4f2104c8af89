// A positioned pull reader over JSON text: one forward pass, values handed out
// in document order as the caller asks for them, so record readers see the
// first fault in the text first, notice repeated keys and never build a
// document tree they do not need.
//
// Every error is an Err whose text is the message followed by
// " at line {line} column {column}" (both from 1; the column counts characters
// of the line up to the offending one). Errors end the read: after an error
// the reader's state is unspecified.
//
// Numbers are kept exact: a whole number without fraction or exponent is an
// unsigned 64-bit integer when it is not negative and fits, a signed 64-bit
// integer when it is negative and fits, else the nearest 64-bit float (as is
// every number with a fraction or exponent). A float beyond the double range
// is refused ("number out of range"); one below it reads as a signed zero.
//
// Strings are checked to be UTF-8 and unescaped (surrogate pairs joined).
// Arrays and objects nest at most max_depth deep ("recursion limit exceeded").
//
// Typical use, reading {"a": [1, 2]}:
//   JsonReader r(text);
//   if (auto k = r.peek(); !k) return k.error();       // JsonKind::Object
//   r.begin_object();
//   while (true) {
//       auto more = r.next_key(); if (!more) return ...; if (!*more) break;
//       r.key() == "a" ...  read the value with read_*, begin_array, skip_value
//   }
//   r.finish();                                          // only white space left
// Nested readers take the reader by reference and continue from its position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace corlith {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct JsonNumber {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    double to_f64() const;  // integers to the nearest double
    Json to_json() const;   // number_unsigned, number_integer or number_float
};

class JsonReader {
public:
    static constexpr std::size_t DEFAULT_MAX_DEPTH = 128;

    explicit JsonReader(std::string_view text, std::size_t max_depth = DEFAULT_MAX_DEPTH);

    // ---- position and errors
    struct Position {
        std::size_t line;
        std::size_t column;
    };
    std::string_view text() const { return text_; }
    std::size_t offset() const { return pos_; }
    Position position_at(std::size_t offset) const;
    // message + " at line L column C" for the character at offset.
    Err error_at(std::size_t offset, std::string_view message) const;
    // Offset of the first character of the value last peeked at or read.
    std::size_t value_start() const { return start_; }

    // ---- looking ahead
    // Skips white space and names the kind of the next value from its first
    // character, without consuming it. End of text: "EOF while parsing a
    // value"; a character that begins no value: "expected value".
    Result<JsonKind> peek();
    // Consumes the literal null and answers true, or leaves any other value
    // and answers false.
    Result<bool> take_null();

    // ---- scalars (syntax only: the value must be of the kind asked for)
    Status read_null();
    Result<bool> read_bool();
    Result<JsonNumber> read_number();
    Result<std::string> read_string();

    // ---- scalars with the record texts: another kind of value is refused
    // with "invalid type: {found}, expected {expected}", an integer outside
    // the type's range with "invalid value: {found}, expected {expected}",
    // both at the value's first character. A float field takes any number.
    Err invalid_type(std::string_view expected);  // describes the next value
    Result<double> read_f64(std::string_view expected = "f64");
    Result<std::int32_t> read_i32(std::string_view expected = "i32");
    Result<std::int64_t> read_i64(std::string_view expected = "i64");
    Result<std::uint32_t> read_u32(std::string_view expected = "u32");
    Result<std::uint64_t> read_u64(std::string_view expected = "usize");
    Result<bool> read_bool_as(std::string_view expected = "a boolean");
    Result<std::string> read_string_as(std::string_view expected = "a string");

    // ---- arrays
    // At '[' (a peek() answered Array); opens one nesting level.
    Status begin_array();
    // True when another element follows (the reader stands at it); false once
    // the closing ']' is consumed.
    Result<bool> next_element();
    // For an array whose caller takes no more elements: ']' closes it, a ","
    // is refused with "trailing characters" at the comma.
    Status end_array();

    // ---- objects
    // At '{' (a peek() answered Object); opens one nesting level.
    Status begin_object();
    // True when a key and its ':' were read (key() holds it, key_start() is
    // the offset of its opening quote); false once the closing '}' is consumed.
    Result<bool> next_key();
    // Valid until the next call that reads.
    std::string_view key() const { return key_; }
    // For an object whose caller takes no more keys: '}' closes it, a ","
    // is refused with on_comma at the comma.
    Status end_object(std::string_view on_comma = "trailing characters");
    std::size_t key_start() const { return key_start_; }
    // Offset of the last ']' or '}' consumed.
    std::size_t close_offset() const { return close_; }

    // ---- whole values
    Status skip_value();
    // The next value as an in-memory JSON value; a key repeated in one object
    // keeps its last value.
    Result<Json> read_value();
    // Only white space may follow the document ("trailing characters").
    Status finish();

private:
    void skip_ws();
    Err err(std::string_view message) const { return error_at(pos_, message); }
    Status open(char bracket);
    Status parse_string(std::string_view& out, std::string& buf);
    Result<JsonNumber> parse_number();  // at the first character of a number
    Status parse_literal(std::string_view word);
    Result<Json> read_value_impl();
    Status skip_value_impl();
    Result<Json> scalar_json();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t start_ = 0;
    std::size_t max_depth_;
    std::vector<std::uint8_t> first_;  // per open container: no element/key read yet
    std::string_view key_;
    std::string key_buf_;
    std::size_t key_start_ = 0;
    std::size_t close_ = 0;
};

}  // namespace corlith
