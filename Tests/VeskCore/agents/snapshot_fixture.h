// Shared by the turn snapshot tests: real repositories, a store folder, git
// run against a store, a picture of a repository to prove it untouched, and
// a "server" whose commands run in a local shell, so a server folder's
// snapshots run the real scripts and git.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/agents/turn_snapshots.h"
#include "support/fake_servers.h"
#include "support/git_repository.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk::test {

namespace fs = std::filesystem;

// Every entry below a folder, .git included: kind, mode, modification time
// and bytes (or link target). git freshens the time of an object it would
// have written when the repository has it already (which keeps it from the
// repository's gc); an object file's time is left out.
inline std::map<std::string, std::string> folderPicture(const fs::path& folder) {
  std::map<std::string, std::string> picture;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const std::string relative = fs::relative(path, folder).string();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    const bool object = relative.starts_with(".git/objects/") && S_ISREG(st.st_mode);
    std::string entry = std::to_string(st.st_mode) + " ";
    if (!object) entry += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISLNK(st.st_mode)) {
      entry += fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode) && st.st_size < 1 << 20) {
      entry += readFile(path);
    } else {
      entry += std::to_string(st.st_size);
    }
    picture[relative] = entry;
  }
  return picture;
}

// The entries that differ between two pictures, for a readable failure.
inline std::vector<std::string> changedEntries(const std::map<std::string, std::string>& before,
                                               const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, entry] : before) {
    auto found = after.find(path);
    if (found == after.end()) {
      changed.push_back("gone: " + path);
    } else if (found->second != entry) {
      changed.push_back("changed: " + path);
    }
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path)) changed.push_back("new: " + path);
  }
  return changed;
}

// Runs a shell command here for a server whose paths are this machine's own.
inline std::optional<RemoteResult> runHere(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  RemoteResult result;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return result;
}

// The built remote program where a server's base folder keeps it
// ("bin/vesk-remote"), for a server that is this machine.
inline void installServerProgram(const fs::path& base) {
  fs::create_directories(base / "bin");
  std::error_code ignored;
  fs::remove(base / "bin/vesk-remote", ignored);
  fs::create_symlink(builtProgram("vesk-remote"), base / "bin/vesk-remote");
}

class SnapshotTest : public ::testing::Test {
 protected:
  GitFixture fx;
  fs::path stores = fx / "stores";
  TurnSnapshots snapshots{stores};

  // A repository with one committed file.
  std::string repository(const std::string& name = "repo") {
    auto repo = fx.repository(name);
    fx.write(repo / "a.txt", "one\n");
    fx.commit(repo);
    return repo.string();
  }

  Git::Environment storeEnvironment(const TurnSnapshots& with, const std::string& root) {
    auto env = with.environment(root, with.storeDirectory(root));
    EXPECT_TRUE(env) << root;
    return env.value_or(Git::Environment{});
  }

  // git in the root against its store.
  std::string inStore(const std::string& root, const std::vector<std::string>& args) {
    return git(root, args, storeEnvironment(snapshots, root));
  }

  // Path to "mode type id" of every file of a tree.
  std::map<std::string, std::string> entries(const std::string& root, const std::string& tree) {
    std::map<std::string, std::string> out;
    std::string listing = inStore(root, {"ls-tree", "-r", "-z", "--full-tree", tree});
    std::size_t start = 0;
    while (start < listing.size()) {
      std::size_t end = listing.find('\0', start);
      std::string line = listing.substr(start, end - start);
      std::size_t tab = line.find('\t');
      out[line.substr(tab + 1)] = line.substr(0, tab);
      start = end + 1;
    }
    return out;
  }

  std::string content(const std::string& root, const std::string& tree, const std::string& path) {
    return inStore(root, {"cat-file", "blob", tree + ":" + path});
  }
};

}  // namespace vesk::test
