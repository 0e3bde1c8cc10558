/*
 * Checks how control requests and responses become single lines of JSON and are read back, and
 * where VeskPaths puts the socket and the folders. The encoding tests compare whole lines, some
 * with literal text and some with what the JSON writer makes of the same message's object. The
 * decoding tests state which lines are accepted, then read further lines twice, as they are and
 * with a member added in front, and expect the same message or the same kind of error. The path
 * test sets its environment variables before each call, since the answers follow them.
 */
#include "VeskCore/core/control_message.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "VeskCore/core/vesk_paths.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace control_message_test {
namespace {

// Members come out in alphabetical order without spaces, so the text is fixed and can be compared
// whole. The object takes 33 bytes and its newline one.
TEST(ControlCoding, PingRequestIsThirtyFourBytes) {
  auto line = ControlCoding::encodeLine(ControlRequest{"7", "ping", {}});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"args\":{},\"cmd\":\"ping\",\"id\":\"7\"}\n");
  EXPECT_EQ(line->size(), 34u);
}

TEST(ControlCoding, LinesHoldOneNewlineAndPlainSlashes) {
  // The path holds a real newline, which must be written as an escape: a raw one would end the
  // line early. Inside args, line comes out before path though path is given first.
  ControlRequest request{"A", "open", {{"path", "/tmp/a\nb"}, {"line", 3}}};
  auto line = ControlCoding::encodeLine(request);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"args\":{\"line\":3,\"path\":\"/tmp/a\\nb\"},\"cmd\":\"open\",\"id\":\"A\"}\n");
  EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1);
  auto back = ControlCoding::decodeRequest(std::string_view(*line).substr(0, line->size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, request);
}

TEST(ControlCoding, ResponseMembers) {
  EXPECT_EQ(*ControlCoding::encodeLine(ControlResponse::failure("9", "no")),
            "{\"error\":\"no\",\"id\":\"9\",\"ok\":false}\n");
  // A null result does not survive the trip: it is written as null and read back as no result at
  // all, so the two responses are not compared whole.
  auto nullResult = ControlCoding::encodeLine(ControlResponse::success("1", JSONValue()));
  EXPECT_EQ(*nullResult, "{\"id\":\"1\",\"ok\":true,\"result\":null}\n");
  auto back = ControlCoding::decodeResponse(nullResult->substr(0, nullResult->size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->result, std::nullopt);
  EXPECT_TRUE(back->ok);

  auto full = ControlResponse::success("2", JSONValue(JSONValue::Object{{"item", "i-abc"}}));
  auto again = ControlCoding::decodeResponse(ControlCoding::encodeLine(full)->substr(0, 0) +
                                             R"({"id":"2","ok":true,"result":{"item":"i-abc"},"extra":5})");
  // The line carries a member that a response does not have, and the decoded response must still
  // equal full.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, full);
}

// JSON has no way to write NaN, so the encoder has to fail rather than give a line.
TEST(ControlCoding, RefusesNaNInArguments) {
  ControlRequest request{"1", "x", {{"n", JSONValue::fromDouble(std::nan(""))}}};
  EXPECT_FALSE(ControlCoding::encodeLine(request));
}

// Only cmd is required. A missing or null id reads as the empty string, and missing or null args
// as an empty object. A value of the wrong type, such as id 7 or args [1], is refused, and so is a
// line cut short.
TEST(ControlCoding, DecodesRequests) {
  struct Case {
    const char* line;
    bool ok;
    ControlRequest expected;
  } cases[] = {
      {R"({"cmd":"ping"})", true, {"", "ping", {}}},
      {R"({"cmd":"ping","args":null,"id":null})", true, {"", "ping", {}}},
      {R"({"cmd":"ping","args":{"a":[1]},"id":"x","other":true})", true, {"x", "ping", {{"a", JSONValue::Array{1}}}}},
      {R"({"id":"x"})", false, {}},
      {R"({"cmd":null})", false, {}},
      {R"({"cmd":"ping","id":7})", false, {}},
      {R"({"cmd":"ping","args":[1]})", false, {}},
      {R"([1])", false, {}},
      {R"({"cmd":"ping")", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ControlCoding::decodeRequest(c.line);
    EXPECT_EQ(bool(r), c.ok) << c.line;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.expected) << c.line;
    }
    if (!r) {
      EXPECT_FALSE(test::errorOf(r).description().empty());
    }
  }
  EXPECT_EQ(test::errorOf(ControlCoding::decodeRequest(R"({"id":"x"})")).kind, JSONError::Kind::keyNotFound);
}

// Both id and ok must be there, and ok must be a real boolean: 1 is refused. A null error or
// result is accepted, but an error that is a number is not.
TEST(ControlCoding, DecodesResponses) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {R"({"id":"1","ok":true})", true},
      {R"({"id":"1","ok":false,"error":null,"result":null})", true},
      {R"({"ok":true})", false},
      {R"({"id":"1","ok":1})", false},
      {R"({"id":"1"})", false},
      {R"({"id":"1","ok":true,"error":5})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(ControlCoding::decodeResponse(c.line)), c.ok) << c.line;
}

// The lines as the JSON writer writes the messages' objects.
TEST(ControlCoding, LinesAreTheWritersText) {
  auto written = [](const JSONValue& object) {
    return *object.encode(JSONWriteOptions{.pretty = false, .escapeSlashes = false}) + "\n";
  };
  const ControlRequest requests[] = {
      {"7", "ping", {}},
      {"", "", {}},
      {"a/b \"q\" \xC3\xA9", "open\t", {{"path", "/tmp/\xC3\xA9"}, {"n", 3}, {"x", JSONValue::fromDouble(1.5)}}},
      {"bad \xFF utf-8", "x", {{"nested", JSONValue::Object{{"list", JSONValue::Array{1, nullptr, true}}}}}},
  };
  for (const auto& request : requests) {
    EXPECT_EQ(*ControlCoding::encodeLine(request), written(ControlCoding::jsonObject(request))) << request.id;
  }
  const ControlResponse responses[] = {
      ControlResponse::success("1", JSONValue("pong")),
      ControlResponse::success("2", JSONValue()),
      ControlResponse::success("3", JSONValue(JSONValue::Object{{"items", JSONValue::Array{"a", 2}}})),
      ControlResponse::failure("4", "No \"such\" thing\n"),
      ControlResponse{"5", true, JSONValue(false), std::string("both")},
      ControlResponse{"", false, std::nullopt, std::nullopt},
  };
  for (const auto& response : responses) {
    EXPECT_EQ(*ControlCoding::encodeLine(response), written(ControlCoding::jsonObject(response))) << response.id;
  }
  ControlResponse nan = ControlResponse::success("6", JSONValue::fromDouble(std::nan("")));
  EXPECT_FALSE(ControlCoding::encodeLine(nan));
}

// Plain lines are read without a JSON tree. Whatever a line holds, the answer
// must be the full reader's; a leading member of no meaning sends the same
// line to the full reader, which passes over that member.
TEST(ControlCoding, QuickReadingAnswersAsTheFullReaderDoes) {
  // {"cmd":"ping"} becomes {"unused":[0],"cmd":"ping"}. A row needs at least one member after its
  // first brace: an empty object would be left with a trailing comma and be refused for that
  // alone.
  auto throughFullReader = [](std::string line) { return line.insert(line.find('{') + 1, "\"unused\":[0],"); };
  // No row says whether it is valid. The two readings are compared only with each other, so a new
  // line with a fixed outcome belongs in DecodesRequests as well.
  const char* requests[] = {
      R"({"args":{},"cmd":"ping","id":"7"})",
      " \t{ \"id\" : null ,\r\n \"cmd\" : \"ping\" , \"args\" : null } ",
      R"({"cmd":"ping"})",
      R"({"cmd":"ping","cmd":"pong","id":"1","id":"2"})",
      R"({"cmd":"p\u0069ng","id":"a\/b"})",
      "{\"cmd\":\"caf\xC3\xA9\",\"id\":\"~\x7F\"}",
      R"({"cmd":"ping","args":{"a":1}})",
      R"({"cmd":"ping","args":{ }})",
      R"({"cmd":"ping","id":7})",
      R"({"id":"x"})",
      R"({"cmd":"ping"} x)",
      R"({"cmd":"ping",})",
      "{\"cmd\":\"a\tb\"}",
      "{\"cmd\":\"\xFF\"}",
      R"({"cmd":"ping","args":[]})",
      R"({"cmd":true})",
      R"({"cmd":"ping","args":nul})",
      "{\"cmd\":\"ping\"}\r",
      "\xEF\xBB\xBF{\"cmd\":\"ping\"}",
      R"({"cmd":"ping"}{"cmd":"pong"})",
      R"({"cmd":"ping","id":null,"id":"args":{}})",
  };
  for (const char* line : requests) {
    auto quick = ControlCoding::decodeRequest(line);
    auto full = ControlCoding::decodeRequest(throughFullReader(line));
    ASSERT_EQ(bool(quick), bool(full)) << line;
    if (quick) {
      EXPECT_EQ(*quick, *full) << line;
    } else {
      EXPECT_EQ(test::errorOf(quick).kind, test::errorOf(full).kind) << line;
    }
  }
  const char* responses[] = {
      R"({"id":"1","ok":true,"result":"pong"})",
      R"({"error":"no","id":"9","ok":false})",
      R"({ "id" : "1" , "ok" : true , "result" : null , "error" : null })",
      R"({"id":"1","ok":true,"result":true})",
      R"({"id":"1","ok":false,"result":false})",
      R"({"id":"1","ok":true,"result":{}})",
      R"({"id":"1","ok":true,"result":{"a":[1,2]}})",
      R"({"id":"1","ok":true,"result":12})",
      R"({"id":"1","ok":true,"result":"a\"b"})",
      R"({"id":"1","ok":true,"ok":false})",
      R"({"id":"1","ok":1})",
      R"({"id":null,"ok":true})",
      R"({"id":"1"})",
      R"({"id":"1","ok":true,"error":5})",
      R"({"id":"1","ok":truex})",
  };
  for (const char* line : responses) {
    auto quick = ControlCoding::decodeResponse(line);
    auto full = ControlCoding::decodeResponse(throughFullReader(line));
    ASSERT_EQ(bool(quick), bool(full)) << line;
    if (quick) {
      EXPECT_EQ(*quick, *full) << line;
    } else {
      EXPECT_EQ(test::errorOf(quick).kind, test::errorOf(full).kind) << line;
    }
  }
}

// The bytes that decide whether the quick reader takes a string, at every
// place of strings of 0 to 24 plain bytes: its answer is the full reader's.
struct StringBytes {
  const char* name;
  // Put between the quotes of a JSON string as it stands, so an escape is spelled out:
  // UnicodeEscape is six characters. A std::string, because it may hold a NUL byte.
  std::string written;
};
// GoogleTest finds this by its argument type and prints the name in place of the raw bytes, some
// of which are not valid UTF-8.
void PrintTo(const StringBytes& bytes, std::ostream* out) { *out << bytes.name; }

class QuickReadingBytesTest : public ::testing::TestWithParam<StringBytes> {};

TEST_P(QuickReadingBytesTest, AnswersAsTheFullReaderDoes) {
  auto throughFullReader = [](std::string line) { return line.insert(line.find('{') + 1, "\"unused\":[0],"); };
  // Each length from 0 to 24 with each place in it, both ends included, makes 1 + 2 + ... + 25 =
  // 325 bodies for one value.
  for (std::size_t length = 0; length <= 24; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      // Printable ASCII but the quote and the backslash, from a place that moves with the length.
      std::string body;
      for (std::size_t i = 0; i < length; ++i) {
        // i + length is at most 47 here, so the characters run from the space to the capital O.
        // The quote, at 2, does come up and is replaced; the backslash, at 60, would take longer
        // strings.
        const char c = static_cast<char>(' ' + (i + length) % 95);
        body += c == '"' || c == '\\' ? '#' : c;
      }
      body.insert(at, GetParam().written);
      SCOPED_TRACE("place " + std::to_string(at) + " of " + std::to_string(length));
      const std::string request = "{\"cmd\":\"" + body + "\",\"id\":\"" + body + "\"}";
      auto quick = ControlCoding::decodeRequest(request);
      auto full = ControlCoding::decodeRequest(throughFullReader(request));
      ASSERT_EQ(bool(quick), bool(full)) << request;
      if (quick) {
        ASSERT_EQ(*quick, *full) << request;
      } else {
        // The full reader's line is longer: its error names another column.
        ASSERT_EQ(test::errorOf(quick).kind, test::errorOf(full).kind) << request;
      }
      const std::string response = "{\"id\":\"" + body + "\",\"ok\":true,\"result\":\"" + body + "\"}";
      auto quickAnswer = ControlCoding::decodeResponse(response);
      auto fullAnswer = ControlCoding::decodeResponse(throughFullReader(response));
      ASSERT_EQ(bool(quickAnswer), bool(fullAnswer)) << response;
      if (quickAnswer) {
        ASSERT_EQ(*quickAnswer, *fullAnswer) << response;
      }
    }
  }
}

// Raw control bytes and broken UTF-8 go in unescaped; the test asks only that both readings agree
// on them. The names become parts of test names, so they must be unique and hold letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(
    Bytes, QuickReadingBytesTest,
    ::testing::Values(StringBytes{"Plain", "a"}, StringBytes{"Space", " "}, StringBytes{"Delete", "\x7f"},
                      StringBytes{"Slash", "/"}, StringBytes{"Nul", std::string(1, '\0')}, StringBytes{"Control", "\x1f"},
                      StringBytes{"Tab", "\t"}, StringBytes{"EscapedQuote", "\\\""}, StringBytes{"EscapedBackslash", "\\\\"},
                      StringBytes{"UnicodeEscape", "\\u00e9"}, StringBytes{"TwoByte", "\xC3\xA9"},
                      StringBytes{"FourByte", "\xF0\x9F\x98\x80"}, StringBytes{"Overlong", "\xC0\xAF"},
                      StringBytes{"StrayContinuation", "\x80"}, StringBytes{"LeadFF", "\xFF"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(VeskPaths, FollowsTheEnvironment) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().c_str());
  {
    // Empty values count as unset: both folders fall back to places under HOME.
    test::ScopedEnv vh("VESK_HOME", "");
    test::ScopedEnv vs("VESK_SOCKET", nullptr);
    test::ScopedEnv vc("VESK_CONFIG_HOME", "");
    EXPECT_EQ(VeskPaths::supportDirectory(), dir.path() / "Library/Application Support/Vesk");
    EXPECT_EQ(VeskPaths::configDirectory(), dir.path() / ".config/vesk");
    EXPECT_EQ(VeskPaths::socket(), (dir.path() / "Library/Application Support/Vesk/control.sock").string());
  }
  {
    // The socket moves with VESK_HOME, and an empty VESK_SOCKET does not override that.
    test::ScopedEnv vh("VESK_HOME", "/tmp/x");
    test::ScopedEnv vs("VESK_SOCKET", "");
    EXPECT_EQ(VeskPaths::socket(), "/tmp/x/control.sock");
  }
  {
    // A relative VESK_HOME is resolved against the current directory, but VESK_SOCKET wins over it
    // for the socket and is returned as given, still relative.
    test::ScopedEnv vh("VESK_HOME", "relative/state");
    test::ScopedEnv vs("VESK_SOCKET", "some/where.sock");
    EXPECT_EQ(VeskPaths::supportDirectory(), std::filesystem::current_path() / "relative/state");
    EXPECT_EQ(VeskPaths::socket(), "some/where.sock");
  }
}

}  // namespace
}  // namespace control_message_test
}  // namespace vesk
