/*
 * Reads, creates and replaces files through POSIX calls, returning each failure as a value with
 * the call, path and errno. A replacement resolves links, settles the mode, fills and syncs a new
 * file beside the target and renames it over the target, so a reader opening the path finds either
 * the old contents or the new. The first-copy function depends on the same exclusive creation to
 * avoid overwriting anything. The remote script carries out a similar sequence in shell.
 */
#include "VeskCore/core/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "VeskCore/core/platform/full_sync.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/text_encoding.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk {

std::string SafeFileFailure::description() const {
  if (kind == Kind::notUTF8) return path + " isn't UTF-8 text, so Vesk left it alone.";
  return call + " " + path + ": " + std::strerror(code);
}

namespace SafeFile {
namespace {

constexpr int kMaxLinks = 32;

// Collapses "." and ".." by text, without checking whether a folder on the way is a link, and
// drops trailing slashes except in a lone "/".
std::filesystem::path standardized(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::uint32_t randomNumber() {
  // One generator per thread, so no lock is needed. The number only makes a name clash unlikely;
  // the exclusive open is what refuses one.
  static thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

}  // namespace

tl::expected<std::optional<std::string>, Failure> readText(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A dangling link gives ENOENT too, and so also counts as no file.
    if (errno == ENOENT) return std::optional<std::string>{};
    return tl::unexpected(Failure::system("open", path.string(), errno));
  }
  auto bytes = readAll(fd.get(), path.string());
  if (!bytes) return tl::unexpected(Failure::system("read", path.string(), bytes.error().code));
  if (!TextEncodings::isUTF8(*bytes)) return tl::unexpected(Failure::notUTF8(path.string()));
  return std::optional<std::string>(std::move(*bytes));
}

std::filesystem::path resolvingLinks(const std::filesystem::path& path) {
  std::string current = path.string();
  // The bound ends link cycles, which then yield the path as given. An unreadable link instead
  // yields the path reached so far.
  for (int followed = 0; followed < kMaxLinks; ++followed) {
    if (!platform::isSymbolicLink(current)) return current;
    auto destination = platform::readLinkTarget(current);
    if (!destination) return current;
    if (destination->starts_with('/')) {
      current = standardized(*destination).string();
    } else {
      // A relative destination counts from the link's own folder: "/a/l" pointing to "../b" leads
      // to "/b".
      current = standardized(std::filesystem::path(platform::folderOf(current)) / *destination).string();
    }
  }
  return path;
}

tl::expected<void, Failure> writeNew(std::string_view bytes, const std::filesystem::path& path, mode_t mode) {
  const std::string name = path.string();
  // O_EXCL makes an existing file or link fail with EEXIST, which keepFirstCopy relies on.
  UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!fd) return tl::unexpected(Failure::system("open", name, errno));
  int code = 0;
  // The umask narrows the mode given to open, so it is set again here: 0666 under umask 022 starts
  // as 0644 and ends as 0666.
  if (::fchmod(fd.get(), mode & 07777) != 0) {
    code = errno;
  } else if (auto written = writeAll(fd.get(), bytes, name); !written) {
    code = written.error().code;
  } else {
    // A failed sync counts as a failed write, so a caller never renames a file whose sync reported
    // an error.
    code = platform::fullSync(fd.get());
  }
  fd.reset();
  // A failed open has already returned, so the file removed here is one this call created.
  if (code != 0) {
    ::unlink(name.c_str());
    return tl::unexpected(Failure::system("write", name, code));
  }
  return {};
}

tl::expected<void, Failure> replace(const std::filesystem::path& path, std::string_view bytes, mode_t newMode,
                                    std::optional<mode_t> forcing, bool followingLinks) {
  // Renaming over a link would replace the link itself. Following it first keeps the link and
  // replaces the file it leads to.
  const std::string target = (followingLinks ? resolvingLinks(path) : path).string();
  mode_t mode = newMode;
  if (forcing) {
    mode = *forcing;
  } else if (struct stat st {}; ::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }
  std::string name = "." + platform::lastComponentOf(target) + ".vesk-" + std::to_string(::getpid()) + "-" +
                     std::to_string(randomNumber());
  std::string folder = platform::folderOf(target);
  // The new file must share the target's folder, since rename cannot cross file systems.
  std::string fresh = folder.empty() ? name : (folder.ends_with('/') ? folder + name : folder + "/" + name);
  if (auto written = writeNew(bytes, fresh, mode); !written) return written;
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(fresh.c_str());
    return tl::unexpected(Failure::system("rename", target, code));
  }
  return {};
}

tl::expected<bool, Failure> keepFirstCopy(std::string_view bytes, const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  auto written = writeNew(bytes, path, 0600);
  if (written) return true;
  // Something may appear between the lstat and the open. EEXIST then means the same as finding it
  // at once.
  if (written.error().kind == Failure::Kind::system && written.error().code == EEXIST) return false;
  return tl::unexpected(written.error());
}

tl::expected<void, Failure> makePrivateDirectory(const std::filesystem::path& path) {
  const std::string name = path.string();
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    // Each missing folder from the top down, private from birth.
    std::filesystem::path partial;
    // For "/a/b" this skips "/", then tries "/a" and "/a/b". EEXIST is accepted because parents
    // may be there already or another process may make them meanwhile.
    for (const auto& component : path) {
      partial /= component;
      if (partial.empty() || partial == partial.root_path()) continue;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return tl::unexpected(Failure::system("mkdir", partial.string(), errno));
      }
    }
    if (::stat(name.c_str(), &st) != 0) return tl::unexpected(Failure::system("mkdir", name, errno));
    // An accepted EEXIST may have come from a plain file, so the final path is checked to be a
    // folder.
    if (!S_ISDIR(st.st_mode)) return tl::unexpected(Failure::system("mkdir", name, ENOTDIR));
    (void)::chmod(name.c_str(), 0700);
    return {};
  }
  // lstat does not follow links, so a link to a folder is left alone. A folder with 0755 becomes
  // 0700.
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    (void)::chmod(name.c_str(), st.st_mode & 0700);
  }
  return {};
}

std::string remoteReplaceScript(std::string_view homeRelativePath) {
  // $HOME stays outside the quoted part so that the server's shell expands it, while the rest of
  // the path is taken literally.
  std::string script = "f=\"$HOME\"/" + ShellQuote::quote(homeRelativePath);
  // The order matters: umask comes before the backup and the temporary file so both start private,
  // and the backup is taken before the target changes. The loop follows links by hand where
  // "readlink -f" gives nothing. "set -C" refuses to write over an existing temporary file. The
  // mode is copied with the GNU option, or else read with either form of stat, and failing to copy
  // it does not stop the replacement.
  static const char* const kLines[] = {
      "mkdir -p \"$(dirname -- \"$f\")\" || exit 1",
      "t=$(readlink -f -- \"$f\" 2>/dev/null) || t=",
      "if [ -z \"$t\" ]; then",
      "  t=$f; n=0",
      "  while [ -L \"$t\" ] && [ \"$n\" -lt 32 ]; do",
      "    l=$(readlink -- \"$t\") || exit 1",
      "    case $l in /*) t=$l ;; *) t=$(dirname -- \"$t\")/$l ;; esac",
      "    n=$((n + 1))",
      "  done",
      "fi",
      "umask 077",
      "if [ -e \"$f\" ] && [ ! -e \"$f.vesk-backup\" ] && [ ! -L \"$f.vesk-backup\" ]; then",
      "  cat -- \"$f\" > \"$f.vesk-backup\" || exit 1",
      "fi",
      "tmp=\"$t.vesk-new.$$\"",
      "rm -f -- \"$tmp\"",
      "(set -C; cat > \"$tmp\") || { rm -f -- \"$tmp\"; exit 1; }",
      "if [ -e \"$t\" ]; then",
      "  chmod --reference=\"$t\" -- \"$tmp\" 2>/dev/null || chmod \"$(stat -c %a -- \"$t\" 2>/dev/null || stat -f %Lp -- "
      "\"$t\")\" \"$tmp\" 2>/dev/null || true",
      "fi",
      "mv -f -- \"$tmp\" \"$t\" || { rm -f -- \"$tmp\"; exit 1; }",
  };
  for (const char* line : kLines) {
    script += '\n';
    script += line;
  }
  return script;
}

}  // namespace SafeFile
}  // namespace vesk
