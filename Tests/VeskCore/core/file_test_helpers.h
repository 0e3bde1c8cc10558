// Small helpers for tests on real files: umask, status, links, folder listing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::test {

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

inline struct stat statOf(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

inline struct stat lstatOf(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

inline mode_t modeOf(const std::filesystem::path& path) { return statOf(path).st_mode & 07777; }

// The names in a folder, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A chain of `count` links link1 -> link2 -> ... -> link<count> -> target, in folder; answers link1.
inline std::filesystem::path linkChain(const std::filesystem::path& folder, int count, const std::string& target) {
  for (int i = count; i >= 1; --i) {
    std::string to = i == count ? target : "link" + std::to_string(i + 1);
    std::filesystem::create_symlink(to, folder / ("link" + std::to_string(i)));
  }
  return folder / "link1";
}

// Whether name is DurableFile's temporary name for target: ".<target>.XXXXXXXX.tmp" with upper-case hex digits.
inline bool isDurableTemporaryName(const std::string& name, const std::string& target) {
  std::string head = "." + target + ".";
  if (name.size() != head.size() + 8 + 4 || !name.starts_with(head) || !name.ends_with(".tmp")) return false;
  for (std::size_t i = head.size(); i < head.size() + 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace vesk::test
