// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::test {

class TempDir {
 public:
  TempDir();
  // In `base` rather than the system's temporary folder.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Removes everything in the folder, keeping the folder.
  void clear() const;

  // Writes a file (making its folders) and answers its path.
  std::filesystem::path write(std::string_view relative, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

// A folder for temporary folders that only this user (or the system) can
// write at every level, for code that keeps nothing under a shared
// temporary folder, wherever the checkout and the temporary folder live:
// "vesk-tests" made in /run as root, else in the user's runtime folder
// /run/user/<uid>; else the folder of the test program itself, when it is
// one. Nothing when none will do (a test that needs it fails, saying so).
std::optional<std::filesystem::path> privateBase();

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace vesk::test
