/*
 * Decides whether the system's git can run or only stands in for tools that are missing, and looks
 * for another git in the second case. git() asks isStandIn, then areInstalled, and only then walks
 * gitCandidates over the path given to setShellPath followed by PATH. Two mutexes guard what is
 * shared across the process: the roots whose tools were found, and that search path. git() keeps
 * no result, so a path set later counts from the next call.
 */
#include "VeskCore/core/developer_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include "VeskCore/core/environment.h"
#include "VeskCore/core/process_run.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::DeveloperTools {
namespace {

std::mutex installedLock;
std::set<std::string> foundInstalled;  // roots whose tools were found; under installedLock

std::mutex shellPathLock;
std::optional<std::string> sharedShellPath;

bool isExecutableFile(const std::string& path) {
  // A folder usually carries the execute bit too, so access alone would accept one; stat follows
  // links, so a link to a program passes.
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

bool pretendMissing() {
  auto value = environmentValue("VESK_DEV_NO_DEVELOPER_TOOLS");
  return value && (*value == "1" || *value == "all");
}

bool pretendNoGit() { return environmentValue("VESK_DEV_NO_DEVELOPER_TOOLS") == "all"; }

bool areInstalled(const std::string& root) {
  // Asked before the kept answers, so the variable wins even over a root already found.
  if (pretendMissing()) return false;
  // On the process event thread the selector cannot be waited for, and waiting
  // for the lock could stall a check that needs that thread: answer what is known.
  std::unique_lock lock(installedLock, std::defer_lock);
  if (onProcessEventThread()) {
    if (!lock.try_lock()) return false;
  } else {
    lock.lock();
  }
  if (foundInstalled.count(root)) return true;
  std::string selector = root + "/usr/bin/xcode-select";
  bool installed;
  struct stat info;
  if (::lstat(selector.c_str(), &info) != 0) {
    installed = true;  // no selector on this system: the tools come with it
  } else {
    ProcessCommand command{selector, {"-p"}, std::nullopt, std::nullopt, false};
    ProcessRunOptions options;
    options.combineErrors = true;
    auto ran = ProcessRun::wait(command, options);
    // An error text from a failing selector is no folder.
    std::string folder = ran && ran->exit.succeeded() ? trimmed(ran->output) : std::string();
    installed = !folder.empty() && isExecutableFile(folder + "/usr/bin/git");
  }
  // Only a yes is kept. A no is worked out again on the next call, so tools installed while the
  // process runs are noticed.
  if (installed) foundInstalled.insert(root);
  return installed;
}

bool isStandIn(const std::string& path, const std::string& root) {
  auto real = resolved(path);
  if (!real) return false;
  std::string systemBin = root + "/usr/bin/";
  // The trailing "/" in systemBin keeps a neighbour such as "/usr/bin2/git" from matching.
  if (real->compare(0, systemBin.size(), systemBin) != 0) return false;
  struct stat a, b;
  if (::stat(real->c_str(), &a) != 0 || ::stat((root + "/usr/bin/git").c_str(), &b) != 0) return false;
  // Device and inode are compared, not names, so any hard link to the system git counts, whatever
  // it is called; so does that git itself.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool canRun(const std::string& path, const std::string& root) {
  return !(isStandIn(path, root) && !areInstalled(root));
}

std::vector<std::string> gitCandidates(const std::string& searchPath, const std::string& root) {
  std::vector<std::string> all;
  std::size_t start = 0;
  // "<=" lets the part after the last ":" have its turn, and start = end + 1 then ends the loop.
  // "/a::/b" gives "/a/git" and "/b/git"; empty parts add nothing.
  while (start <= searchPath.size()) {
    auto end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    if (end > start) all.push_back(searchPath.substr(start, end - start) + "/git");
    start = end + 1;
  }
  for (const char* fixed : {"/opt/homebrew/bin/git", "/usr/local/bin/git", "/opt/local/bin/git",
                            "/usr/local/git/bin/git"}) {
    all.push_back(root + fixed);
  }
  all.push_back(VeskPaths::homeDirectory().string() + "/.nix-profile/bin/git");
  for (const char* fixed : {"/run/current-system/sw/bin/git", "/nix/var/nix/profiles/default/bin/git",
                            "/Applications/GitHub Desktop.app/Contents/Resources/app/git/bin/git"}) {
    all.push_back(root + fixed);
  }
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto& candidate : all) {
    // A relative folder would make the choice depend on the current folder.
    if (candidate.empty() || candidate[0] != '/') continue;
    if (seen.insert(candidate).second) kept.push_back(std::move(candidate));
  }
  return kept;
}

std::optional<std::string> git(const std::string& root) {
  std::string systemGit = root + "/usr/bin/git";
  if (!isStandIn(systemGit, root) || areInstalled(root)) return systemGit;
  if (pretendNoGit()) return std::nullopt;
  std::string searchPath;
  if (auto shell = shellPath()) searchPath = *shell;
  // The shell's folders come first, so they win over the process's own PATH.
  if (auto own = environmentValue("PATH")) searchPath += (searchPath.empty() ? "" : ":") + *own;
  for (const auto& candidate : gitCandidates(searchPath, root)) {
    // A candidate elsewhere may be a link back to the system git, so each is checked as well.
    if (isExecutableFile(candidate) && !isStandIn(candidate, root)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> shellPath() {
  std::lock_guard lock(shellPathLock);
  return sharedShellPath;
}

void setShellPath(std::optional<std::string> path) {
  std::lock_guard lock(shellPathLock);
  sharedShellPath = std::move(path);
}

}  // namespace vesk::DeveloperTools
