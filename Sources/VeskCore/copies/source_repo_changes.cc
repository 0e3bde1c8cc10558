// Reading changes back from their commits, turning them off and on, and the
// content hash that names what a change does.
#include "VeskCore/copies/arrived_changes.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/core/platform/sha256.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChangeFormat =
    "--format=%s%x00%aI%x00%(trailers:key=Vesk-Change,valueonly)%x00%(trailers:key=Vesk-Surface,valueonly)"
    "%x00%(trailers:key=Vesk-Repaired,valueonly)%x00%(trailers:key=Vesk-Repair-Touched,valueonly)"
    "%x00%(trailers:key=Vesk-Redo,valueonly)%x00%an";

// Whether git stopped part-way and left its work for an abort: a conflict,
// as opposed to a refusal before anything started.
bool stoppedPartWay(const fs::path& folder, const char* marker) {
  std::error_code error;
  return fs::exists(folder / ".git" / marker, error);
}

}  // namespace

tl::expected<PersonalChange, ChangeFailure> SourceRepo::change(const std::string& commit, bool isOn,
                                                               const std::set<std::string>& checks) const {
  if (auto checked = checkRevision(commit); !checked) return tl::unexpected(checked.error());
  auto log = text({"log", "-1", kChangeFormat, "--end-of-options", commit});
  if (!log) return tl::unexpected(log.error());
  auto fields = SourceGit::pieces(*log, '\0');
  fields.resize(std::max<std::size_t>(fields.size(), 8));

  // A commit may have come from someone else's file: its names lose their
  // control characters here, where they are read.
  PersonalChange change;
  change.sentence = plainName(fields[0]);
  change.commit = commit;
  change.date = parseISODate(fields[1]).value_or(std::chrono::system_clock::now());
  change.id = plainName(SourceGit::trimmed(fields[2]));
  std::string surface = plainName(SourceGit::trimmed(fields[3]));
  std::string repaired = plainName(SourceGit::trimmed(fields[4]));
  for (std::string_view path : SourceGit::pieces(fields[5], '\n')) {
    std::string plain = plainName(SourceGit::blanksTrimmed(path));
    if (!plain.empty()) change.repairTouched.push_back(std::move(plain));
  }
  std::string redo = plainName(SourceGit::trimmed(fields[6]));
  std::string author = plainName(SourceGit::trimmed(fields[7]));

  auto numbers = text({"diff", "--numstat", "--end-of-options", commit + "^", commit});
  if (!numbers) return tl::unexpected(numbers.error());
  for (std::string_view line : SourceGit::pieces(*numbers, '\n')) {
    std::vector<std::string_view> pieces;
    for (std::string_view piece : SourceGit::pieces(line, '\t')) {
      if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.size() != 3) continue;
    ++change.files;
    change.added += SourceGit::count(pieces[0]);
    change.removed += SourceGit::count(pieces[1]);
  }

  if (change.id.empty()) change.id = commit.substr(0, 8);
  const std::string check = "checks/" + change.id + ".sh";
  if (isOn) {
    change.hasCheck = checks.contains(check);
  } else {
    auto found = git({"ls-tree", "--name-only", "--end-of-options", commit, check}, false);
    change.hasCheck = found && found->ok() && !SourceGit::trimmed(found->output).empty();
  }
  change.isOn = isOn;
  if (!surface.empty()) change.surface = surface;
  if (!repaired.empty()) change.repairedFor = repaired;
  change.needsRedo = !redo.empty();
  if (!redo.empty() && redo != "another version") change.madeOn = redo;
  if (!author.empty() && author != "Your Vesk") change.from = author;
  return change;
}

tl::expected<void, ChangeFailure> SourceRepo::turnOff(const PersonalChange& change) const {
  if (!change.isOn) return {};
  if (auto checked = checkRevision(change.commit); !checked) return checked;
  const std::string kept = "refs/vesk/off/" + change.id;
  // The commit is kept first, so that no later failure can lose it; a ref of
  // that name that exists already stops everything here.
  if (auto ran = text({"update-ref", "--end-of-options", kept, change.commit, ""}); !ran) {
    return tl::unexpected(ran.error());
  }
  auto rebased = git({"rebase", "-q", "--onto", change.commit + "^", "--end-of-options", change.commit, "personal"},
                     false);
  if (rebased->ok()) return {};
  const bool conflicted = stoppedPartWay(folder_, "rebase-merge") || stoppedPartWay(folder_, "rebase-apply");
  if (conflicted) (void)git({"rebase", "--abort"}, false);
  (void)git({"update-ref", "-d", "--end-of-options", kept, change.commit}, false);
  if (!conflicted) {
    return tl::unexpected(ChangeFailure("git rebase failed: " + SourceGit::trimmed(rebased->output)));
  }
  return tl::unexpected(
      ChangeFailure("“" + change.sentence + "” can't be turned off alone, because a later change builds on it."));
}

tl::expected<void, ChangeFailure> SourceRepo::turnOn(const PersonalChange& change) const {
  if (change.isOn) return {};
  if (change.needsRedo) {
    return tl::unexpected(ChangeFailure("“" + change.sentence +
                                        "” doesn't go on this Vesk as it came, so it has to be redone first: "
                                        "vesk change revise " +
                                        change.id + "."));
  }
  if (auto checked = checkRevision(change.commit); !checked) return checked;
  // Someone else's change goes on only with the person's approval of what it does.
  if (auto approved = ArrivedChanges::requireApproved(*this, change); !approved) return approved;
  auto picked = git({"cherry-pick", "--end-of-options", change.commit}, false);
  if (!picked->ok()) {
    if (!stoppedPartWay(folder_, "CHERRY_PICK_HEAD")) {
      return tl::unexpected(ChangeFailure("git cherry-pick failed: " + SourceGit::trimmed(picked->output)));
    }
    (void)git({"cherry-pick", "--abort"}, false);
    return tl::unexpected(ChangeFailure("“" + change.sentence + "” no longer fits. Ask an agent to make it again."));
  }
  if (auto ran = text({"update-ref", "-d", "--end-of-options", "refs/vesk/off/" + change.id}); !ran) {
    return tl::unexpected(ran.error());
  }
  // The approval follows the change onto personal, where other changes may
  // have shaped its files; without it, it stays approved as it was.
  if (ArrivedChanges::hasArrived(*this, change.id)) {
    if (auto tip = head()) {
      PersonalChange placed = change;
      placed.commit = *tip;
      (void)ArrivedChanges::approve(*this, placed);
    }
  }
  return {};
}

tl::expected<std::string, ChangeFailure> SourceRepo::contentHash(const std::string& commit) const {
  if (auto checked = checkRevision(commit); !checked) return tl::unexpected(checked.error());
  // Plumbing output, so neither the person's settings nor git's version
  // changes it: ":<old mode> <new mode> <old object> <new object> <status>",
  // NUL, the path, NUL; renames as a removal and an addition.
  auto raw = git({"diff-tree", "-r", "-z", "--raw", "--no-renames", "--no-abbrev", "--no-commit-id",
                  "--end-of-options", commit + "^", commit},
                 true);
  if (!raw) return tl::unexpected(raw.error());
  if (raw->droppedBytes > 0) return tl::unexpected(ChangeFailure("git diff-tree failed: its answer was too long."));
  auto fields = SourceGit::pieces(raw->output, '\0');
  // Only what the commit leaves behind counts, not what was there before.
  std::string canonical;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    auto words = SourceGit::pieces(fields[i], ' ');
    if (words.size() != 5) return tl::unexpected(ChangeFailure("git diff-tree failed: " + std::string(fields[i])));
    canonical.append(words[4]).append(" ").append(words[1]).append(" ").append(words[3]).append("\t");
    canonical.append(fields[i + 1]).push_back('\0');
  }
  return "sha256:" + platform::hexDigest(platform::sha256(canonical));
}

}  // namespace vesk
