/*
 * Builds the messages an agent gets about diff lines: a quote of them, or a request to undo or
 * explain them. Both turn the lines into signed rows first and then wrap the rows in a fence,
 * whose length depends on the backquotes in those rows. The typed variants build the same text and
 * hand it to AgentInput::pasted.
 */
#include "VeskCore/git/diff_quote.h"

#include <algorithm>

#include "VeskCore/core/agent_input.h"
#include "VeskCore/core/user_characters.h"

namespace vesk {

namespace {

std::string_view lastComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first `count` user-perceived characters.
std::string_view firstCharacters(std::string_view text, std::size_t count) {
  // A text of `count` characters or fewer comes back whole, so start(count) is asked only when a
  // character with that index exists. The cut falls between user-perceived characters, not inside
  // one.
  const UserCharacters characters(text);
  return characters.count() <= count ? text : text.substr(0, characters.start(count));
}

// The rows as a fenced "diff" block, no line feed after the closing fence.
std::string diffBlock(const std::string& rows) {
  // The rows end without a line feed, so one is added before the closing fence; otherwise the
  // fence would continue the last row and not close the block.
  const std::string fence = DiffQuote::fence(rows);
  return fence + "diff\n" + rows + "\n" + fence;
}

}  // namespace

std::string DiffQuote::rows(const std::vector<DiffLine>& lines) {
  std::string out;
  bool first = true;
  for (const DiffLine& line : lines) {
    char sign = ' ';
    switch (line.kind) {
      // This continues the loop, not just the switch: a header adds no sign and no line feed, and
      // leaves `first` untouched.
      case DiffLine::Kind::hunk: continue;
      case DiffLine::Kind::added: sign = '+'; break;
      case DiffLine::Kind::removed: sign = '-'; break;
      case DiffLine::Kind::context: sign = ' '; break;
    }
    if (!first) out += '\n';
    first = false;
    out += sign;
    out += line.text;
  }
  return out;
}

std::string DiffQuote::fence(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    // Any other character resets the run. For "``a```" it goes 1, 2, 0, 1, 2, 3, so the longest is
    // 3 and the fence gets four backquotes.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

std::string DiffQuote::text(std::string_view path, const std::vector<DiffLine>& lines,
                            const std::optional<std::string>& commit) {
  std::string title = "the changes in " + std::string(lastComponent(path));
  if (commit) title += ", in commit " + *commit;
  return "From " + title + ":\n" + diffBlock(rows(lines)) + "\n";
}

std::string DiffQuote::typed(std::string_view path, const std::vector<DiffLine>& lines,
                             const std::optional<std::string>& commit) {
  return AgentInput::pasted(text(path, lines, commit));
}

std::string ChangeRequest::prompt(Kind kind, std::string_view path, const std::optional<std::string>& commit,
                                  const std::optional<std::vector<DiffLine>>& lines) {
  const std::string quoted = "`" + std::string(path) + "`";
  // The piece carries its own leading space, so the sentences below read correctly with or without
  // a commit.
  const std::string from = commit ? " from commit " + std::string(firstCharacters(*commit, 10)) : std::string();
  // An empty list counts as no list: the request is then about the whole file.
  if (lines && !lines->empty()) {
    const std::string block = diffBlock(DiffQuote::rows(*lines));
    if (kind == Kind::undo) {
      return "Please undo this change" + from + " in " + quoted + ", and leave everything else as it is:\n" + block;
    }
    return "What does this change" + from + " in " + quoted + " do, and why did you make it?\n" + block;
  }
  if (kind == Kind::undo) return "Please undo your changes" + from + " to " + quoted + ".";
  return "What did you change" + from + " in " + quoted + ", and why?";
}

std::string ChangeRequest::typed(Kind kind, std::string_view path, const std::optional<std::string>& commit,
                                 const std::optional<std::vector<DiffLine>>& lines) {
  return AgentInput::pasted(prompt(kind, path, commit, lines));
}

}  // namespace vesk
