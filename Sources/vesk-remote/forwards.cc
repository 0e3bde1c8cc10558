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

}  // namespace

// A socket is removed only when a connection to it is refused: nothing of
// this kernel listens there. Reading which sockets listen from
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
  while (dirent* entry = readdir(listing)) {
    if (!is_forward_name(entry->d_name)) continue;
    struct stat status;
    if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISSOCK(status.st_mode) || status.st_uid != self) continue;
    if (join_path(path, sizeof path, argv[1], entry->d_name) == 0) continue;
    int fd = connect_to(path);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    if (errno == ECONNREFUSED) unlinkat(folder, entry->d_name, 0);
  }
  closedir(listing);
  return 0;
}

}  // namespace vesk::remote
