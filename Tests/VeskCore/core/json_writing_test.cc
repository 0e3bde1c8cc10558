// Writing into room measured first gives the bytes the ordinary writer
// gives, to the byte, so that a charge made for the measure is the memory
// the text takes.
#include "VeskCore/core/json_writing.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "VeskCore/core/control_message.h"

namespace vesk {
namespace {

struct ValueCase {
  const char* name;
  JSONValue value;
};

class MeasuredWritingTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(MeasuredWritingTest, WritesWhatEncodeWrites) {
  const JSONValue& value = GetParam().value;
  for (JSONWriteOptions options : {JSONWriteOptions{}, JSONWriteOptions{.pretty = true, .escapeSlashes = true}}) {
    auto expected = value.encode(options);
    auto size = jsonEncodedSize(value, options);
    ASSERT_EQ(size.has_value(), expected.has_value());
    if (!expected) continue;
    ASSERT_EQ(*size, expected->size());
    std::string room(*size + 1, '#');
    char* end = jsonEncodeTo(room.data(), value, options);
    EXPECT_EQ(end, room.data() + *size);
    EXPECT_EQ(room.substr(0, *size), *expected);
    EXPECT_EQ(room.back(), '#');  // nothing written past the measure
  }
  // An answer carrying it, as the server writes its line.
  ControlResponse response = ControlResponse::success("id \x01\xff/", value);
  response.error = "also \"this\"";
  auto size = ControlCoding::lineSize(response);
  auto line = ControlCoding::encodeLine(response);
  ASSERT_EQ(size.has_value(), line.has_value());
  if (!line) return;
  ASSERT_EQ(*size, line->size());
  std::string room(*size, '#');
  ControlCoding::writeLine(response, room.data());
  EXPECT_EQ(room, *line);
  auto back = ControlCoding::decodeResponse(std::string_view(*line).substr(0, line->size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->error, response.error);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MeasuredWritingTest,
    ::testing::Values(ValueCase{"Null", JSONValue()}, ValueCase{"Plain", JSONValue("plain text")},
                      ValueCase{"ControlBytes", JSONValue(std::string("\x01\x02\x1f\b\f\n\r\t", 8))},
                      ValueCase{"BadUtf8", JSONValue(std::string("\xff\xfe\xc3(\xe2\x82", 6))},
                      ValueCase{"Escapes", JSONValue("\"\\/ caf\xC3\xA9 \xF0\x9F\x98\x80")},
                      ValueCase{"LongDoubles",
                                JSONValue(JSONValue::Array{JSONValue::fromDouble(0.1), JSONValue::fromDouble(-1.7976931348623157e308),
                                                           JSONValue::fromDouble(5e-324), JSONValue::fromDouble(-0.0),
                                                           JSONValue::fromDouble(1e15), JSONValue(INT64_MIN)})},
                      ValueCase{"Nested", JSONValue(JSONValue::Object{{"b", JSONValue(JSONValue::Array{JSONValue(true), JSONValue()})},
                                                                      {"a/\x01", JSONValue(JSONValue::Object{})},
                                                                      {"c", JSONValue(JSONValue::Array{})}})},
                      ValueCase{"NotANumber", JSONValue(JSONValue::Array{JSONValue(1), JSONValue::fromDouble(std::nan(""))})}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(MeasuredWriting, Strings) {
  for (std::string s : {std::string(""), std::string("a/b"), std::string("\x7f\x80\x00", 3), std::string(1000, '\x05')}) {
    for (bool slashes : {false, true}) {
      std::string expected;
      appendJSONString(expected, s, slashes);
      ASSERT_EQ(jsonStringSize(s, slashes), expected.size());
      std::string room(expected.size(), '#');
      EXPECT_EQ(writeJSONString(room.data(), s, slashes), room.data() + room.size());
      EXPECT_EQ(room, expected);
    }
  }
}

}  // namespace
}  // namespace vesk
