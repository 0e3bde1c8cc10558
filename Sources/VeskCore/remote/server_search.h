// RemoteSearch: find in files for folders of a server's local mirror, which
// holds only what was fetched. Each folder is searched on the server itself
// by git grep (inside a work tree) or grep, one command per folder over the
// server's connection, and the output becomes the ContentMatch values of the
// local search, with mirror paths. Blocks the calling thread while each
// command runs; any thread but the connection's own queue.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/remote_servers.h"
#include "VeskCore/text/content_search.h"

namespace vesk::RemoteSearch {

struct Options {
  double searchTimeout = 60;        // one folder's search
  double mentionsTimeout = 30;      // one folder's list of files mentioning a word
  std::size_t matchesPerFolder = 500;
};

// The shell script that searches `folder` (a server path) for the query as
// a fixed string and prints at most 8,000,000 bytes: for each hit the file's
// name, a NUL byte, and the line number and line (listOnly: names alone,
// NUL-ended). Inside a git work tree git's ignore rules apply; elsewhere the
// exclude names (those without "/" or "*") are folders grep skips. A folder
// that does not exist prints nothing.
std::string script(std::string_view folder, std::string_view query, bool caseSensitive,
                   const std::vector<std::string>& excludes, bool listOnly, bool wholeWord);

// Searches each local folder of the server's mirror on the server, in order,
// and passes each folder's first matches (at most matchesPerFolder) to
// `found` on the calling thread. The search ignores case unless the query
// holds an uppercase letter. Folders outside the mirror, folders of a
// connection that is not ready and commands that gave no result are
// skipped; the cancellation is read before each folder and after each
// command. An empty query searches nothing.
void run(RemoteServer& connection, const std::vector<std::string>& folders, std::string_view query,
         const std::vector<std::string>& excludes, const ContentSearch::Cancellation& cancellation,
         const ContentSearch::Found& found, const Options& options = {});

// The matches in a search script's output, with paths under the local
// folder `root`: lines of git grep (name, NUL, number, NUL, text) and of
// grep (name, NUL, number, ":", text); names that climb with "." or ".."
// and lines where the query is not found are dropped.
std::vector<ContentMatch> parse(std::string_view output, std::string_view root, std::string_view query);

// The local paths of at most `limit` files under the folders that hold the
// word as a whole word, matching case, in the servers' order.
std::vector<std::string> filesMentioning(std::string_view word, RemoteServer& connection,
                                         const std::vector<std::string>& folders,
                                         const std::vector<std::string>& excludes, std::size_t limit,
                                         const Options& options = {});

}  // namespace vesk::RemoteSearch
