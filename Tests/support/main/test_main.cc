// The main of every test binary: each test gets a private home and private
// product folders of its own, so no test reads or writes the real ones or
// another test's, though a suite's tests run in one process.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/lacking.h"
#include "support/process_guard.h"
#include "support/temp_dir.h"

namespace {

// Variables whose value would point a test at the person's own files or at a
// running app.
constexpr const char* kCleared[] = {
    "VESK_SOCKET",          "VESK_SERVER_HELPER", "VESK_ITEM_ID",         "VESK_WORKSPACE",
    "VESK_PLUGIN_NAME",     "VESK_ASKPASS_HOST",  "VESK_UPDATE_FEED",     "VESK_DEV_OFFSCREEN",
    "VESK_SSH_CONFIG",      "VESK_SSH_KNOWN_HOSTS", "VESK_DEV_NO_DEVELOPER_TOOLS",
    "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CONFIG_DIR", "CODEX_HOME",           "GROK_HOME",
    "XDG_RUNTIME_DIR",      "SSH_AUTH_SOCK",      "GIT_DIR",              "GIT_WORK_TREE",
};

void setFolder(const char* name, const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  setenv(name, path.c_str(), 1);
}

// Points the home and the product folders into `home`, cleared of settings
// a test before may have left.
void useHome(const vesk::test::TempDir& home) {
  setFolder("HOME", home / "home");
  setFolder("VESK_HOME", home / "home/Library/Application Support/Vesk");
  setFolder("VESK_CONFIG_HOME", home / "home/.config/vesk");
  setFolder("XDG_CONFIG_HOME", home / "home/.config");
  setFolder("XDG_DATA_HOME", home / "home/.local/share");
  setFolder("XDG_CACHE_HOME", home / "home/.cache");
  setFolder("XDG_STATE_HOME", home / "home/.local/state");
  for (const char* name : kCleared) unsetenv(name);
  // git reads no settings of the person's and of the machine.
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
}

// The process's environment as `name=value` texts.
std::set<std::string> environmentNow() {
  std::set<std::string> now;
  for (char** entry = environ; *entry; ++entry) now.insert(*entry);
  return now;
}

// Each test starts as the first did: with the home and the product folders
// empty, at the same paths all through the run (the programs may keep where
// they found them, as they may in use), with the environment, the working
// folder and the file mode mask it had; and what it started ends with it.
class PrivateHomes : public testing::EmptyTestEventListener {
 public:
  explicit PrivateHomes(const vesk::test::TempDir& home)
      : home_(home), environment_(environmentNow()), folder_(std::filesystem::current_path()), mask_(::umask(0)) {
    ::umask(mask_);
  }

 private:
  void OnTestStart(const testing::TestInfo&) override {
    for (const std::string& entry : environmentNow()) {
      if (!environment_.count(entry)) unsetenv(entry.substr(0, entry.find('=')).c_str());
    }
    for (const std::string& entry : environment_) {
      const std::size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    std::filesystem::current_path(folder_);
    ::umask(mask_);
    home_.clear();
    useHome(home_);
  }
  void OnTestEnd(const testing::TestInfo&) override { vesk::test::endProcessesBelow(); }

  const vesk::test::TempDir& home_;
  const std::set<std::string> environment_;
  const std::filesystem::path folder_;
  const mode_t mask_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: every process a test starts ends with the run.
  vesk::test::guardProcesses();
  vesk::test::TempDir home;
  useHome(home);

  testing::InitGoogleMock(&argc, argv);
  vesk::test::failSkipsNotLacking();
  // Released by gtest with its other listeners.
  testing::UnitTest::GetInstance()->listeners().Append(new PrivateHomes(home));
  return RUN_ALL_TESTS();
}
