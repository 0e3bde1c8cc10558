// The one message that hands review notes to an agent: a heading, then one
// numbered block per note. Line notes name the file and where the quoted
// lines are now and quote them; notes on a page or a picture describe the
// place and name a picture of it. English only, never translated. Pure
// functions; the caller supplies files' text; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/git/review_comment.h"

namespace vesk::ReviewMessage {

struct Parts {
  std::string text;                   // the whole message
  std::vector<std::string> pictures;  // the pictures the message names, in note order
  bool operator==(const Parts&) const = default;
};

// A file's current text by its path; nothing when it cannot be read.
using FileText = std::function<std::optional<std::string>(const std::string& path)>;

// The message about `comments`, numbered from 1 in their order, with paths
// shown from the agent's folder `cwd`. `fileText` is called once for each
// note with a first line and no spot, in order, and for no other; a note
// whose lines are gone, or whose file gives nothing, says that its code has
// changed since the note.
Parts parts(const std::vector<ReviewComment>& comments, std::string_view cwd, const FileText& fileText);

// The text of parts() with the same arguments.
std::string text(const std::vector<ReviewComment>& comments, std::string_view cwd, const FileText& fileText);

// The message's text as it is typed into an agent's terminal (through
// AgentInput::pasted), so nothing a note or a file holds can type keys.
std::string typed(const std::vector<ReviewComment>& comments, std::string_view cwd, const FileText& fileText);

// A text as a fenced block: lines cut at line feeds (a final one dropped),
// at most 30 of them and a line saying how many more there were, fenced with
// one backquote more than its longest run (at least three), `language`
// after the opening fence.
std::string fenced(std::string_view text, std::string_view language);

}  // namespace vesk::ReviewMessage
