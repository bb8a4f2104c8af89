// State documents of structures, layers and groups: the version gate, the
// written bytes, the refusal texts of the readers and the round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "structure/state.hpp"

using namespace corlith;

namespace {

std::string gate(const char* doc, const char* what) {
    auto s = check_schema_version(Json::parse(doc), what);
    return s.ok() ? "accepted" : s.error();
}

}  // namespace

TEST(StateVersion, GateAcceptsOneAndTwoAndNamesTheDocumentKindInEveryRefusal) {
    const std::string stale = "Layer: schema_version 0 unsupported (this code reads up to 2); refusing a stale state.";
    const std::string newer =
        "Group: schema_version 3 unsupported (this code reads up to 2); refusing a state written by a newer build - "
        "upgrade corlith to read it.";
    struct Case {
        const char* doc;
        const char* what;
        std::string want;
    } cases[] = {
        {R"({"schema_version": 1})", "Layer", "accepted"},
        {R"({"schema_version": 2, "layers": []})", "Corlith_Structure", "accepted"},
        {R"({"schema_version": 0})", "Layer", stale},
        {R"({"schema_version": 3})", "Group", newer},
        {R"({"schema_version": 18446744073709551615})", "X",
         "X: schema_version 18446744073709551615 unsupported (this code reads up to 2); refusing a state written by "
         "a newer build - upgrade corlith to read it."},
        {R"({"schema_version": 2.0})", "Group", "Group: missing schema_version tag (malformed state)."},
        {R"({"schema_version": "2"})", "Group", "Group: missing schema_version tag (malformed state)."},
        {R"({"schema_version": -1})", "Group", "Group: missing schema_version tag (malformed state)."},
        {R"({"schema_version": null})", "Group", "Group: missing schema_version tag (malformed state)."},
        {R"({})", "Corlith_Architect", "Corlith_Architect: missing schema_version tag (malformed state)."},
        {R"([2])", "Corlith_Structure", "Corlith_Structure: missing schema_version tag (malformed state)."},
    };
    for (const auto& c : cases) EXPECT_EQ(gate(c.doc, c.what), c.want) << c.doc;
}

TEST(StateVersion, ValueDescriptionsOfTheReaders) {
    struct Case {
        Json value;
        const char* want;
    } cases[] = {
        {Json(nullptr), "null"},
        {Json(true), "boolean `true`"},
        {Json(5), "integer `5`"},
        {Json(-5), "integer `-5`"},
        {Json(2.5), "floating point `2.5`"},
        {Json(3.0), "floating point `3.0`"},
        {Json(0.00001), "floating point `0.00001`"},
        {Json(1.5e-7), "floating point `1.5e-7`"},
        {Json(1e16), "floating point `1e16`"},
        {Json("a\"b"), "string \"a\\\"b\""},
        {Json::array(), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_json_value(c.value), c.want);
}
