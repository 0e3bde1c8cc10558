/*
 * Reads transcripts from memory or in chunks from a file and gathers their pieces into index texts
 * or turns. Both readers split at line feeds and give each line to a PieceWalk, which decodes it,
 * picks the parser for the agent's format, counts the bytes and calls the visitor. The gatherers
 * supply that visitor and hand over their contents after the walk, so they have to stay in place
 * until it ends.
 */
#include "VeskCore/conversations/transcript_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::Conversations {

namespace {

// Walks lines in order, stopping once the pieces hold `limit` bytes.
class PieceWalk {
 public:
  PieceWalk(ConversationFormat format, std::int64_t limit, const PieceVisitor& visit)
      : format_(format), limit_(limit), visit_(visit) {}

  // A limit of zero or less is reached before the first line, so nothing is delivered.
  bool finished() const { return consumed_ >= limit_; }

  void line(std::string_view line) {
    if (line.empty() || isOnlyToolOutput(line)) return;
    auto value = JSONValue::decode(line);
    if (!value || value->kind() != JSONValue::Kind::object) return;
    const auto& object = value->objectValue();
    // Whatever is neither claude nor codex goes to the grok parser, so a new format needs its own
    // branch here.
    auto pieces = format_ == ConversationFormat::claude  ? claudePieces(object)
                  : format_ == ConversationFormat::codex ? codexPieces(object)
                                                         : grokPieces(object);
    // The limit is not tested inside this loop: with a limit of 100 and 90 bytes consumed, a piece
    // of 30 is still delivered and the walk ends at 120.
    for (const auto& piece : pieces) {
      consumed_ += static_cast<std::int64_t>(piece.text.size());
      visit_(piece);
    }
  }

 private:
  ConversationFormat format_;
  std::int64_t limit_;
  std::int64_t consumed_ = 0;
  // Held by reference, so the visitor must outlive the walk. A temporary passed to forEachPiece
  // does, as it lives until that call returns.
  const PieceVisitor& visit_;
};

std::optional<ConversationFormat> formatOf(std::string_view agent) {
  const auto* profile = AgentCatalog::profile(agent);
  if (!profile) return std::nullopt;
  return profile->conversationFormat;
}

// Gathers the index texts.
struct TextGathering {
  ConversationText text;
  PieceVisitor visitor() {
    // Captures `this`; moving or destroying the gathering during the walk would leave the visitor
    // writing to the wrong place.
    return [this](const Piece& piece) {
      std::string& into = piece.kind == Piece::Kind::you ? text.you : piece.kind == Piece::Kind::agent ? text.agent : text.did;
      into += piece.text;
      into += '\n';
    };
  }
  std::optional<ConversationText> result() {
    // Actions alone do not count as a result. The texts are moved out below, so this is meant to
    // be called once.
    if (text.you.empty() && text.agent.empty()) return std::nullopt;
    return std::move(text);
  }
};

// Gathers the turns.
struct TurnGathering {
  std::vector<Turn> turns;
  PieceVisitor visitor() {
    return [this](const Piece& piece) {
      // Tool sentences match neither branch and are left out. Prompt "a" followed by answers "x"
      // and "y" gives one turn with the answer "x\ny\n".
      if (piece.kind == Piece::Kind::you) {
        turns.push_back({piece.text, {}});
      } else if (piece.kind == Piece::Kind::agent) {
        if (turns.empty()) turns.emplace_back();
        turns.back().agent += piece.text;
        turns.back().agent += '\n';
      }
    };
  }
};

constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
// A line buffer grown past this is given back after its line.
constexpr std::size_t kKeptLineCapacity = std::size_t{1} << 20;
// The length past which a line may be only tool output, and how much of its start tells.
constexpr std::size_t kToolOutputLength = 16384;
constexpr std::size_t kToolOutputHead = 600;

}  // namespace

void forEachPiece(std::string_view bytes, std::string_view agent, std::int64_t limit, const PieceVisitor& visit) {
  auto format = formatOf(agent);
  if (!format) return;
  PieceWalk walk(*format, limit, visit);
  std::size_t start = 0;
  while (start < bytes.size() && !walk.finished()) {
    const void* found = std::memchr(bytes.data() + start, '\n', bytes.size() - start);
    // Without a line feed the line runs to the end, and `start` then passes the size and ends the
    // loop. In "ab\ncd" the lines start at 0 and 3, and the last `start` is 6.
    std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) : bytes.size();
    walk.line(bytes.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<ConversationText> text(std::string_view bytes, std::string_view agent, std::int64_t limit) {
  TextGathering gathering;
  forEachPiece(bytes, agent, limit, gathering.visitor());
  return gathering.result();
}

std::vector<Turn> turns(std::string_view bytes, std::string_view agent, std::int64_t limit) {
  TurnGathering gathering;
  forEachPiece(bytes, agent, limit, gathering.visitor());
  // A member is not moved implicitly on return; without std::move the turns would be copied.
  return std::move(gathering.turns);
}

tl::expected<void, SystemError> forEachPieceInFile(const std::filesystem::path& file, std::string_view agent,
                                                   std::int64_t limit, const PieceVisitor& visit,
                                                   const TranscriptFileOptions& options) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(lastSystemError("open", file.string()));
  // Looked up after opening, so an unreadable file is an error even for an agent that has no
  // format.
  auto format = formatOf(agent);
  if (!format) return {};
  PieceWalk walk(*format, limit, visit);

  auto chunk = std::make_unique<char[]>(kChunkBytes);
  // The part of the current line read so far, when it spans chunks.
  std::string line;
  // The rest of the current line is thrown away unread: tool output or too long.
  bool skipping = false;
  auto endLine = [&] {
    if (!skipping && !line.empty()) walk.line(line);
    skipping = false;
    line.clear();
    // clear() keeps the capacity; swapping with an empty string gives up the buffer.
    if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
  };

  while (!walk.finished()) {
    ssize_t count = ::read(fd.get(), chunk.get(), kChunkBytes);
    if (count < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again.
      if (errno == EINTR) continue;
      return tl::unexpected(lastSystemError("read", file.string()));
    }
    if (count == 0) {
      // Delivers a last line that has no line feed. If the file ended with one, `line` is empty
      // and nothing happens.
      endLine();
      break;
    }
    std::string_view data(chunk.get(), static_cast<std::size_t>(count));
    std::size_t start = 0;
    while (start < data.size() && !walk.finished()) {
      auto newline = data.find('\n', start);
      std::size_t end = newline == std::string_view::npos ? data.size() : newline;
      auto piece = data.substr(start, end - start);
      start = end + 1;
      // A whole line inside the chunk is read where it lies.
      if (line.empty() && !skipping && newline != std::string_view::npos) {
        // The view points into the chunk, which the next read overwrites, so the line is dealt
        // with completely here.
        if (piece.size() <= options.maximumLineBytes) walk.line(piece);
        continue;
      }
      if (!skipping) {
        // Makes the tool output test run once per line, on the append that takes it past 16384
        // bytes, and not again for each later chunk.
        bool wasShort = line.size() <= kToolOutputLength;
        // Tested before appending, so the buffer never holds more than the maximum.
        if (line.size() + piece.size() > options.maximumLineBytes) {
          skipping = true;
        } else {
          line.append(piece);
          // Long tool output is recognised by its start and never kept whole.
          if (wasShort && line.size() > kToolOutputLength && isOnlyToolOutput(std::string_view(line).substr(0, kToolOutputLength + 1))) {
            skipping = true;
          }
        }
        // Frees the bytes at once. Later chunks of this line are only searched for its line feed,
        // where endLine clears the flag.
        if (skipping) {
          line.clear();
          if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
        }
      }
      if (newline != std::string_view::npos) endLine();
    }
  }
  return {};
}

tl::expected<std::optional<ConversationText>, SystemError> textOfFile(const std::filesystem::path& file,
                                                                      std::string_view agent, std::int64_t limit,
                                                                      const TranscriptFileOptions& options) {
  TextGathering gathering;
  // On a read error the pieces gathered so far are discarded with the gathering, although the
  // visitor had received them.
  if (auto walked = forEachPieceInFile(file, agent, limit, gathering.visitor(), options); !walked) {
    return tl::unexpected(walked.error());
  }
  return gathering.result();
}

tl::expected<std::vector<Turn>, SystemError> turnsOfFile(const std::filesystem::path& file, std::string_view agent,
                                                         std::int64_t limit, const TranscriptFileOptions& options) {
  TurnGathering gathering;
  if (auto walked = forEachPieceInFile(file, agent, limit, gathering.visitor(), options); !walked) {
    return tl::unexpected(walked.error());
  }
  return std::move(gathering.turns);
}

}  // namespace vesk::Conversations
