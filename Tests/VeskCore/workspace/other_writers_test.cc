// Every store and settings file beside another program that writes the same
// file without taking our lock, as editors and agents do: saving in place
// (the file emptied, then written) or by rename, at random moments. The
// other program changes only its own mark, a fixed run of digits, in
// whatever it reads, and counts every write of its own that it finds undone
// when it reads again; the store saves its own changes all the while.
// Nothing the other program wrote is lost except what a later write of ours
// replaced with a merge of it, and the person's own lines all stay. One save
// in place no replacing writer can see: the other program's open looked the
// file up before our new file went in and emptied it only after our last
// look, so it writes into the file that was replaced. Such a save is told
// by the open file no longer being the one at the name when the open returns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "VeskCore/agents/agent_hook_files.h"
#include "VeskCore/agents/agent_hooks.h"
#include "VeskCore/agents/turn_store.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/settings/keybindings_file.h"
#include "VeskCore/settings/settings_file.h"
#include "VeskCore/workspace/recent_store.h"
#include "support/temp_dir.h"

namespace vesk {
namespace other_writers_test {
namespace {

namespace fs = std::filesystem;

constexpr int kPersonLines = 40;
constexpr int kSaves = 100;
// Saves go on until the other program has written this many times beside them.
constexpr int kOtherWrites = 40;

std::string personMark(int i) { return fmt::format("@person-{:02}@", i); }
std::string otherMark(int n) { return fmt::format("@other-{:06}@", n); }

// One store as the table drives it: its file, made holding the person's
// lines and the other program's mark, and one save of ours.
struct Store {
  std::string name;
  std::function<fs::path(const fs::path& home)> prepare;
  std::function<bool(const fs::path& home, int n)> save;
};

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A JSON object of the person's keys and the other program's.
std::string jsonObject(const std::string& prefix) {
  std::string text = "{\n";
  for (int i = 1; i <= kPersonLines; ++i) text += fmt::format("  \"{}.k{:02}\": \"{}\",\n", prefix, i, personMark(i));
  return text + "  \"" + prefix + ".other\": \"" + otherMark(0) + "\"\n}\n";
}

Store settings() {
  return {"Settings",
          [](const fs::path& home) {
            const fs::path file = home / ".config/vesk/settings.json";
            put(file, jsonObject("person"));
            return file;
          },
          [](const fs::path& home, int n) {
            return SettingsFile::save(home / ".config/vesk/settings.json", "terminal.scrollback",
                                      JSONValue(std::int64_t{1000 + n}))
                .has_value();
          }};
}

Store keybindings() {
  return {"Keybindings",
          [](const fs::path& home) {
            const fs::path file = home / ".config/vesk/keybindings.json";
            std::string text = "[\n";
            for (int i = 1; i <= kPersonLines; ++i) {
              text += "  {\"key\": \"ctrl+alt+p\", \"command\": \"" + personMark(i) + "\"},\n";
            }
            put(file, text + "  {\"key\": \"ctrl+alt+o\", \"command\": \"" + otherMark(0) + "\"}\n]\n");
            return file;
          },
          [](const fs::path& home, int n) {
            return KeybindingsFile::rebind(home / ".config/vesk/keybindings.json", "vesk.ours",
                                           "ctrl+shift+" + std::to_string(1 + n % 9))
                .has_value();
          }};
}

// Turned on and off in turn.
Store hookFile(const std::string& name, const AgentIdentity& agent, std::function<std::string()> text) {
  return {name,
          [=](const fs::path& home) {
            const fs::path file = AgentHooks::configURL(agent, {}, home);
            put(file, text());
            return file;
          },
          [=](const fs::path& home, int n) {
            const AgentHookFiles::Place place{{}, home};
            return (n % 2 == 0 ? AgentHookFiles::install(agent, place) : AgentHookFiles::remove(agent, place))
                .has_value();
          }};
}

std::string codexConfig() {
  std::string text;
  for (int i = 1; i <= kPersonLines; ++i) text += fmt::format("person_{:02} = \"{}\"\n", i, personMark(i));
  return text + "person_other = \"" + otherMark(0) + "\"\n";
}

AgentTurn turnNamed(const std::string& id, const std::string& title) {
  return AgentTurn{.id = id, .workspace = "w", .item = "i", .title = title, .prompt = {},
                   .started = AgentTurn::Clock::time_point(std::chrono::seconds(1'700'000'000))};
}

Store turns() {
  // Each row's saves keep their store value, which remembers what it saved.
  auto writer = std::make_shared<std::unique_ptr<TurnStore>>();
  return {"Turns",
          [writer](const fs::path& home) {
            const fs::path file = home / "state/turns.json";
            std::vector<AgentTurn> list;
            for (int i = 1; i <= kPersonLines; ++i) list.push_back(turnNamed("p" + std::to_string(i), personMark(i)));
            list.push_back(turnNamed("other", otherMark(0)));
            put(file, *TurnStore::encoded(list));
            *writer = std::make_unique<TurnStore>(file);
            return file;
          },
          [writer](const fs::path&, int n) { return (*writer)->save({turnNamed("ours", std::to_string(n))}); }};
}

Store recent() {
  auto value = std::make_shared<RecentStore>();
  return {"Recent",
          [value](const fs::path& home) {
            const fs::path file = home / "state/recent.json";
            RecentStore store;
            const RecentTime time(std::chrono::seconds(1'700'000'000));
            for (int i = 1; i <= kPersonLines; ++i) store.hidden["/person/" + personMark(i)] = time;
            store.hidden["/other/" + otherMark(0)] = time;
            put(file, *store.encoded());
            *value = RecentStore::load(file);
            return file;
          },
          [value](const fs::path& home, int n) {
            value->hidden["/ours/" + std::to_string(n)] = RecentTime(std::chrono::seconds(1'700'000'000 + n));
            return value->save(home / "state/recent.json");
          }};
}

const std::vector<Store>& stores() {
  static const std::vector<Store> all = {
      settings(),
      keybindings(),
      hookFile("ClaudeHooks", AgentIdentity::claude(), [] { return jsonObject("person"); }),
      hookFile("CodexHooks", AgentIdentity::codex(), codexConfig),
      turns(),
      recent(),
  };
  return all;
}

enum class Way { inPlace, byRename };

// The other program: reads the file, finds its mark, writes the next one
// into what it read, pauses a random moment, and so on until stopped.
struct OtherProgram {
  fs::path file;
  Way way;
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::atomic<bool> stuck{false};  // no mark of its left to go on from
  int intoReplaced = 0;  // saves whose open found the file replaced meanwhile
  int undone = 0;        // reads that found its last mark gone back to an earlier one
  int markLost = 0;      // reads that found no mark of its at all
  int personLost = 0;    // reads that missed any of the person's lines

  void run(unsigned seed) {
    std::mt19937 random(seed);
    std::string last = otherMark(0);
    std::string before;  // the mark a save into a replaced file went over
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 20000)(random)));
      std::string text = test::readFile(file);
      if (!countIn(text, last, before)) {
        stuck = true;
        return;
      }
      const std::size_t at = text.find("@other-");
      const std::string read = text.substr(at, last.size());
      const std::string next = otherMark(++writes);
      text.replace(at, next.size(), next);
      const bool replaced = write(text, random);
      intoReplaced += replaced ? 1 : 0;
      before = replaced ? read : std::string();
      last = next;
    }
    // The last read: everything written is there.
    countIn(test::readFile(file), last, before);
  }

  // Counts what the text lost; false when the other program cannot go on
  // from it. After a save into a replaced file the mark it read may stand.
  bool countIn(const std::string& text, const std::string& last, const std::string& before) {
    for (int i = 1; i <= kPersonLines; ++i) {
      if (text.find(personMark(i)) == std::string::npos) {
        ++personLost;
        break;
      }
    }
    const std::size_t at = text.find("@other-");
    if (at == std::string::npos) {
      ++markLost;
      return false;
    }
    const bool stands = text.compare(at, last.size(), last) == 0 ||
                        (!before.empty() && text.compare(at, before.size(), before) == 0);
    if (!stands) ++undone;
    return true;
  }

  // Whether the save went into a file that was replaced before its open returned.
  bool write(const std::string& text, std::mt19937& random) {
    if (way == Way::byRename) {
      const fs::path temporary = file.string() + ".other";
      std::ofstream(temporary, std::ios::binary) << text;
      fs::rename(temporary, file);
      return false;
    }
    // In place: emptied, a moment, then written.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd < 0) return false;
    struct stat opened {};
    struct stat named {};
    const bool replaced = ::fstat(fd, &opened) == 0 && ::stat(file.c_str(), &named) == 0 &&
                          (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(random)));
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return replaced;
  }
};

struct Row {
  std::size_t store;
  Way way;
};

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return stores()[info.param.store].name + (info.param.way == Way::inPlace ? "_InPlace" : "_ByRename");
}

std::vector<Row> rows() {
  std::vector<Row> all;
  for (std::size_t store = 0; store < stores().size(); ++store) {
    for (Way way : {Way::inPlace, Way::byRename}) all.push_back({store, way});
  }
  return all;
}

class OtherWriters : public ::testing::TestWithParam<Row> {};

TEST_P(OtherWriters, NothingTheOtherProgramWroteIsLost) {
  const Store& store = stores()[GetParam().store];
  test::TempDir dir;
  OtherProgram other;
  other.file = store.prepare(dir.path());
  other.way = GetParam().way;
  std::thread beside([&] { other.run(static_cast<unsigned>(GetParam().store * 2 + static_cast<int>(GetParam().way))); });
  int saved = 0;
  for (int n = 0; n < kSaves || (other.writes < kOtherWrites && !other.stuck); ++n) {
    saved += store.save(dir.path(), n) ? 1 : 0;
  }
  other.stop = true;
  beside.join();

  EXPECT_GE(other.writes, kOtherWrites);
  EXPECT_GT(saved, 0);
  EXPECT_EQ(other.undone, 0) << "of " << other.writes << " writes beside " << saved << " saves, "
                             << other.intoReplaced << " into a replaced file";
  EXPECT_EQ(other.markLost, 0);
  EXPECT_EQ(other.personLost, 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, OtherWriters, ::testing::ValuesIn(rows()), rowName);

// An agent's configuration half written in place, the part written reading
// as TOML, its writer still at it: installing the hooks neither takes the
// part for the whole nor loses the rest; once the writer is done, the
// install is made to the whole.
TEST(OtherWriters, AHalfWrittenConfigurationIsNotTakenForTheWhole) {
  test::TempDir dir;
  const fs::path home = dir.path();
  const AgentHookFiles::Place place{{}, home};
  const fs::path file = AgentHooks::configURL(AgentIdentity::codex(), {}, home);
  const std::string whole = codexConfig();
  put(file, whole);
  const std::size_t half = whole.find("person_20");
  std::promise<void> halfWritten;
  std::promise<void> answered;
  std::thread writer([&, answer = answered.get_future()] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    EXPECT_EQ(::write(fd, whole.data(), half), static_cast<ssize_t>(half));
    halfWritten.set_value();
    answer.wait();
    EXPECT_EQ(::write(fd, whole.data() + half, whole.size() - half), static_cast<ssize_t>(whole.size() - half));
    ::close(fd);
  });
  halfWritten.get_future().wait();
  auto refused = AgentHookFiles::install(AgentIdentity::codex(), place);
  answered.set_value();
  writer.join();
  EXPECT_FALSE(refused);
  EXPECT_EQ(test::readFile(file), whole);

  ASSERT_TRUE(AgentHookFiles::install(AgentIdentity::codex(), place));
  const std::string installed = test::readFile(file);
  for (int i = 1; i <= kPersonLines; ++i) EXPECT_NE(installed.find(personMark(i)), std::string::npos) << i;
  EXPECT_NE(installed, whole);
}


}  // namespace
}  // namespace other_writers_test
}  // namespace vesk
