// A plugin folder built in a test's temporary folder, and the validator's
// findings for it as "error: ..." and "warning: ..." lines.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/plugins/plugin_validator.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk::test {

class PluginFolder {
 public:
  explicit PluginFolder(std::string name = "myplugin") : name_(std::move(name)), folder_(dir_ / name_) {
    std::filesystem::create_directories(folder_);
  }

  const std::filesystem::path& folder() const { return folder_; }
  const TempDir& dir() const { return dir_; }

  void write(const std::string& relative, const std::string& contents, mode_t mode = 0644) const {
    const auto path = dir_.write(name_ + "/" + relative, contents);
    ::chmod(path.c_str(), mode);
  }
  void executable(const std::string& relative) const { write(relative, "#!/bin/sh\nexit 0\n", 0755); }
  void folderAt(const std::string& relative) const { std::filesystem::create_directories(folder_ / relative); }
  void link(const std::string& relative, const std::string& target) const {
    std::filesystem::create_directories((folder_ / relative).parent_path());
    std::filesystem::create_symlink(target, folder_ / relative);
  }
  void fifo(const std::string& relative) const { ASSERT_EQ(::mkfifo((folder_ / relative).c_str(), 0644), 0); }

  // The manifest text: the plugin's name, version 1.0.0, API 1, vesk ">=0.5.0",
  // then `members` (a later key replaces an earlier one).
  std::string manifest(const std::string& members) const {
    return R"({"name": ")" + name_ + R"(", "version": "1.0.0", "apiVersion": 1, "vesk": ">=0.5.0")" +
           (members.empty() ? "" : ", " + members) + "}";
  }

  // Writes the manifest and validates the folder.
  std::vector<std::string> findings(const std::string& members, const PluginValidator::Options& options = {}) const {
    const std::string text = manifest(members);
    write(".vesk-plugin/plugin.json", text);
    auto decoded = PluginManifest::decode(text);
    if (!decoded) {
      ADD_FAILURE() << test::errorOf(decoded).description() << "\n" << text;
      return {};
    }
    std::vector<std::string> lines;
    for (const auto& issue : PluginValidator::validate(*decoded, folder_, "0.5.0", options)) lines.push_back(issue.text());
    return lines;
  }

 private:
  TempDir dir_;
  std::string name_;
  std::filesystem::path folder_;
};

// In a forked child: no file may grow past a byte from here on, as on a full
// disk (a write past it fails with EFBIG); false when that can't be set.
inline bool noFileMayGrow() {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = 1;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// One validator case: manifest members, the folder's files, the findings expected.
struct ValidatorCase {
  const char* name;
  std::string members;
  std::function<void(const PluginFolder&)> files;
  std::vector<std::string> expected;
};

inline std::string caseName(const ::testing::TestParamInfo<ValidatorCase>& info) { return info.param.name; }

inline std::ostream& operator<<(std::ostream& out, const ValidatorCase& c) { return out << c.name; }

}  // namespace vesk::test
