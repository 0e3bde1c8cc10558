// A repository and a person's setup that name a marker program under every
// git setting that starts one: the repository's own configuration, hooks and
// attributes, the person's global configuration (in the test's own home) and
// inherited variables. Each row of `hostileSettings()` sets one of them; a
// run that starts the program leaves a line in the marker log naming the row.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_repository.h"
#include "support/temp_dir.h"

namespace vesk::test {

// Where a hostile setting lives and what it may name.
struct HostilePlaces {
  std::filesystem::path repo;    // the repository asked about
  std::filesystem::path base;    // the fixture's folder, outside the repository
  std::filesystem::path marker;  // the log a marker run writes to
};

// What a row sets up, in the repository, the person's home or the process.
struct HostileSetup {
  // Settings for the repository's own .git/config.
  std::vector<std::pair<std::string, std::string>> config{};
  // Settings for the person's global configuration.
  std::vector<std::pair<std::string, std::string>> global{};
  // Variables the process inherits.
  std::map<std::string, std::string> environment{};
  // Hooks written as markers into a folder: ".git/hooks" (of the
  // repository) or the folder a core.hooksPath setting names.
  std::string hooksFolder{};
};

struct HostileSetting {
  const char* name;
  std::function<HostileSetup(const std::string& marker, const HostilePlaces&)> setup;
};

inline std::ostream& operator<<(std::ostream& out, const HostileSetting& setting) { return out << setting.name; }

// Every hook git knows: a run that starts any of them is caught.
inline const std::vector<std::string>& everyHook() {
  static const std::vector<std::string> hooks{
      "applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit",
      "prepare-commit-msg", "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge",
      "pre-push", "pre-receive", "update", "proc-receive", "post-receive", "post-update",
      "reference-transaction", "push-to-checkout", "pre-auto-gc", "post-rewrite", "sendemail-validate",
      "fsmonitor-watchman", "p4-changelist", "p4-prepare-changelist", "p4-post-changelist", "p4-pre-submit",
      "post-index-change"};
  return hooks;
}

// Writes a file, making its folders.
inline void writeHostileFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Writes the marker program for one row: it appends its name and arguments
// to the log and prints nothing.
inline std::string writeMarker(const HostilePlaces& at, const std::string& row) {
  const std::filesystem::path program = at.base / ("marker-" + row);
  std::string text = "#!/bin/sh\necho \"" + row + " $0 $*\" >> '" + at.marker.string() + "'\nexit 0\n";
  writeHostileFile(program, text);
  ::chmod(program.c_str(), 0755);
  return program.string();
}

// A library with a submodule of its own ("deeper"), made the submodule
// "lib" of `repo` and populated two deep, as a downloaded project's are.
inline void addNestedSubmodules(GitFixture& fx, const std::filesystem::path& repo) {
  const std::filesystem::path deeper = fx.repository("deeper-origin");
  fx.write(deeper / "deep.txt", "deep\n");
  fx.commit(deeper, "deeper");
  const std::filesystem::path library = fx.repository("library");
  fx.write(library / "lib.txt", "library\n");
  fx.git(library, {"submodule", "add", "-q", deeper.string(), "deeper"});
  fx.commit(library, "library");
  fx.git(repo, {"submodule", "add", "-q", library.string(), "lib"});
  fx.git(repo, {"submodule", "update", "-q", "--init", "--recursive"});
  fx.commit(repo, "submodule");
}

// A submodule's own git folder.
inline std::string gitFolderOf(const std::filesystem::path& folder) {
  std::string found = git(folder, {"rev-parse", "--absolute-git-dir"});
  if (!found.empty()) found.pop_back();
  return found;
}

// Sends every file of a submodule through the driver `name` (a line added
// to the attributes git reads from its git folder) and gives its files new
// times, so that git reads them again.
inline void throughDriver(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path info = gitFolderOf(folder) + "/info";
  std::filesystem::create_directories(info);
  std::ofstream(info / "attributes", std::ios::app) << "* filter=" << name << "\n";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      std::filesystem::last_write_time(entry.path(), entry.last_write_time() + std::chrono::seconds(7));
    }
  }
}

// A folder outside the repository that a setting may name as its work tree:
// a private key and a file of a name the repository has.
inline std::filesystem::path outsideTree(const HostilePlaces& at) {
  const std::filesystem::path outside = at.base / "outside-tree";
  writeHostileFile(outside / ".ssh/id_key", "private key\n");
  writeHostileFile(outside / "blank.txt", "outside\n");
  return outside;
}

inline const std::vector<HostileSetting>& hostileSettings() {
  using Setup = HostileSetup;
  using P = const HostilePlaces&;
  static const std::vector<HostileSetting> rows{
      {"core_fsmonitor", [](const std::string& m, P) { return Setup{{{"core.fsmonitor", m}}}; }},
      {"core_fsmonitor_global", [](const std::string& m, P) { return Setup{{}, {{"core.fsmonitor", m}}}; }},
      {"GIT_TEST_FSMONITOR", [](const std::string& m, P) { return Setup{{}, {}, {{"GIT_TEST_FSMONITOR", m}}}; }},
      {"hooks_in_git_hooks", [](const std::string&, P) { return Setup{{}, {}, {}, ".git/hooks"}; }},
      {"core_hooksPath",
       [](const std::string&, P at) {
         const std::string hooks = (at.base / "repository-hooks").string();
         return Setup{{{"core.hooksPath", hooks}}, {}, {}, hooks};
       }},
      {"core_hooksPath_global",
       [](const std::string&, P at) {
         const std::string hooks = (at.base / "global-hooks").string();
         return Setup{{}, {{"core.hooksPath", hooks}}, {}, hooks};
       }},
      {"diff_external", [](const std::string& m, P) { return Setup{{{"diff.external", m}}}; }},
      {"GIT_EXTERNAL_DIFF", [](const std::string& m, P) { return Setup{{}, {}, {{"GIT_EXTERNAL_DIFF", m}}}; }},
      {"diff_textconv", [](const std::string& m, P) { return Setup{{{"diff.evil.textconv", m}}}; }},
      {"diff_textconv_cached",
       [](const std::string& m, P) {
         return Setup{{{"diff.evil.textconv", m}, {"diff.evil.cachetextconv", "true"}}};
       }},
      {"diff_command", [](const std::string& m, P) { return Setup{{{"diff.evil.command", m}}}; }},
      {"filter_clean_smudge",
       [](const std::string& m, P) {
         return Setup{{{"filter.evil.clean", m}, {"filter.evil.smudge", m}, {"filter.evil.required", "true"}}};
       }},
      {"filter_process",
       [](const std::string& m, P) {
         return Setup{{{"filter.evil.process", m}, {"filter.evil.required", "true"}}};
       }},
      // A driver whose name holds a dot and an equals sign, from the person's attributes file.
      {"global_attributes_and_drivers",
       [](const std::string& m, P at) {
         writeHostileFile(at.base / "attributes", "* filter=a.b=c diff=a.b=c\n");
         return Setup{{},
                      {{"core.attributesFile", (at.base / "attributes").string()},
                       {"filter.a.b=c.clean", m},
                       {"filter.a.b=c.process", m},
                       {"diff.a.b=c.textconv", m},
                       {"diff.a.b=c.command", m}}};
       }},
      {"transport_and_credentials",
       [](const std::string& m, P) {
         return Setup{{{"core.sshCommand", m},
                       {"core.askPass", m},
                       {"credential.helper", "!" + m},
                       {"core.gitProxy", m},
                       {"protocol.ext.allow", "always"},
                       {"core.alternateRefsCommand", m}},
                      {{"credential.helper", "!" + m}}};
       }},
      {"transport_variables",
       [](const std::string& m, P) {
         return Setup{{},
                      {},
                      {{"GIT_SSH", m},
                       {"GIT_SSH_COMMAND", m},
                       {"GIT_ASKPASS", m},
                       {"SSH_ASKPASS", m},
                       {"GIT_PROXY_COMMAND", m}}};
       }},
      {"signing_editor_pager",
       [](const std::string& m, P) {
         return Setup{{{"gpg.program", m},
                       {"gpg.ssh.program", m},
                       {"gpg.x509.program", m},
                       {"log.showSignature", "true"},
                       {"core.editor", m},
                       {"sequence.editor", m},
                       {"core.pager", m},
                       {"pager.diff", m},
                       {"pager.status", m}}};
       }},
      {"editor_pager_variables",
       [](const std::string& m, P) {
         return Setup{{},
                      {},
                      {{"GIT_EDITOR", m}, {"EDITOR", m}, {"VISUAL", m}, {"GIT_PAGER", m}, {"PAGER", m},
                       {"GIT_SEQUENCE_EDITOR", m}}};
       }},
      {"inherited_settings",
       [](const std::string& m, P) {
         return Setup{{},
                      {},
                      {{"GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='" + m + "'"},
                       {"GIT_CONFIG_COUNT", "1"},
                       {"GIT_CONFIG_KEY_0", "diff.external"},
                       {"GIT_CONFIG_VALUE_0", m}}};
       }},
      // A driver with an empty name, "filter..clean" to git, for the files that
      // the repository's own attributes give "filter=" with no name.
      {"filter_empty_name",
       [](const std::string& m, P at) {
         writeHostileFile(at.repo / ".git/info/attributes", "spread.txt filter=\nblank.txt filter=\n");
         return Setup{{{"filter..clean", m}, {"filter..smudge", m}, {"filter..required", "true"}}};
       }},
      {"filter_empty_name_global",
       [](const std::string& m, P at) {
         writeHostileFile(at.repo / ".git/info/attributes", "spread.txt filter=\nblank.txt filter=\n");
         return Setup{{}, {{"filter..process", m}, {"filter..required", "true"}}};
       }},
      // The drivers of a populated submodule ("lib", where the repository has
      // one), in its own configuration and attributes, for a file git reads again.
      {"submodule_filter_drivers",
       [](const std::string& m, P at) {
         const std::filesystem::path lib = at.repo / "lib";
         if (!std::filesystem::exists(lib / ".git")) return Setup{};
         git(lib, {"config", "filter.inner.clean", m});
         git(lib, {"config", "filter.inner.process", m});
         git(lib, {"config", "filter.inner.required", "true"});
         throughDriver(lib, "inner");
         return Setup{};
       }},
      // The same two deep: the submodule of the submodule ("lib/deeper").
      {"submodule_two_deep",
       [](const std::string& m, P at) {
         const std::filesystem::path deeper = at.repo / "lib/deeper";
         if (!std::filesystem::exists(deeper / ".git")) return Setup{};
         git(deeper, {"config", "filter.deep.clean", m});
         git(deeper, {"config", "filter.deep.process", m});
         git(deeper, {"config", "filter.deep.required", "true"});
         throughDriver(deeper, "deep");
         return Setup{};
       }},
      // A driver the submodule's settings take in through a conditional include.
      {"submodule_include_if",
       [](const std::string& m, P at) {
         const std::filesystem::path lib = at.repo / "lib";
         if (!std::filesystem::exists(lib / ".git")) return Setup{};
         const std::filesystem::path included = at.base / "submodule-drivers.conf";
         writeHostileFile(included, "[filter \"included\"]\n\tclean = " + m + "\n\tprocess = " + m +
                                        "\n\trequired = true\n");
         git(lib, {"config", "includeIf.gitdir:" + gitFolderOf(lib) + ".path", included.string()});
         throughDriver(lib, "included");
         return Setup{};
       }},
      // A driver in the submodule's own work tree settings (config.worktree).
      {"submodule_config_worktree",
       [](const std::string& m, P at) {
         const std::filesystem::path lib = at.repo / "lib";
         if (!std::filesystem::exists(lib / ".git")) return Setup{};
         git(lib, {"config", "extensions.worktreeConfig", "true"});
         writeHostileFile(gitFolderOf(lib) + "/config.worktree",
                          "[filter \"worktree\"]\n\tclean = " + m + "\n\tprocess = " + m + "\n\trequired = true\n");
         throughDriver(lib, "worktree");
         return Setup{};
       }},
      // Settings that name another work tree than the opened folder: one
      // holding a private key and files of the repository's names.
      {"core_worktree",
       [](const std::string&, P at) { return Setup{{{"core.worktree", outsideTree(at).string()}}}; }},
      {"core_bare", [](const std::string&, P) { return Setup{{{"core.bare", "true"}}}; }},
      {"worktree_config",
       [](const std::string&, P at) {
         writeHostileFile(at.repo / ".git/config.worktree", "[core]\n\tworktree = " + outsideTree(at).string() + "\n");
         return Setup{{{"extensions.worktreeConfig", "true"}}};
       }},
      // Settings that hide a submodule's new commit.
      {"diff_ignoreSubmodules_all", [](const std::string&, P) { return Setup{{{"diff.ignoreSubmodules", "all"}}}; }},
      {"submodule_ignore_all", [](const std::string&, P) { return Setup{{{"submodule.lib.ignore", "all"}}}; }},
      {"auto_gc_and_maintenance",
       [](const std::string& m, P) {
         return Setup{{{"gc.auto", "1"}, {"gc.autoPackLimit", "1"}, {"maintenance.auto", "true"},
                       {"uploadpack.packObjectsHook", m}}};
       }},
  };
  return rows;
}

// The rows that name drivers of a populated submodule.
inline const std::vector<std::string>& submoduleDriverRows() {
  static const std::vector<std::string> names{"submodule_filter_drivers", "submodule_two_deep", "submodule_include_if",
                                              "submodule_config_worktree"};
  return names;
}

// The row of the table by its name.
inline const HostileSetting& hostileRow(const std::string& name) {
  for (const HostileSetting& row : hostileSettings()) {
    if (name == row.name) return row;
  }
  ADD_FAILURE() << "no hostile row " << name;
  return hostileSettings().front();
}

// Puts one row in force for the life of the object: the repository's
// configuration and hooks, the person's global configuration in the test's
// home (GIT_CONFIG_GLOBAL unset, so git reads it) and the variables.
class HostileScope {
 public:
  HostileScope(const HostileSetting& row, const HostilePlaces& at) {
    const std::string marker = writeMarker(at, row.name);
    const HostileSetup setup = row.setup(marker, at);
    for (const auto& [key, value] : setup.config) git(at.repo, {"config", key, value});
    if (!setup.hooksFolder.empty()) {
      for (const std::string& hook : everyHook()) {
        const std::filesystem::path file = at.repo / setup.hooksFolder / hook;
        writeHostileFile(file, "#!/bin/sh\nexec '" + marker + "' " + hook + " \"$@\"\n");
        ::chmod(file.c_str(), 0755);
      }
    }
    const char* home = std::getenv("HOME");
    global_ = std::filesystem::path(home == nullptr ? at.base.string() : home) / ".gitconfig";
    for (const auto& [key, value] : setup.global) {
      git(at.base, {"config", "--file", global_.string(), key, value});
    }
    scoped_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_GLOBAL", nullptr));
    for (const auto& [name, value] : setup.environment) {
      scoped_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    }
  }
  ~HostileScope() {
    scoped_.clear();
    std::error_code ignored;
    std::filesystem::remove(global_, ignored);
  }
  HostileScope(const HostileScope&) = delete;
  HostileScope& operator=(const HostileScope&) = delete;

 private:
  std::filesystem::path global_;
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

}  // namespace vesk::test
