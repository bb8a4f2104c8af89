// The program document gate: the text parse, the envelope refusals and the
// payloads handed to the loader, legacy documents included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/program.hpp"

using namespace corlith;

namespace {

// Feeds document texts through the two stages a program passes before loading: the parse, then the
// gate that checks the envelope and picks out the payload. This helper chains them and returns a
// parse error in the gate's own result type, so a table row needs only a text and the expected
// outcome. Tests about syntax and depth call the parser alone, because they concern text that must
// not reach the gate. Messages are mostly compared whole, so their wording, quoting and key order
// are part of what is held fixed.
Result<GatedDocument> gate_text(const std::string& text) {
    auto doc = parse_program_text(text);
    if (!doc) return Err{doc.error()};
    return gate_program_document(*doc);
}

}  // namespace

TEST(ProgramGate, RefusalTexts) {
    struct Case {
        const char* doc;
        const char* message;
    };
    // A missing kind means a legacy document, but a kind that is present and null is an error. The
    // kind is judged before the version: the null row has no version and still gets the kind
    // message. Only a non-negative integer counts as a version, so 1.0 and 2e0 read as None, while
    // 0 is a number out of range and reads as Some(0). Versions above 2 get the longer text about
    // a newer build, up to the largest 64-bit value.
    const Case cases[] = {
        {R"([])", "document top level must be a mapping."},
        {R"("x")", "document top level must be a mapping."},
        {R"({})", "legacy document needs 'materials' or 'layers' at top level."},
        {R"({"groups": []})", "legacy document needs 'materials' or 'layers' at top level."},
        {R"({"kind": 5, "schema_version": 1})", "program kind must be a string."},
        {R"({"kind": null})", "program kind must be a string."},
        {R"({"kind": "Program", "schema_version": 1})",
         R"(program kind "Program" unknown (expected one of materials, groups, structure, architect, program).)"},
        // Quoting: escapes, a combining mark and a format character as \u{hex}.
        {"{\"kind\": \"a\\\"b\\\\c\\u0000\\t\\r\\n e\\u0301\\u200b\\u00e9\"}",
         "program kind \"a\\\"b\\\\c\\0\\t\\r\\n e\\u{301}\\u{200b}\u00e9\" unknown (expected one of materials, "
         "groups, structure, architect, program)."},
        {R"({"kind": "groups"})", "program schema_version None unsupported (this code reads 1..=2)."},
        {R"({"kind": "groups", "schema_version": -1})",
         "program schema_version None unsupported (this code reads 1..=2)."},
        {R"({"kind": "groups", "schema_version": 1.5})",
         "program schema_version None unsupported (this code reads 1..=2)."},
        {R"({"kind": "groups", "schema_version": 1.0})",
         "program schema_version None unsupported (this code reads 1..=2)."},
        {R"({"kind": "groups", "schema_version": 2e0})",
         "program schema_version None unsupported (this code reads 1..=2)."},
        {R"({"kind": "groups", "schema_version": "2"})",
         "program schema_version None unsupported (this code reads 1..=2)."},
        {R"({"kind": "groups", "schema_version": 0})",
         "program schema_version Some(0) unsupported (this code reads 1..=2)."},
        {R"({"kind": "groups", "schema_version": 3})",
         "program schema_version 3 unsupported (this code reads 1..=2); refusing a program written by a newer "
         "build - upgrade corlith to read it."},
        {R"({"kind": "groups", "schema_version": 18446744073709551615})",
         "program schema_version 18446744073709551615 unsupported (this code reads 1..=2); refusing a program "
         "written by a newer build - upgrade corlith to read it."},
        // The version is judged before the keys.
        {R"({"kind": "groups", "schema_version": 7, "x": 1})",
         "program schema_version 7 unsupported (this code reads 1..=2); refusing a program written by a newer "
         "build - upgrade corlith to read it."},
        {R"({"kind": "groups", "schema_version": 1, "sections": {}})", R"(unknown top-level keys: ["sections"].)"},
        {R"({"kind": "program", "schema_version": 1, "sections": {}, "b": 1, "a": 2, "layers": []})",
         R"(unknown top-level keys: ["a", "b", "layers"].)"},
        {R"({"kind": "structure", "schema_version": 2, "blocks": []})", R"(unknown top-level keys: ["blocks"].)"},
        {R"({"kind": "program", "schema_version": 1})", "program document needs a 'sections' mapping."},
        {R"({"kind": "program", "schema_version": 1, "sections": []})",
         "program document needs a 'sections' mapping."},
    };
    for (const Case& c : cases) {
        auto g = gate_text(c.doc);
        // Stops the test here on a success, because the next line reads the error.
        ASSERT_FALSE(g.ok()) << c.doc;
        EXPECT_EQ(g.error(), c.message) << c.doc;
    }
}

TEST(ProgramGate, PayloadsByKind) {
    struct Case {
        const char* doc;
        const char* kind;
        std::optional<std::string> name;
        const char* payload;
    };
    // For groups and materials the payload is the value under the key of that name, passed on
    // whatever its type, so 7 stays 7; missing groups give an empty list. For structure and
    // architect it is the document itself without kind, schema_version and name. A name that is
    // not a string, such as 4, is dropped without an error. A legacy layers document is given the
    // label "stack", and an empty groups list if it has none.
    const Case cases[] = {
        {R"({"kind": "program", "schema_version": 1, "name": "job", "sections": {}})", "program", "job", "{}"},
        {R"({"kind": "program", "schema_version": 2, "name": 4, "sections": {"groups": []}})", "program",
         std::nullopt, R"({"groups": []})"},
        {R"({"kind": "groups", "schema_version": 1})", "groups", std::nullopt, "[]"},
        {R"({"kind": "groups", "schema_version": 1, "groups": {"a": 1}})", "groups", std::nullopt,
         R"({"a": 1})"},
        {R"({"kind": "materials", "schema_version": 2, "materials": 7})", "materials", std::nullopt, "7"},
        {R"({"kind": "structure", "schema_version": 1})", "structure", std::nullopt, "{}"},
        {R"({"kind": "structure", "schema_version": 1, "name": "s", "label": "x", "layers": []})", "structure",
         "s", R"({"label": "x", "layers": []})"},
        {R"({"kind": "architect", "schema_version": 1, "blocks": [1]})", "architect", std::nullopt,
         R"({"blocks": [1]})"},
        // Legacy: no kind, no version asked, other keys dropped, materials wins.
        {R"({"materials": [1], "layers": [2], "schema_version": 99, "zz": 0})", "materials", std::nullopt, "[1]"},
        {R"({"layers": [2], "name": "ignored"})", "structure", std::nullopt,
         R"({"label": "stack", "layers": [2], "groups": []})"},
        {R"({"layers": "x", "groups": {"g": 1}})", "structure", std::nullopt,
         R"({"label": "stack", "layers": "x", "groups": {"g": 1}})"},
    };
    for (const Case& c : cases) {
        auto g = gate_text(c.doc);
        ASSERT_TRUE(g.ok()) << c.doc << ": " << g.error();
        EXPECT_EQ(g->kind, c.kind) << c.doc;
        EXPECT_EQ(g->name, c.name) << c.doc;
        // Both sides are compared as parsed values, so spacing in the table does not matter.
        EXPECT_EQ(g->payload, Json::parse(c.payload)) << c.doc;
    }
}

TEST(ProgramGate, ParseFaultsCarryTheirPosition) {
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"", "program: invalid JSON: EOF while parsing a value at line 1 column 1"},
        {"{\"kind\": \"groups\",\n  \"schema_version\": 1,\n}",
         "program: invalid JSON: trailing comma at line 3 column 1"},
        {"{} {}", "program: invalid JSON: trailing characters at line 1 column 4"},
        {"{\"a\": tru}", "program: invalid JSON: expected ident at line 1 column 10"},
    };
    for (const Case& c : cases) {
        auto doc = parse_program_text(c.text);
        ASSERT_FALSE(doc.ok()) << c.text;
        EXPECT_EQ(doc.error(), c.message) << c.text;
    }
}

TEST(ProgramGate, RepeatedKeyKeepsItsLastValueAndKeysAreByteOrdered) {
    // Had the first kind won, this would be a materials document and the groups key would be
    // refused as unknown. The payload [2] shows the same rule for the second repeated key.
    auto g = gate_text(R"({"kind": "materials", "kind": "groups", "schema_version": 1, "groups": [1], "groups": [2]})");
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ(g->kind, "groups");
    EXPECT_EQ(g->payload, Json::parse("[2]"));
    auto u = gate_text(R"({"kind": "groups", "schema_version": 1, "b": 1, "B": 1, "a": 1})");
    // Byte order puts capitals first: B is 66, a is 97 and b is 98. A sort that ignores case would
    // give a different list.
    EXPECT_EQ(u.error(), R"(unknown top-level keys: ["B", "a", "b"].)");
}

TEST(ProgramGate, DeepNestingIsRefusedNotRecursed) {
    // The first depth is just over the bound and the second is large enough to endanger the stack
    // of a parser that recursed without a limit.
    for (std::size_t depth : {129u, 200000u}) {
        std::string text = "{\"kind\": \"groups\", \"schema_version\": 1, \"groups\": ";
        // The brackets are balanced and the object is closed, so depth is the only reason to
        // refuse the text. The enclosing object adds one level to the count.
        text += std::string(depth, '[') + std::string(depth, ']') + "}";
        auto doc = parse_program_text(text);
        ASSERT_FALSE(doc.ok());
        // Looks for the start of the message only, which leaves the column open.
        EXPECT_NE(doc.error().find("program: invalid JSON: recursion limit exceeded at line 1"), std::string::npos)
            << doc.error();
    }
    // Just inside the bound the document parses.
    std::string ok = std::string(PROGRAM_MAX_DEPTH, '[') + std::string(PROGRAM_MAX_DEPTH, ']');
    // There is no enclosing object here, so the nesting is exactly PROGRAM_MAX_DEPTH. Only the
    // parser is asked, since the gate would refuse a top-level list.
    EXPECT_TRUE(parse_program_text(ok).ok());
}
