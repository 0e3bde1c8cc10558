#include "VeskCore/copies/kept_work.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/stop_points.h"
#include "VeskCore/core/shell_quote.h"

namespace vesk::KeptWork {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKept = "refs/vesk/kept/";

std::optional<std::string> resolved(const SourceRepo& repo, const std::string& name) {
  auto ran = repo.git({"rev-parse", "-q", "--verify", "--end-of-options", name + "^{commit}"}, false);
  if (!ran || !ran->ok()) return std::nullopt;
  return SourceGit::trimmed(ran->output);
}

// Removes the scratch index however keeping ends.
struct ScratchIndex {
  fs::path path;
  void clear() const {
    std::error_code ignored;
    fs::remove(path, ignored);
    fs::remove(fs::path(path.string() + ".lock"), ignored);
  }
  ~ScratchIndex() { clear(); }
};

// Each commit's "Vesk-Change" value and whole message, by commit, for the
// history the arguments name.
tl::expected<std::map<std::string, std::pair<std::string, std::string>>, ChangeFailure> messages(
    const SourceRepo& repo, const std::vector<std::string>& revisions) {
  std::vector<std::string> arguments{"log", "-z", "--format=%H%x1f%(trailers:key=Vesk-Change,valueonly)%x1f%B"};
  arguments.insert(arguments.end(), revisions.begin(), revisions.end());
  arguments.push_back("--");
  auto log = repo.git(arguments, true);
  if (!log) return tl::unexpected(log.error());
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (std::string_view record : SourceGit::pieces(log->output, '\0')) {
    auto fields = SourceGit::pieces(record, '\x1f');
    if (fields.size() < 3) continue;
    std::string id = SourceGit::trimmed(SourceGit::pieces(fields[1], '\n').front());
    out[std::string(fields[0])] = {std::move(id), std::string(fields[2])};
  }
  return out;
}

// The tips at risk (a detached HEAD, and the branches the step moves or
// deletes) that hold commits found nowhere else: neither on a kept branch or
// ref nor a replay of a personal commit.
tl::expected<std::vector<std::pair<std::string, std::string>>, ChangeFailure> workTips(
    const SourceRepo& repo, const std::vector<std::string>& atRisk) {
  auto refs = repo.git({"for-each-ref", "--format=%(refname)%00%(objectname)", "refs/heads", "refs/vesk"}, true);
  if (!refs) return tl::unexpected(refs.error());
  std::vector<std::pair<std::string, std::string>> candidates;
  std::vector<std::string> elsewhere;
  for (std::string_view line : SourceGit::pieces(refs->output, '\n')) {
    auto fields = SourceGit::pieces(line, '\0');
    if (fields.size() != 2) continue;
    const std::string name(fields[0]), object(fields[1]);
    if (name == "refs/heads/personal" || name == "refs/heads/release" || name.starts_with("refs/vesk/")) {
      elsewhere.push_back("^" + object);
    } else if (std::find(atRisk.begin(), atRisk.end(), name) != atRisk.end()) {
      candidates.emplace_back(name, object);
    }
  }
  auto head = repo.git({"symbolic-ref", "-q", "HEAD"}, false);
  if (!head || !head->ok()) {
    if (auto detached = resolved(repo, "HEAD")) candidates.emplace_back("HEAD", *detached);
  }
  if (candidates.empty()) return candidates;

  std::map<std::string, std::string> personalMessage;
  if (resolved(repo, "refs/heads/personal")) {
    auto personal = messages(repo, {"refs/heads/personal"});
    if (!personal) return tl::unexpected(personal.error());
    for (const auto& [commit, fields] : *personal) {
      if (!fields.first.empty()) personalMessage.emplace(fields.first, fields.second);
    }
  }

  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, object] : candidates) {
    std::vector<std::string> revisions{object};
    revisions.insert(revisions.end(), elsewhere.begin(), elsewhere.end());
    auto only = messages(repo, revisions);
    if (!only) return tl::unexpected(only.error());
    for (const auto& [commit, fields] : *only) {
      auto same = personalMessage.find(fields.first);
      // A replayed change carries its personal commit's message unchanged.
      if (fields.first.empty() || same == personalMessage.end() || same->second != fields.second) {
        out.emplace_back(name, object);
        break;
      }
    }
  }
  return out;
}

std::string now() {
  const time_t seconds = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// A kept commit with this tree and these parents, in order; nothing when there is none.
tl::expected<std::optional<std::string>, ChangeFailure> keptAlready(const SourceRepo& repo, const std::string& tree,
                                                                     const std::vector<std::string>& parents) {
  auto listed = repo.git({"for-each-ref", "--format=%(refname)%00%(tree)%00%(parent)", kKept}, true);
  if (!listed) return tl::unexpected(listed.error());
  std::string wanted;
  for (const auto& parent : parents) wanted += (wanted.empty() ? "" : " ") + parent;
  for (std::string_view line : SourceGit::pieces(listed->output, '\n')) {
    auto fields = SourceGit::pieces(line, '\0');
    if (fields.size() == 3 && fields[1] == tree && fields[2] == wanted) return std::string(fields[0]);
  }
  return std::nullopt;
}

// A new ref under refs/vesk/kept/ at the commit: the time, and the next
// number for a second one within the same second.
tl::expected<std::string, ChangeFailure> newRef(const SourceRepo& repo, const std::string& commit) {
  const std::string stamp = now();
  for (int n = 1; n < 100; ++n) {
    const std::string ref = kKept + stamp + (n == 1 ? "" : "-" + std::to_string(n));
    if (resolved(repo, ref)) continue;
    auto made = SourceGit::transaction({{ref, commit, ""}}, repo.folder().string());
    if (made) return ref;
    if (resolved(repo, ref)) continue;
    return tl::unexpected(made.error());
  }
  return tl::unexpected(ChangeFailure("git update-ref failed: too many kept commits this second."));
}

// Whether the text names the ref whole: "…Z" is not named by "…Z-2".
bool names(std::string_view text, std::string_view ref) {
  for (std::size_t at = text.find(ref); at != std::string_view::npos; at = text.find(ref, at + 1)) {
    const std::size_t end = at + ref.size();
    if (end == text.size()) return true;
    const char next = text[end];
    if (!std::isalnum(static_cast<unsigned char>(next)) && next != '-' && next != '_' && next != '/') return true;
  }
  return false;
}

}  // namespace

tl::expected<std::optional<std::string>, ChangeFailure> keep(const SourceRepo& repo, const std::string& what,
                                                              const std::vector<std::string>& atRisk) {
  if (!repo.exists()) return std::nullopt;
  const std::optional<std::string> head = resolved(repo, "HEAD");

  // The working files as they are, through an index of their own.
  // One name, under the change lock: what a stopped run left there goes first.
  ScratchIndex scratch{repo.folder() / ".git" / "vesk-kept.index"};
  scratch.clear();
  const std::map<std::string, std::string> index{{"GIT_INDEX_FILE", scratch.path.string()}};
  if (auto read = repo.text(head ? std::vector<std::string>{"read-tree", *head}
                                 : std::vector<std::string>{"read-tree", "--empty"},
                            index);
      !read) {
    return tl::unexpected(read.error());
  }
  if (auto added = repo.text({"add", "-A"}, index); !added) return tl::unexpected(added.error());
  StopPoints::reached("keeping");
  auto tree = repo.text({"write-tree"}, index);
  if (!tree) return tl::unexpected(tree.error());
  const bool filesDiffer = !head || repo.text({"rev-parse", *head + "^{tree}"}).value_or("") != *tree;

  auto tips = workTips(repo, atRisk);
  if (!tips) return tl::unexpected(tips.error());
  if (!filesDiffer && tips->empty()) return std::nullopt;

  std::vector<std::string> arguments{"commit-tree", *tree};
  std::vector<std::string> parents;
  std::string body;
  auto branch = repo.git({"symbolic-ref", "-q", "HEAD"}, false);
  const std::string on = branch && branch->ok() ? SourceGit::trimmed(branch->output) : std::string("detached");
  if (head) {
    parents.push_back(*head);
    body += "HEAD: " + *head + " (" + on + ")\n";
  }
  for (const auto& [name, object] : *tips) {
    body += name + ": " + object + "\n";
    if (std::find(parents.begin(), parents.end(), object) == parents.end()) parents.push_back(object);
  }
  // Kept once: a step taken again after a stop finds what it kept the first time.
  if (auto same = keptAlready(repo, *tree, parents); !same || *same) {
    if (!same) return tl::unexpected(same.error());
    return *same;
  }
  for (const auto& parent : parents) arguments.insert(arguments.end(), {"-p", parent});
  arguments.insert(arguments.end(), {"-m", "Kept by Vesk before " + what, "-m", body});
  auto commit = repo.text(arguments);
  if (!commit) return tl::unexpected(commit.error());
  auto named = newRef(repo, *commit);
  if (!named) return tl::unexpected(named.error());
  return *named;
}

tl::expected<std::string, ChangeFailure> name(const SourceRepo& repo, const std::string& commit) {
  auto listed = repo.git({"for-each-ref", "--format=%(refname)%00%(objectname)", kKept}, true);
  if (!listed) return tl::unexpected(listed.error());
  for (std::string_view line : SourceGit::pieces(listed->output, '\n')) {
    auto fields = SourceGit::pieces(line, '\0');
    if (fields.size() == 2 && fields[1] == commit) return std::string(fields[0]);
  }
  return newRef(repo, commit);
}

std::string sentence(const SourceRepo& repo, const std::string& ref) {
  const std::string source = ShellQuote::quote(repo.folder().string());
  return "What was in the source is kept as " + ref + ". To get its files back: git -C " + source +
         " cherry-pick --no-commit -m 1 " + ref + " (git -C " + source + " log " + ref +
         " shows the branches it keeps). Once it's no longer needed: git -C " + source + " update-ref -d " + ref + ".";
}

std::vector<std::string> all(const SourceRepo& repo) {
  std::vector<std::string> out;
  auto refs = repo.git({"for-each-ref", "--format=%(refname)", "--sort=refname", kKept}, false);
  if (!refs || !refs->ok()) return out;
  for (std::string_view line : SourceGit::pieces(refs->output, '\n')) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::string reminder(const SourceRepo& repo, std::string_view said) {
  if (!repo.exists()) return {};
  std::string out;
  for (const auto& ref : all(repo)) {
    if (!names(said, ref)) out += sentence(repo, ref) + "\n";
  }
  return out;
}

}  // namespace vesk::KeptWork
