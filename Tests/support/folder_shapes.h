// Folders whose repository a reading of their files and git itself could
// take differently, each beside a victim: a folder of the person's holding
// a private key and a file of a name the opened folder has. Plain git (or
// git pinned as a reading that differs from git's would pin it) reads the
// victim; nothing of Vesk's may.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/git_repository.h"

namespace vesk::test {

struct FolderShape {
  const char* name;
  // Makes the opened folder (beside `victim`), and answers it.
  std::function<std::filesystem::path(GitFixture&, const std::filesystem::path& victim)> make;
  // The variables plain git is misled with (none: git alone is).
  std::function<std::map<std::string, std::string>(const std::filesystem::path& opened)> misleading;
  // What plain git's status shows when misled.
  const char* misledShows;
};

inline std::ostream& operator<<(std::ostream& out, const FolderShape& shape) { return out << shape.name; }

// The victim folder: a private key, and "a.txt" as the opened folders hold it too.
inline std::filesystem::path victimFolder(GitFixture& fx) {
  const std::filesystem::path victim = fx / "victim";
  fx.write(victim / ".ssh/id_key", "PRIVATE KEY BYTES\n");
  fx.write(victim / "a.txt", "victim\n");
  return victim;
}

// A repository "name" with a committed "a.txt", and its HEAD's commit.
inline std::string committedRepository(GitFixture& fx, const std::string& name) {
  const std::filesystem::path repo = fx.repository(name);
  fx.write(repo / "a.txt", "opened\n");
  return fx.commit(repo);
}

inline const std::vector<FolderShape>& folderShapes() {
  namespace fs = std::filesystem;
  static const std::vector<FolderShape> shapes{
      // The opened folder is itself a git folder, whose settings name the
      // victim as its work tree.
      {"AGitFolderOpened",
       [](GitFixture& fx, const fs::path& victim) {
         committedRepository(fx, "source");
         fs::copy(fx / "source/.git", fx / "opened.git", fs::copy_options::recursive);
         git(fx / "opened.git", {"config", "core.worktree", victim.string()});
         return fx / "opened.git";
       },
       [](const fs::path&) { return std::map<std::string, std::string>{}; }, ".ssh/id_key"},
      // HEAD holds 41 hexadecimal digits: git reads the first 40 and takes the
      // folder; its settings name the victim as its work tree.
      {"HeadOfFortyOneDigits",
       [](GitFixture& fx, const fs::path& victim) {
         const std::string head = committedRepository(fx, "opened");
         fx.write(fx / "opened/.git/HEAD", head + "a\n");
         git(fx / "opened", {"config", "core.worktree", victim.string()});
         return fx / "opened";
       },
       [](const fs::path&) { return std::map<std::string, std::string>{}; }, ".ssh/id_key"},
      // HEAD separates "ref:" from its name with a vertical tab, which git
      // does not take for white space: git passes the folder over for the
      // repository around it, whose index pinned to this folder would show
      // every file of that repository deleted.
      {"HeadWithAVerticalTab",
       [](GitFixture& fx, const fs::path& victim) {
         fs::copy(victim, fx / "outer", fs::copy_options::recursive);
         initRepository(fx / "outer");
         commitAll(fx / "outer");
         const fs::path opened = fx / "outer/opened";
         initRepository(opened);
         fx.write(opened / ".git/HEAD", "ref:\vrefs/heads/main\n");
         fx.write(opened / "own.txt", "own\n");
         return opened;
       },
       [](const fs::path& opened) { return std::map<std::string, std::string>{{"GIT_WORK_TREE", opened.string()}}; },
       " D .ssh/id_key"},
  };
  return shapes;
}

}  // namespace vesk::test
