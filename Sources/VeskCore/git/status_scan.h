// The uncommitted changes of a folder: git's NUL-separated short status read
// with a record limit and parsed byte for byte into ChangedFiles, for one
// folder or merged across a workspace's folders. Every call blocks its caller
// for its git runs; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/git/change_model.h"

namespace vesk {

class RemoteServers;

namespace GitStatusParser {

// The status of git's two code letters X and Y.
ChangeStatus status(char x, char y);

// The files of git's "status --porcelain=v1 -z" output for the repository at
// `root`: records of the code (bytes 0-1), a space and the path (from byte 3);
// a rename or copy takes the next record as its old path. Records of three
// bytes or fewer are skipped.
std::vector<ChangedFile> parse(std::string_view output, const std::string& root);

}  // namespace GitStatusParser

namespace Git {

struct ScanOptions {
  std::int64_t limit = changesLimit;       // the most files answered
  double timeout = 20;                     // seconds, for each git run
  const RemoteServers* servers = nullptr;  // where mirrored folders run
};

// The changes inside `folder` (its subtree only), in git's order, paths under
// the folder as named. A folder outside any repository gives an empty scan;
// a git that couldn't answer (also while finding the repository: it ran out
// of time, was killed, refused, or failed, with its first fatal line) or
// that lists a path git itself refuses gives an empty scan that says
// `unanswered` (and timedOut for a time-out).
ChangesScan scanChanges(const std::string& folder, const ScanOptions& options = {});
std::vector<ChangedFile> changes(const std::string& folder, const RemoteServers* servers = nullptr);

// The changes of several folders: folder by folder, each folder's files in
// natural order of their relative paths, each path once. A folder git
// couldn't answer for empties the whole answer and says why, as its scan does.
ChangesScan scanChangesAcross(const std::vector<std::string>& folders, const ScanOptions& options = {});
std::vector<ChangedFile> changesAcross(const std::vector<std::string>& folders, const RemoteServers* servers = nullptr);

}  // namespace Git

}  // namespace vesk
