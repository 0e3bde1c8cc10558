// Every store that goes through GuardedFile, with each of its opens, writes,
// flushes and renames failed or cut short by a kill in turn, between two
// writers: a first writer saves, a second saves with the fault, the first
// saves again. No save answered "saved" is lost, no failed step is answered
// as success, every load finds a committed state, and the next save leaves
// no temporary behind.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/agents/agent_hook_files.h"
#include "VeskCore/agents/turn_store.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/settings/keybindings_file.h"
#include "VeskCore/settings/settings_file.h"
#include "VeskCore/workspace/recent_store.h"
#include "VeskCore/workspace/workspace_store.h"
#include "store_fixtures.h"
#include "support/expected_error.h"
#include "support/failing_file_calls.h"
#include "support/temp_dir.h"

namespace vesk {
namespace store_faults_test {
namespace {

namespace fs = std::filesystem;
using test::FailingFileCalls;
using States = std::set<std::string>;

// One store as the table drives it. Saves are numbered: 0 by the first
// writer, 1 by the second (the one given the calls), 2 by the first again.
struct Store {
  std::string name;
  std::function<void(const fs::path& home)> prepare;
  std::function<bool(const fs::path& home, int save, const FileCalls* calls)> save;
  std::function<States(const fs::path& home)> load;
  // What a load finds after save 0; after save 1; after save 2 with save 1's
  // change in the file, and without it.
  States first, second, bothLater, firstLater;
};

// Whether a save's change stands: saved, or saved with only the flush of
// its folder failed after it (the answer says so).
template <class T, class F>
bool stands(const tl::expected<T, F>& saved) {
  return saved || test::errorOf(saved).kind == F::Kind::notFlushed;
}

AgentTurn turnNamed(const std::string& id) {
  return AgentTurn{.id = id, .workspace = "w", .item = "i", .title = id, .prompt = {},
                   .started = AgentTurn::Clock::time_point(std::chrono::seconds(1'700'000'000))};
}

// Writer 1's turns; writer 0 adds its one turn against no list of its own.
std::vector<AgentTurn> turnsOf(int save) {
  if (save == 1) return {turnNamed("0:1")};
  if (save == 0) return {turnNamed("1:0")};
  return {turnNamed("1:0"), turnNamed("1:2")};
}

Store turnsFile() {
  Store store;
  store.name = "TurnsFile";
  store.prepare = [](const fs::path&) {};
  // Each writer keeps its store value, which remembers what it last saved.
  auto writers = std::make_shared<std::map<std::string, std::shared_ptr<TurnStore>>>();
  store.save = [writers](const fs::path& home, int save, const FileCalls* calls) {
    const fs::path file = home / "state" / "turns.json";
    if (save == 1) return TurnStore(file, calls).save(turnsOf(save));
    auto& writer = (*writers)[home.string()];
    if (!writer) writer = std::make_shared<TurnStore>(file);
    return writer->save(turnsOf(save));
  };
  store.load = [](const fs::path& home) {
    States ids;
    for (const AgentTurn& turn : TurnStore(home / "state" / "turns.json").load().turns) ids.insert(turn.id);
    return ids;
  };
  store.first = {"1:0"};
  store.second = {"1:0", "0:1"};
  store.bothLater = {"1:0", "0:1", "1:2"};
  store.firstLater = {"1:0", "1:2"};
  return store;
}

Store keybindings() {
  Store store;
  store.name = "Keybindings";
  store.prepare = [](const fs::path&) {};
  const auto file = [](const fs::path& home) { return home / ".config" / "vesk" / "keybindings.json"; };
  store.save = [file](const fs::path& home, int save, const FileCalls* calls) {
    const std::string key = save == 0 ? "ctrl+alt+a" : save == 1 ? "ctrl+alt+b" : "ctrl+alt+c";
    const std::string command = (save == 1 ? "0:" : "1:") + std::to_string(save);
    if (save != 1) return stands(KeybindingsFile::rebind(file(home), command, key, calls));
    // The second writer saves the list it read with its entry added, against what it read.
    auto loaded = KeybindingsFile::load(file(home));
    if (!loaded) return false;
    std::vector<Keymap::Entry> mine = loaded->user;
    mine.push_back({key, command});
    return stands(KeybindingsFile::save(file(home), loaded->user, mine, calls));
  };
  store.load = [file](const fs::path& home) {
    States commands;
    auto loaded = KeybindingsFile::load(file(home));
    if (!loaded) return States{"unreadable"};
    for (const auto& entry : loaded->user) commands.insert(entry.command);
    return commands;
  };
  store.first = {"1:0"};
  store.second = {"1:0", "0:1"};
  store.bothLater = {"1:0", "0:1", "1:2"};
  store.firstLater = {"1:0", "1:2"};
  return store;
}

Store settings() {
  Store store;
  store.name = "Settings";
  store.prepare = [](const fs::path&) {};
  const auto file = [](const fs::path& home) { return home / ".config" / "vesk" / "settings.json"; };
  // Each writer sets a key of its own.
  store.save = [file](const fs::path& home, int save, const FileCalls* calls) {
    if (save == 1) return stands(SettingsFile::save(file(home), "editor.wordWrapColumn", JSONValue(std::int64_t{101}), calls));
    return stands(SettingsFile::save(file(home), "terminal.scrollback", JSONValue(std::int64_t{1000 + save}), calls));
  };
  store.load = [file](const fs::path& home) {
    auto loaded = SettingsFile::load(file(home));
    if (!loaded) return States{"unreadable"};
    return States{"wrap=" + std::to_string(loaded->settings.editorWordWrapColumn),
                  "scroll=" + std::to_string(loaded->settings.terminalScrollback)};
  };
  store.first = {"wrap=120", "scroll=1000"};
  store.second = {"wrap=101", "scroll=1000"};
  store.bothLater = {"wrap=101", "scroll=1002"};
  store.firstLater = {"wrap=120", "scroll=1002"};
  return store;
}

// An agent's settings file holding the person's own setting: the first
// writer turns the hooks on, the second off, the first on again.
Store hookFile(const std::string& name, const AgentIdentity& agent, std::string own, std::string ownLine) {
  Store store;
  store.name = name;
  const auto place = [](const fs::path& home) { return AgentHookFiles::Place{{}, home}; };
  store.prepare = [=](const fs::path& home) {
    const fs::path path = AgentHooks::configURL(agent, {}, home);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << own;
  };
  store.save = [=](const fs::path& home, int save, const FileCalls* calls) {
    return stands(save == 1 ? AgentHookFiles::remove(agent, place(home), calls)
                            : AgentHookFiles::install(agent, place(home), calls));
  };
  store.load = [=](const fs::path& home) {
    States states;
    if (test::readFile(AgentHooks::configURL(agent, {}, home)).find(ownLine) != std::string::npos) {
      states.insert("own");
    }
    auto installed = AgentHookFiles::isInstalled(agent, place(home));
    if (!installed) return States{"unreadable"};
    if (*installed) states.insert("hooks");
    return states;
  };
  store.first = {"own", "hooks"};
  store.second = {"own"};
  store.bothLater = {"own", "hooks"};
  store.firstLater = {"own", "hooks"};
  return store;
}

Store recent() {
  Store store;
  store.name = "Recent";
  store.prepare = [](const fs::path&) {};
  // Each writer keeps its store value, which remembers what it last saved.
  auto writers = std::make_shared<std::map<std::string, std::shared_ptr<RecentStore>>>();
  store.save = [writers](const fs::path& home, int save, const FileCalls* calls) {
    const fs::path file = home / "state" / "recent.json";
    const RecentTime time(std::chrono::seconds(1'700'000'000));
    if (save == 1) {
      RecentStore second = RecentStore::load(file);
      second.hidden["0:1"] = time;
      return second.save(file, calls);
    }
    auto& writer = (*writers)[home.string()];
    if (!writer) writer = std::make_shared<RecentStore>();
    writer->hidden[(save == 0 ? "1:0" : "1:2")] = time;
    return writer->save(file);
  };
  store.load = [](const fs::path& home) {
    States paths;
    for (const auto& [path, time] : RecentStore::load(home / "state" / "recent.json").hidden) paths.insert(path);
    return paths;
  };
  store.first = {"1:0"};
  store.second = {"1:0", "0:1"};
  store.bothLater = {"1:0", "0:1", "1:2"};
  store.firstLater = {"1:0", "1:2"};
  return store;
}

Store workspaces() {
  Store store;
  store.name = "Workspaces";
  store.prepare = [](const fs::path&) {};
  store.save = [](const fs::path& home, int save, const FileCalls* calls) {
    WorkspaceStore::Options options;
    options.lastGoodAge = std::chrono::hours(1);
    options.calls = calls;
    // Past the journal the save stands, whatever fails in finishing it.
    if (auto* failing = dynamic_cast<const FailingFileCalls*>(calls)) {
      options.afterStep = [failing](std::string_view step) {
        if (step == "committed") failing->committed();
      };
    }
    std::vector<Workspace> workspaces;
    if (save == 1) {
      workspaces = {testing::tagged("w-1", "t0"), testing::tagged("w-0", "t1")};
    } else {
      workspaces = {testing::tagged("w-1", "t" + std::to_string(save))};
    }
    return WorkspaceStore(home / "workspaces", options).save(testing::snapshotOf(workspaces)).has_value();
  };
  store.load = [](const fs::path& home) {
    States states;
    auto loaded = WorkspaceStore(home / "workspaces").loadRecovering();
    if (loaded.damaged || !loaded.snapshot) return States{"damaged"};
    for (const Workspace& w : loaded.snapshot->workspaces) {
      for (const std::string& tag : testing::tagsOf(w)) states.insert(w.id + ":" + tag);
    }
    return states;
  };
  store.first = {"w-1:t0"};
  store.second = {"w-1:t0", "w-0:t1"};
  store.bothLater = {"w-1:t2"};
  store.firstLater = {"w-1:t2"};
  return store;
}

const std::vector<Store>& stores() {
  static const std::vector<Store> all = {
      turnsFile(),
      keybindings(),
      settings(),
      hookFile("ClaudeHooks", AgentIdentity::claude(), "{\n  \"model\": \"opus\"\n}\n", "\"model\": \"opus\""),
      hookFile("CodexHooks", AgentIdentity::codex(), "model = \"o3\"\n", "model = \"o3\""),
      recent(),
      workspaces(),
  };
  return all;
}

// Whether a name is a temporary's: ".<name>.<8 hexadecimal digits>.tmp".
bool isTemporary(std::string_view name) {
  constexpr std::size_t kTail = std::string_view(".01234567.tmp").size();
  if (name.size() <= 1 + kTail || !name.starts_with('.') || !name.ends_with(".tmp")) return false;
  const std::string_view digits = name.substr(name.size() - kTail + 1, 8);
  return name[name.size() - kTail] == '.' && digits.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

// Temporaries under a folder, and a journal left in place.
std::vector<std::string> temporariesUnder(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (isTemporary(name) || name == "saving.json") found.push_back(it->path().string());
  }
  return found;
}

struct Row {
  std::size_t store;
  FailingFileCalls::Kind kind;
  bool stop;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << stores()[row.store].name << ", the " << FailingFileCalls::nameOf(row.kind) << (row.stop ? " killed" : " failed");
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return stores()[info.param.store].name + "_" + FailingFileCalls::nameOf(info.param.kind) +
         (info.param.stop ? "_killed" : "_failed");
}

std::vector<Row> rows() {
  std::vector<Row> all;
  for (std::size_t store = 0; store < stores().size(); ++store) {
    for (auto kind : FailingFileCalls::kinds) {
      for (bool stop : {false, true}) all.push_back({store, kind, stop});
    }
  }
  return all;
}

// What the second writer's save answered: saved, failed, or nothing (killed).
enum class Answer { saved, failed, killed };

// The second writer's save with the fault, in this process, or in a child
// that the fault kills where it stands.
// `early`: the fault came before the store's commit point.
Answer faultySave(const Store& store, const fs::path& home, FailingFileCalls::Fault fault, bool& fired, bool& early) {
  if (!fault.stop) {
    FailingFileCalls calls(fault);
    const bool saved = store.save(home, 1, &calls);
    fired = calls.fired();
    early = calls.firedBeforeCommit();
    return saved ? Answer::saved : Answer::failed;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    FailingFileCalls calls(fault);
    ::_exit(store.save(home, 1, &calls) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  fired = WIFEXITED(status) && WEXITSTATUS(status) == FailingFileCalls::kStopped;
  early = fired;
  if (fired) return Answer::killed;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Answer::saved : Answer::failed;
}

class StoreFaults : public ::testing::TestWithParam<Row> {};

TEST_P(StoreFaults, EveryStepThatFailsIsSeenAndNothingSavedIsLost) {
  const Store& store = stores()[GetParam().store];
  const auto kind = GetParam().kind;
  // How many calls of the kind a clean second save makes.
  int calls = 0;
  {
    test::TempDir dir;
    store.prepare(dir.path());
    ASSERT_TRUE(store.save(dir.path(), 0, nullptr));
    FailingFileCalls counting;
    ASSERT_TRUE(store.save(dir.path(), 1, &counting));
    calls = counting.count(kind);
  }
  ASSERT_GT(calls, 0) << "no " << FailingFileCalls::nameOf(kind) << " in a save";

  for (int nth = 1; nth <= calls; ++nth) {
    SCOPED_TRACE(FailingFileCalls::nameOf(kind) + " " + std::to_string(nth) + " of " + std::to_string(calls));
    test::TempDir dir;
    const fs::path home = dir.path();
    store.prepare(home);
    ASSERT_TRUE(store.save(home, 0, nullptr));
    ASSERT_EQ(store.load(home), store.first);

    bool fired = false, early = false;
    const Answer answer = faultySave(store, home, {kind, nth, GetParam().stop}, fired, early);
    ASSERT_TRUE(fired) << "the fault never came";
    // A failed step is never answered as success, but past a store's commit
    // point the save stands whatever fails after it.
    const States found = store.load(home);
    if (answer == Answer::saved) {
      EXPECT_FALSE(early) << "a failed step answered as success";
      EXPECT_EQ(found, store.second) << "a save answered saved is not there";
    } else {
      EXPECT_TRUE(found == store.first || found == store.second) << "no committed state";
      if (answer == Answer::failed) {
        EXPECT_TRUE(early) << "a save past its commit point answered failed";
      }
    }

    // The first writer saves again: it keeps what stands and sweeps what the fault left.
    ASSERT_TRUE(store.save(home, 2, nullptr));
    EXPECT_EQ(store.load(home), found == store.second ? store.bothLater : store.firstLater);
    EXPECT_EQ(temporariesUnder(home), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreFaults, ::testing::ValuesIn(rows()), rowName);

}  // namespace
}  // namespace store_faults_test
}  // namespace vesk
