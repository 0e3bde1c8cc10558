#include "VeskCore/git/line_changes.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "VeskCore/git/file_diff.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_runner.h"

namespace vesk {

namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// Decimal digits only; nothing for an empty text, a sign or a number past 64 bits.
std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (kLargest - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct Range {
  std::int64_t start = 0;
  std::int64_t count = 1;
};

// "-5,2" or "+6": the sign dropped, the start required, the count 1 when it does not read.
std::optional<Range> range(std::string_view piece) {
  piece.remove_prefix(1);
  const std::size_t comma = piece.find(',');
  auto start = decimal(piece.substr(0, comma));
  if (!start) return std::nullopt;
  Range r{*start, 1};
  if (comma != std::string_view::npos) {
    std::string_view rest = piece.substr(comma + 1);
    rest = rest.substr(0, rest.find(','));
    if (auto count = decimal(rest)) r.count = *count;
  }
  return r;
}

// The pieces of a line between spaces, empty ones dropped; at most `most`.
std::vector<std::string_view> pieces(std::string_view line, std::size_t most) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size() && out.size() < most) {
    const std::size_t space = line.find(' ', at);
    const std::size_t end = space == std::string_view::npos ? line.size() : space;
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

LineChanges LineChanges::parse(std::string_view text) {
  LineChanges changes;
  // Each marked line stands for at least a "+" and a line feed of the text.
  auto budget = static_cast<std::int64_t>(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t feed = text.find('\n', at);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("@@ ")) continue;

    const std::vector<std::string_view> parts = pieces(line, 3);
    if (parts.size() < 3 || !parts[1].starts_with('-') || !parts[2].starts_with('+')) continue;
    const auto oldRange = range(parts[1]);
    const auto newRange = range(parts[2]);
    if (!oldRange || !newRange) continue;

    if (newRange->count > 0) {
      if (newRange->count > budget || newRange->start > kLargest - newRange->count) continue;
      budget -= newRange->count;
      const Kind kind = oldRange->count > 0 ? Kind::modified : Kind::added;
      for (std::int64_t n = newRange->start; n < newRange->start + newRange->count; ++n) {
        changes.lines.insert_or_assign(LineNumber(n), kind);
      }
      changes.starts.emplace_back(newRange->start);
    } else {
      if (newRange->start == kLargest) continue;
      changes.deletions.insert(LineNumber(newRange->start + 1));
      changes.starts.emplace_back(newRange->start + 1);
    }
  }
  return changes;
}

tl::expected<LineChanges, Git::Unanswered> Git::lineChanges(const std::string& relative, const std::string& root,
                                                            const QueryOptions& options) {
  RunOptions limited = RunOptions::query(options.timeout, options.servers);
  limited.outputLimit = largestDiffOutput;
  auto run = asked({"diff", "HEAD", "-U0", "--no-color", "--no-ext-diff", "--", GitOutput::literalPath(relative)}, root,
                 limited);
  if (!run || run->noRepository) return LineChanges{};
  if (auto unanswered = run->unanswered()) return tl::unexpected(*unanswered);
  // Marks of a cut diff would leave later changes unmarked: none is better than wrong.
  if (run->limited || static_cast<std::int64_t>(run->output.size()) > largestDiffOutput) return LineChanges{};
  if (run->status != 0) {
    // Before the first commit there is nothing to mark against; any other failure is git's.
    auto head = asked({"rev-parse", "--verify", "--quiet", "HEAD"}, root,
                    RunOptions::query(options.timeout, options.servers));
    if (head && !head->unanswered() && head->status == 1) return LineChanges{};
    return tl::unexpected(*run->failure());
  }
  return LineChanges::parse(run->output);
}

}  // namespace vesk
