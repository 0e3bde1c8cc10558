#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "vesk-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Resolved, so that tests can compare with paths the code resolves.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  clear();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void TempDir::clear() const {
  std::error_code ec;
  // Folders made unwritable by a test would stop the removal.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
  }
  for (auto it = std::filesystem::directory_iterator(path_, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view contents) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return p;
}

namespace {

// Whether the folder and every level above it is a folder that only this
// user or the system owns and can write.
bool privateAtEveryLevel(const std::filesystem::path& folder) {
  for (auto level = folder;; level = level.parent_path()) {
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) return false;
    if (level == level.root_path()) return true;
  }
}

// "vesk-tests" in `parent` (made when missing, open to be entered, so that
// a test may run a program as another user below it), when both are
// private at every level.
std::optional<std::filesystem::path> madeIn(const std::filesystem::path& parent) {
  std::error_code error;
  const auto real = std::filesystem::canonical(parent, error);
  if (error || !privateAtEveryLevel(real)) return std::nullopt;
  const auto folder = real / "vesk-tests";
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  if (!privateAtEveryLevel(folder)) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> findPrivateBase() {
  // The system's runtime folder as root, else the user's own there.
  const std::filesystem::path runtime =
      ::geteuid() == 0 ? std::filesystem::path("/run") : std::filesystem::path("/run/user") / std::to_string(::geteuid());
  if (auto made = madeIn(runtime)) return made;
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && privateAtEveryLevel(program.parent_path())) return program.parent_path();
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> privateBase() {
  static const std::optional<std::filesystem::path> found = findPrivateBase();
  return found;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace vesk::test
