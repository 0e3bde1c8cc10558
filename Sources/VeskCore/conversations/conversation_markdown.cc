#include "VeskCore/conversations/conversation_markdown.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/conversations/transcript_reading.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk::Conversations {

namespace {

constexpr std::string_view kYouMark = "\n\n<!-- vesk:you -->";
constexpr std::string_view kAgentMark = "\n\n<!-- vesk:agent -->";

// A text from the transcript that cannot pose as one of the document's marks:
// a zero-width space breaks every "<!-- vesk:" in it, so only the writer's own
// marks begin turns (and decide where a long document is cut).
std::string unmarked(std::string_view text) {
  return TextRules::replacingAll(text, "<!-- vesk:", "<!-- vesk\u200B:");
}

// Line breaks as spaces, as a code span shows them; a blank line would end it.
std::string oneLine(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

// A code span that holds the text whatever it holds: fenced by one backtick
// more than its longest run of them, padded where a backtick or a space at
// an end would otherwise join the fence or be taken off.
std::string codeSpan(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(longest + 1, '`');
  bool allSpaces = text.find_first_not_of(' ') == std::string_view::npos;
  bool pad = !text.empty() && (text.front() == '`' || text.back() == '`' ||
                               (!allSpaces && text.size() >= 2 && text.front() == ' ' && text.back() == ' '));
  std::string out = fence;
  if (pad) out += ' ';
  out += text;
  if (pad) out += ' ';
  out += fence;
  return out;
}

std::string body(std::string_view transcript, std::string_view agent, const std::string& agentTitle) {
  std::string out;
  std::optional<Piece::Kind> previous;
  auto agentHeading = [&] {
    if (previous != Piece::Kind::agent && previous != Piece::Kind::did) {
      out += kAgentMark;
      out += "\n## ";
      out += agentTitle;
    }
  };
  forEachPiece(transcript, agent, std::numeric_limits<std::int64_t>::max(), [&](const Piece& piece) {
    switch (piece.kind) {
      case Piece::Kind::you:
        out += kYouMark;
        out += "\n## You\n\n";
        out += unmarked(piece.text);
        break;
      case Piece::Kind::agent:
        agentHeading();
        out += "\n\n";
        out += unmarked(piece.text);
        break;
      case Piece::Kind::did: {
        agentHeading();
        out += previous == Piece::Kind::did ? "\n" : "\n\n<!-- vesk:did -->\n";
        // One list item, its code span unbroken.
        std::string action = oneLine(unmarked(piece.text));
        std::replace(action.begin(), action.end(), '`', '\'');
        out += "- `";
        out += action;
        out += '`';
        break;
      }
    }
    previous = piece.kind;
  });
  return out;
}

}  // namespace

std::string utcDay(ConversationDate date) {
  using namespace std::chrono;
  // Years 1 to 9999, so that any stored number gives a date.
  double seconds = date.time_since_epoch().count();
  if (!std::isfinite(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -62135596800.0, 253402300799.0);
  auto day = floor<days>(sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(std::floor(seconds)))));
  year_month_day ymd(day);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string markdown(std::string_view transcript, const ConversationSummary& summary, std::int64_t limit) {
  const auto* profile = AgentCatalog::profile(summary.agent);
  if (!profile || !profile->conversationFormat) return {};

  std::string text = body(transcript, summary.agent, profile->title);
  std::string_view note;
  if (static_cast<std::int64_t>(text.size()) > limit) {
    // The end of the body, from the first whole section in it.
    std::size_t keep = limit <= 0 ? 0 : static_cast<std::size_t>(limit);
    std::string tail = utf8::repaired(std::string_view(text).substr(text.size() - keep));
    std::size_t start = std::min(tail.find(kYouMark), tail.find(kAgentMark));
    if (start != std::string::npos) tail.erase(0, start);
    text = std::move(tail);
    note = "\n\n*This is a long one, so only its end is here.*";
  }

  std::string out(documentMark);
  out += "\n# ";
  out += unmarked(AgentHookEvent::snippet(summary.title).value_or("Conversation"));
  out += "\n\n*";
  out += profile->title;
  out += '*';
  if (summary.cwd) {
    out += " \u00B7 ";
    out += codeSpan(oneLine(unmarked(*summary.cwd)));
  }
  out += " \u00B7 ";
  out += utcDay(summary.date);
  out += note;
  out += text;
  out += '\n';
  return out;
}

}  // namespace vesk::Conversations
