/*
 * Turns folders into NUL-ended records on standard output. run_scan reads its options into one
 * process-wide state, then prints each root and descends into it; scan_directory takes the names
 * of a folder, drops excluded ones, charges the budgets and passes each status on to the record
 * writers. The budgets and the partial flag are shared by all roots, so an early root can use up
 * what a later one would need. Markers follow the last record, once the outcome of the whole walk
 * is known.
 */
#include "vesk-remote/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vesk-remote/io.h"

namespace vesk::remote {

namespace {

constexpr int kMaxRoots = 64;

// One fixed buffer for every child path built while listing.
char childPath[kPathBuffer];

// The path goes last and ends with NUL because a file name may hold tabs or newlines but never
// NUL: a reader splits at the first three tabs only.
void write_record(Output& to, char kind, long long time, long long size, const char* path) {
  to.put(kind);
  to.put('\t');
  to.putNumber(time);
  to.put('\t');
  to.putNumber(size);
  to.put('\t');
  to.put(path);
  to.put('\0');
}

void write_record(char kind, long long time, long long size, const char* path) {
  write_record(out(), kind, time, size, path);
}

// The record of an entry from its no-follow status; links take their
// target's status from follow(), which answers false when it fails.
template <typename Follow>
void record_from_status(const struct stat& own, const char* path, Follow follow) {
  struct stat target;
  const bool followed = S_ISLNK(own.st_mode) && follow(target);
  write_entry_record(out(), own, followed ? &target : nullptr, path);
}

}  // namespace

ListingState& listing() {
  static ListingState state;
  return state;
}

void add_excludes(char* list) {
  ListingState& s = listing();
  char* p = list;
  while (*p != '\0') {
    char* comma = std::strchr(p, ',');
    char* end = comma ? comma : p + std::strlen(p);
    bool last = comma == nullptr;
    if (end != p && s.excludeCount < kMaxExcludes) {
      *end = '\0';
      s.excludes[s.excludeCount++] = p;
    }
    // The last piece ends at the string's own NUL, so stepping to end + 1 would leave the string.
    if (last) break;
    p = end + 1;
  }
}

bool is_excluded(const char* name) {
  const ListingState& s = listing();
  for (int i = 0; i < s.excludeCount; ++i) {
    // The plain comparison lets a name with wildcard characters match itself: fnmatch alone reads
    // "[a]" as a set and matches only "a".
    if (std::strcmp(name, s.excludes[i]) == 0 || fnmatch(s.excludes[i], name, 0) == 0) return true;
  }
  return false;
}

void print_entry(const char* path) {
  struct stat own;
  if (lstat(path, &own) != 0) {
    write_record('-', 0, 0, path);
    return;
  }
  record_from_status(own, path, [path](struct stat& target) { return stat(path, &target) == 0; });
}

void write_entry_record(Output& to, const struct stat& own, const struct stat* target, const char* path) {
  char kind = 'f';
  long long size = own.st_size;
  if (S_ISDIR(own.st_mode)) {
    kind = 'd';
  } else if (S_ISLNK(own.st_mode)) {
    if (target == nullptr) {
      // A link that leads nowhere keeps its own size, the length of its target text.
      kind = '?';
    } else {
      kind = S_ISDIR(target->st_mode) ? 'L' : 'l';
      size = target->st_size;
    }
  }
  write_record(to, kind, time_ms(own.st_mtim.tv_sec, own.st_mtim.tv_nsec), size, path);
}

void write_gone_record(Output& to, const char* path) { write_record(to, '-', 0, 0, path); }

void print_marker(const char* marker) {
  out().put(marker);
  out().put('\0');
}

void scan_directory(const char* path, int depth) {
  ListingState& s = listing();
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    // A root that is a plain file, or a folder gone since it was listed, has nothing below it and
    // leaves the listing whole.
    if (errno != ENOENT && errno != ENOTDIR) s.partial = true;
    return;
  }
  int dirFd = dirfd(dir);
  char** children = nullptr;
  std::size_t childCount = 0;
  std::size_t childCapacity = 0;
  while (true) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (is_excluded(name)) continue;
    if (s.budget < 1) break;
    const std::size_t length = join_path(childPath, kPathBuffer, path, name);
    if (length == 0) continue;
    // Charged before it is printed: a record past the bytes left is not.
    const long long bytes = static_cast<long long>(length) + kRecordFrame;
    // With 100 bytes left, a path of 60 needs 105 and ends the listing. Zeroing the entry budget
    // also stops the calling levels and brings on the truncation marker.
    if (bytes > s.byteBudget) {
      s.budget = 0;
      break;
    }
    s.byteBudget -= bytes;
    --s.budget;
    // The status is taken relative to the open folder: the same entry, without
    // walking the whole path again.
    struct stat own;
    // An entry removed after readdir gave its name still gets a record, already charged.
    if (fstatat(dirFd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
      write_record('-', 0, 0, childPath);
      continue;
    }
    record_from_status(own, childPath,
                       [dirFd, name](struct stat& target) { return fstatat(dirFd, name, &target, 0) == 0; });
    // Judged by the no-follow status, so links to folders are printed but not entered and a link
    // cycle cannot trap the walk.
    if (depth != 1 && S_ISDIR(own.st_mode)) {
      if (childCount == childCapacity) {
        std::size_t grown = childCapacity == 0 ? 64 : childCapacity * 2;
        void* more = std::realloc(children, grown * sizeof(char*));
        // A failed realloc leaves the old array valid, so the folders collected so far are kept.
        if (more == nullptr) continue;
        children = static_cast<char**>(more);
        childCapacity = grown;
      }
      // Copied because childPath is overwritten by the next entry and by deeper calls.
      char* copy = strdup(childPath);
      if (copy != nullptr) children[childCount++] = copy;
    }
  }
  // Closed before descending, so a deep tree holds one folder open at a time.
  closedir(dir);
  for (std::size_t i = 0; i < childCount; ++i) {
    // Depth 3 passes on 2, then 1, where no children are collected; 0 and -1 pass unchanged and
    // never reach 1. Once the budget is spent, the loop only frees the paths.
    if (s.budget >= 1) scan_directory(children[i], depth > 0 ? depth - 1 : depth);
    std::free(children[i]);
  }
  std::free(children);
}

int run_scan(int argc, char** argv) {
  ListingState& s = listing();
  const char* roots[kMaxRoots];
  int rootCount = 0;
  int depth = 0;
  for (int i = 1; i < argc; ++i) {
    bool hasValue = i + 1 < argc;
    if (hasValue && std::strcmp(argv[i], "--exclude") == 0) {
      add_excludes(argv[++i]);
    } else if (hasValue && std::strcmp(argv[i], "--max") == 0) {
      s.budget = read_number(argv[++i]);
    } else if (hasValue && std::strcmp(argv[i], "--max-bytes") == 0) {
      s.byteBudget = read_number(argv[++i]);
    } else if (hasValue && std::strcmp(argv[i], "--depth") == 0) {
      long long value = read_number(argv[++i]);
      // Clamped before the cast, so a huge number cannot wrap into a small or negative depth.
      depth = value > 1000000 ? 1000000 : value < -1 ? -1 : static_cast<int>(value);
    } else if (rootCount < kMaxRoots) {
      roots[rootCount++] = argv[i];
    }
  }
  for (int i = 0; i < rootCount; ++i) {
    // A root's own record is not charged to either budget, so it appears even when nothing is left
    // for its entries.
    print_entry(roots[i]);
    scan_directory(roots[i], depth);
  }
  if (s.budget < 1) print_marker("!truncated");
  if (s.partial) print_marker("!partial");
  return out().flush() ? 0 : 1;
}

}  // namespace vesk::remote
