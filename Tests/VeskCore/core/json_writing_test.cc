// Writing into room measured first gives the bytes the ordinary writer
// gives, to the byte, so that a charge made for the measure is the memory
// the text takes.
#include "VeskCore/core/json_writing.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/core/control_message.h"
#include "support/exact_text.h"

namespace vesk {
namespace json_writing_test {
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

// The bytes that decide how a string is written, each placed at every
// position of plain strings of 0 to 40 bytes, written by every writer and
// compared with a byte-at-a-time writer kept here.
struct ByteClass {
  std::string name;
  std::string bytes;
};
void PrintTo(const ByteClass& byteClass, std::ostream* out) { *out << byteClass.name; }

// The length of the well-formed UTF-8 character at the start of s; 0 for
// none. Decoded, then checked against its shortest form, the surrogates and
// the last code point.
std::size_t characterLength(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if ((byte(0) & 0xE0) == 0xC0) {
    n = 2, cp = byte(0) & 0x1F;
  } else if ((byte(0) & 0xF0) == 0xE0) {
    n = 3, cp = byte(0) & 0x0F;
  } else if ((byte(0) & 0xF8) == 0xF0) {
    n = 4, cp = byte(0) & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A string's JSON text, one byte at a time: each byte of a sequence that is
// not well-formed UTF-8 becomes U+FFFD.
std::string referenceString(std::string_view s, bool escapeSlashes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '/' && escapeSlashes) {
      out += "\\/";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t n = characterLength(s.substr(i)); n > 0) {
      out += s.substr(i, n);
      i += n - 1;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out + "\"";
}

std::vector<ByteClass> byteClasses() {
  std::vector<ByteClass> classes = {
      {"Plain", "a"}, {"Space", " "}, {"Tilde", "~"}, {"Delete", "\x7f"},
      {"Quote", "\""}, {"Backslash", "\\"}, {"Slash", "/"}, {"Slashes", "//"},
      {"TwoByte", "\xC3\xA9"}, {"TwoByteLeast", "\xC2\x80"}, {"TwoByteMost", "\xDF\xBF"},
      {"ThreeByte", "\xE2\x82\xAC"}, {"ThreeByteLeast", "\xE0\xA0\x80"}, {"BeforeSurrogates", "\xED\x9F\xBF"},
      {"AfterSurrogates", "\xEE\x80\x80"}, {"ThreeByteMost", "\xEF\xBF\xBF"},
      {"FourByte", "\xF0\x9F\x98\x80"}, {"FourByteLeast", "\xF0\x90\x80\x80"}, {"FourByteMost", "\xF4\x8F\xBF\xBF"},
      {"Continuation", "\x80"}, {"LastContinuation", "\xBF"}, {"OverlongTwoC0", "\xC0\xAF"},
      {"OverlongTwoC1", "\xC1\xBF"}, {"OverlongThree", "\xE0\x9F\xBF"}, {"OverlongFour", "\xF0\x8F\xBF\xBF"},
      {"Surrogate", "\xED\xA0\x80"}, {"LastSurrogate", "\xED\xBF\xBF"}, {"PastUnicode", "\xF4\x90\x80\x80"},
      {"LeadF5", "\xF5\x80\x80\x80"}, {"LeadF8", "\xF8\x88\x80\x80\x80"}, {"LeadFE", "\xFE"}, {"LeadFF", "\xFF"},
      {"CutTwo", "\xC3"}, {"CutThree", "\xE2\x82"}, {"CutFour", "\xF0\x9F\x98"}, {"LeadThenPlain", "\xC3z"},
      {"LeadThenLead", "\xE2\xE2\x82\xAC"}, {"ContinuationThenQuote", "\x80\""},
  };
  for (int c = 0; c < 0x20; ++c) {
    char name[16];
    std::snprintf(name, sizeof name, "Control%02X", c);
    classes.push_back({name, std::string(1, static_cast<char>(c))});
  }
  return classes;
}

// Plain bytes for around a class: every byte written as it stands, whatever
// the slashes, from the one at `from` on.
std::string filler(std::size_t n, std::size_t from) {
  static const std::string kPlain = [] {
    std::string plain;
    for (int c = 0x20; c < 0x80; ++c) {
      if (c != '"' && c != '\\' && c != '/') plain += static_cast<char>(c);
    }
    return plain;
  }();
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kPlain[(from + i) % kPlain.size()];
  return out;
}

// Where the writers differ from the reference for s; empty when they agree.
std::string writingDifference(const std::string& whole) {
  const test::ExactText exact(whole);
  const std::string_view s = exact.view();
  for (bool slashes : {false, true}) {
    const std::string expected = referenceString(s, slashes);
    const std::string mode = slashes ? " (slashes escaped)" : "";
    if (jsonStringSize(s, slashes) != expected.size()) return "counted size" + mode;
    std::string room(expected.size() + 1, '#');
    if (writeJSONString(room.data(), s, slashes) != room.data() + expected.size()) return "end of the written string" + mode;
    if (room != expected + "#") return "written string " + room + mode;
    std::string appended = "x";
    appendJSONString(appended, s, slashes);
    if (appended != "x" + expected) return "appended string " + appended + mode;
    // In a value, as a member's name and as a string.
    const JSONValue value(JSONValue::Object{{std::string(s), JSONValue(s)}});
    const std::string text = "{" + expected + ":" + expected + "}";
    const JSONWriteOptions options{.escapeSlashes = slashes};
    if (value.encode(options).value_or("") != text) return "encoded value" + mode;
    if (jsonEncodedSize(value, options).value_or(0) != text.size()) return "counted value" + mode;
    std::string valueRoom(text.size(), '#');
    if (jsonEncodeTo(valueRoom.data(), value, options) != valueRoom.data() + text.size() || valueRoom != text) {
      return "value written into room" + mode;
    }
  }
  // An answer's line: its slashes as they stand.
  const ControlResponse response{std::string(s), false, JSONValue(s), std::string(s)};
  const std::string expected = "{\"error\":" + referenceString(s, false) + ",\"id\":" + referenceString(s, false) +
                               ",\"ok\":false,\"result\":" + referenceString(s, false) + "}\n";
  if (ControlCoding::lineSize(response).value_or(0) != expected.size()) return "counted line";
  // The most it can take, judged without reading the bytes, is never less.
  if (ControlCoding::mostLineSize(response).value_or(0) < expected.size()) return "most of the line";
  std::string line(expected.size(), '#');
  if (ControlCoding::writeLine(response, line.data()) != line.data() + line.size()) return "end of the written line";
  if (line != expected) return "written line " + line;
  return {};
}

class StringBytesTest : public ::testing::TestWithParam<ByteClass> {};

TEST_P(StringBytesTest, WrittenAsTheReferenceWritesThem) {
  const std::string& bytes = GetParam().bytes;
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      const std::string s = filler(at, length) + bytes + filler(length - at, length + at);
      ASSERT_EQ(writingDifference(s), "") << "plain bytes before: " << at << ", after: " << length - at;
    }
    // Nothing but the class, over and over.
    std::string only;
    while (only.size() < length) only += bytes;
    ASSERT_EQ(writingDifference(only), "") << "the class " << length << " times";
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, StringBytesTest, ::testing::ValuesIn(byteClasses()),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace json_writing_test
}  // namespace vesk
