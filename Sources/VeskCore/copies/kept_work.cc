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

bool digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Whether the ref has the name Vesk gives what it keeps: the time,
// "<YYYYMMDD>T<HHMMSS>Z", and "-<n>" after it for a second one within a second.
bool ours(std::string_view ref) {
  if (!ref.starts_with(kKept)) return false;
  const std::string_view name = ref.substr(std::string_view(kKept).size());
  if (name.size() < 16 || !digits(name.substr(0, 8)) || name[8] != 'T' || !digits(name.substr(9, 6)) ||
      name[15] != 'Z') {
    return false;
  }
  const std::string_view rest = name.substr(16);
  return rest.empty() || (rest.size() <= 10 && rest[0] == '-' && digits(rest.substr(1)) && rest[1] != '0');
}

std::optional<std::string> resolved(const SourceRepo& repo, const std::string& name) {
  auto ran = repo.asked({"rev-parse", "-q", "--verify", "--end-of-options", name + "^{commit}"}, false);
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

// A commit as the decision reads it.
struct Commit {
  std::string id;       // its "Vesk-Change" value
  std::string message;  // whole
  std::string tree;
  std::vector<std::string> parents;
};

// Each commit of the history the arguments name, by commit; nothing when
// the answer was too long to read whole.
tl::expected<std::optional<std::map<std::string, Commit>>, ChangeFailure> commits(const SourceRepo& repo,
                                                                   const std::vector<std::string>& revisions) {
  std::vector<std::string> arguments{"log", "-z",
                                     "--format=%H%x1f%T%x1f%P%x1f%(trailers:key=Vesk-Change,valueonly)%x1f%B"};
  arguments.insert(arguments.end(), revisions.begin(), revisions.end());
  arguments.push_back("--");
  auto log = repo.asked(arguments, true);
  if (!log) return tl::unexpected(log.error());
  if (log->droppedBytes > 0) return std::nullopt;
  std::map<std::string, Commit> out;
  for (std::string_view record : SourceGit::pieces(log->output, '\0')) {
    auto fields = SourceGit::pieces(record, '\x1f');
    if (fields.size() < 5) continue;
    Commit commit{SourceGit::trimmed(SourceGit::pieces(fields[3], '\n').front()), std::string(fields[4]),
                  std::string(fields[1]), {}};
    for (std::string_view parent : SourceGit::pieces(fields[2], ' ')) {
      if (!parent.empty()) commit.parents.emplace_back(parent);
    }
    out[std::string(fields[0])] = std::move(commit);
  }
  return out;
}

// Whether the commit is a replay of the personal commit: the same message,
// and its files exactly what the personal commit's change makes of its parent.
tl::expected<bool, ChangeFailure> replays(const SourceRepo& repo, const Commit& commit, const std::string& personalID,
                                          const Commit& personal) {
  if (commit.message != personal.message || commit.parents.size() != 1 || personal.parents.size() != 1) return false;
  if (commit.parents == personal.parents) return commit.tree == personal.tree;
  auto picked = repo.pickedOnto(personalID, commit.parents.front());
  if (!picked) return tl::unexpected(picked.error());
  if (!*picked) return false;
  auto tree = repo.askedText({"rev-parse", **picked + "^{tree}"});
  if (!tree) return tl::unexpected(tree.error());
  return *tree == commit.tree;
}

// The tips at risk (a detached HEAD, and the branches the step moves or
// deletes) that hold commits found nowhere else. A commit is found elsewhere
// only when a ref of ours ("personal", "release", refs/vesk/*) holds it, or
// it replays the personal commit of its change unchanged; anything else is
// the person's, whatever its message says.
tl::expected<std::vector<std::pair<std::string, std::string>>, ChangeFailure> workTips(
    const SourceRepo& repo, const std::vector<std::string>& atRisk) {
  auto refs = repo.asked({"for-each-ref", "--format=%(refname)%00%(objectname)", "refs/heads", "refs/vesk"}, true);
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
  auto head = repo.asked({"symbolic-ref", "-q", "HEAD"}, false);
  if (!head || !head->ok()) {
    if (auto detached = resolved(repo, "HEAD")) candidates.emplace_back("HEAD", *detached);
  }
  if (candidates.empty()) return candidates;

  // The personal commits of each change, by its id.
  std::multimap<std::string, std::pair<std::string, Commit>> personal;
  if (resolved(repo, "refs/heads/personal")) {
    auto listed = commits(repo, {"refs/heads/personal"});
    if (!listed) return tl::unexpected(listed.error());
    // Without them no commit counts as a replay: more is kept, nothing lost.
    for (auto& [id, commit] : listed->value_or(std::map<std::string, Commit>{})) {
      if (!commit.id.empty()) personal.emplace(commit.id, std::pair{id, commit});
    }
  }

  std::map<std::string, bool> found;  // by commit: whether it is found elsewhere
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, object] : candidates) {
    std::vector<std::string> revisions{object};
    revisions.insert(revisions.end(), elsewhere.begin(), elsewhere.end());
    auto only = commits(repo, revisions);
    if (!only) return tl::unexpected(only.error());
    // A history too long to read whole is kept whole.
    bool kept = !*only;
    for (const auto& [id, commit] : only->value_or(std::map<std::string, Commit>{})) {
      auto known = found.find(id);
      if (known == found.end()) {
        bool replay = false;
        auto [from, to] = personal.equal_range(commit.id);
        for (auto at = commit.id.empty() ? to : from; at != to && !replay; ++at) {
          auto same = replays(repo, commit, at->second.first, at->second.second);
          if (!same) return tl::unexpected(same.error());
          replay = *same;
        }
        known = found.emplace(id, replay).first;
      }
      if (!known->second) {
        kept = true;
        break;
      }
    }
    if (kept) out.emplace_back(name, object);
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
  auto listed = repo.asked({"for-each-ref", "--format=%(refname)%00%(tree)%00%(parent)", kKept}, true);
  if (!listed) return tl::unexpected(listed.error());
  std::string wanted;
  for (const auto& parent : parents) wanted += (wanted.empty() ? "" : " ") + parent;
  for (std::string_view line : SourceGit::pieces(listed->output, '\n')) {
    auto fields = SourceGit::pieces(line, '\0');
    if (fields.size() == 3 && ours(fields[0]) && fields[1] == tree && fields[2] == wanted) {
      return std::string(fields[0]);
    }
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

// How many kept refs a text names one by one: the newest.
constexpr std::size_t kNamed = 3;

// The end of the sentence that says how to list every kept ref.
constexpr const char* kListsAll = " for-each-ref refs/vesk/kept/ lists them all.";

// The kept refs the text names whole ("…Z" is not named by "…Z-2"), in one
// pass over it.
std::set<std::string, std::less<>> named(std::string_view text) {
  std::set<std::string, std::less<>> out;
  const std::string_view kept(kKept);
  for (std::size_t at = text.find(kept); at != std::string_view::npos; at = text.find(kept, at + kept.size())) {
    std::size_t end = at + kept.size();
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
                                 text[end] == '_' || text[end] == '/')) {
      ++end;
    }
    out.emplace(text.substr(at, end - at));
  }
  return out;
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
  if (auto read = repo.changedText(head ? std::vector<std::string>{"read-tree", *head}
                                 : std::vector<std::string>{"read-tree", "--empty"},
                            index);
      !read) {
    return tl::unexpected(read.error());
  }
  if (auto added = repo.changedText({"add", "-A"}, index); !added) return tl::unexpected(added.error());
  StopPoints::reached("keeping");
  auto tree = repo.changedText({"write-tree"}, index);
  if (!tree) return tl::unexpected(tree.error());
  const bool filesDiffer = !head || repo.askedText({"rev-parse", *head + "^{tree}"}).value_or("") != *tree;

  auto tips = workTips(repo, atRisk);
  if (!tips) return tl::unexpected(tips.error());
  if (!filesDiffer && tips->empty()) return std::nullopt;

  std::vector<std::string> arguments{"commit-tree", *tree};
  std::vector<std::string> parents;
  std::string body;
  auto branch = repo.asked({"symbolic-ref", "-q", "HEAD"}, false);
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
  auto commit = repo.changedText(arguments);
  if (!commit) return tl::unexpected(commit.error());
  auto named = newRef(repo, *commit);
  if (!named) return tl::unexpected(named.error());
  return *named;
}

tl::expected<std::string, ChangeFailure> name(const SourceRepo& repo, const std::string& commit) {
  auto listed = repo.asked({"for-each-ref", "--format=%(refname)%00%(objectname)", kKept}, true);
  if (!listed) return tl::unexpected(listed.error());
  for (std::string_view line : SourceGit::pieces(listed->output, '\n')) {
    auto fields = SourceGit::pieces(line, '\0');
    if (fields.size() == 2 && ours(fields[0]) && fields[1] == commit) return std::string(fields[0]);
  }
  return newRef(repo, commit);
}

std::string sentence(const SourceRepo& repo, const std::string& name) {
  const std::string ref = ShellQuote::quote(name);
  if (!ours(name)) return "The ref " + ref + " among Vesk's kept refs isn't one Vesk made: it's yours, left as it is.";
  const std::string source = ShellQuote::quote(repo.folder().string());
  return "What was in the source is kept as " + ref + ". To get its files back: git -C " + source +
         " cherry-pick --no-commit -m 1 " + ref + " (git -C " + source + " log " + ref +
         " shows the branches it keeps). Once it's no longer needed: git -C " + source + " update-ref -d " + ref + ".";
}

std::string listing(const SourceRepo& repo, const std::vector<std::string>& refs) {
  std::string out;
  std::size_t from = 0;
  if (refs.size() > kNamed) {
    from = refs.size() - kNamed;
    out = "There are " + std::to_string(refs.size()) + " kept refs; the newest " + std::to_string(kNamed) +
          " follow. git -C " + ShellQuote::quote(repo.folder().string()) + kListsAll + "\n";
  }
  for (std::size_t i = from; i < refs.size(); ++i) out += sentence(repo, refs[i]) + "\n";
  return out;
}

std::vector<std::string> all(const SourceRepo& repo) {
  std::vector<std::string> out;
  auto refs = repo.asked({"for-each-ref", "--format=%(refname)", "--sort=refname", kKept}, false);
  if (!refs || !refs->ok()) return out;
  for (std::string_view line : SourceGit::pieces(refs->output, '\n')) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::string reminder(const SourceRepo& repo, std::string_view said) {
  if (!repo.exists()) return {};
  // A text that tells how to list them all names them all.
  if (said.find(kListsAll) != std::string_view::npos) return {};
  const auto already = named(said);
  std::vector<std::string> unnamed;
  for (auto& ref : all(repo)) {
    if (!already.contains(ref)) unnamed.push_back(std::move(ref));
  }
  return listing(repo, unnamed);
}

}  // namespace vesk::KeptWork
