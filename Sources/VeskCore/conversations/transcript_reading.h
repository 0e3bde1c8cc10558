// Reading an agent's JSON-lines transcript into pieces: what the person said,
// what the agent answered and one sentence per tool call. From bytes in
// memory or from a file read line by line, so that a transcript of hundreds
// of megabytes takes memory for about one line. Pure and synchronous; the
// callback runs on the caller's thread before the call returns. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/system_error.h"

namespace vesk {

// A conversation's texts for the full-text index: the person's prompts, the
// agent's answers and its actions, each piece followed by a line feed.
struct ConversationText {
  std::string you;
  std::string agent;
  std::string did;
  bool operator==(const ConversationText&) const = default;
};

namespace Conversations {

// One piece of a transcript.
struct Piece {
  enum class Kind {
    you,    // a real prompt of the person, cleaned
    agent,  // text of the agent's answer
    did,    // one sentence for one tool call
  };
  Kind kind = Kind::you;
  std::string text;

  static Piece you(std::string text) { return {Kind::you, std::move(text)}; }
  static Piece agent(std::string text) { return {Kind::agent, std::move(text)}; }
  static Piece did(std::string text) { return {Kind::did, std::move(text)}; }
  bool operator==(const Piece&) const = default;
};

// One exchange for the title model: a prompt and the answer after it.
struct Turn {
  std::string you;
  std::string agent;
  bool operator==(const Turn&) const = default;
};

using PieceVisitor = std::function<void(const Piece&)>;

// Calls `visit` once per piece, in transcript order. Stops before the next
// line once the pieces' texts hold `limit` UTF-8 bytes or more (all pieces of
// a line are delivered). An agent without a transcript format gets no call;
// lines that are not JSON objects are skipped.
void forEachPiece(std::string_view bytes, std::string_view agent, std::int64_t limit, const PieceVisitor& visit);

// The index texts of a transcript; nothing when it holds neither a prompt nor an answer.
std::optional<ConversationText> text(std::string_view bytes, std::string_view agent, std::int64_t limit);

// The turns of a transcript: one per prompt, the answers after it appended
// with line feeds; an answer before any prompt opens a turn with an empty prompt.
std::vector<Turn> turns(std::string_view bytes, std::string_view agent, std::int64_t limit);

// How a transcript file is read.
struct TranscriptFileOptions {
  // A longer line is skipped unread, so that one damaged line cannot take all memory.
  std::size_t maximumLineBytes = std::size_t{64} << 20;
};

// The same walks over a file read line by line. Fail only when the file
// cannot be opened or read; the pieces delivered before a read error stay delivered.
tl::expected<void, SystemError> forEachPieceInFile(const std::filesystem::path& file, std::string_view agent,
                                                   std::int64_t limit, const PieceVisitor& visit,
                                                   const TranscriptFileOptions& options = {});
tl::expected<std::optional<ConversationText>, SystemError> textOfFile(const std::filesystem::path& file,
                                                                      std::string_view agent, std::int64_t limit,
                                                                      const TranscriptFileOptions& options = {});
tl::expected<std::vector<Turn>, SystemError> turnsOfFile(const std::filesystem::path& file, std::string_view agent,
                                                         std::int64_t limit,
                                                         const TranscriptFileOptions& options = {});

// Whether a line only carries a tool's output: longer than 16384 bytes with a
// tool-result type within its first 600 bytes. Such lines are skipped unread.
bool isOnlyToolOutput(std::string_view line);

// The pieces of one transcript line, by format.
std::vector<Piece> claudePieces(const JSONValue::Object& line);
std::vector<Piece> codexPieces(const JSONValue::Object& line);
std::vector<Piece> grokPieces(const JSONValue::Object& line);

// The commands of a tool script: every `cmd: "..."` string, unescaped.
std::vector<std::string> scriptedCommands(std::string_view script);

// Tool arguments as an object: an object itself, or a string holding a JSON
// object; nothing otherwise.
std::optional<JSONValue::Object> parsedArguments(const JSONValue* arguments);

}  // namespace Conversations

}  // namespace vesk
