/*
 * Answers questions about running processes by reading the text files and links under a proc
 * folder, which callers pass in. Most queries list the numeric entries there as process ids, or
 * those of a process's fd folder as descriptors, then parse what each one holds. Processes may end
 * while they are being read, so an entry that cannot be opened or parsed is skipped. Socket inodes
 * tie a process's descriptors to the table of listening ports, while files are matched by device
 * and inode.
 */
#include "VeskCore/core/platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesk::platform {
namespace {

// Accepts text only when all of it is a number in range: "12a" gives nothing. errno is cleared
// first because strtoll leaves it alone on success.
std::optional<long long> number(const std::string& text, int base = 10) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

// Numeric entries of a folder, ascending.
std::vector<long long> numericEntries(const std::string& folder) {
  std::vector<long long> found;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    // Entries such as "." and "self" do not parse as numbers and drop out here.
    if (auto value = number(entry->d_name)) found.push_back(*value);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::string> readLink(const std::string& path) {
  char buffer[256];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // A target that fills the buffer may have been cut, so it is refused.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

void readTable(const std::string& path, std::map<std::uint64_t, std::uint16_t>& into) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The paired columns, such as the two queue sizes, are joined by colons and read as one field
    // each, which puts the inode tenth.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;  // listening
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is in hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
    auto port = number(local.substr(colon + 1), 16);
    auto node = number(inode);
    if (!port || !node || *port <= 0 || *port > 65535) continue;
    // Keyed by socket inode, the same number that socketInodes returns, so the two results can be
    // joined.
    into[static_cast<std::uint64_t>(*node)] = static_cast<std::uint16_t>(*port);
  }
}

}  // namespace

std::vector<ProcessEntry> processTable(const std::string& proc) {
  std::vector<ProcessEntry> table;
  for (long long pid : numericEntries(proc)) {
    std::ifstream in(proc + "/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Starts after the last parenthesis: "42 (a) b) S 7" leaves " S 7", so the parent is 7.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long long parent;
    if (!(rest >> state >> parent)) continue;
    table.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(parent)});
  }
  return table;
}

std::vector<std::uint64_t> socketInodes(pid_t pid, const std::string& proc) {
  std::vector<std::uint64_t> inodes;
  std::string folder = proc + "/" + std::to_string(pid) + "/fd";
  for (long long fd : numericEntries(folder)) {
    auto target = readLink(folder + "/" + std::to_string(fd));
    if (!target || target->rfind("socket:[", 0) != 0 || target->back() != ']') continue;
    // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[8231]" has 13
    // characters, so 4 are kept, "8231".
    if (auto inode = number(target->substr(8, target->size() - 9))) inodes.push_back(static_cast<std::uint64_t>(*inode));
  }
  return inodes;
}

std::map<std::uint64_t, std::uint16_t> listeningTCP(pid_t pid, const std::string& proc) {
  std::map<std::uint64_t, std::uint16_t> table;
  // This folder shows the whole network namespace of the process, so the result also holds ports
  // that other processes listen on. To find the process's own, match the keys with its
  // socketInodes.
  std::string base = proc + "/" + std::to_string(pid) + "/net/";
  readTable(base + "tcp", table);
  readTable(base + "tcp6", table);
  return table;
}

namespace {

// A link target of any length a path may have.
std::optional<std::string> longLink(const std::string& path) {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace

std::optional<std::string> workingFolder(pid_t pid, const std::string& proc) {
  return longLink(proc + "/" + std::to_string(pid) + "/cwd");
}

// When the program's file has been removed, the kernel adds " (deleted)" to the link's text, and
// it is returned that way.
std::optional<std::string> executable(pid_t pid, const std::string& proc) {
  return longLink(proc + "/" + std::to_string(pid) + "/exe");
}

namespace {

// Whether descriptor `fd` of the process folder `base` was opened for writing:
// its fdinfo's "flags:\t0100001" gives the open's flags in octal.
bool openForWriting(const std::string& base, long long fd) {
  std::ifstream info(base + "/fdinfo/" + std::to_string(fd));
  std::string word, flags;
  while (info >> word && word != "flags:") {
  }
  // Also fails when the loop ran out of words without meeting "flags:".
  if (!(info >> flags)) return false;
  auto value = number(flags, 8);
  // The access mode is the lowest two bits: octal 0100001 leaves 1, write only. Read-write counts
  // as writing too.
  return value && (*value & O_ACCMODE) != O_RDONLY;
}

// The processes with a descriptor on the file at `path` (by device and
// inode, whatever name it was opened by) that `wanted` accepts.
template <typename Wanted>
std::vector<pid_t> processesOpening(const std::string& path, const std::string& proc, Wanted wanted) {
  std::vector<pid_t> out;
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return out;
  for (long long pid : numericEntries(proc)) {
    const std::string base = proc + "/" + std::to_string(pid);
    for (long long fd : numericEntries(base + "/fd")) {
      struct stat open {};
      // Following the descriptor's link reaches the open file itself, even when its name has since
      // been removed or replaced.
      if (::stat((base + "/fd/" + std::to_string(fd)).c_str(), &open) != 0) continue;
      // The caller's test comes last, so fdinfo is read only for descriptors already known to be
      // on this file.
      if (open.st_dev != file.st_dev || open.st_ino != file.st_ino || !wanted(base, fd)) continue;
      out.push_back(static_cast<pid_t>(pid));
      // One matching descriptor is enough, so each process is listed once.
      break;
    }
  }
  return out;
}

}  // namespace

std::vector<pid_t> processesWithOpen(const std::string& path, const std::string& proc) {
  return processesOpening(path, proc, [](const std::string&, long long) { return true; });
}

std::vector<pid_t> processesWriting(const std::string& path, const std::string& proc) {
  return processesOpening(path, proc, openForWriting);
}

std::vector<pid_t> lockHolders(const std::string& path, const std::string& proc) {
  std::vector<pid_t> out;
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return out;
  // "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF"; a waiter's line has "->" after the number.
  std::ifstream in(proc + "/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, kind, advice, access, pid, place;
    if (!(fields >> slot >> kind >> advice >> access >> pid >> place) || kind == "->") continue;
    const auto first = place.find(':');
    // When the first colon is missing, the search starts at npos and finds nothing, so the test
    // below catches both cases.
    const auto second = place.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    // Device numbers are hexadecimal and the inode decimal: "fd:01:1234" is major 253, minor 1,
    // inode 1234.
    auto major = number(place.substr(0, first), 16);
    auto minor = number(place.substr(first + 1, second - first - 1), 16);
    auto inode = number(place.substr(second + 1));
    auto holder = number(pid);
    // A lock owned by an open file description lists -1 as its process, so there is no holder to
    // report.
    if (!major || !minor || !inode || !holder || *holder <= 0) continue;
    if (::makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor)) != file.st_dev ||
        static_cast<ino_t>(*inode) != file.st_ino) {
      continue;
    }
    out.push_back(static_cast<pid_t>(*holder));
  }
  // A process can hold several locks on one file; sorting brings its entries together so that
  // unique can drop the repeats.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> commandName(pid_t pid, const std::string& proc) {
  std::ifstream in(proc + "/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name) || name.empty() || name.size() > 15) return std::nullopt;
  for (const char c : name) {
    // Only printable ASCII passes. Where char is signed, bytes from 0x80 up are negative and fail
    // the first test.
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  return name;
}

// The link's text, such as "net:[4026531840]", names the network namespace, so processes with
// equal text share one.
std::optional<std::string> networkIdentity(pid_t pid, const std::string& proc) {
  return readLink(proc + "/" + std::to_string(pid) + "/ns/net");
}

}  // namespace vesk::platform
