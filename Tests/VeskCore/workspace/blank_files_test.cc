// Every store and settings file found empty or blank, dated ahead of the
// clock or behind it (a clock set back, a home restored from a machine whose
// clock ran ahead): a save answers within its bound and makes its change.
// Each save runs in a child, so that one that never answers is stopped.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/agents/agent_hook_files.h"
#include "VeskCore/agents/agent_hooks.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/settings/keybindings_file.h"
#include "VeskCore/settings/settings_file.h"
#include "VeskCore/workspace/recent_store.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace vesk {
namespace blank_files_test {
namespace {

namespace fs = std::filesystem;

// One store: where its file lies in a home, and one save of ours.
struct Store {
  std::string name;
  std::function<fs::path(const fs::path& home)> file;
  std::function<bool(const fs::path& home, const FileCalls* calls)> save;
};

fs::path hookFile(const AgentIdentity& agent, const fs::path& home) { return AgentHooks::configURL(agent, {}, home); }

const std::vector<Store>& stores() {
  static const std::vector<Store> all = {
      {"Settings", [](const fs::path& home) { return home / ".config/vesk/settings.json"; },
       [](const fs::path& home, const FileCalls* calls) {
         static const JSONValue lines(std::int64_t{1234});
         return SettingsFile::save(home / ".config/vesk/settings.json", "terminal.scrollback", lines, calls)
             .has_value();
       }},
      {"Keybindings", [](const fs::path& home) { return home / ".config/vesk/keybindings.json"; },
       [](const fs::path& home, const FileCalls* calls) {
         return KeybindingsFile::rebind(home / ".config/vesk/keybindings.json", "vesk.ours", "ctrl+shift+1", calls)
             .has_value();
       }},
      {"ClaudeHooks", [](const fs::path& home) { return hookFile(AgentIdentity::claude(), home); },
       [](const fs::path& home, const FileCalls* calls) {
         return AgentHookFiles::install(AgentIdentity::claude(), {{}, home}, calls).has_value();
       }},
      {"CodexHooks", [](const fs::path& home) { return hookFile(AgentIdentity::codex(), home); },
       [](const fs::path& home, const FileCalls* calls) {
         return AgentHookFiles::install(AgentIdentity::codex(), {{}, home}, calls).has_value();
       }},
      {"Recent", [](const fs::path& home) { return home / "state/recent.json"; },
       [](const fs::path& home, const FileCalls* calls) {
         RecentStore store;
         store.hidden["/ours"] = RecentTime(std::chrono::seconds(1'700'000'000));
         return store.save(home / "state/recent.json", calls);
       }},
  };
  return all;
}

// The system's calls, but no lease is ever granted: whether another program
// writes the file cannot be told (another owner's file, a network file system).
class NoLeases : public FileCalls {
 public:
  int lease(int, int) const override {
    errno = EINVAL;
    return -1;
  }
};

struct Row {
  std::size_t store;
  std::string text;
  std::string dated;
  std::chrono::seconds offset;  // from now
  bool leases;
};

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  const Row& row = info.param;
  return stores()[row.store].name + (row.text.empty() ? "_Empty_" : "_Blank_") + row.dated +
         (row.leases ? "" : "_NoLeases");
}

std::vector<Row> rows() {
  const std::pair<std::string, std::chrono::seconds> dates[] = {
      {"HourAhead", std::chrono::hours(1)}, {"DayAhead", std::chrono::hours(24)}, {"HourBehind", -std::chrono::hours(1)}};
  std::vector<Row> all;
  for (std::size_t store = 0; store < stores().size(); ++store) {
    for (const auto& [dated, offset] : dates) {
      for (const std::string text : {"", " \n\t \r\n"}) all.push_back({store, text, dated, offset, true});
      all.push_back({store, "", dated, offset, false});
    }
  }
  return all;
}

class BlankFiles : public ::testing::TestWithParam<Row> {};

TEST_P(BlankFiles, ASaveAnswersWithinItsBoundAndIsMade) {
  const Row& row = GetParam();
  const Store& store = stores()[row.store];
  test::TempDir dir;
  const fs::path home = dir.path();
  const fs::path file = store.file(home);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << row.text;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec dated[2] = {{now.tv_sec + row.offset.count(), 0}, {now.tv_sec + row.offset.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), dated, 0), 0);

  const NoLeases noLeases;
  const FileCalls* calls = row.leases ? nullptr : &noLeases;
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = test::forked([&] { return store.save(home, calls) ? 0 : 1; });
  // No file another program writes: blank at once; else once seen to stand so for a second.
  const auto answer = test::joinedWithin(child, std::chrono::seconds(20));
  ASSERT_TRUE(answer.has_value()) << "no answer after 20 s";
  EXPECT_EQ(*answer, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(row.leases ? 2 : 5));
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find_first_not_of(" \n\t\r"), std::string::npos) << "the change was not made";
}

INSTANTIATE_TEST_SUITE_P(Stores, BlankFiles, ::testing::ValuesIn(rows()), rowName);

}  // namespace
}  // namespace blank_files_test
}  // namespace vesk
