#include "VeskCore/agents/agent_turn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <set>
#include <sstream>

#include "VeskCore/agents/turn_store.h"
#include "support/temp_dir.h"

namespace vesk {
namespace agent_turn_test {
namespace {

namespace fs = std::filesystem;
using Clock = AgentTurn::Clock;

Clock::time_point at(std::int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

AgentTurn turn(std::string id, std::string workspace, std::string item, std::int64_t started,
               std::optional<std::int64_t> ended, AgentTurn::Trees start = {{"/r", "t1"}},
               AgentTurn::Trees end = {}) {
  AgentTurn t{std::move(id), std::move(workspace), std::move(item), "title", std::nullopt, at(started),
              std::nullopt, std::move(start), std::move(end)};
  if (ended) t.ended = at(*ended);
  return t;
}

std::vector<std::string> ids(const std::vector<AgentTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& t : turns) out.push_back(t.id);
  return out;
}

TEST(AgentTurn, ChangedNothingOnlyForAnEndedTurnWithTheSameTrees) {
  AgentTurn open = turn("a", "w", "i", 0, std::nullopt, {{"/r", "t"}}, {{"/r", "t"}});
  EXPECT_TRUE(open.isOpen());
  EXPECT_FALSE(open.changedNothing());
  AgentTurn same = turn("a", "w", "i", 0, 5, {{"/r", "t"}}, {{"/r", "t"}});
  EXPECT_TRUE(same.changedNothing());
  AgentTurn lacking = turn("a", "w", "i", 0, 5, {{"/r", "t"}, {"/s", "u"}}, {{"/r", "t"}});
  EXPECT_FALSE(lacking.changedNothing());
  AgentTurn changed = turn("a", "w", "i", 0, 5, {{"/r", "t"}}, {{"/r", "u"}});
  EXPECT_FALSE(changed.changedNothing());
  EXPECT_NE(same.hash(), changed.hash());
  EXPECT_EQ(same.hash(), turn("a", "w", "i", 0, 5, {{"/r", "t"}}, {{"/r", "t"}}).hash());
}

TEST(AgentTurn, Overlaps) {
  struct Case {
    const char* name;
    AgentTurn self, other;
    bool expected;
  } cases[] = {
      {"same item, overlapping times", turn("a", "w", "i", 0, 10), turn("b", "w", "i", 5, 15), false},
      {"same id", turn("a", "w", "i", 0, 10), turn("a", "w", "j", 5, 15), false},
      {"no common folder", turn("a", "w", "i", 0, 10), turn("b", "w", "j", 5, 15, {{"/s", "t"}}), false},
      {"open turn and a later one of another item", turn("a", "w", "i", 0, std::nullopt),
       turn("b", "w", "j", 50, std::nullopt), true},
      {"other ended before", turn("a", "w", "i", 10, 20), turn("b", "w", "j", 0, 5), false},
      {"touching turns", turn("a", "w", "i", 0, 10), turn("b", "w", "j", 10, 20), false},
      {"other starts inside", turn("a", "w", "i", 0, 10), turn("b", "x", "j", 9, 20), true},
      {"open until now only", turn("a", "w", "i", 0, std::nullopt), turn("b", "w", "j", 100, 120), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.self.overlaps(c.other, at(100)), c.expected) << c.name;
}

TEST(AgentTurn, ShortPrompt) {
  const std::string seventyTwo(72, 'a');
  std::string accented;
  for (int i = 0; i < 72; ++i) accented += "e\u0301";
  struct Case {
    const char* name;
    std::optional<std::string> prompt;
    std::optional<std::string> expected;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"two empty lines then words between blanks", "\n\n  \tfix the build  \nmore", "fix the build"},
      {"CR LF", "\r\nfirst\r\nsecond", "first"},
      {"line separator", "one\u2028two", "one"},
      {"exactly 72", seventyTwo, seventyTwo},
      {"73 becomes 71 and an ellipsis", seventyTwo + "b", std::string(71, 'a') + "\u2026"},
      {"only newlines", "\n\r\n\n", std::nullopt},
      {"a first line of blanks does not fall through", "   \nsecond", std::nullopt},
      {"72 characters of two scalars each", accented, accented},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentTurn::shortPrompt(c.prompt), c.expected) << c.name;
}

TEST(AgentTurns, Trimmed) {
  std::vector<AgentTurn> five{turn("1", "w", "i", 0, std::nullopt), turn("2", "w", "i", 1, 2),
                              turn("3", "w", "i", 3, 4), turn("4", "w", "i", 5, 6), turn("5", "w", "i", 7, 8)};
  EXPECT_EQ(ids(AgentTurns::trimmed(five, at(10), 1000, 2)), (std::vector<std::string>{"4", "5"}));
  EXPECT_TRUE(AgentTurns::trimmed(five, at(10), 1000, 0).empty());

  // An open turn survives any age; ended ones go at their age; a future end stays.
  std::vector<AgentTurn> aged{turn("open", "w", "i", 0, std::nullopt), turn("old", "w", "i", 0, 10),
                              turn("edge", "w", "i", 0, 50), turn("young", "w", "i", 0, 90),
                              turn("future", "w", "i", 0, 200)};
  EXPECT_EQ(ids(AgentTurns::trimmed(aged, at(100), 50, 10)), (std::vector<std::string>{"open", "young", "future"}));

  // Workspaces are counted apart; the order stays.
  std::vector<AgentTurn> mixed{turn("a1", "a", "i", 0, 1), turn("b1", "b", "j", 0, 1), turn("a2", "a", "i", 0, 1),
                               turn("b2", "b", "j", 0, 1), turn("a3", "a", "i", 0, 1)};
  EXPECT_EQ(ids(AgentTurns::trimmed(mixed, at(10), 1000, 1)), (std::vector<std::string>{"b2", "a3"}));
}

TEST(AgentTurns, Resolving) {
  std::vector<AgentTurn> turns{
      turn("changed", "w", "i", 0, 5, {{"/r", "t1"}}, {{"/r", "t2"}}),
      turn("other", "x", "j", 6, std::nullopt),
      turn("nothing", "w", "i", 10, 15, {{"/r", "t2"}}, {{"/r", "t2"}}),
  };
  auto latest = AgentTurns::resolving(turns, {ChangesScope::LatestTurn{}}, "w");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->id, "changed");
  EXPECT_EQ(AgentTurns::resolving(turns, {ChangesScope::LatestTurn{}}, "x")->id, "other");
  EXPECT_FALSE(AgentTurns::resolving(turns, {ChangesScope::LatestTurn{}}, "none"));

  turns.push_back(turn("open", "w", "i", 20, std::nullopt, {{"/r", "t2"}}, {{"/r", "t2"}}));
  EXPECT_EQ(AgentTurns::resolving(turns, {ChangesScope::LatestTurn{}}, "w")->id, "open");

  // A named turn is found in any workspace.
  EXPECT_EQ(AgentTurns::resolving(turns, {ChangesScope::Turn{"other"}}, "w")->id, "other");
  EXPECT_FALSE(AgentTurns::resolving(turns, {ChangesScope::Turn{"missing"}}, "w"));
  EXPECT_FALSE(AgentTurns::resolving(turns, {ChangesScope::SinceCommit{}}, "w"));
  EXPECT_FALSE(AgentTurns::resolving(turns, {ChangesScope::Branch{}}, "w"));
  EXPECT_NE(ChangesScope{ChangesScope::Turn{"a"}}, ChangesScope{ChangesScope::Turn{"b"}});
}

class TurnStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path file = dir / "state" / "turns.json";
  TurnStore store{file};
};

TEST_F(TurnStoreTest, RoundTripInItsStoredForm) {
  AgentTurn open = turn("t-1", "w", "i", 1'700'000'000, std::nullopt, {{"/Users/me/repo", "abc"}});
  AgentTurn ended = turn("t-2", "w", "i", 1'700'000'100, 1'700'000'200, {{"/a", "1"}}, {{"/a", "2"}});
  ended.prompt = "fix it";
  ASSERT_TRUE(store.save({open, ended}));
  const std::string text = test::readFile(file);
  const std::string first = text.substr(0, text.find('}') + 1);
  EXPECT_EQ(first.find("\"prompt\""), std::string::npos) << text;
  EXPECT_EQ(first.find("\"ended\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"/Users/me/repo\""), std::string::npos) << text;  // slashes plain
  EXPECT_NE(text.find("\"2023-11-14T22:13:20Z\""), std::string::npos) << text;
  // Pretty-printed, members sorted.
  EXPECT_NE(text.find('\n'), std::string::npos);
  EXPECT_LT(text.find("\"endTrees\""), text.find("\"id\""));
  EXPECT_LT(text.find("\"startTrees\""), text.find("\"started\""));

  auto loaded = store.load();
  EXPECT_EQ(loaded.turns, (std::vector<AgentTurn>{open, ended}));
  EXPECT_FALSE(loaded.damaged);
}

TEST_F(TurnStoreTest, FractionsOfASecondAreDropped) {
  AgentTurn t = turn("t", "w", "i", 0, std::nullopt);
  t.started = at(1'700'000'000) + std::chrono::milliseconds(750);
  ASSERT_TRUE(store.save({t}));
  EXPECT_EQ(store.load().turns.at(0).started, at(1'700'000'000));
}

TEST_F(TurnStoreTest, NothingToReadIsAnEmptyListAndNoDamage) {
  EXPECT_EQ(store.load(), TurnStore::Loaded{});
  fs::create_directories(file.parent_path());
  dir.write("state/turns.json", "");
  EXPECT_EQ(store.load(), TurnStore::Loaded{});
  EXPECT_TRUE(fs::exists(file));
}

// A list that is not whole holds the person's turns: it is kept aside, reported,
// and the next save writes a new file beside it.
TEST_F(TurnStoreTest, ADamagedFileIsSetAsideAndNeverOverwritten) {
  const std::string good = R"({"id":"a","workspace":"w","item":"i","title":"t","started":"2024-01-01T00:00:00Z","startTrees":{},"endTrees":{}})";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"an object, not an array", "{}"},
      {"an element lacking started", "[" + good + R"(,{"id":"b","workspace":"w","item":"i","title":"t","startTrees":{},"endTrees":{}}])"},
      {"a date with a fraction", R"([{"id":"a","workspace":"w","item":"i","title":"t","started":"2024-01-01T00:00:00.5Z","startTrees":{},"endTrees":{}}])"},
      {"a tree id that is a number", R"([{"id":"a","workspace":"w","item":"i","title":"t","started":"2024-01-01T00:00:00Z","startTrees":{"/r":1},"endTrees":{}}])"},
      // Dates are UTC in whole seconds, within the clock's range: a year past
      // it is no date, never one wrapped round into another century.
      {"a date with an offset", R"([{"id":"a","workspace":"w","item":"i","title":"t","started":"2024-01-01T02:00:00+02:00","startTrees":{},"endTrees":{}}])"},
      {"an end with a leap second", R"([{"id":"a","workspace":"w","item":"i","title":"t","started":"2024-01-01T00:00:00Z","ended":"2024-06-30T23:59:60Z","startTrees":{},"endTrees":{}}])"},
      {"a year past the clock", R"([{"id":"a","workspace":"w","item":"i","title":"t","started":"4052-01-02T03:04:05Z","startTrees":{},"endTrees":{}}])"},
      {"cut short", "[" + good.substr(0, 40)},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "state");
    dir.write("state/turns.json", c.text);
    auto loaded = store.load();
    EXPECT_TRUE(loaded.turns.empty()) << c.name;
    ASSERT_EQ(loaded.damaged, fs::path(file.string() + ".damaged")) << c.name;
    EXPECT_EQ(test::readFile(*loaded.damaged), c.text) << c.name;
    ASSERT_TRUE(store.save({turn("new", "w", "i", 0, std::nullopt)})) << c.name;
    EXPECT_EQ(test::readFile(*loaded.damaged), c.text) << c.name;
  }

  // An earlier damaged file is not replaced by a later one.
  dir.write("state/turns.json", "not json");
  EXPECT_EQ(store.load().damaged, fs::path(file.string() + ".damaged-2"));
  EXPECT_EQ(test::readFile(dir / "state/turns.json.damaged-2"), "not json");

  // A save without a load first keeps the damaged file too.
  dir.write("state/turns.json", "[1]");
  ASSERT_TRUE(store.save({}));
  EXPECT_EQ(test::readFile(dir / "state/turns.json.damaged-3"), "[1]");
  EXPECT_EQ(store.load(), TurnStore::Loaded{});
}

// Runs a save of another writer right after the load's first read opened
// the damaged file, before the load takes the lock to move it aside.
class SaveAfterTheFirstOpen : public FileCalls {
 public:
  explicit SaveAfterTheFirstOpen(std::function<void()> save) : save_(std::move(save)) {}
  int open(const char* path, int flags, mode_t mode) const override {
    const int fd = FileCalls::open(path, flags, mode);
    if (!done_) {
      done_ = true;
      save_();
    }
    return fd;
  }

 private:
  std::function<void()> save_;
  mutable bool done_ = false;
};

// A load that read a damaged file moves it aside only while it is still that
// file: a list another writer saved in its place meanwhile is read, never
// moved aside in its turn.
TEST_F(TurnStoreTest, ALoadNeverMovesAsideTheListSavedSinceItsRead) {
  dir.write("state/turns.json", "[garbage");
  TurnStore other(file);
  const SaveAfterTheFirstOpen calls([&] { ASSERT_TRUE(other.save({turn("saved", "w", "i", 0, std::nullopt)})); });
  auto loaded = TurnStore(file, &calls).load();
  EXPECT_EQ(ids(loaded.turns), std::vector<std::string>{"saved"});
  EXPECT_FALSE(loaded.damaged);
  EXPECT_EQ(ids(TurnStore(file).load().turns), std::vector<std::string>{"saved"});
  // The damaged file the other writer's save moved aside, and nothing more.
  EXPECT_EQ(test::readFile(file.string() + ".damaged"), "[garbage");
  EXPECT_FALSE(fs::exists(file.string() + ".damaged-2"));
}

TEST_F(TurnStoreTest, ADamagedFileThatCannotBeMovedIsNotOverwritten) {
  dir.write("state/turns.json", "[garbage");
  // Every name for a kept copy is taken.
  dir.write("state/turns.json.damaged", "");
  for (int n = 2; n <= 100; ++n) dir.write("state/turns.json.damaged-" + std::to_string(n), "");
  auto loaded = store.load();
  EXPECT_TRUE(loaded.turns.empty());
  EXPECT_EQ(loaded.damaged, file);
  EXPECT_FALSE(store.save({}));
  EXPECT_EQ(test::readFile(file), "[garbage");
}

// Makes every new descriptor of the process fail with EMFILE while it lives.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

 private:
  rlimit saved_{};
};

// A list that could not be read says nothing about its bytes: it is reported,
// neither set aside nor written over, and reads whole once the cause is gone.
TEST_F(TurnStoreTest, AFileThatCouldNotBeReadIsLeftAlone) {
  ASSERT_TRUE(store.save({turn("kept", "w", "i", 0, std::nullopt)}));
  const std::string before = test::readFile(file);
  TurnStore::Loaded loaded;
  bool saved = true;
  {
    NoDescriptorsLeft full;
    loaded = store.load();
    saved = store.save({});
  }
  EXPECT_TRUE(loaded.turns.empty());
  EXPECT_EQ(loaded.damaged, std::nullopt);
  ASSERT_TRUE(loaded.unreadable);
  EXPECT_EQ(loaded.unreadable->code, EMFILE);
  EXPECT_FALSE(saved);
  EXPECT_EQ(test::readFile(file), before);
  EXPECT_FALSE(fs::exists(file.string() + ".damaged"));
  EXPECT_EQ(store.load().turns, (std::vector<AgentTurn>{turn("kept", "w", "i", 0, std::nullopt)}));
}

TEST_F(TurnStoreTest, APipeAtThePlaceDoesNotHang) {
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto loaded = store.load();
  EXPECT_TRUE(loaded.turns.empty());
  EXPECT_TRUE(loaded.damaged);
}

// The temporary files of the turns file in its folder.
std::vector<std::string> temporariesBeside(const fs::path& file) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("." + file.filename().string() + ".") && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

// Saves killed while they write leave temporary files (each as large as the
// list); the next save removes them all, whoever left them, and the file
// holds a whole list every time. Names that merely look alike stay.
TEST_F(TurnStoreTest, KilledSavesLeaveNothingTheNextSaveDoesNotSweep) {
  std::vector<AgentTurn> turns;
  for (int i = 0; i < 1500; ++i) {
    AgentTurn t = turn("t-" + std::to_string(i), "w", "i", 1'700'000'000 + i, std::nullopt, {{"/r", "tree"}});
    t.prompt = std::string(300, 'p');
    turns.push_back(std::move(t));
  }
  ASSERT_TRUE(store.save(turns));
  std::size_t leftBehind = 0;
  for (int kill = 0; kill < 16; ++kill) {
    int started[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        (void)::write(started[1], "s", 1);
        (void)store.save(turns);
      }
    }
    ::close(started[1]);
    char mark = 0;
    // Killed just after a save began, the kill lands somewhere in it.
    ASSERT_EQ(::read(started[0], &mark, 1), 1);
    if (kill % 2 == 1) {
      ASSERT_EQ(::read(started[0], &mark, 1), 1);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(started[0]);
    leftBehind = std::max(leftBehind, temporariesBeside(file).size());
    EXPECT_EQ(store.load().turns.size(), turns.size()) << "kill " << kill;
  }
  // One a killed save surely left, and names that are no temporary of the file.
  dir.write("state/.turns.json.0123ABCD.tmp", "partial");
  const std::vector<std::string> others{".turns.json.0123abcd.tmp", ".turns.json.keep", "turns.json.0123ABCD.tmp"};
  for (const std::string& name : others) dir.write("state/" + name, "not ours");
  ASSERT_TRUE(store.save(turns));
  EXPECT_EQ(temporariesBeside(file), std::vector<std::string>{".turns.json.0123abcd.tmp"})
      << "at most " << leftBehind << " were left at once";
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(file.parent_path() / name)) << name;
  EXPECT_EQ(store.load().turns, turns);
}

// A list written as "id" or "id:title" words.
std::vector<AgentTurn> listOf(const std::string& words) {
  std::vector<AgentTurn> turns;
  std::istringstream in(words);
  std::string word;
  int n = 0;
  while (in >> word) {
    const auto colon = word.find(':');
    AgentTurn t = turn(word.substr(0, colon), "w", "i", 1'700'000'000 + n++, std::nullopt);
    if (colon != std::string::npos) t.title = word.substr(colon + 1);
    turns.push_back(std::move(t));
  }
  return turns;
}

std::string wordsOf(const std::vector<AgentTurn>& turns) {
  std::string words;
  for (const AgentTurn& t : turns) {
    if (!words.empty()) words += ' ';
    words += t.title == "title" ? t.id : t.id + ":" + t.title;
  }
  return words;
}

struct TwoWriters {
  std::string name;
  std::string start;  // the file, which both writers load
  // Each save in order: 'a' or 'b' (the writers), 'c' (a store that never
  // loaded), 'x' (the file removed, no list), 'h' (the file written by hand
  // with these words) or 'r' (a loads again while no descriptor is left, so
  // gets no list).
  std::vector<std::pair<char, std::string>> saves;
  std::string expected;
};

void PrintTo(const TwoWriters& c, std::ostream* out) { *out << c.name; }

class TurnStoreWriters : public ::testing::TestWithParam<TwoWriters> {};

// Two writers each load the file, change their own copy of the list and save
// it: the file ends with both writers' changes, by the rule save states.
TEST_P(TurnStoreWriters, EachSaveKeepsTheOtherWritersChanges) {
  const TwoWriters& c = GetParam();
  test::TempDir dir;
  const fs::path file = dir / "turns.json";
  ASSERT_TRUE(TurnStore(file).save(listOf(c.start)));
  TurnStore a(file), b(file), fresh(file);
  ASSERT_EQ(wordsOf(a.load().turns), c.start);
  ASSERT_EQ(wordsOf(b.load().turns), c.start);
  for (const auto& [writer, words] : c.saves) {
    if (writer == 'x') {
      fs::remove(file);
      continue;
    }
    if (writer == 'h') {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << TurnStore::encoded(listOf(words)).value();
      continue;
    }
    if (writer == 'r') {
      NoDescriptorsLeft full;
      ASSERT_TRUE(a.load().unreadable);
      continue;
    }
    TurnStore& store = writer == 'a' ? a : writer == 'b' ? b : fresh;
    ASSERT_TRUE(store.save(listOf(words))) << writer << " " << words;
  }
  EXPECT_EQ(wordsOf(TurnStore(file).load().turns), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnStoreWriters,
    ::testing::Values(
        TwoWriters{"DisjointAdds", "t1", {{'a', "t1 a1"}, {'b', "t1 b1"}}, "t1 a1 b1"},
        TwoWriters{"EachSavesAgain", "t1", {{'a', "t1 a1"}, {'b', "t1 b1"}, {'a', "t1 a1 a2"}}, "t1 a1 b1 a2"},
        TwoWriters{"OneRemovesTheOtherChangesAnother", "t1 t2", {{'a', "t2"}, {'b', "t1 t2:b"}}, "t2:b"},
        TwoWriters{"BothChangeOneTurnTheLastSaveWins", "t1 t2", {{'a', "t1:a t2"}, {'b', "t1:b t2"}}, "t1:b t2"},
        TwoWriters{"ARemovalWinsOverAnEarlierChange", "t1 t2", {{'b', "t1:b t2"}, {'a', "t2"}}, "t2"},
        TwoWriters{"ARemovalWinsOverALaterChange", "t1 t2", {{'a', "t2"}, {'b', "t1:b t2"}}, "t2"},
        TwoWriters{"BothAddOneTurnTheLastSaveWins", "", {{'a', "n:a"}, {'b', "n:b"}}, "n:b"},
        TwoWriters{"OneTrimsWhileTheOtherAdds", "t1 t2 t3", {{'a', "t3"}, {'b', "t1 t2 t3 b1"}}, "t3 b1"},
        TwoWriters{"AnUnchangedListChangesNothing", "t1 t2", {{'a', "t1 t2:a a1"}, {'b', "t1 t2"}}, "t1 t2:a a1"},
        TwoWriters{"AStoreThatNeverLoadedRemovesNothing", "t1 t2", {{'c', "c1 t2:c"}}, "t1 t2:c c1"},
        TwoWriters{"AFileGoneHoldsNoListSoTheWholeListIsWritten", "t1 t2", {{'x', ""}, {'a', "t1 a1"}}, "t1 a1"},
        // The caller was given no list: what it saves next removes nothing.
        TwoWriters{"AListThatCouldNotBeReadRemovesNothing", "t1 t2", {{'r', ""}, {'a', "a1"}}, "t1 t2 a1"},
        // Turns the caller did not change stay as the file has them, a second of one id too.
        TwoWriters{"AnIdTwiceInTheFileStaysWhenUnchanged", "t1 t2", {{'h', "t1 t2 t2:x"}, {'a', "t1 t2 a1"}},
                   "t1 t2 t2:x a1"},
        TwoWriters{"AnIdTwiceInTheFileIsOneTurnTheCallerChanges", "t1 t2", {{'h', "t1 t2 t2:x"}, {'a', "t1 t2:a"}},
                   "t1 t2:a"}),
    [](const ::testing::TestParamInfo<TwoWriters>& param) { return param.param.name; });

// Two processes, each adding its turns one save at a time to the list it
// loaded once: the file ends with every turn of both.
TEST(TurnStoreTwoProcesses, EveryTurnOfBothIsKept) {
  test::TempDir dir;
  const fs::path file = dir / "turns.json";
  ASSERT_TRUE(TurnStore(file).save(listOf("t1")));
  int start[2];
  ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  for (char writer : {'a', 'b'}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      char go = 0;
      (void)::read(start[0], &go, 1);
      TurnStore store(file);
      std::vector<AgentTurn> turns = store.load().turns;
      for (int n = 0; n < 30; ++n) {
        turns.push_back(listOf(std::string(1, writer) + std::to_string(n)).front());
        if (!store.save(turns)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::set<std::string> found;
  for (const AgentTurn& t : TurnStore(file).load().turns) found.insert(t.id);
  EXPECT_EQ(found.size(), 61u);
}


TEST(ChangesScope, EightCasesComparedAndHashedByCaseAndPayload) {
  WorkLine line;
  line.root = "/r";
  line.branch = "feature";
  line.tip = "abc";
  WorkLine other = line;
  other.branch = "fix";
  const std::vector<ChangesScope> scopes = {
      {ChangesScope::SinceCommit{}},    {ChangesScope::LatestTurn{}}, {ChangesScope::Turn{"t1"}},
      {ChangesScope::Turn{"t2"}},       {ChangesScope::Branch{}},     {ChangesScope::RecentCommits{}},
      {ChangesScope::OtherWork{}},      {ChangesScope::Work{line}},   {ChangesScope::Work{other}},
  };
  EXPECT_EQ(std::variant_size_v<decltype(ChangesScope::value)>, 8u);
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    for (std::size_t j = 0; j < scopes.size(); ++j) EXPECT_EQ(scopes[i] == scopes[j], i == j) << i << " " << j;
    ChangesScope copy = scopes[i];
    EXPECT_EQ(copy.hash(), scopes[i].hash());
  }
  EXPECT_NE(scopes[7].hash(), scopes[8].hash());
}

}  // namespace
}  // namespace agent_turn_test
}  // namespace vesk
