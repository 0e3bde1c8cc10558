/*
 * Works out the folders and the socket path, with environment variables ahead of built-in
 * defaults. The two folder functions share folderFrom, which falls back to homeDirectory, and the
 * default socket follows supportDirectory, so setting VESK_HOME moves it too.
 */
#include "VeskCore/core/vesk_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "VeskCore/core/environment.h"

namespace vesk::VeskPaths {

namespace {

std::filesystem::path folderFrom(const char* variable, const std::filesystem::path& fallback) {
  if (auto value = environmentValue(variable)) {
    std::filesystem::path p(*value);
    if (p.is_relative()) {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      // When the working folder can't be read, the value stays relative.
      if (!ec) p = cwd / p;
    }
    return p;
  }
  return homeDirectory() / fallback;
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (auto home = environmentValue("HOME")) return *home;
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so found is checked as well.
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path supportDirectory() {
  return folderFrom("VESK_HOME", std::filesystem::path("Library") / "Application Support" / "Vesk");
}

std::filesystem::path configDirectory() { return folderFrom("VESK_CONFIG_HOME", std::filesystem::path(".config") / "vesk"); }

std::string socket() {
  if (auto value = environmentValue("VESK_SOCKET")) return *value;
  return (supportDirectory() / "control.sock").string();
}

}  // namespace vesk::VeskPaths
