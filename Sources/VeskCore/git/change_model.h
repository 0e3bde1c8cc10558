// The change model: what happened to a file (ChangeStatus) and one changed
// file of a repository (ChangedFile), as the status scan, history and agent
// turns list them. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/git/unanswered.h"

namespace vesk {

enum class ChangeStatus { modified, added, deleted, renamed, untracked, conflicted };

// The case name: "modified", "added", ...
std::string_view rawValue(ChangeStatus status);
// The status of a raw value; nothing for any other text.
std::optional<ChangeStatus> changeStatus(std::string_view raw);
// One letter for a badge: "M", "A", "D", "R", "U" or "!".
std::string_view letter(ChangeStatus status);
// The English word shown: "Modified", "Added", ...
std::string_view title(ChangeStatus status);
// That word in the interface language.
std::string displayTitle(ChangeStatus status);

// One changed file. Paths are git's bytes: a name that is not UTF-8 keeps them.
struct ChangedFile {
  std::string path;      // absolute: root, "/", relative (or the folder the caller named)
  std::string root;      // top folder of its repository
  std::string relative;  // inside the repository, "/"-separated, as git prints it
  ChangeStatus status = ChangeStatus::modified;
  std::optional<std::string> oldRelative{};  // the path before a rename or copy

  // Its identity in a list: the path; an untracked entry's is told apart
  // ("untracked:" and the path), as a file taken out of the index is listed
  // twice (deleted on the staged side, untracked on the working side).
  std::string id() const { return status == ChangeStatus::untracked ? "untracked:" + path : path; }
  bool operator==(const ChangedFile&) const = default;
};

// What a scan of uncommitted changes found.
struct ChangesScan {
  std::vector<ChangedFile> files{};
  bool limited = false;   // the list was cut at the limit
  bool timedOut = false;  // git did not finish in time; files is then empty
  // Git couldn't answer (timed out, killed, refused, or it listed a path git
  // refuses): why; files is then empty. Never a clean folder.
  std::optional<Git::Unanswered> unanswered{};

  bool operator==(const ChangesScan&) const = default;
};

namespace Git {

// The default largest number of files in a scan.
inline constexpr std::int64_t changesLimit = 10'000;

}  // namespace Git

}  // namespace vesk
