/*
 * Reads small literal texts through JSONObjectReader and checks the values handed back and the
 * error it settles on. Reads follow one another with no check in between; ok, error and finish
 * tell afterwards whether they went well. finish hands back its argument on success and the stored
 * error otherwise.
 */
#include <gtest/gtest.h>

#include <functional>

#include "VeskCore/core/json_object_reader.h"
#include "support/expected_error.h"

namespace vesk {
namespace json_object_reader_test {
namespace {

// The text must be valid JSON, because the decode result is dereferenced without a check.
JSONValue json(std::string_view text) { return *JSONValue::decode(text); }

TEST(JSONObjectReader, ReadsRequiredAndOptionalMembers) {
  JSONValue v = json(R"({"s":"x","b":true,"i":3,"d":2.5,"n":null,"list":["a","b"],"nums":[1,0.5]})");
  JSONObjectReader r(v);
  EXPECT_EQ(r.string("s"), "x");
  EXPECT_TRUE(r.boolean("b"));
  EXPECT_EQ(r.integer("i"), 3);
  // A whole number is also readable as a double, so 3 comes back as 3.0.
  EXPECT_EQ(r.number("i"), 3.0);
  EXPECT_EQ(r.number("d"), 2.5);
  EXPECT_EQ(r.optionalString("n"), std::nullopt);
  EXPECT_EQ(r.optionalInteger("missing"), std::nullopt);
  EXPECT_EQ(r.strings("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.numbers("nums"), (std::vector<double>{1, 0.5}));
  // A key written with null is there for member but counts as absent for optionalMember.
  EXPECT_NE(r.member("n"), nullptr);
  EXPECT_EQ(r.optionalMember("n"), nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.finish(7), 7);
}

TEST(JSONObjectReader, KeepsTheFirstProblem) {
  struct Case {
    const char* text;
    std::function<void(JSONObjectReader&)> read;
    const char* problem;
  };
  const Case cases[] = {
      {R"([1])", [](JSONObjectReader& r) { r.string("a"); }, "Expected to decode a dictionary"},
      {R"({})", [](JSONObjectReader& r) { r.string("a"); }, "No value associated with key \"a\""},
      {R"({"a":1})", [](JSONObjectReader& r) { r.string("a"); }, "Expected to decode a string for key \"a\""},
      {R"({"a":1.5})", [](JSONObjectReader& r) { r.optionalInteger("a"); }, "Expected to decode an Int for key \"a\""},
      {R"({"a":["x",1]})", [](JSONObjectReader& r) { r.strings("a"); },
       "Expected to decode an array of strings for key \"a\""},
      {R"({"a":"x"})",
       [](JSONObjectReader& r) {
         // This read fails on the string "x", and the failed lookup after it must leave that first
         // error in place.
         r.boolean("a");
         r.string("missing");
       },
       "Expected to decode a Bool for key \"a\""},
  };
  for (const auto& c : cases) {
    JSONValue v = json(c.text);
    JSONObjectReader r(v);
    c.read(r);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error()->description(), c.problem);  // the reader's own error, not a result
    auto finished = r.finish(1);
    ASSERT_FALSE(finished);
    EXPECT_EQ(test::errorOf(finished).description(), c.problem);
  }
}

}  // namespace
}  // namespace json_object_reader_test
}  // namespace vesk
