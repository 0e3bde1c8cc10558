/*
 * Keeps the repository of the person's own version of the source: "release" holds the source as
 * shipped and "personal" adds the person's changes on top. prepare is the entry: it builds the
 * repository from the archive the first time, and later calls refresh when isStale finds another
 * archive and nothing of the person's to disturb. changes and change read the commits between the
 * two branches and those set aside under refs/vesk/off/. Git runs through SourceGit, and the
 * archive digest kept in the git setting vesk.archive carries over from one prepare to the next.
 */
#include "VeskCore/copies/source_repo.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/source_worktrees.h"
#include "VeskCore/copies/stop_points.h"
#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/plugins/plugin_archive.h"
#include "VeskCore/plugins/plugin_sentence.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The fewest characters of an id or commit that name a change.
constexpr std::size_t kShortestPrefix = 4;

// The source files of the app's own language, which the merge tool merges.
constexpr const char* kAppSourcePattern = "*.swift";

// The file system's own error text ("mkdir /a/b: Permission denied").
ChangeFailure fileSystemFailure(const char* call, const std::error_code& error, const fs::path& path) {
  return ChangeFailure(SystemError{call, path.string(), error.value()}.description());
}

// Lines of git's output, trimmed, empty ones dropped.
std::vector<std::string> lines(std::string_view text) {
  // Splits at line feeds: "a\n\n b " gives "a" and "b". Since each line is trimmed, this doesn't
  // suit output where blanks at the ends matter, such as file names that begin with one.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = SourceGit::trimmed(text.substr(start, end - start));
    if (!line.empty()) out.push_back(std::move(line));
    // After the last line `end` is the text's size, so `start` goes one past it and the loop ends.
    start = end + 1;
  }
  return out;
}

}  // namespace

SourceRepo SourceRepo::personal() { return SourceRepo(YourVesk::source()); }

// Looks only for an entry named ".git", whatever its kind, without following a link. It doesn't
// tell whether the repository is complete.
bool SourceRepo::exists() const {
  struct stat info {};
  return ::lstat((folder_ / ".git").c_str(), &info) == 0;
}

namespace {

// With `check` false the result is handed on whatever the exit status, so the returned value is
// always there; resetBranch relies on this.
tl::expected<Tool::Result, ChangeFailure> checkedResult(const std::vector<std::string>& arguments, Tool::Result result,
                                                        bool check) {
  if (check && !result.ok()) {
    return tl::unexpected(ChangeFailure("git " + (arguments.empty() ? std::string() : arguments.front()) +
                                        " failed: " + SourceGit::trimmed(result.output)));
  }
  return result;
}

}  // namespace

tl::expected<Tool::Result, ChangeFailure> SourceRepo::asked(const std::vector<std::string>& arguments,
                                                            bool check) const {
  return checkedResult(arguments, SourceGit::asked(arguments, folder_.string()), check);
}

tl::expected<Tool::Result, ChangeFailure> SourceRepo::changed(const std::vector<std::string>& arguments,
                                                              bool check) const {
  return checkedResult(arguments, SourceGit::changed(arguments, folder_.string()), check);
}

tl::expected<std::string, ChangeFailure> SourceRepo::askedText(
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) const {
  return SourceGit::askedChecked(arguments, folder_.string(), environment);
}

tl::expected<std::string, ChangeFailure> SourceRepo::changedText(
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment) const {
  return SourceGit::changedChecked(arguments, folder_.string(), environment);
}

// Untracked files count as well, since status lists them. A status that fails counts as not clean,
// which keeps isStale from calling for a refresh on a guess.
bool SourceRepo::isClean() const {
  auto status = asked({"status", "--porcelain"}, true);
  return status && SourceGit::trimmed(status->output).empty();
}

tl::expected<void, ChangeFailure> SourceRepo::prepare(const fs::path& archive, const std::string& version,
                                                      bool changeUnderway) const {
  std::error_code error;
  if (exists()) {
    // Staleness is worked out before `changeUnderway` is looked at, so a failure to read the
    // changes is reported even while a change is under way.
    auto stale = isStale(archive);
    if (!stale) return tl::unexpected(stale.error());
    if (!*stale || changeUnderway) return {};
    return refresh(archive, version);
  }
  if (!fs::exists(archive, error)) {
    return tl::unexpected(
        ChangeFailure(PluginSentence::shown("This copy of Vesk doesn't carry its source, so it can't be changed.")));
  }
  fs::create_directories(folder_, error);
  if (error) return tl::unexpected(fileSystemFailure("mkdir", error, folder_));

  auto unpacked = Tool::run("/usr/bin/tar", {"-xzf", archive.string(), "-C", folder_.string()});
  if (!unpacked.ok()) {
    // Left without ".git", so the next prepare unpacks again over it.
    return tl::unexpected(ChangeFailure(PluginSentence::shown("Couldn't unpack Vesk's source: %@", {unpacked.output})));
  }
  if (auto ran = changedText({"init", "-q", "-b", "personal"}); !ran) return tl::unexpected(ran.error());
  // Must come before the commit below, which needs the name and address set here, and would
  // otherwise follow the person's own signing and hook settings.
  if (auto configured = configure(); !configured) return configured;
  // "release" is branched off after the commit, so both branches start at the same commit and
  // release..personal is empty: a new repository has no changes.
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"add", "-A"}, {"commit", "-q", "-m", "Vesk " + version}, {"branch", "release"}}) {
    if (auto ran = changedText(step); !ran) return tl::unexpected(ran.error());
  }
  // Without a digest the repository counts as stale next time, which is safe.
  if (auto sum = digest(archive)) {
    if (auto ran = changedText({"config", "vesk.archive", *sum}); !ran) return tl::unexpected(ran.error());
  }
  return {};
}

// Moves the repository to another archive's source. It writes the tree and the commit first and
// moves the branches last, so a failure before that point leaves both branches where they were.
tl::expected<void, ChangeFailure> SourceRepo::refresh(const fs::path& archive, const std::string& version) const {
  // Under the change lock, like every caller: one scratch name, cleared first.
  auto tree = archiveTree(archive, YourVesk::root() / "source-tree");
  if (!tree) {
    if (tree.error().kind == ArchiveFailure::Kind::unpack) {
      return tl::unexpected(ChangeFailure(PluginSentence::shown("Couldn't unpack Vesk's source: %@", {tree.error().text})));
    }
    return tl::unexpected(ChangeFailure(tree.error().text));
  }
  auto release = releaseCommit();
  if (!release) return tl::unexpected(release.error());
  // The same source under another archive moves nothing.
  if (askedText({"rev-parse", *release + "^{tree}"}).value_or("") != *tree) {
    // commit-tree only stores a commit object; no branch, index or working file changes yet.
    auto commit = changedText({"commit-tree", *tree, "-p", *release, "-m", "Vesk " + version});
    if (!commit) return tl::unexpected(commit.error());
    auto tip = head();
    if (!tip) return tl::unexpected(tip.error());
    // Both branches in one step, the old release under the new one, so no
    // commit leaves the repository; the files follow "personal".
    if (auto moved = movePersonal(*tip, *commit, {{"refs/heads/release", *commit, *release}}); !moved) return moved;
  }
  // Recorded last, and also when the tree was the same. If a run stops before this, the old digest
  // still makes the archive look stale; the next refresh then finds the same tree, moves nothing
  // and records the digest.
  if (auto sum = digest(archive)) {
    if (auto ran = changedText({"config", "vesk.archive", *sum}); !ran) return tl::unexpected(ran.error());
  }
  return {};
}

// Turns an archive into a git tree and returns its object name. The files go to `scratch` and an
// index of their own, so the person's working files and index aren't touched. The Kind of a
// failure lets refresh word unpacking errors differently from the rest.
tl::expected<std::string, SourceRepo::ArchiveFailure> SourceRepo::archiveTree(const fs::path& archive,
                                                                              const fs::path& scratch) const {
  using Kind = ArchiveFailure::Kind;
  // Beside the scratch folder, not in it: inside, "add -A" would take the index into the tree as a
  // source file.
  const fs::path index = scratch.string() + ".index";
  // Removed however this ends; what a stopped run left there goes first.
  struct Scratch {
    const fs::path& tree;
    const fs::path& index;
    void clear() const {
      std::error_code ignored;
      fs::remove(index, ignored);
      // Git makes this lock file while it writes the index, and refuses to write while one is
      // there, so one left by a stopped run would block the add below.
      fs::remove(fs::path(index.string() + ".lock"), ignored);
      PluginArchive::removeTree(tree);
    }
    ~Scratch() { clear(); }
  } cleared{scratch, index};
  cleared.clear();
  std::error_code error;
  fs::create_directories(scratch.parent_path(), error);
  if (error) return tl::unexpected(ArchiveFailure{Kind::fileSystem, fileSystemFailure("mkdir", error, scratch.parent_path()).text});
  // Plain mkdir fails when the name is still taken, for example because clearing didn't work, so
  // the archive is never unpacked over older files that would end up in the tree.
  if (::mkdir(scratch.c_str(), 0700) != 0) {
    return tl::unexpected(ArchiveFailure{Kind::fileSystem, SystemError{"mkdir", scratch.string(), errno}.description()});
  }
  auto unpacked = Tool::run("/usr/bin/tar", {"-xzf", archive.string(), "-C", scratch.string()});
  if (!unpacked.ok()) return tl::unexpected(ArchiveFailure{Kind::unpack, unpacked.output});
  // The source becomes the person's working files: a link in it must not lead out of them.
  if (auto link = PluginArchive::firstLinkLeadingOutside(scratch)) {
    return tl::unexpected(ArchiveFailure{Kind::unpack, *link + " leads out of the source."});
  }
  StopPoints::reached("release unpacked");

  // Straight into the object store, through an index of its own.
  const std::map<std::string, std::string> aside{{"GIT_DIR", (folder_ / ".git").string()},
                                                 {"GIT_WORK_TREE", scratch.string()},
                                                 {"GIT_INDEX_FILE", index.string()}};
  auto added = SourceGit::changed({"add", "-A"}, scratch.string(), aside);
  if (!added.ok()) return tl::unexpected(ArchiveFailure{Kind::read, added.output});
  // Stores what the index holds as a tree object and prints its name. Nothing refers to that tree
  // until refresh makes a commit of it.
  auto written = SourceGit::changed({"write-tree"}, scratch.string(), aside);
  std::string tree = SourceGit::trimmed(written.output);
  if (!written.ok() || tree.empty()) return tl::unexpected(ArchiveFailure{Kind::read, written.output});
  return tree;
}

// Answers true only when the archive can be read, its digest differs from the recorded one, there
// are no changes, either on or off, and the working files are clean. Anything of the person's own
// keeps the repository on its present release.
tl::expected<bool, ChangeFailure> SourceRepo::isStale(const fs::path& archive) const {
  auto sum = digest(archive);
  if (!sum) return false;
  auto recorded = asked({"config", "vesk.archive"}, true);
  // A setting that was never recorded makes the query fail, and that goes on to the checks below
  // just like a digest that differs.
  if (recorded && SourceGit::trimmed(recorded->output) == *sum) return false;
  auto all = changes();
  if (!all) return tl::unexpected(all.error());
  if (!all->empty()) return false;
  return isClean();
}

tl::expected<void, ChangeFailure> SourceRepo::configure() const {
  // Set in this repository, so they win over the person's global git settings. No hook can be
  // found under /dev/null, so none runs; autocrlf off keeps line ends as the archive has them;
  // diff3 puts the common ancestor's text into conflicts too.
  const std::vector<std::pair<std::string, std::string>> settings{
      {"user.name", "Your Vesk"},        {"user.email", "your-vesk@localhost"}, {"commit.gpgsign", "false"},
      {"core.hooksPath", "/dev/null"},   {"core.autocrlf", "false"},            {"merge.conflictStyle", "diff3"}};
  for (const auto& [key, value] : settings) {
    if (auto ran = changedText({"config", key, value}); !ran) return tl::unexpected(ran.error());
  }
  return installMergeDriver();
}

std::optional<fs::path> SourceRepo::mergeTool() {
  fs::path tool = YourVesk::tools() / "mergiraf";
  struct stat info {};
  // stat follows links, so a link to the tool is accepted. Folders are ruled out here because
  // access with X_OK also succeeds on a folder that may be entered.
  if (::stat(tool.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
  if (::access(tool.c_str(), X_OK) != 0) return std::nullopt;
  return tool;
}

// Having no merge tool is not a failure: nothing is set up, and git merges with its own methods.
tl::expected<void, ChangeFailure> SourceRepo::installMergeDriver() const {
  auto tool = mergeTool();
  if (!tool) return {};
  // Git hands the driver line to the shell, so the path goes in as one quoted word.
  const std::string driver =
      ShellQuote::quote(tool->string()) + " merge --git %O %A %B -s %S -x %X -y %Y -p %P -l %L";
  for (const auto& step : std::vector<std::vector<std::string>>{{"config", "merge.mergiraf.name", "mergiraf"},
                                                                 {"config", "merge.mergiraf.driver", driver}}) {
    if (auto ran = changedText(step); !ran) return tl::unexpected(ran.error());
  }
  // Attributes under .git/info apply to this repository without being a tracked file, so the rule
  // shows up neither in status nor in a commit.
  fs::path info = folder_ / ".git" / "info";
  std::error_code error;
  fs::create_directories(info, error);
  if (error) return tl::unexpected(fileSystemFailure("mkdir", error, info));
  if (auto written = DurableFile::write(std::string(kAppSourcePattern) + " merge=mergiraf\n", info / "attributes");
      !written) {
    return tl::unexpected(ChangeFailure(written.error().description()));
  }
  return {};
}

// Lists the changes that are on, oldest first, and then those that are off. A missing repository
// gives an empty list; a failing query fails the whole call, so a caller never takes a part for
// the whole.
tl::expected<std::vector<PersonalChange>, ChangeFailure> SourceRepo::changes() const {
  if (!exists()) return std::vector<PersonalChange>{};
  // Commits that "personal" has and "release" doesn't: with release at R and personal at R, A, B
  // this gives A and then B.
  auto on = askedText({"rev-list", "--reverse", "release..personal"});
  if (!on) return tl::unexpected(on.error());
  auto off = askedText({"for-each-ref", "--format=%(objectname)", "refs/vesk/off/"});
  if (!off) return tl::unexpected(off.error());
  auto checkPaths = askedText({"ls-tree", "-r", "--name-only", "personal", "checks/"});
  if (!checkPaths) return tl::unexpected(checkPaths.error());
  std::set<std::string> checks;
  for (auto& path : lines(*checkPaths)) checks.insert(std::move(path));

  const auto onCommits = lines(*on);
  const auto offCommits = lines(*off);
  // The batch reads the commits together; when it gives no result, the loop below reads them one
  // at a time.
  if (auto batched = batchedChanges(onCommits, offCommits, checks)) return std::move(*batched);
  std::vector<PersonalChange> all;
  for (const auto& [commits, isOn] : {std::pair{onCommits, true}, std::pair{offCommits, false}}) {
    for (const auto& commit : commits) {
      auto one = change(commit, isOn, checks);
      if (!one) return tl::unexpected(one.error());
      all.push_back(std::move(*one));
    }
  }
  return all;
}

// Finds a change by its full id first, then by the start of its id or commit. The exact match goes
// first so that an id which is also the start of a longer one can still be named: with "ab12" and
// "ab12c", "ab12" picks the first.
tl::expected<PersonalChange, ChangeFailure> SourceRepo::change(const std::string& named) const {
  if (named.empty()) return tl::unexpected(ChangeFailure("Name a change. Run vesk change list."));
  auto all = changes();
  if (!all) return tl::unexpected(all.error());
  for (auto& one : *all) {
    if (one.id == named) return std::move(one);
  }
  // A short name could pick the wrong change, so a prefix must be long and match one change only.
  std::vector<PersonalChange*> matches;
  // The matches point into `all`, which must not grow or shrink while they are in use. A name of
  // three characters gets no matches and ends in "No change called".
  if (named.size() >= kShortestPrefix) {
    for (auto& one : *all) {
      if (one.id.starts_with(named) || one.commit.starts_with(named)) matches.push_back(&one);
    }
  }
  if (matches.size() == 1) return std::move(*matches.front());
  if (matches.size() > 1) {
    std::string ids;
    for (const auto* one : matches) ids += (ids.empty() ? "" : ", ") + one->id;
    return tl::unexpected(
        ChangeFailure("“" + named + "” could be any of " + ids + ". Give more of the id."));
  }
  return tl::unexpected(ChangeFailure("No change called " + named + ". Run vesk change list."));
}

// Moves a branch to `commit` by one of two routes. If the branch is checked out here, git reset
// moves it together with the index and, for Reset::hard, the files; otherwise only the ref moves
// and `how` plays no part.
tl::expected<void, ChangeFailure> SourceRepo::resetBranch(const std::string& branch, const std::string& commit,
                                                          Reset how) const {
  if (auto checked = checkRevision(commit); !checked) return checked;
  const std::string ref = "refs/heads/" + branch;
  if (auto alone = SourceWorktrees::requireCheckedOutHereOnly(*this, branch); !alone) return alone;
  // Unchecked, because a detached HEAD gives a failing status here, which just means that the
  // branch isn't checked out.
  auto checkedOut = asked({"symbolic-ref", "-q", "HEAD"}, false);
  if (checkedOut->ok() && SourceGit::trimmed(checkedOut->output) == ref) {
    // The closing "--" makes git take `commit` as a revision, never as a path of the same name.
    auto reset = changedText({"reset", how == Reset::hard ? "--hard" : "--mixed", "-q", commit, "--"});
    if (!reset) return tl::unexpected(reset.error());
    return {};
  }
  if (auto moved = changedText({"update-ref", "--end-of-options", ref, commit}); !moved) return tl::unexpected(moved.error());
  return {};
}

// The tip of "personal", whatever HEAD points at just now.
tl::expected<std::string, ChangeFailure> SourceRepo::head() const { return askedText({"rev-parse", "personal"}); }

tl::expected<std::string, ChangeFailure> SourceRepo::releaseCommit() const { return askedText({"rev-parse", "release"}); }

// The blank line sets the Vesk lines apart as a last paragraph. Sentence "Bigger text" and id
// "ab12" give "Bigger text", an empty line and "Vesk-Change: ab12"; the surface line follows only
// when there is one to name.
std::string SourceRepo::commitMessage(const std::string& sentence, const std::string& id,
                                      const std::optional<std::string>& surface) {
  std::string message = sentence + "\n\nVesk-Change: " + id + "\n";
  if (surface && !surface->empty()) message += "Vesk-Surface: " + *surface + "\n";
  return message;
}

// The file's SHA-256 in hex, or nothing for any failure, which prepare and refresh take as nothing
// to record and isStale as not stale.
std::optional<std::string> SourceRepo::digest(const fs::path& file) {
  // Streamed: a source archive may be large.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  // Only regular files are read. O_NONBLOCK above lets the open return even for a pipe without a
  // writer, so that this check gets to turn it down.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<char, 65536> buffer;
  while (true) {
    // A read may return less than the buffer holds, so only `count` bytes are hashed: a file of
    // 150000 bytes can come as 65536, 65536 and 18928. Zero marks the end of the file.
    ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
  }
  platform::SHA256Digest sum{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), sum.data(), &length) != 1 || length != sum.size()) return std::nullopt;
  return platform::hexDigest(sum);
}

// Checks the form only: an empty name, or one such as "-q" that git would read as an option, is
// refused. Whether the commit exists is left for git to find out.
tl::expected<void, ChangeFailure> SourceRepo::checkRevision(const std::string& revision) {
  if (revision.empty() || revision.front() == '-') {
    return tl::unexpected(ChangeFailure("“" + revision + "” doesn't name a commit."));
  }
  return {};
}

}  // namespace vesk
