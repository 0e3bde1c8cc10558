// Texts written for an agent about diff lines: a fenced quote of the lines to
// paste into a message, and the request to undo or explain a change (a whole
// file or selected lines). English only, never translated. Stateless; any
// thread. Typed into an agent's terminal through AgentInput::pasted only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/git/diff_types.h"

namespace vesk {

namespace DiffQuote {

// Each line but hunk headers as "+", "-" or " " and its text; joined with
// line feeds, none after the last.
std::string rows(const std::vector<DiffLine>& lines);

// "From the changes in NAME[, in commit COMMIT]:" and the rows in a fenced
// "diff" block, ending with a line feed; NAME is the path's last component.
std::string text(std::string_view path, const std::vector<DiffLine>& lines,
                 const std::optional<std::string>& commit = std::nullopt);

// The run of backquotes that fences `text`: one longer than its longest run
// of backquotes, at least three, so no line inside can close the block.
std::string fence(std::string_view text);

// The quote as it is typed into an agent's terminal.
std::string typed(std::string_view path, const std::vector<DiffLine>& lines,
                  const std::optional<std::string>& commit = std::nullopt);

}  // namespace DiffQuote

namespace ChangeRequest {

enum class Kind {
  undo,  // revert the change
  ask,   // say what the change does and why
};

// The request about the file at `path` (written whole between backquotes),
// "from commit" and the first 10 characters of `commit` when one is given;
// with lines, about those lines, quoted in a fenced "diff" block.
std::string prompt(Kind kind, std::string_view path, const std::optional<std::string>& commit = std::nullopt,
                   const std::optional<std::vector<DiffLine>>& lines = std::nullopt);

// The request as it is typed into an agent's terminal.
std::string typed(Kind kind, std::string_view path, const std::optional<std::string>& commit = std::nullopt,
                  const std::optional<std::vector<DiffLine>>& lines = std::nullopt);

}  // namespace ChangeRequest

}  // namespace vesk
