/*
 * Starts git for its callers by two private routes, runGit for plain runs and batchGit for runs
 * fed on standard input, and shapes the text that comes back. The public asked and changed
 * functions only pick a Way; the route then refuses a command that isn't a reading one on an
 * asking run, sets the environment, takes the AtWork lock and calls Tool::run. The lock file is
 * the state shared between processes: gitAtWork probes it, while othersAtWorkIn looks at the
 * process table instead. Ref transactions go through changedBatch.
 */
#include "VeskCore/copies/source_git.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/platform/process_table.h"
#include "VeskCore/git/git_runner.h"

namespace vesk::SourceGit {

std::filesystem::path atWorkFile() { return YourVesk::root() / "git-at-work.lock"; }

// Takes the lock shared, so several runs can hold it at the same time. When the file can't be
// opened or locked, fd_ ends as -1 and no error is reported: the run goes ahead without a lock.
AtWork::AtWork() {
  // Made only inside an existing your-vesk: no run creates that folder.
  fd_ = ::open(atWorkFile().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  // Waits while someone holds the lock exclusively, as the probe in gitAtWork does for a moment. A
  // signal that interrupts the wait only starts it again.
  while (::flock(fd_, LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    // Back to -1, so the destructor doesn't close a number that may by then belong to another
    // file.
    fd_ = -1;
    return;
  }
}

AtWork::~AtWork() {
  // Closed without LOCK_UN: a flock belongs to the open file, which a program given this
  // descriptor shares, so an explicit unlock would end the lock for that program too.
  if (fd_ >= 0) ::close(fd_);
}

// Tries for the exclusive lock without waiting, which fails at once while any run holds the shared
// one. The file is opened without O_CREAT, so asking never makes it.
bool gitAtWork() {
  int fd = ::open(atWorkFile().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int taken = 0;
  while ((taken = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // Only EWOULDBLOCK means that someone else holds the lock; any other error counts as nobody at
  // work.
  const bool held = taken != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // lets go of the probe's own lock too
  return held;
}

std::map<std::string, std::string> environment() {
  return {{"GIT_EDITOR", "true"}, {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}};
}

std::string trimmed(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// The result points into the caller's text, so it must not outlive it. Line ends stay: " a\n "
// gives "a\n".
std::string_view blanksTrimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Always gives one piece more than there are separators: "a,,b" split at ',' gives "a", "" and
// "b", and an empty text gives one empty piece. The pieces point into `text`.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::int64_t count(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12" gives 12, while "12a", an empty text and a value too
  // large for 64 bits give 0.
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

namespace {

enum class Way { asking, changing };

std::vector<std::string> pinned(Way way, const std::vector<std::string>& arguments) {
  // An automatic gc runs in the foreground, inside the run that holds the
  // lock, never detached where nothing of ours can see it at work.
  std::vector<std::string> out{"-c", "gc.autoDetach=false", "-c", "maintenance.autoDetach=false"};
  // An asking run writes nothing on its own either: no refreshed index, no gc.
  if (way == Way::asking) {
    out.insert(out.end(), {"-c", "diff.autoRefreshIndex=false", "-c", "gc.auto=0", "-c", "maintenance.auto=false"});
  }
  // The caller's arguments come last, because git reads its -c settings only ahead of the command
  // name.
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}

// The answer of an asking run that was not started: why, as the output.
std::optional<Tool::Result> refusedAsking(Way way, const std::vector<std::string>& arguments) {
  if (way != Way::asking) return std::nullopt;
  auto word = Git::changingWord(arguments);
  if (!word) return std::nullopt;
  Tool::Result refused;
  // 128 is the status git itself ends with on a fatal error, so a caller that tests the exit code
  // sees a refusal as a failed run.
  refused.code = 128;
  refused.output = Git::Unanswered{Git::Unanswered::Why::changes, *word}.description();
  return refused;
}

Tool::Result runGit(Way way, const std::vector<std::string>& arguments, const std::string& folder,
                    const std::map<std::string, std::string>& extra, bool echo) {
  if (auto refused = refusedAsking(way, arguments)) return *refused;
  Tool::Options options;
  options.directory = folder;
  options.environment = environment();
  // The caller's variables replace the standard ones of the same name. GIT_OPTIONAL_LOCKS is set
  // after them, so `extra` can't turn it back on for an asking run.
  for (const auto& [name, value] : extra) options.environment[name] = value;
  if (way == Way::asking) options.environment["GIT_OPTIONAL_LOCKS"] = "0";
  options.echo = echo;
  AtWork atWork;
  // `atWork` lives until this function returns, so the descriptor stays open for the whole of
  // Tool::run.
  options.inputDescriptor = atWork.descriptor();
  return Tool::run(executable, pinned(way, arguments), options);
}

Tool::Result batchGit(Way way, const std::vector<std::string>& arguments, const std::string& folder,
                      std::string input, std::size_t keptBytes) {
  if (auto refused = refusedAsking(way, arguments)) return *refused;
  Tool::Options options;
  options.directory = folder;
  options.environment = environment();
  if (way == Way::asking) options.environment["GIT_OPTIONAL_LOCKS"] = "0";
  options.input = std::move(input);
  options.keptBytes = keptBytes;
  // The input takes the place the lock is handed over in: it is held here
  // for the run instead.
  AtWork atWork;
  return Tool::run(executable, pinned(way, arguments), options);
}

tl::expected<std::string, ChangeFailure> checkedGit(Way way, const std::vector<std::string>& arguments,
                                                    const std::string& folder,
                                                    const std::map<std::string, std::string>& extra) {
  auto result = runGit(way, arguments, folder, extra, false);
  std::string output = trimmed(result.output);
  if (!result.ok()) {
    return tl::unexpected(ChangeFailure("git " + (arguments.empty() ? std::string() : arguments.front()) +
                                        " failed: " + output));
  }
  return output;
}

}  // namespace

// False also when `folder` can't be resolved. The path is made canonical first, because it is
// compared as text with the working folders of the processes.
bool othersAtWorkIn(const std::filesystem::path& folder) {
  std::error_code error;
  const std::string top = std::filesystem::canonical(folder, error).string();
  if (error) return false;
  for (const auto& process : platform::processTable()) {
    if (process.pid == ::getpid()) continue;
    auto program = platform::executable(process.pid);
    if (!program) continue;
    const std::string name = std::filesystem::path(*program).filename().string();
    if (name != "git" && !name.starts_with("git-")) continue;
    auto at = platform::workingFolder(process.pid);
    // The added slash keeps neighbours apart: for "/a/src", "/a/src/lib" matches and "/a/src-old"
    // doesn't.
    if (at && (*at == top || at->starts_with(top + "/"))) return true;
  }
  return false;
}

Tool::Result asked(const std::vector<std::string>& arguments, const std::string& folder,
                   const std::map<std::string, std::string>& extra, bool echo) {
  return runGit(Way::asking, arguments, folder, extra, echo);
}

Tool::Result changed(const std::vector<std::string>& arguments, const std::string& folder,
                     const std::map<std::string, std::string>& extra, bool echo) {
  return runGit(Way::changing, arguments, folder, extra, echo);
}

Tool::Result askedBatch(const std::vector<std::string>& arguments, const std::string& folder, std::string input,
                        std::size_t keptBytes) {
  return batchGit(Way::asking, arguments, folder, std::move(input), keptBytes);
}

Tool::Result changedBatch(const std::vector<std::string>& arguments, const std::string& folder, std::string input,
                          std::size_t keptBytes) {
  return batchGit(Way::changing, arguments, folder, std::move(input), keptBytes);
}

// Writes one command line for each change and feeds them to a single git run. With `to` B and
// `from` A the line is "update <ref> B A"; without `from` the old value is left out and git
// doesn't compare it.
tl::expected<void, ChangeFailure> transaction(const std::vector<RefChange>& changes, const std::string& folder) {
  if (changes.empty()) return {};
  std::string input = "start\n";
  for (const auto& change : changes) {
    for (const std::string& word : {change.ref, change.to.value_or(""), change.from.value_or("")}) {
      // The input is read line by line, so a break inside a name would start another command. The
      // length 3 is given because the set holds a NUL, which would otherwise end it early.
      if (word.find_first_of("\n\r\0", 0, 3) != std::string::npos) {
        return tl::unexpected(ChangeFailure("git update-ref failed: a name holds a line break."));
      }
    }
    // A ref that must not exist yet is the zero object name.
    const std::string from = !change.from ? "" : change.from->empty() ? " " + std::string(40, '0') : " " + *change.from;
    if (!change.to) {
      input += "delete " + change.ref + from + "\n";
    } else {
      input += "update " + change.ref + " " + *change.to + from + "\n";
    }
  }
  input += "prepare\ncommit\n";
  auto result = changedBatch({"update-ref", "--stdin"}, folder, std::move(input), Tool::kKeptOutputBytes);
  if (!result.ok()) return tl::unexpected(ChangeFailure("git update-ref failed: " + trimmed(result.output)));
  return {};
}

tl::expected<std::string, ChangeFailure> askedChecked(const std::vector<std::string>& arguments,
                                                      const std::string& folder,
                                                      const std::map<std::string, std::string>& extra) {
  return checkedGit(Way::asking, arguments, folder, extra);
}

tl::expected<std::string, ChangeFailure> changedChecked(const std::vector<std::string>& arguments,
                                                        const std::string& folder,
                                                        const std::map<std::string, std::string>& extra) {
  return checkedGit(Way::changing, arguments, folder, extra);
}

}  // namespace vesk::SourceGit
