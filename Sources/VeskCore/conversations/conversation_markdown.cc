#include "VeskCore/conversations/conversation_markdown.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "VeskCore/agents/agent_catalog.h"
#include "VeskCore/conversations/transcript_reading.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk::Conversations {

namespace {

constexpr std::string_view kYouMark = "\n\n<!-- vesk:you -->";
constexpr std::string_view kAgentMark = "\n\n<!-- vesk:agent -->";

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
        out += piece.text;
        break;
      case Piece::Kind::agent:
        agentHeading();
        out += "\n\n";
        out += piece.text;
        break;
      case Piece::Kind::did: {
        agentHeading();
        out += previous == Piece::Kind::did ? "\n" : "\n\n<!-- vesk:did -->\n";
        std::string action = piece.text;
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
  out += AgentHookEvent::snippet(summary.title).value_or("Conversation");
  out += "\n\n*";
  out += profile->title;
  out += '*';
  if (summary.cwd) out += fmt::format(" \u00B7 `{}`", *summary.cwd);
  out += " \u00B7 ";
  out += utcDay(summary.date);
  out += note;
  out += text;
  out += '\n';
  return out;
}

}  // namespace vesk::Conversations
