/*
 * Replaces a file so that its name leads to either the old bytes or the new ones, never to a
 * mixture. write() first follows links to the real target, since renaming over a link would
 * replace the link itself, and then works in the target's folder, because a rename cannot cross
 * file systems. The order is fixed: write, flush, close, rename, flush the folder.
 */
#include "VeskCore/core/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VeskCore/core/platform/full_sync.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/uuid.h"

namespace vesk::DurableFile {
namespace {

constexpr int kMaxLinks = 32;

// "." and ".." removed lexically; a trailing "/" dropped so the last component is the name.
std::filesystem::path standardized(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::filesystem::path resolved(const std::filesystem::path& path) {
  auto current = standardized(path);
  // The bound ends a ring of links, such as a to b and back to a; the path reached by then is
  // returned.
  for (int i = 0; i < kMaxLinks; ++i) {
    if (!platform::isSymbolicLink(current.string())) return current;
    auto destination = platform::readLinkTarget(current.string());
    if (!destination) return current;
    if (destination->starts_with('/')) {
      current = standardized(*destination);
    } else {
      // A relative link counts from the folder it lies in: "/a/state" leading to "../b/state"
      // gives "/b/state".
      current = standardized(std::filesystem::path(platform::folderOf(current.string())) / *destination);
    }
  }
  return current;
}

std::string temporaryName(std::string_view targetName) {
  return "." + std::string(targetName) + "." + newUUID().substr(0, 8) + ".tmp";
}

bool isTemporaryName(std::string_view name, std::string_view targetName) {
  // For "state.json" this is 1 + 10 + 1 + 8 + 4 = 24. Checking the length first keeps the
  // positions used below in range.
  const std::size_t size = 1 + targetName.size() + 1 + 8 + 4;
  if (name.size() != size || !name.starts_with('.') || !name.ends_with(".tmp")) return false;
  if (name.substr(1, targetName.size()) != targetName || name[1 + targetName.size()] != '.') return false;
  return name.substr(2 + targetName.size(), 8).find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

tl::expected<void, Failure> write(std::string_view bytes, const std::filesystem::path& to,
                                  std::optional<mode_t> permissions) {
  const std::string target = resolved(to).string();
  const std::string folder = platform::folderOf(target);

  mode_t mode = 0644;
  if (permissions) {
    mode = *permissions & 07777;
  } else if (struct stat st {}; ::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }

  std::string name = temporaryName(platform::lastComponentOf(target));
  // A bare name stays relative, and the root folder gets no second "/".
  const std::string temporary = folder.empty() ? name : (folder == "/" ? "/" + name : folder + "/" + name);

  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // Returns without fail(): nothing was created, and an unlink could remove a file someone else
  // has under that name.
  if (!fd) return tl::unexpected(lastSystemError("open", temporary));

  auto fail = [&](SystemError error) -> tl::expected<void, Failure> {
    fd.reset();
    ::unlink(temporary.c_str());
    return tl::unexpected(std::move(error));
  };

  (void)::fchmod(fd.get(), mode);
  if (auto written = writeAll(fd.get(), bytes, temporary); !written) return fail(written.error());
  // Without this flush before the rename, a crash could leave the target's name on a file whose
  // bytes never reached the disk.
  if (int code = platform::fullSync(fd.get()); code != 0) return fail(SystemError{"fsync", temporary, code});
  fd.reset();
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(lastSystemError("rename", target));
  platform::flushFolderOf(target);
  return {};
}

}  // namespace vesk::DurableFile
