#include "vesk-remote/forwards.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk-remote/io.h"

namespace vesk::remote {

namespace {

// "fwd-", eight lower-case hexadecimal digits, ".sock": the names the app gives.
bool is_forward_name(const char* name) {
  if (std::strlen(name) != 17 || std::strncmp(name, "fwd-", 4) != 0 || std::strcmp(name + 12, ".sock") != 0) {
    return false;
  }
  for (int i = 4; i < 12; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether the folder's storage belongs to this machine's kernel alone. A
// socket made by another machine on shared storage (a home over NFS) refuses
// every connection from here while its own machine still serves it, so a
// refusal proves nothing there.
bool on_local_storage(int folder) {
  struct statfs info;
  if (fstatfs(folder, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0x794C7630UL:  // overlayfs
    case 0xF2F52010UL:  // f2fs
    case 0x2FC12FC1UL:  // zfs
      return true;
    default:
      return false;
  }
}

// How long one connect may take, and all of them together: a live forward
// whose queue is full answers neither way, and is left.
constexpr int kConnectMs = 1000;
constexpr double kAllConnectsSeconds = 6;

}  // namespace

// A socket is removed only when a connection to it is refused: nothing of
// this kernel listens there. Any other failure (a full queue, a time-out,
// no permission) proves nothing and leaves it. The removal takes only the
// socket that was judged: one bound at that name since stays. Reading which sockets listen from
// /proc/net/unix would see only this network namespace's, and take a live
// forward of another one (a container sharing the home) for dead.
int run_tidy_forwards(int argc, char** argv) {
  if (argc != 2) return 64;
  int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return 0;
  struct stat own;
  const uid_t self = geteuid();
  if (fstat(folder, &own) != 0 || own.st_uid != self || !on_local_storage(folder)) {
    close(folder);
    return 0;
  }
  DIR* listing = fdopendir(folder);
  if (listing == nullptr) {
    close(folder);
    return 0;
  }
  char path[kMaxSocketPath + 1];
  const double until = monotonic_seconds() + kAllConnectsSeconds;
  while (dirent* entry = readdir(listing)) {
    if (!is_forward_name(entry->d_name)) continue;
    struct stat status;
    if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISSOCK(status.st_mode) || status.st_uid != self) continue;
    if (join_path(path, sizeof path, argv[1], entry->d_name) == 0) continue;
    const double left = until - monotonic_seconds();
    if (left <= 0) break;
    int fd = connect_within(path, left * 1000 < kConnectMs ? static_cast<int>(left * 1000) + 1 : kConnectMs);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    if (errno == ECONNREFUSED) remove_judged(path, status.st_dev, status.st_ino);
  }
  closedir(listing);
  return 0;
}

}  // namespace vesk::remote
