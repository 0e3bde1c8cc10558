#include "VeskCore/conversations/transcript_reading.h"

#include <malloc.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/expected_error.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator: the bytes of the live allocations.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vesk {
namespace transcript_reading_test {
namespace {

using Conversations::Piece;
using Conversations::Turn;

std::vector<Piece> pieces(std::string_view bytes, std::string_view agent, std::int64_t limit = 1 << 30) {
  std::vector<Piece> out;
  Conversations::forEachPiece(bytes, agent, limit, [&](const Piece& piece) { out.push_back(piece); });
  return out;
}

// A line of exactly `size` bytes: the JSON text with padding in a "pad" member.
std::string padded(std::string json, std::size_t size) {
  std::string member = R"(,"pad":")";
  json.pop_back();  // the closing brace
  std::size_t fill = size - json.size() - member.size() - 2;
  return json + member + std::string(fill, 'x') + "\"}";
}

struct PieceCase {
  const char* name;
  const char* agent;
  std::string transcript;
  std::vector<Piece> pieces;
};

class TranscriptPieces : public testing::TestWithParam<PieceCase> {};

TEST_P(TranscriptPieces, Read) { EXPECT_EQ(pieces(GetParam().transcript, GetParam().agent), GetParam().pieces); }

const std::string kToolResultUser =
    R"({"type":"user","message":{"content":[{"type":"tool_result","content":"out"},{"type":"text","text":"hidden"}]}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptPieces,
    testing::Values(
        PieceCase{"UnknownAgent", "other", R"({"type":"user","message":{"content":"hi"}})", {}},
        PieceCase{"ClaudeTurns", "claude",
                  R"({"type":"user","message":{"content":"Fix it"}})" "\n"
                  R"({"type":"assistant","message":{"content":[{"type":"text","text":"Looking"},{"type":"tool_use","name":"Read","input":{"file_path":"/a/b.c"}},{"type":"thinking","thinking":"x"},{"type":"tool_use","name":"Bash","input":{"command":"make\nmore"}},{"type":"tool_use","input":{}}]}})" "\n"
                  R"({"type":"assistant","message":{"content":""}})" "\n"
                  R"({"type":"assistant","isSidechain":true,"message":{"content":"side"}})" "\n"
                  R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}, "b"]}})" "\n"
                  "not json\n[1,2]\n\n"
                  R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})",
                  {Piece::you("Fix it"), Piece::agent("Looking"), Piece::did("Read b.c"), Piece::did("Ran make"),
                   Piece::agent("")}},
        PieceCase{"ClaudeLongToolOutputUnread", "claude",
                  padded(kToolResultUser, 16385) + "\n" + padded(kToolResultUser, 16384) + "\n",
                  {Piece::you("hidden")}},
        PieceCase{"ClaudeMarkerPastTheHeadIsRead", "claude",
                  padded(R"({"type":"user","a":")" + std::string(590, 'a') + R"(","message":{"content":[{"type":"tool_result","content":"o"},{"type":"text","text":"seen"}]}})",
                         16385),
                  {Piece::you("seen")}},
        PieceCase{"CodexLines", "codex",
                  R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Go"}]}})" "\n"
                  R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done"}]}})" "\n"
                  R"({"type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":\"ls -la\"}"}})" "\n"
                  R"j({"type":"response_item","payload":{"type":"custom_tool_call","name":"exec","input":"run({cmd: \"git status\", x: 1}); run({cmd:\"echo \\\"a\\\\nb\\\"\"})"}})j" "\n"
                  R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_it","input":"no commands here"}})" "\n"
                  R"({"type":"response_item","payload":{"type":"function_call","name":"read_file","input":{"path":"/x/y.md"},"arguments":"{\"path\":\"/x/z.md\"}"}})" "\n"
                  R"({"type":"response_item","payload":{"type":"function_call_output","output":"x"}})" "\n"
                  R"({"type":"event_msg","payload":{"type":"message","role":"assistant","content":"no"}})",
                  {Piece::you("Go"), Piece::agent("Done"), Piece::did("Ran ls -la"), Piece::did("Ran git status"),
                   Piece::did("Ran echo \"a\\nb\""), Piece::did("Used apply_it"), Piece::did("Read z.md")}},
        PieceCase{"GrokLines", "grok",
                  R"({"type":"user","content":"<system-reminder>x</system-reminder>"})" "\n"
                  R"({"type":"user","content":[{"type":"text","text":"Hello"}]})" "\n"
                  R"({"type":"assistant","content":"","tool_calls":[{"name":"view","arguments":"{\"path\":\"/r/a.txt\"}"},{"name":"bash","arguments":{"command":"pwd"}},{"arguments":{}}]})" "\n"
                  R"({"type":"assistant","content":"Answer"})" "\n"
                  R"({"type":"system","content":"x"})",
                  {Piece::you("Hello"), Piece::did("Read a.txt"), Piece::did("Ran pwd"), Piece::agent("Answer")}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(TranscriptReading, LimitStopsBeforeTheNextLine) {
  std::string answer(500, 'a');
  std::string transcript = R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + answer +
                           R"("},{"type":"text","text":"b"}]}})" "\n" R"({"type":"user","message":{"content":"later"}})";
  EXPECT_EQ(pieces(transcript, "claude", 0), std::vector<Piece>{});
  EXPECT_EQ(pieces(transcript, "claude", -3), std::vector<Piece>{});
  EXPECT_EQ(pieces(transcript, "claude", 10), (std::vector<Piece>{Piece::agent(answer), Piece::agent("b")}));
  EXPECT_EQ(pieces(transcript, "claude", 502).size(), 3u);
}

TEST(TranscriptReading, TextAndTurns) {
  std::string transcript = R"({"type":"assistant","message":{"content":"Welcome"}})" "\n"
                           R"({"type":"user","message":{"content":"One"}})" "\n"
                           R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"},{"type":"tool_use","name":"Grep","input":{}},{"type":"text","text":"B"}]}})" "\n"
                           R"({"type":"user","message":{"content":"Two"}})" "\n";
  EXPECT_EQ(Conversations::turns(transcript, "claude", 1 << 20),
            (std::vector<Turn>{{"", "Welcome\n"}, {"One", "A\nB\n"}, {"Two", ""}}));
  EXPECT_EQ(Conversations::text(transcript, "claude", 1 << 20),
            (ConversationText{"One\nTwo\n", "Welcome\nA\nB\n", "Searched the project\n"}));

  std::string actionsOnly = R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Grep","input":{}}]}})";
  EXPECT_EQ(Conversations::text(actionsOnly, "claude", 1 << 20), std::nullopt);
  EXPECT_EQ(Conversations::text(transcript, "nobody", 1 << 20), std::nullopt);
  EXPECT_TRUE(Conversations::turns(transcript, "nobody", 1 << 20).empty());
}

TEST(TranscriptReading, ParsedArgumentsAndCommands) {
  auto object = JSONValue::decode(R"({"a":1})");
  EXPECT_EQ(Conversations::parsedArguments(&*object), object->objectValue());
  JSONValue text(R"({"b":2})");
  EXPECT_EQ(Conversations::parsedArguments(&text), JSONValue::decode(R"({"b":2})")->objectValue());
  JSONValue list("[1]");
  EXPECT_EQ(Conversations::parsedArguments(&list), std::nullopt);
  JSONValue number(3);
  EXPECT_EQ(Conversations::parsedArguments(&number), std::nullopt);
  EXPECT_EQ(Conversations::parsedArguments(nullptr), std::nullopt);

  EXPECT_EQ(Conversations::scriptedCommands(R"(cmd: "a\tb\"c\\d\qe" cmd:"x\
y" cmd:  "é\ü" cmd: "open)"),
            (std::vector<std::string>{"a\tb\"c\\dqe", "éü"}));
  EXPECT_TRUE(Conversations::scriptedCommands("nothing").empty());
}

// The file walk gives what the bytes walk gives, whatever the lines' lengths
// against the read chunks.
TEST(TranscriptReading, FileWalkMatchesBytesWalk) {
  test::TempDir dir;
  std::string transcript;
  for (std::size_t size : {200u, 300000u, 20000u, 262143u, 262144u, 600000u}) {
    transcript += padded(R"({"type":"user","message":{"content":"p)" + std::to_string(size) + R"("}})", size) + "\n";
    transcript += padded(kToolResultUser, size) + "\n";
    transcript += padded(R"({"type":"assistant","message":{"content":"a"}})", size) + "\r\n";
  }
  transcript += R"({"type":"assistant","message":{"content":"last, without a line feed"}})";
  auto file = dir.write("t.jsonl", transcript);

  auto fromBytes = pieces(transcript, "claude");
  std::vector<Piece> fromFile;
  auto walked = Conversations::forEachPieceInFile(file, "claude", 1 << 30, [&](const Piece& p) { fromFile.push_back(p); });
  ASSERT_TRUE(walked) << test::errorOf(walked).description();
  EXPECT_EQ(fromFile, fromBytes);
  EXPECT_EQ(fromFile.size(), 6u * 2 + 1 + 1);  // long tool results are unread, the short one's text is a prompt
  EXPECT_EQ(fromFile.back(), Piece::agent("last, without a line feed"));

  EXPECT_EQ(*Conversations::textOfFile(file, "claude", 1 << 30), Conversations::text(transcript, "claude", 1 << 30));
  EXPECT_EQ(*Conversations::turnsOfFile(file, "claude", 50), Conversations::turns(transcript, "claude", 50));

  // A line over the cap is skipped, the lines around it are read.
  std::vector<Piece> capped;
  ASSERT_TRUE(Conversations::forEachPieceInFile(file, "claude", 1 << 30, [&](const Piece& p) { capped.push_back(p); },
                                                {.maximumLineBytes = 299999}));
  EXPECT_EQ(capped.size(), fromFile.size() - 4);

  auto missing = Conversations::forEachPieceInFile(dir / "none.jsonl", "claude", 10, [](const Piece&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(test::errorOf(missing).description(), "open " + (dir / "none.jsonl").string() + ": No such file or directory");
  EXPECT_FALSE(Conversations::textOfFile(dir.path(), "claude", 10));
}

std::size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// 200 MB of transcript with lines of several megabytes: the walk holds about
// one line at a time, never the file.
TEST(TranscriptReading, LargeTranscriptInBoundedMemory) {
  test::TempDir dir;
  auto path = dir / "large.jsonl";
  std::size_t blocks = 0;
  constexpr std::size_t kAnswer = 3 << 20;
  constexpr std::size_t kToolOutput = 6 << 20;
  {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::string user = R"({"type":"user","message":{"content":"Go on"}})" "\n";
    std::string answer = R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + std::string(kAnswer, 'a') +
                         R"("},{"type":"tool_use","name":"Bash","input":{"command":"make"}}]}})" "\n";
    std::string output = R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
                         std::string(kToolOutput, 'o') + R"("}]}})" "\n";
    std::size_t written = 0;
    for (; written < (std::size_t{200} << 20); ++blocks) {
      for (const auto* line : {&user, &answer, &output}) written += std::fwrite(line->data(), 1, line->size(), file);
    }
    std::fclose(file);
  }

  std::size_t before = allocatedBytes();
  std::size_t peak = 0;
  std::size_t count = 0;
  auto walked = Conversations::forEachPieceInFile(path, "claude", std::int64_t{1} << 40, [&](const Piece& piece) {
    ++count;
    peak = std::max(peak, allocatedBytes());
    EXPECT_TRUE(piece.kind != Piece::Kind::agent || piece.text.size() == kAnswer);
  });
  ASSERT_TRUE(walked) << test::errorOf(walked).description();
  EXPECT_EQ(count, 3 * blocks);
  std::size_t held = peak > before ? peak - before : 0;
  EXPECT_LT(held, 6 * kAnswer) << "held " << held << " bytes for lines of " << kAnswer;
}

}  // namespace
}  // namespace transcript_reading_test
}  // namespace vesk
