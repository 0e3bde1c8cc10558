// Reading changes back from their commits, turning them off and on, and the
// content hash that names what a change does.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "VeskCore/copies/arrived_changes.h"
#include "VeskCore/copies/stop_points.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/source_repo.h"
#include "VeskCore/copies/source_worktrees.h"
#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/system_error.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The fields of a change's commit, NUL after each but the last.
constexpr const char* kChangeFields =
    "%s%x00%aI%x00%(trailers:key=Vesk-Change,valueonly)%x00%(trailers:key=Vesk-Surface,valueonly)"
    "%x00%(trailers:key=Vesk-Repaired,valueonly)%x00%(trailers:key=Vesk-Repair-Touched,valueonly)"
    "%x00%(trailers:key=Vesk-Redo,valueonly)%x00%an";
constexpr std::size_t kFieldCount = 8;

// What a batched run may print before it is read one commit at a time instead.
constexpr std::size_t kBatchBytes = 64 * 1024 * 1024;

// The change a commit's fields and its "--numstat" lines describe; its check
// is looked up by the caller.
// A commit may have come from someone else's file: its names lose their
// control characters here, where they are read.
PersonalChange parsedChange(std::vector<std::string_view> fields, std::string_view numstat, const std::string& commit,
                            bool isOn) {
  fields.resize(std::max<std::size_t>(fields.size(), kFieldCount));
  PersonalChange change;
  // The subject as the trimmed output of a run of its own begins.
  std::string_view subject = fields[0];
  subject.remove_prefix(std::min(subject.size(), subject.find_first_not_of(" \t\r\n\v\f")));
  change.sentence = plainName(subject);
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

  for (std::string_view line : SourceGit::pieces(numstat, '\n')) {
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
  change.isOn = isOn;
  if (!surface.empty()) change.surface = surface;
  if (!repaired.empty()) change.repairedFor = repaired;
  change.needsRedo = !redo.empty();
  if (!redo.empty() && redo != "another version") change.madeOn = redo;
  if (!author.empty() && author != "Your Vesk") change.from = author;
  return change;
}

std::string checkPath(const PersonalChange& change) { return "checks/" + change.id + ".sh"; }

bool isObjectName(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An id that names the same file as a path for `cat-file` and a pattern for
// `ls-tree`: plain letters, digits, '.', '_' and '-'.
bool isPlainID(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
           c == '-';
  });
}

// One commit's record of a batched log: its fields and its "--numstat" lines.
struct LogRecord {
  std::vector<std::string_view> fields;
  std::string_view numstat;
};

// The records of `git log --no-walk=unsorted --numstat` run with the hash,
// the parents and kChangeFields, NUL after each field, over `commits` in
// order. Nothing when the text is not exactly that, or a commit has no parent
// (one-by-one reading fails on it as it always has).
std::optional<std::map<std::string, LogRecord, std::less<>>> logRecords(std::string_view text,
                                                                       const std::vector<std::string>& commits) {
  std::map<std::string, LogRecord, std::less<>> records;
  std::size_t at = 0;
  for (const auto& commit : commits) {
    // A record starts at its hash, after the previous record's line counts.
    if (text.substr(at, commit.size() + 1) != commit + std::string(1, '\0')) return std::nullopt;
    LogRecord record;
    for (std::size_t field = 0; field < kFieldCount + 2; ++field) {
      std::size_t end = text.find('\0', at);
      if (end == std::string_view::npos) return std::nullopt;
      record.fields.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (record.fields[1].empty()) return std::nullopt;
    // The line counts run to the line that holds the next record's first NUL.
    std::size_t next = text.find('\0', at);
    std::size_t end = text.size();
    if (next != std::string_view::npos) {
      end = text.rfind('\n', next);
      if (end == std::string_view::npos || end < at) return std::nullopt;
      ++end;
    }
    record.numstat = text.substr(at, end - at);
    at = end;
    record.fields.erase(record.fields.begin(), record.fields.begin() + 2);
    records.emplace(commit, std::move(record));
  }
  if (at != text.size()) return std::nullopt;
  return records;
}


}  // namespace

tl::expected<PersonalChange, ChangeFailure> SourceRepo::change(const std::string& commit, bool isOn,
                                                               const std::set<std::string>& checks) const {
  if (auto checked = checkRevision(commit); !checked) return tl::unexpected(checked.error());
  auto log = askedText({"log", "-1", std::string("--format=") + kChangeFields, "--end-of-options", commit});
  if (!log) return tl::unexpected(log.error());
  auto numbers = askedText({"diff", "--numstat", "--end-of-options", commit + "^", commit});
  if (!numbers) return tl::unexpected(numbers.error());
  PersonalChange change = parsedChange(SourceGit::pieces(*log, '\0'), *numbers, commit, isOn);

  if (isOn) {
    change.hasCheck = checks.contains(checkPath(change));
  } else {
    auto found = asked({"ls-tree", "--name-only", "--end-of-options", commit, checkPath(change)}, false);
    change.hasCheck = found && found->ok() && !SourceGit::trimmed(found->output).empty();
  }
  return change;
}

std::optional<std::vector<PersonalChange>> SourceRepo::batchedChanges(const std::vector<std::string>& on,
                                                                      const std::vector<std::string>& off,
                                                                      const std::set<std::string>& checks) const {
  if (on.empty() && off.empty()) return std::vector<PersonalChange>{};
  // Each commit once, in the order asked.
  std::vector<std::string> commits;
  std::set<std::string, std::less<>> seen;
  std::string input;
  for (const auto* list : {&on, &off}) {
    for (const auto& commit : *list) {
      if (!isObjectName(commit)) return std::nullopt;
      if (!seen.insert(commit).second) continue;
      commits.push_back(commit);
      input += commit + "\n";
    }
  }
  auto log = SourceGit::askedBatch({"log", "--no-walk=unsorted", "--stdin", "--diff-merges=first-parent", "--numstat",
                               std::string("--format=%H%x00%P%x00") + kChangeFields + "%x00"},
                              folder_.string(), std::move(input), kBatchBytes);
  if (!log.ok() || log.droppedBytes > 0) return std::nullopt;
  auto records = logRecords(log.output, commits);
  if (!records) return std::nullopt;

  std::vector<PersonalChange> all;
  std::vector<std::size_t> offPlaces;
  std::string lookups;
  for (const auto& [list, isOn] : {std::pair{&on, true}, std::pair{&off, false}}) {
    for (const auto& commit : *list) {
      const auto& record = records->find(commit)->second;
      PersonalChange change = parsedChange(record.fields, record.numstat, commit, isOn);
      if (isOn) {
        change.hasCheck = checks.contains(checkPath(change));
      } else {
        if (!isPlainID(change.id)) return std::nullopt;
        offPlaces.push_back(all.size());
        lookups += commit + ":" + checkPath(change) + "\n";
      }
      all.push_back(std::move(change));
    }
  }
  if (offPlaces.empty()) return all;

  // Whether each change kept off holds its check, in one run.
  auto found = SourceGit::askedBatch({"cat-file", "--batch-check=%(objecttype)"}, folder_.string(), std::move(lookups),
                                kBatchBytes);
  if (!found.ok() || found.droppedBytes > 0) return std::nullopt;
  auto answers = SourceGit::pieces(found.output, '\n');
  if (answers.size() != offPlaces.size() + 1 || !answers.back().empty()) return std::nullopt;
  for (std::size_t i = 0; i < offPlaces.size(); ++i) {
    std::string_view answer = answers[i];
    if (answer.ends_with(" missing")) continue;
    if (answer != "blob" && answer != "tree" && answer != "commit") return std::nullopt;
    all[offPlaces[i]].hasCheck = true;
  }
  return all;
}

tl::expected<void, ChangeFailure> SourceRepo::turnOff(const PersonalChange& change) const {
  if (!change.isOn) return {};
  if (auto checked = checkRevision(change.commit); !checked) return checked;
  auto tip = head();
  if (!tip) return tl::unexpected(tip.error());
  // The later changes made again on the one before it, without touching the
  // files; one that needs it leaves nothing changed.
  auto later = askedText({"rev-list", "--reverse", "--end-of-options", change.commit + "..personal"});
  if (!later) return tl::unexpected(later.error());
  auto base = askedText({"rev-parse", "--verify", "--end-of-options", change.commit + "^"});
  if (!base) return tl::unexpected(base.error());
  std::string onto = *base;
  for (std::string_view commit : SourceGit::pieces(*later, '\n')) {
    if (commit.empty()) continue;
    auto made = pickedOnto(std::string(commit), onto);
    if (!made) return tl::unexpected(made.error());
    if (!*made) {
      return tl::unexpected(
          ChangeFailure("“" + change.sentence + "” can't be turned off alone, because a later change builds on it."));
    }
    onto = **made;
  }
  // Taken out and kept at its off ref in one step; a ref of that name that
  // exists already stops everything here.
  return movePersonal(*tip, onto, {{"refs/vesk/off/" + change.id, change.commit, ""}});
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
  auto tip = head();
  if (!tip) return tl::unexpected(tip.error());
  auto made = pickedOnto(change.commit, *tip);
  if (!made) return tl::unexpected(made.error());
  if (!*made) return tl::unexpected(ChangeFailure("“" + change.sentence + "” no longer fits. Ask an agent to make it again."));
  // On "personal" and no longer off, in one step.
  if (auto moved = movePersonal(*tip, **made, {{"refs/vesk/off/" + change.id, std::nullopt, change.commit}}); !moved) {
    return moved;
  }
  // The approval follows the change onto personal, where other changes may
  // have shaped its files; without it, it stays approved as it was.
  if (ArrivedChanges::hasArrived(*this, change.id)) {
    PersonalChange placed = change;
    placed.commit = **made;
    (void)ArrivedChanges::approve(*this, placed);
  }
  return {};
}

tl::expected<std::optional<std::string>, ChangeFailure> SourceRepo::pickedOnto(const std::string& commit,
                                                                                const std::string& onto) const {
  if (auto checked = checkRevision(commit); !checked) return tl::unexpected(checked.error());
  if (auto checked = checkRevision(onto); !checked) return tl::unexpected(checked.error());
  // The merge base must be the commit's parent, as in a cherry-pick: two
  // commits made for the merge alone, on one root holding the parent's tree.
  auto base = changedText({"commit-tree", commit + "^^{tree}", "-m", "base"});
  if (!base) return tl::unexpected(base.error());
  auto ours = changedText({"commit-tree", onto + "^{tree}", "-p", *base, "-m", "ours"});
  if (!ours) return tl::unexpected(ours.error());
  auto theirs = changedText({"commit-tree", commit + "^{tree}", "-p", *base, "-m", "theirs"});
  if (!theirs) return tl::unexpected(theirs.error());
  auto merged = changed({"merge-tree", "--write-tree", "--no-messages", *ours, *theirs}, false);
  if (!merged) return tl::unexpected(merged.error());
  if (merged->code == 1) return std::nullopt;
  if (!merged->ok()) return tl::unexpected(ChangeFailure("git merge-tree failed: " + SourceGit::trimmed(merged->output)));
  const std::string tree = SourceGit::trimmed(SourceGit::pieces(merged->output, '\n').front());
  auto author = asked({"log", "-1", "--date=raw", "--format=%an%x00%ae%x00%ad", "--end-of-options", commit}, true);
  if (!author) return tl::unexpected(author.error());
  const std::string who = SourceGit::trimmed(author->output);
  auto fields = SourceGit::pieces(who, '\0');
  if (fields.size() != 3) return tl::unexpected(ChangeFailure("git log failed: " + author->output));
  auto message = asked({"log", "-1", "--format=%B", "--end-of-options", commit}, true);
  if (!message) return tl::unexpected(message.error());
  std::map<std::string, std::string> environment = SourceGit::environment();
  environment["GIT_AUTHOR_NAME"] = std::string(fields[0]);
  environment["GIT_AUTHOR_EMAIL"] = std::string(fields[1]);
  environment["GIT_AUTHOR_DATE"] = std::string(fields[2]);
  Tool::Options options;
  options.directory = folder_.string();
  options.environment = environment;
  options.input = message->output;
  auto made = Tool::run(SourceGit::executable,
                        {"-c", "gc.autoDetach=false", "commit-tree", tree, "-p", onto, "-F", "-"}, options);
  if (!made.ok()) return tl::unexpected(ChangeFailure("git commit-tree failed: " + SourceGit::trimmed(made.output)));
  return SourceGit::trimmed(made.output);
}

namespace {

fs::path moveRecord(const fs::path& folder) { return folder / ".git" / "vesk-move"; }

}  // namespace

tl::expected<void, ChangeFailure> SourceRepo::movePersonal(const std::string& from, const std::string& to,
                                                           std::vector<SourceGit::RefChange> others) const {
  if (auto alone = SourceWorktrees::requireCheckedOutHereOnly(*this, "personal"); !alone) return alone;
  auto checkedOut = asked({"symbolic-ref", "-q", "HEAD"}, false);
  const bool files = checkedOut->ok() && SourceGit::trimmed(checkedOut->output) == "refs/heads/personal";
  others.insert(others.begin(), SourceGit::RefChange{"refs/heads/personal", to, from});
  if (!files) return SourceGit::transaction(others, folder_.string());
  // The files follow the branch only from a clean state, so nothing moves over edits.
  if (auto edited = asked({"diff", "--quiet", "HEAD"}, false); !edited->ok()) {
    return tl::unexpected(ChangeFailure("The source has edits that aren't part of any change."));
  }
  if (auto written = DurableFile::write(from + " " + to + "\n", moveRecord(folder_)); !written) {
    return tl::unexpected(ChangeFailure(written.error().description()));
  }
  if (auto moved = SourceGit::transaction(others, folder_.string()); !moved) {
    (void)::unlink(moveRecord(folder_).c_str());
    return moved;
  }
  StopPoints::reached("branch moved");
  return finishMove();
}

tl::expected<void, ChangeFailure> SourceRepo::finishMove() const {
  const fs::path record = moveRecord(folder_);
  auto recorded = readSmallFile(record, 4096);
  if (!recorded) return {};
  const std::string line = SourceGit::trimmed(*recorded);
  auto words = SourceGit::pieces(line, ' ');
  auto tip = asked({"rev-parse", "-q", "--verify", "refs/heads/personal"}, false);
  if (words.size() == 2 && tip->ok() && SourceGit::trimmed(tip->output) == words[1] && words[0] != words[1]) {
    const std::string from(words[0]), to(words[1]);
    // Only files still exactly at the former tip follow; anything else is
    // the person's. A git that can't tell (the index locked by another git)
    // is no answer: the record stays, and the next command finishes it.
    auto index = changedText({"write-tree"});
    if (!index) return tl::unexpected(index.error());
    auto was = askedText({"rev-parse", "--verify", "-q", "--end-of-options", from + "^{tree}"});
    if (!was) return tl::unexpected(was.error());
    auto changed = asked({"diff", "--quiet"}, false);
    if (!changed->ok() && changed->code != 1) {
      return tl::unexpected(ChangeFailure("git diff failed: " + SourceGit::trimmed(changed->output)));
    }
    if (*index == *was && changed->ok()) {
      if (auto moved = changedText({"read-tree", "-m", "-u", "--end-of-options", from, to}); !moved) {
        return tl::unexpected(moved.error());
      }
    }
  }
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    return tl::unexpected(ChangeFailure(lastSystemError("unlink", record.string()).description()));
  }
  return {};
}

tl::expected<std::string, ChangeFailure> SourceRepo::contentHash(const std::string& commit) const {
  if (auto checked = checkRevision(commit); !checked) return tl::unexpected(checked.error());
  // Plumbing output, so neither the person's settings nor git's version
  // changes it: ":<old mode> <new mode> <old object> <new object> <status>",
  // NUL, the path, NUL; renames as a removal and an addition.
  auto raw = asked({"diff-tree", "-r", "-z", "--raw", "--no-renames", "--no-abbrev", "--no-commit-id",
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
