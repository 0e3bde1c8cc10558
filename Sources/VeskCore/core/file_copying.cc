/*
 * Copies items into a folder, giving each a name nothing there has yet. copy() standardizes the
 * paths, refuses a folder that would land inside itself, picks a name with freeName and hands the
 * pair to the file manager; a failure becomes a Problem and the next source goes on. The local
 * manager walks the tree in copyTree and creates each item with calls that fail where something
 * stands. A name taken between the check and the copy therefore ends in a problem, not in a
 * replaced file.
 */
#include "VeskCore/core/file_copying.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "VeskCore/core/platform/file_metadata.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::FileCopying {
namespace {

constexpr std::string_view kCopy = " copy";

// Reads errno, so it must come straight after the failed call.
tl::unexpected<std::string> failure(const char* call, const std::string& path) {
  return tl::unexpected(lastSystemError(call, path).description());
}

tl::expected<void, std::string> copyData(int from, int to, const std::string& source, const std::string& target) {
  for (;;) {
    // Null offsets make the kernel move both descriptors' own positions, which the fallback below
    // depends on.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These codes mean the kernel cannot copy between these two files. The read and write loop
    // goes on from where the positions stand, so nothing is copied twice.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return failure("write", target);
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("read", source);
    }
    if (n == 0) return {};
    if (auto written = writeAll(to, std::string_view(buffer, static_cast<std::size_t>(n)), target); !written) {
      return tl::unexpected(written.error().description());
    }
  }
}

constexpr unsigned kKeptMetadata = platform::kMetadataACL | platform::kMetadataStat | platform::kMetadataXattr;

// Makes one item at `to` and calls itself for a folder's entries. lstat is used so that a link is
// seen as a link and never walked into; the first failure ends the walk and is passed up.
tl::expected<void, std::string> copyTree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return failure("lstat", from);

  if (S_ISLNK(st.st_mode)) {
    auto destination = platform::readLinkTarget(from);
    if (!destination) return tl::unexpected(SystemError{"readlink", from, destination.error()}.description());
    // The link's text is copied as it stands, so a relative link now counts from its new folder.
    if (::symlink(destination->c_str(), to.c_str()) != 0) return failure("symlink", to);
    return {};
  }

  if (S_ISDIR(st.st_mode)) {
    // Private while it fills, its own mode once full.
    if (::mkdir(to.c_str(), 0700) != 0) return failure("mkdir", to);
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(from.c_str()), ::closedir);
    if (!folder) return failure("opendir", from);
    while (dirent* entry = ::readdir(folder.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (auto copied = copyTree(from + "/" + std::string(name), to + "/" + std::string(name)); !copied) return copied;
    }
    // Metadata comes last: adding entries would change the folder's times, and a read-only mode
    // set earlier could block filling it. If this open fails, the copy keeps mode 0700.
    UniqueFd fd(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) platform::copyMetadata(from, fd.get(), kKeptMetadata);
    return {};
  }

  if (S_ISREG(st.st_mode)) {
    // O_NOFOLLOW makes the open fail should a link have taken the file's place since lstat.
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return failure("open", from);
    // Readable by the owner alone until the data is in; the source's mode follows with the
    // metadata.
    UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target) return failure("open", to);
    if (auto copied = copyData(source.get(), target.get(), from, to); !copied) return copied;
    // After the data, since writing would set a new modification time.
    platform::copyMetadata(from, target.get(), kKeptMetadata);
    return {};
  }

  // Named pipes, sockets and devices are made anew.
  if (::mknod(to.c_str(), st.st_mode, st.st_rdev) != 0) return failure("mknod", to);
  return {};
}

class LocalFileManager final : public FileManager {
 public:
  bool exists(const std::string& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  tl::expected<void, std::string> copyItem(const std::string& from, const std::string& to) override {
    return copyTree(from, to);
  }
};

// Tilde expanded, "." and ".." removed, no trailing "/".
std::string standardized(const std::string& path) {
  std::string expanded = path;
  // Only the user's own "~" is expanded: "~/x" keeps its "/x" behind the home folder, while
  // "~name/x" stays as written.
  if (expanded == "~" || expanded.starts_with("~/")) expanded = VeskPaths::homeDirectory().string() + expanded.substr(1);
  std::string text = std::filesystem::path(expanded).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The path with every link followed, or nothing when it cannot be resolved.
std::optional<std::string> realPath(const std::string& path) {
  // Given no buffer, realpath allocates the result, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The character after the shared start must be "/": "/a/bc" is not within "/a/b", as position 4
// holds "c". For "/" that test would look one character too late, so it is a case of its own.
bool within(const std::string& inner, const std::string& outer) {
  return inner == outer || (inner.starts_with(outer) && inner.size() > outer.size() &&
                            (outer == "/" || inner[outer.size()] == '/'));
}

// Whether copying source into destination would copy it into itself, by the
// paths as written or by where links lead. A source that is itself a link is
// copied as a link, so only its folder is resolved.
bool intoItself(const std::string& source, const std::string& destination) {
  if (within(destination, source)) return true;
  auto folder = realPath(platform::folderOf(source).empty() ? "." : platform::folderOf(source));
  auto target = realPath(destination);
  // What cannot be resolved is not refused here; the copy itself then meets the error and reports
  // it.
  if (!folder || !target) return false;
  std::string resolvedSource = *folder == "/" ? "/" + platform::lastComponentOf(source)
                                              : *folder + "/" + platform::lastComponentOf(source);
  struct stat st {};
  // Only a real folder can contain the destination; a link to one fails S_ISDIR under lstat.
  if (::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return within(*target, resolvedSource);
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Problem::description() const {
  if (kind == Kind::intoItself) return name + " can't go inside itself.";
  return name + ": " + message;
}

FileManager& localFileManager() {
  static LocalFileManager manager;
  return manager;
}

std::string freeName(std::string_view name, const std::function<bool(const std::string&)>& taken) {
  if (!taken(std::string(name))) return std::string(name);

  std::string base(name), suffix;
  // A leading or final dot starts no extension, so ".profile" becomes ".profile copy". Only the
  // last dot counts: "a.tar.gz" becomes "a.tar copy.gz".
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) {
    base = std::string(name.substr(0, dot));
    suffix = std::string(name.substr(dot));
  }

  // "<text> copy" or "<text> copy <digits>": count on from that copy.
  std::uint64_t counter = 1;
  auto plainText = [](std::string_view text) {
    return !text.empty() && std::find_if(text.begin(), text.end(), isLineBreak) == text.end();
  };
  // "a copy" goes back to "a" with the counter at 1, so "a copy" is tried again, found taken, and
  // "a copy 2" follows. A name that is just " copy" has no text before it and stays whole.
  if (base.ends_with(kCopy) && plainText(std::string_view(base).substr(0, base.size() - kCopy.size()))) {
    base.resize(base.size() - kCopy.size());
  } else if (auto at = base.rfind(" copy "); at != std::string::npos) {
    std::string_view digits = std::string_view(base).substr(at + kCopy.size() + 1);
    bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (allDigits && plainText(std::string_view(base).substr(0, at))) {
      std::uint64_t number = 0;
      auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      // Zero, or digits too large for 64 bits, start the count from 1 again.
      counter = (parsed.ec == std::errc() && number > 0) ? number : 1;
      base.resize(at);
    }
  }

  // Starts at the number found, not one past it: "a copy 7" is tried again, then "a copy 8". The
  // loop ends only when `taken` answers false.
  for (;; ++counter) {
    std::string candidate = base + (counter == 1 ? std::string(kCopy) : std::string(kCopy) + " " + std::to_string(counter)) + suffix;
    if (!taken(candidate)) return candidate;
  }
}

Result copy(const std::vector<std::string>& sources, const std::string& destination, FileManager& fileManager) {
  Result result;
  const std::string folder = standardized(destination);
  for (const auto& given : sources) {
    const std::string source = standardized(given);
    const std::string name = platform::lastComponentOf(source);
    if (intoItself(source, folder)) {
      result.problems.push_back(Problem::intoItselfProblem(name));
      continue;
    }
    auto join = [&](const std::string& item) { return folder == "/" ? "/" + item : folder + "/" + item; };
    // Asked anew for each source, after the earlier copies were made, so two sources both named
    // "a.txt" end as "a.txt" and "a copy.txt".
    std::string free = freeName(name, [&](const std::string& candidate) { return fileManager.exists(join(candidate)); });
    std::string target = join(free);
    if (auto copied = fileManager.copyItem(source, target); copied) {
      result.copied.push_back(target);
    } else {
      result.problems.push_back(Problem::failedProblem(name, copied.error()));
    }
  }
  return result;
}

}  // namespace vesk::FileCopying
