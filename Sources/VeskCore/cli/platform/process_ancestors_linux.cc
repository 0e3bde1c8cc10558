// Process arguments and parents from /proc.
#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "VeskCore/cli/process_ancestors.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk {

namespace {

constexpr int kMostProcesses = 16;

std::optional<std::string> readProcFile(int pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = readAll(fd.get(), path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Invalid UTF-8 becomes U+FFFD, one per bad byte.
std::string repairedUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = length > 0 && i + length <= s.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (valid && length > 1) {
      // No overlong forms, surrogates or values past U+10FFFF.
      unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (length == 2) valid = c >= 0xC2;
      if (length == 3) valid = !(c == 0xE0 && next < 0xA0) && !(c == 0xED && next >= 0xA0);
      if (length == 4) valid = c <= 0xF4 && !(c == 0xF0 && next < 0x90) && !(c == 0xF4 && next >= 0x90);
    }
    if (valid) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

// The words of /proc/<pid>/cmdline, split at NUL bytes with empty pieces dropped.
std::optional<std::vector<std::string>> arguments(int pid) {
  auto block = readProcFile(pid, "cmdline");
  if (!block || block->empty()) return std::nullopt;  // gone, unreadable, or a kernel thread
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= block->size(); ++i) {
    if (i == block->size() || (*block)[i] == '\0') {
      if (i > start) words.push_back(repairedUTF8(std::string_view(*block).substr(start, i - start)));
      start = i + 1;
    }
  }
  return words;
}

// The parent id from /proc/<pid>/stat; the name field may hold spaces and ")".
std::optional<int> parentOf(int pid) {
  auto stat = readProcFile(pid, "stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ")": a space, the state letter, a space, the parent id.
  std::size_t i = close + 1;
  while (i < stat->size() && (*stat)[i] == ' ') ++i;
  while (i < stat->size() && (*stat)[i] != ' ') ++i;
  while (i < stat->size() && (*stat)[i] == ' ') ++i;
  int parent = 0;
  bool digits = false;
  for (; i < stat->size() && (*stat)[i] >= '0' && (*stat)[i] <= '9'; ++i) {
    parent = parent * 10 + ((*stat)[i] - '0');
    digits = true;
    if (parent > 1 << 30) return std::nullopt;
  }
  if (!digits) return std::nullopt;
  return parent;
}

}  // namespace

std::vector<std::vector<std::string>> processAncestorsFrom(int pid) {
  std::vector<std::vector<std::string>> result;
  for (int visited = 0; visited < kMostProcesses; ++visited) {
    if (pid <= 1) break;
    if (auto words = arguments(pid)) result.push_back(std::move(*words));
    auto parent = parentOf(pid);
    if (!parent) break;
    pid = *parent;
  }
  return result;
}

std::vector<std::vector<std::string>> processAncestors() { return processAncestorsFrom(static_cast<int>(::getppid())); }

}  // namespace vesk
