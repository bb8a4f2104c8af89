/*
 * Pins what the JSON reader returns and the exact text of its errors, together with the helpers
 * that describe found values in those errors. Tests enter the reader in two ways: read_doc parses
 * a whole document into a Json value and hands back the error text, while other tests step through
 * typed reads and container calls by hand. In the stepped tests, peek comes before a container is
 * opened and next_element or next_key before each item, and finish confirms that nothing but the
 * value was there. Positions in the errors count lines and columns from 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "common/format.hpp"
#include "common/json_reader.hpp"

using namespace corlith;

namespace {

// Reads one whole document as a JSON value; the error text on failure.
std::string read_doc(std::string_view text, Json* out = nullptr, std::size_t depth = JsonReader::DEFAULT_MAX_DEPTH) {
    // An empty string stands for success, so callers compare the result with "" to assert that a
    // document was accepted.
    JsonReader r(text, depth);
    auto v = r.read_value();
    if (!v) return v.error();
    // Reading a value may end before the text does. Without this step the second object of `{} {}`
    // could go unnoticed; with it the document is refused at column 4.
    if (auto st = r.finish(); !st) return st.error();
    // Reached only when the value and the end of the text were both good, so a caller's *out keeps
    // its old content on failure.
    if (out) *out = std::move(*v);
    return "";
}

// Gives the bit pattern of a double so that 0.0 and -0.0 compare as different, which == would not
// do. Copying through memcpy is well defined, while a pointer cast would break the aliasing rules.
std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

}  // namespace

// A whole literal stays an integer as long as it fits: U64 without a minus sign, I64 with one. A
// fraction, an exponent or a value outside both ranges gives F64. Underflow is accepted and
// becomes a signed zero, whereas overflow such as 1e400 is refused in SyntaxErrorsArePositioned.
TEST(JsonReader, NumbersAreExact) {
    using K = JsonNumber::Kind;
    // Rows fill in the payloads that kind does not select as well, because those must be zero. So
    // `-0` expects I64 with i = 0 and a positive zero in f, while `-0.0` expects F64 with the sign
    // kept.
    struct Case {
        const char* text;
        K kind;
        std::uint64_t u;
        std::int64_t i;
        double f;
    } cases[] = {
        {"0", K::U64, 0, 0, 0},
        {"18446744073709551615", K::U64, std::numeric_limits<std::uint64_t>::max(), 0, 0},
        {"9223372036854775808", K::U64, std::uint64_t{1} << 63, 0, 0},
        {"-9223372036854775808", K::I64, 0, std::numeric_limits<std::int64_t>::min(), 0},
        {"-0", K::I64, 0, 0, 0},
        // one past the integer ranges: the nearest double
        {"18446744073709551616", K::F64, 0, 0, 0x1p64},
        {"-9223372036854775809", K::F64, 0, 0, -0x1p63},
        {"0.1", K::F64, 0, 0, 0x1.999999999999ap-4},
        {"2.0", K::F64, 0, 0, 2.0},
        {"1E3", K::F64, 0, 0, 1000.0},
        {"5e-324", K::F64, 0, 0, 0x0.0000000000001p-1022},
        {"1.7976931348623157e308", K::F64, 0, 0, 0x1.fffffffffffffp1023},
        {"1e-400", K::F64, 0, 0, 0.0},
        {"-1e-400", K::F64, 0, 0, -0.0},
        {"-0.0", K::F64, 0, 0, -0.0},
        {"0.000000000000000000000000000000001e-300", K::F64, 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        JsonReader r(c.text);
        auto n = r.read_number();
        // The streamed message is evaluated only when the assertion fails, so n.error() is not
        // called on a good result.
        ASSERT_TRUE(n) << c.text << ": " << n.error();
        EXPECT_EQ(n->kind, c.kind) << c.text;
        EXPECT_EQ(n->u, c.u) << c.text;
        EXPECT_EQ(n->i, c.i) << c.text;
        // Compared as bits because plain equality would accept 0.0 where `-1e-400` must give -0.0.
        EXPECT_EQ(bits(n->f), bits(c.f)) << c.text;
        EXPECT_TRUE(r.finish()) << c.text;
    }
}

// Two wordings are kept apart. A whole number outside the target range is an "invalid value",
// anything of another kind an "invalid type". `1e2` falls in the second group for u64 although it
// equals 100, since its literal has an exponent. The position is the start of the value, so `
// null` reports column 2.
TEST(JsonReader, TypedReadsRefuseWithRecordTexts) {
    struct Case {
        const char* text;
        const char* what;  // i32, u32, u64, f64, bool, string
        const char* error;
    } cases[] = {
        {"2147483648", "i32", "invalid value: integer `2147483648`, expected i32 at line 1 column 1"},
        // never truncated to the low 32 bits (4294967297 would read as 1)
        {"4294967297", "i32", "invalid value: integer `4294967297`, expected i32 at line 1 column 1"},
        {"-2147483649", "i32", "invalid value: integer `-2147483649`, expected i32 at line 1 column 1"},
        {"2.0", "i32", "invalid type: floating point `2.0`, expected i32 at line 1 column 1"},
        {" null", "i32", "invalid type: null, expected i32 at line 1 column 2"},
        {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
        {"-1", "u64", "invalid value: integer `-1`, expected usize at line 1 column 1"},
        {"1e2", "u64", "invalid type: floating point `100.0`, expected usize at line 1 column 1"},
        {"\"x\"", "f64", "invalid type: string \"x\", expected f64 at line 1 column 1"},
        {"[1]", "f64", "invalid type: sequence, expected f64 at line 1 column 1"},
        {"{}", "string", "invalid type: map, expected a string at line 1 column 1"},
        {"1", "bool", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {"false", "string", "invalid type: boolean `false`, expected a string at line 1 column 1"},
        {"\"a\\\"b\"", "bool", "invalid type: string \"a\\\"b\", expected a boolean at line 1 column 1"},
    };
    for (const auto& c : cases) {
        JsonReader r(c.text);
        std::string got;
        // The tag selects a single read, so the reader is consumed once. A tag not listed below
        // leaves got empty, which matches none of the expected texts.
        std::string w = c.what;
        if (w == "i32") got = r.read_i32().error();
        if (w == "u32") got = r.read_u32().error();
        if (w == "u64") got = r.read_u64().error();
        if (w == "f64") got = r.read_f64().error();
        if (w == "bool") got = r.read_bool_as().error();
        if (w == "string") got = r.read_string_as().error();
        EXPECT_EQ(got, c.error) << c.text;
    }
    // The accepted side of the same limits, in one array: the largest u64, the smallest i32, and a
    // whole literal that read_f64 takes as 7.0.
    JsonReader r("[18446744073709551615, -2147483648, 7, 3]");
    ASSERT_TRUE(r.peek());
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_u64(), std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_i32(), std::numeric_limits<std::int32_t>::min());
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_f64(), 7.0);
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_u32(), 3u);
    // A false result means the closing bracket was reached and taken, so finish succeeds next
    // without a call to end_array.
    EXPECT_FALSE(*r.next_element());
    EXPECT_TRUE(r.finish());
}

// The raw literal hands the backslashes to the reader untouched, so the reader and not the C++
// compiler resolves the escapes. Expected values are spelled as UTF-8 bytes.
TEST(JsonReader, StringsAreUnescapedUtf8) {
    JsonReader r(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "déjà"])");
    ASSERT_TRUE(r.peek());
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_string(), "a\"\\/\b\f\n\r\t");
    ASSERT_TRUE(*r.next_element());
    // The two halves of the pair join into one character: 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, which is the four bytes F0 9F 98 80.
    EXPECT_EQ(*r.read_string(), "\xC3\xA9\xF0\x9F\x98\x80");
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_string(), "d\xC3\xA9j\xC3\xA0");
    EXPECT_FALSE(*r.next_element());

    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {R"("\ud83d")", "lone leading surrogate in hex escape at line 1 column 2"},
        {R"("\ud83dx")", "lone leading surrogate in hex escape at line 1 column 2"},
        {R"("\ude00")", "lone trailing surrogate in hex escape at line 1 column 2"},
        {R"("\u12g4")", "invalid escape at line 1 column 6"},
        {R"("\q")", "invalid escape at line 1 column 3"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\xC3(\"", "invalid UTF-8 in string at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // encoded surrogate
        {"\"abc", "EOF while parsing a string at line 1 column 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_doc(c.text), c.error) << c.text;
}

// Input that stops too early is an EOF error placed one past the last character, while a wrong
// character is reported where it stands: `1.` fails at column 3 as EOF, `1.e5` at column 3 as an
// invalid number. A trailing comma is reported at the bracket after it, and a number out of range
// at its first character.
TEST(JsonReader, SyntaxErrorsArePositioned) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"  \n  ", "EOF while parsing a value at line 2 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
        {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
        {"[1, 2", "EOF while parsing a list at line 1 column 6"},
        {"{\"a\": 1", "EOF while parsing an object at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 4"},
        {"nul!", "expected ident at line 1 column 4"},
        {"@", "expected value at line 1 column 1"},
        {"-", "EOF while parsing a value at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 1"},
        {"01", "trailing characters at line 1 column 2"},
        {"{} {}", "trailing characters at line 1 column 4"},
        // the column counts characters: the two-byte letters count once each
        {"{\"éé\": [1,\n  \"ü\" x]}", "expected `,` or `]` at line 2 column 7"},
    };
    // In the last row the x is the seventh character of its line but the eighth byte, so a column
    // counted in bytes would fail here.
    for (const auto& c : cases) EXPECT_EQ(read_doc(c.text), c.error) << c.text;
}

TEST(JsonReader, FixedLengthArrayEndsAtCommaWithTrailingCharacters) {
    // A caller that takes two elements meets "," where "]" belongs: the error is
    // raised at the comma, whatever follows it.
    for (std::string text : {"[1, 2, 3]", "[1, 2, @@@", "[1, 2,"}) {
        JsonReader r(text);
        ASSERT_TRUE(r.peek());
        ASSERT_TRUE(r.begin_array());
        // Taking exactly two elements leaves the reader in front of the second comma, which is
        // column 6 in each of the three texts.
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(*r.next_element());
            ASSERT_TRUE(r.read_f64());
        }
        EXPECT_EQ(r.end_array().error(), "trailing characters at line 1 column 6") << text;
    }
    JsonReader r("[1]");
    ASSERT_TRUE(r.peek());
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(*r.next_element());
    ASSERT_TRUE(r.read_f64());
    EXPECT_TRUE(r.end_array());
    // Offsets count from 0, unlike columns: the bracket of `[1]` is at offset 2.
    EXPECT_EQ(r.close_offset(), 2u);
}

// By default 128 containers may be open at once. The error points at the bracket that would open
// one more, hence column 129 for plain arrays and column 11 when the limit is lowered to 10.
TEST(JsonReader, NestingIsBoundedWithAPositionedError) {
    auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_EQ(read_doc(nested(128)), "");
    EXPECT_EQ(read_doc(nested(129)), "recursion limit exceeded at line 1 column 129");
    EXPECT_EQ(read_doc(nested(10)), "");
    EXPECT_EQ(read_doc(nested(11), nullptr, 10), "recursion limit exceeded at line 1 column 11");
    // far deeper than any native stack would take: refused, never overflowed
    std::string deep;
    // Each round opens two containers with six characters, so 64 rounds reach depth 128 after 384
    // characters and the next brace, in column 385, is refused.
    for (int k = 0; k < 1'000'000; ++k) deep += "{\"a\":[";
    EXPECT_EQ(read_doc(deep), "recursion limit exceeded at line 1 column 385");
    JsonReader r(deep);
    // Skipping builds no value but must keep the same bound, so it fails at the same place as
    // reading.
    EXPECT_EQ(r.skip_value().error(), "recursion limit exceeded at line 1 column 385");
}

// A repeated key is no error: the second "b" replaces the 1 with an object. Whole numbers keep
// their integer type, which matters for 2^64 - 1 because a double cannot hold it exactly.
TEST(JsonReader, ValuesKeepLastKeyAndExactNumbers) {
    Json v;
    ASSERT_EQ(read_doc(R"({"b": 1, "a": [18446744073709551615, -1, 2.5, null, true], "b": {"x": "y"}})", &v), "");
    EXPECT_EQ(v["b"], Json({{"x", "y"}}));
    EXPECT_TRUE(v["a"][0].is_number_unsigned());
    EXPECT_EQ(v["a"][0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(v["a"][1].is_number_integer());
    EXPECT_EQ(v["a"][2].get<double>(), 2.5);
    EXPECT_TRUE(v["a"][3].is_null());
    // keys come out in byte order
    EXPECT_EQ(v.begin().key(), "a");
}

TEST(JsonReader, KeysAndPositionsOfAnObject) {
    JsonReader r("{\n \"k\\u0031\": null,\n \"k2\": 1 }");
    ASSERT_TRUE(r.peek());
    ASSERT_TRUE(r.begin_object());
    ASSERT_TRUE(*r.next_key());
    EXPECT_EQ(r.key(), "k1");
    // The key start is its opening quote, so the column is 2 after the one leading space, even
    // though the key holds an escape.
    EXPECT_EQ(r.error_at(r.key_start(), "x").message, "x at line 2 column 2");
    EXPECT_TRUE(*r.take_null());
    ASSERT_TRUE(*r.next_key());
    EXPECT_EQ(r.key(), "k2");
    // On a value other than null, take_null answers false and leaves the value in place, so it
    // still has to be read or skipped before the next key.
    EXPECT_FALSE(*r.take_null());
    EXPECT_TRUE(r.skip_value());
    EXPECT_FALSE(*r.next_key());
    EXPECT_EQ(r.error_at(r.close_offset(), "y").message, "y at line 3 column 10");
    EXPECT_TRUE(r.finish());
}

// Numbers are written without an exponent and with a point, so floating point values stay
// distinguishable from integers in a message. The long string is built with an explicit length of
// 14 because it contains a NUL byte, at which a plain C string would end.
TEST(Format, FoundDescriptionsAndQuoting) {
    EXPECT_EQ(fmt_plain_point(2.0), "2.0");
    EXPECT_EQ(fmt_plain_point(-0.0), "-0.0");
    EXPECT_EQ(fmt_plain_point(1e21), "1000000000000000000000.0");
    EXPECT_EQ(fmt_plain_point(1e-7), "0.0000001");
    EXPECT_EQ(fmt_plain_point(0.1), "0.1");
    EXPECT_EQ(describe_found(Json(nullptr)), "null");
    EXPECT_EQ(describe_found(Json(true)), "boolean `true`");
    EXPECT_EQ(describe_found(Json(std::int64_t{-3})), "integer `-3`");
    EXPECT_EQ(describe_found(Json(std::numeric_limits<std::uint64_t>::max())), "integer `18446744073709551615`");
    EXPECT_EQ(describe_found(Json(100.0)), "floating point `100.0`");
    EXPECT_EQ(describe_found(Json::array()), "sequence");
    EXPECT_EQ(describe_found(Json::object()), "map");
    // quote, backslash, the named controls, other controls, a combining mark,
    // a no-break space (not printable), and printable non-ASCII kept as is
    EXPECT_EQ(describe_found(Json(std::string("a\"\\\0\t\r\n\x1b\xCC\x81\xC2\xA0\xC3\xA9", 14))),
              "string \"a\\\"\\\\\\0\\t\\r\\n\\u{1b}\\u{301}\\u{a0}\xC3\xA9\"");
    EXPECT_EQ(quote_text("\xFF"), "\"\\x{ff}\"");
    std::string_view one[] = {"layers"}, two[] = {"max_iter", "tol"}, three[] = {"label", "layers", "groups"};
    // The wording depends on the number of names: one stands alone, two are joined by "or", and
    // three become a "one of" list.
    EXPECT_EQ(expected_names(one), "`layers`");
    EXPECT_EQ(expected_names(two), "`max_iter` or `tol`");
    EXPECT_EQ(expected_names(three), "one of `label`, `layers`, `groups`");
}
