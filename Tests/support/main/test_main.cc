// The main of every test binary: each run gets a private home and private
// product folders, so no test reads or writes the real ones.
#include <stdlib.h>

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

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: every process a test starts ends with the run.
  vesk::test::guardProcesses();
  vesk::test::TempDir home;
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

  testing::InitGoogleMock(&argc, argv);
  vesk::test::failSkipsNotLacking();
  return RUN_ALL_TESTS();
}
