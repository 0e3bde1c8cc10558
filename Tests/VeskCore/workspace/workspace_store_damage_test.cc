// The store meets damaged files and a process killed in the middle of saving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "VeskCore/workspace/workspace_store.h"
#include "store_fixtures.h"
#include "support/expected_error.h"

namespace vesk {
namespace workspace_store_damage_test {
namespace {

using testing::changed;
using testing::shown;
using testing::snapshotOf;
using testing::Strings;
using testing::tagged;
using testing::tagsOf;
using testing::treeOf;
namespace fs = std::filesystem;

std::vector<Workspace> generation(const std::string& tag, int count = 3) {
  std::vector<Workspace> all;
  for (int n = 1; n <= count; ++n) all.push_back(tagged("w-" + std::to_string(n), tag));
  return all;
}

// Two workspaces and a third, "big", whose layout of 4,000 tabs is larger
// than the file size limits the tests set.
std::vector<Workspace> withBigLayout() {
  Workspace big = tagged("big", "t2");
  for (int n = 0; n < 4000; ++n) big.items.push_back(testing::fileTab("i-" + std::to_string(n), "/work/big/t2/f"));
  std::vector<Workspace> all = generation("t2", 2);
  all.push_back(std::move(big));
  return all;
}

enum class Target { index, layout };
enum class Damage { truncated, zeroFilled, emptied, folder };

struct DamageCase {
  std::string name;
  Target target;
  Damage damage;
  unsigned seed = 0;
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

// What a damaged file holds afterwards; nothing for a folder in its place.
std::optional<std::string> damage(const fs::path& file, Damage kind, unsigned seed) {
  std::string bytes = test::readFile(file);
  switch (kind) {
    case Damage::truncated: {
      std::mt19937 random(seed);
      bytes.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random));
      break;
    }
    case Damage::zeroFilled:
      bytes.assign(bytes.size(), '\0');
      break;
    case Damage::emptied:
      bytes.clear();
      break;
    case Damage::folder:
      fs::remove(file);
      fs::create_directories(file);
      return std::nullopt;
  }
  fs::remove(file);
  std::ofstream(file, std::ios::binary) << bytes;
  return bytes;
}

class WorkspaceStoreDamage : public ::testing::TestWithParam<DamageCase> {
 protected:
  // Saved twice: the last-good copy holds "t1", the files "t2".
  void SetUp() override {
    WorkspaceStore store(dir());
    ASSERT_TRUE(store.save(snapshotOf(generation("t1"), "w-1")));
    ASSERT_TRUE(store.save(snapshotOf(generation("t2"), "w-1")));
  }
  fs::path dir() const { return temp_.path() / "store"; }
  fs::path at(std::string_view name) const { return dir() / name; }

  test::TempDir temp_;
};

TEST_P(WorkspaceStoreDamage, TheDamagedFileIsSetAsideAndTheLastGoodCopyStandsIn) {
  const DamageCase& c = GetParam();
  const fs::path file = c.target == Target::index ? at("workspaces.json") : at("layouts/w-2.json");
  std::optional<std::string> left = damage(file, c.damage, c.seed);
  temp_.write("store/layouts/w-9.json", test::readFile(at("layouts/w-1.json")));

  WorkspaceStore store(dir());
  auto loaded = store.loadRecovering();
  EXPECT_TRUE(loaded.damaged);
  ASSERT_TRUE(loaded.snapshot);
  ASSERT_EQ(loaded.snapshot->workspaces.size(), 3u) << shown(loaded.snapshot);
  std::vector<std::set<std::string>> tags;
  for (const auto& w : loaded.snapshot->workspaces) tags.push_back(tagsOf(w));
  std::set<std::string> t1{"t1"}, t2{"t2"};
  if (c.target == Target::index) {
    // The last-good index names the workspaces; their layout files are the newest that read.
    EXPECT_EQ(loaded.snapshot->workspaces[1].name, "project t1");
    EXPECT_EQ(tags, (std::vector<std::set<std::string>>{t2, t2, t2}));
    if (left) {
      EXPECT_EQ(test::readFile(at("workspaces.corrupt.json")), *left);
    }
    EXPECT_TRUE(fs::is_regular_file(at("layouts.corrupt/w-2.json")));
  } else {
    EXPECT_EQ(loaded.snapshot->workspaces[1].name, "project t2");
    EXPECT_EQ(tags, (std::vector<std::set<std::string>>{t2, t1, t2}));
    if (left) {
      EXPECT_EQ(test::readFile(at("w-2.layout.corrupt.json")), *left);
    }
  }
  // The damaged file stays as it was until a save.
  if (left) {
    EXPECT_EQ(test::readFile(file), *left);
  } else {
    EXPECT_TRUE(fs::is_directory(file));
  }

  auto before = treeOf(dir());
  auto result = store.save(snapshotOf(generation("t3"), "w-1"));
  if (c.damage == Damage::folder && c.target == Target::index) {
    // Nothing is written over an index that cannot be read.
    ASSERT_FALSE(result);
    EXPECT_EQ(test::errorOf(result).description(), "read " + file.string() + ": Is a directory");
    EXPECT_EQ(changed(before, treeOf(dir())), Strings{});
    return;
  }
  if (c.damage == Damage::folder) {
    // The folder stops only its own layout file.
    ASSERT_FALSE(result);
    EXPECT_EQ(test::errorOf(result).system.call, "rename");
    EXPECT_EQ(tagsOf(WorkspaceStore(dir()).load()->workspaces[2]), std::set<std::string>{"t3"});
  } else {
    ASSERT_TRUE(result) << test::errorOf(result).description();
    auto reloaded = WorkspaceStore(dir()).loadRecovering();
    EXPECT_FALSE(reloaded.damaged);
    EXPECT_EQ(tagsOf(reloaded.snapshot->workspaces[1]), std::set<std::string>{"t3"});
    if (left && c.target == Target::layout) {
      EXPECT_EQ(test::readFile(at("w-2.layout.corrupt.json")), *left);
    }
  }
  // A save after a damaged load removes no layout file: it may be all that is left of a workspace.
  EXPECT_TRUE(fs::exists(at("layouts/w-9.json")));
  if (c.damage == Damage::folder && c.target == Target::layout) {
    // The folder stops that one save only: the next save without its
    // workspace, and one after the folder is gone, are whole.
    EXPECT_FALSE(fs::exists(at("saving.json")));
    std::vector<Workspace> without = generation("t4");
    without.erase(without.begin() + 1);
    auto saved = WorkspaceStore(dir()).save(snapshotOf(without, "w-1"));
    EXPECT_TRUE(saved) << test::errorOf(saved).description();
    fs::remove(file);
    saved = WorkspaceStore(dir()).save(snapshotOf(generation("t5"), "w-1"));
    ASSERT_TRUE(saved) << test::errorOf(saved).description();
    auto reloaded = WorkspaceStore(dir()).loadRecovering();
    EXPECT_FALSE(reloaded.damaged);
    ASSERT_TRUE(reloaded.snapshot);
    for (const auto& w : reloaded.snapshot->workspaces) EXPECT_EQ(tagsOf(w), std::set<std::string>{"t5"}) << w.id;
  }
}

std::vector<DamageCase> damageCases() {
  std::vector<DamageCase> cases;
  for (auto [target, prefix] : {std::pair{Target::index, "Index"}, std::pair{Target::layout, "Layout"}}) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
      cases.push_back({std::string(prefix) + "TruncatedSeed" + std::to_string(seed), target, Damage::truncated, seed});
    }
    cases.push_back({std::string(prefix) + "ZeroFilled", target, Damage::zeroFilled});
    cases.push_back({std::string(prefix) + "Emptied", target, Damage::emptied});
    cases.push_back({std::string(prefix) + "FolderInItsPlace", target, Damage::folder});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkspaceStoreDamage, ::testing::ValuesIn(damageCases()),
                         [](const ::testing::TestParamInfo<DamageCase>& param) { return param.param.name; });

class WorkspaceStoreRecovery : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "store"; }
  fs::path at(std::string_view name) const { return dir() / name; }
  test::TempDir temp_;
};

TEST_F(WorkspaceStoreRecovery, WithoutAUsableLastGoodIndexADamagedIndexLoadsNothing) {
  temp_.write("store/workspaces.json", "{\"version\":1,");
  auto loaded = WorkspaceStore(dir()).loadRecovering();
  EXPECT_TRUE(loaded.damaged);
  EXPECT_FALSE(loaded.snapshot);
  EXPECT_EQ(test::readFile(at("workspaces.corrupt.json")), "{\"version\":1,");

  temp_.write("store/last-good/workspaces.json", "[]");
  loaded = WorkspaceStore(dir()).loadRecovering();
  EXPECT_TRUE(loaded.damaged);
  EXPECT_FALSE(loaded.snapshot);
}

TEST_F(WorkspaceStoreRecovery, ADamagedIndexTakesEachLayoutFromTheNewestCopyThatReads) {
  WorkspaceStore store(dir());
  ASSERT_TRUE(store.save(snapshotOf(generation("t1"))));
  ASSERT_TRUE(store.save(snapshotOf(generation("t2"))));
  temp_.write("store/workspaces.json", "garbage");
  temp_.write("store/layouts/w-2.json", "{\"items\":");
  fs::remove(at("layouts/w-3.json"));
  auto loaded = WorkspaceStore(dir()).loadRecovering();
  EXPECT_TRUE(loaded.damaged);
  ASSERT_TRUE(loaded.snapshot);
  std::vector<std::set<std::string>> tags;
  for (const auto& w : loaded.snapshot->workspaces) tags.push_back(tagsOf(w));
  EXPECT_EQ(tags, (std::vector<std::set<std::string>>{{"t2"}, {"t1"}, {"t1"}}));
  EXPECT_EQ(test::readFile(at("w-2.layout.corrupt.json")), "{\"items\":");
}

TEST_F(WorkspaceStoreRecovery, ASaveWithoutALoadKeepsADamagedIndexBeforeReplacingIt) {
  temp_.write("store/workspaces.json", std::string(40, '\0'));
  WorkspaceStore store(dir());
  ASSERT_TRUE(store.save(snapshotOf(generation("t1"))));
  EXPECT_EQ(test::readFile(at("workspaces.corrupt.json")), std::string(40, '\0'));
  EXPECT_EQ(store.savedVersion(), 1);
}

TEST_F(WorkspaceStoreRecovery, LayoutsArePrunedAgainOnlyAfterACleanLoad) {
  WorkspaceStore store(dir());
  ASSERT_TRUE(store.save(snapshotOf(generation("t1"))));
  temp_.write("store/layouts/w-2.json", "not json");
  ASSERT_TRUE(store.loadRecovering().damaged);
  ASSERT_TRUE(store.save(snapshotOf(generation("t2", 1))));
  EXPECT_TRUE(fs::exists(at("layouts/w-2.json")));
  EXPECT_TRUE(fs::exists(at("layouts/w-3.json")));

  ASSERT_FALSE(store.loadRecovering().damaged);
  ASSERT_TRUE(store.save(snapshotOf(generation("t2", 1))));
  EXPECT_FALSE(fs::exists(at("layouts/w-2.json")));
  EXPECT_FALSE(fs::exists(at("layouts/w-3.json")));
}

// An index that cannot be the store's at all: too large to read, or no file.
struct IndexInPlace {
  std::string name;
  bool regular;       // a file whose bytes are kept aside
  bool loadedFirst;   // the app loaded before saving
};

void PrintTo(const IndexInPlace& c, std::ostream* out) { *out << c.name; }

class WorkspaceStoreIndexInPlace : public WorkspaceStoreRecovery,
                                   public ::testing::WithParamInterface<IndexInPlace> {};

TEST_P(WorkspaceStoreIndexInPlace, LoadRecoversAndEverySaveAfterIsWhole) {
  const IndexInPlace& c = GetParam();
  WorkspaceStore store(dir());
  ASSERT_TRUE(store.save(snapshotOf(generation("t1"))));
  ASSERT_TRUE(store.save(snapshotOf(generation("t2"))));
  fs::remove(at("workspaces.json"));
  constexpr off_t kOversized = 70 * 1024 * 1024;
  if (c.regular) {
    temp_.write("store/workspaces.json", "{\"version\":1,\"workspaces\":[");
    ASSERT_EQ(::truncate(at("workspaces.json").c_str(), kOversized), 0);
  } else {
    ASSERT_EQ(::mkfifo(at("workspaces.json").c_str(), 0600), 0);
  }

  WorkspaceStore app(dir());
  if (c.loadedFirst) {
    auto loaded = app.loadRecovering();
    EXPECT_TRUE(loaded.damaged);
    ASSERT_TRUE(loaded.snapshot);
    EXPECT_EQ(loaded.snapshot->workspaces[0].name, "project t1");
  }
  for (const char* tag : {"t3", "t4"}) {
    auto saved = app.save(snapshotOf(generation(tag)));
    ASSERT_TRUE(saved) << tag << ": " << test::errorOf(saved).description();
  }
  if (c.regular) {
    EXPECT_EQ(fs::file_size(at("workspaces.corrupt.json")), static_cast<std::uintmax_t>(kOversized));
  }
  auto reloaded = WorkspaceStore(dir()).loadRecovering();
  EXPECT_FALSE(reloaded.damaged);
  ASSERT_TRUE(reloaded.snapshot);
  for (const auto& w : reloaded.snapshot->workspaces) {
    EXPECT_EQ(w.name, "project t4");
    EXPECT_EQ(tagsOf(w), std::set<std::string>{"t4"});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkspaceStoreIndexInPlace,
                         ::testing::Values(IndexInPlace{"OversizedLoaded", true, true},
                                           IndexInPlace{"OversizedNotLoaded", true, false},
                                           IndexInPlace{"PipeLoaded", false, true},
                                           IndexInPlace{"PipeNotLoaded", false, false}),
                         [](const ::testing::TestParamInfo<IndexInPlace>& param) { return param.param.name; });

// Each damaged load keeps the layout folder it met beside the copies of
// earlier damage, so the tabs of workspaces lost with an earlier index stay;
// the same folder again is kept once.
TEST_F(WorkspaceStoreRecovery, EveryDifferentLayoutFolderADamagedLoadMeetsIsKeptAsWell) {
  ASSERT_TRUE(WorkspaceStore(dir()).save(snapshotOf(generation("t1"))));
  const std::string first = test::readFile(at("layouts/w-1.json"));
  temp_.write("store/workspaces.json", "damage 1");
  EXPECT_TRUE(WorkspaceStore(dir()).loadRecovering().damaged);
  ASSERT_TRUE(WorkspaceStore(dir()).save(snapshotOf(generation("t2"))));
  const std::string second = test::readFile(at("layouts/w-1.json"));
  ASSERT_NE(first, second);
  for (const char* damage : {"damage 2", "damage 3"}) {
    temp_.write("store/workspaces.json", damage);
    EXPECT_TRUE(WorkspaceStore(dir()).loadRecovering().damaged);
  }
  EXPECT_EQ(test::readFile(at("layouts.corrupt/w-1.json")), first);
  EXPECT_EQ(test::readFile(at("layouts.corrupt-2/w-1.json")), second);
  EXPECT_FALSE(fs::exists(at("layouts.corrupt-3")));
}

TEST_F(WorkspaceStoreRecovery, EveryDifferentDamagedIndexIsKeptAsWellAndTheCopiesAreBounded) {
  WorkspaceStore store(dir());
  auto damaged = [&](int n) { return "damage " + std::to_string(n); };
  // Saves without a load and loads alike keep what they find.
  temp_.write("store/workspaces.json", damaged(1));
  ASSERT_TRUE(store.save(snapshotOf(generation("t1"))));
  temp_.write("store/workspaces.json", damaged(2));
  ASSERT_TRUE(store.save(snapshotOf(generation("t2"))));
  temp_.write("store/workspaces.json", damaged(3));
  EXPECT_TRUE(WorkspaceStore(dir()).loadRecovering().damaged);
  // The same damage again is kept once.
  temp_.write("store/workspaces.json", damaged(2));
  EXPECT_TRUE(WorkspaceStore(dir()).loadRecovering().damaged);
  ASSERT_TRUE(store.save(snapshotOf(generation("t3"))));
  EXPECT_EQ(test::readFile(at("workspaces.corrupt.json")), damaged(1));
  EXPECT_EQ(test::readFile(at("workspaces.corrupt-2.json")), damaged(2));
  EXPECT_EQ(test::readFile(at("workspaces.corrupt-3.json")), damaged(3));
  EXPECT_FALSE(fs::exists(at("workspaces.corrupt-4.json")));

  // Past nine copies the newest one gives way; the first ones stay.
  for (int n = 4; n <= 12; ++n) {
    temp_.write("store/workspaces.json", damaged(n));
    ASSERT_TRUE(store.save(snapshotOf(generation("t" + std::to_string(n)))));
  }
  Strings copies;
  for (const auto& entry : fs::directory_iterator(dir())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("workspaces.corrupt")) copies.push_back(name + ": " + test::readFile(entry.path()));
  }
  std::sort(copies.begin(), copies.end());
  Strings expected{"workspaces.corrupt.json: " + damaged(1)};
  for (int n = 2; n <= 8; ++n) expected.push_back("workspaces.corrupt-" + std::to_string(n) + ".json: " + damaged(n));
  expected.push_back("workspaces.corrupt-9.json: " + damaged(12));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(copies, expected);
}

TEST_F(WorkspaceStoreRecovery, AMissingLayoutIsDamageAndItsLastGoodCopyStaysUntilASave) {
  WorkspaceStore store(dir());
  ASSERT_TRUE(store.save(snapshotOf(generation("t1"))));
  ASSERT_TRUE(store.save(snapshotOf(generation("t2"))));
  fs::remove(at("layouts/w-2.json"));
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    auto loaded = WorkspaceStore(dir()).loadRecovering();
    EXPECT_TRUE(loaded.damaged);
    ASSERT_TRUE(loaded.snapshot);
    std::vector<std::set<std::string>> tags;
    for (const auto& w : loaded.snapshot->workspaces) tags.push_back(tagsOf(w));
    EXPECT_EQ(tags, (std::vector<std::set<std::string>>{{"t2"}, {"t1"}, {"t2"}}));
    // A load that was not whole refreshes nothing.
    EXPECT_TRUE(fs::exists(at("last-good/layouts/w-2.json")));
    EXPECT_TRUE(test::readFile(at("last-good/layouts/w-1.json")) != test::readFile(at("layouts/w-1.json")));
  }
  auto loaded = store.loadRecovering();
  ASSERT_TRUE(store.save(*loaded.snapshot));
  EXPECT_FALSE(WorkspaceStore(dir()).loadRecovering().damaged);
}

// Saves generation after generation of the workspaces w-1 to w-4 and one of
// the writer's own ("w-a" or "w-b"), each tagged with the writer and the
// generation, until `stop`; answers how many saves failed.
int saveUntil(const WorkspaceStore& store, const std::string& writer, const std::atomic<bool>& stop) {
  int failed = 0;
  for (int n = 1; !stop; ++n) {
    std::string tag = writer + std::to_string(n);
    std::vector<Workspace> all = generation(tag, 4);
    all.insert(all.begin() + n % 5, tagged("w-" + writer, tag));
    if (!store.save(snapshotOf(std::move(all)))) ++failed;
  }
  return failed;
}

// Every workspace of a load comes from the save its index does.
void expectWhole(const WorkspaceStore::Loaded& loaded) {
  EXPECT_FALSE(loaded.damaged);
  ASSERT_TRUE(loaded.snapshot);
  ASSERT_EQ(loaded.snapshot->workspaces.size(), 5u);
  const std::string tag = loaded.snapshot->workspaces[0].name.substr(std::string("project ").size());
  for (const auto& w : loaded.snapshot->workspaces) {
    EXPECT_EQ(w.name, "project " + tag) << w.id;
    EXPECT_EQ(tagsOf(w), std::set<std::string>{tag}) << w.id;
  }
}

TEST_F(WorkspaceStoreRecovery, TwoProcessesSavingAtOnceNeverFailAndLeaveEveryWorkspaceWhole) {
  const fs::path done = temp_.path() / "done";
  std::vector<pid_t> writers;
  for (std::string writer : {"a", "b"}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<bool> stop{false};
      std::thread watch([&] {
        for (int n = 0; n < 1000 && !fs::exists(done); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
      });
      int failed = saveUntil(WorkspaceStore(dir()), writer, stop);
      watch.join();
      ::_exit(failed == 0 ? 0 : 3);
    }
    writers.push_back(child);
  }
  // Loads in the meantime see one save or another, never a mixture.
  while (!fs::exists(at("workspaces.json"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int n = 0; n < 5; ++n) expectWhole(WorkspaceStore(dir()).loadRecovering());
  temp_.write("done", "");
  for (pid_t child : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed: " << status;
  }
  expectWhole(WorkspaceStore(dir()).loadRecovering());
}

// Two threads of one app share one store value.
TEST_F(WorkspaceStoreRecovery, TwoThreadsSavingAtOnceNeverFailAndLeaveEveryWorkspaceWhole) {
  WorkspaceStore store(dir());
  std::atomic<bool> stop{false};
  int failed[2] = {0, 0};
  std::thread a([&] { failed[0] = saveUntil(store, "a", stop); });
  std::thread b([&] { failed[1] = saveUntil(store, "b", stop); });
  while (!fs::exists(at("workspaces.json"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int n = 0; n < 5; ++n) expectWhole(WorkspaceStore(dir()).loadRecovering());
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(failed[0] + failed[1], 0);
  expectWhole(WorkspaceStore(dir()).loadRecovering());
}

// A child saves generation after generation of ten workspaces, and one new
// workspace that replaces the last generation's, until it is killed; the load
// that follows finds each workspace whole, of the last generation saved or
// the one being saved, and nothing damaged.
TEST_F(WorkspaceStoreRecovery, AProcessKilledInTheMiddleOfSavingLeavesEveryWorkspaceWhole) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(dir());
    // Odd rounds refresh the last-good copy at every save, so kills land there too.
    WorkspaceStore::Options options;
    if (round % 2) options.lastGoodAge = std::chrono::seconds(0);

    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      WorkspaceStore store(dir(), options);
      for (int n = 1;; ++n) {
        std::vector<Workspace> all = generation("t" + std::to_string(n), 10);
        all.push_back(tagged("new-" + std::to_string(n), "t" + std::to_string(n)));
        if (!store.save(snapshotOf(std::move(all), "w-1"))) ::_exit(3);
        if (::write(progress[1], "s", 1) != 1) ::_exit(4);
      }
    }
    ::close(progress[1]);
    int saves = 0;
    char byte;
    while (saves < 3 + round && ::read(progress[0], &byte, 1) == 1) ++saves;
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;

    WorkspaceStore store(dir());
    auto loaded = store.loadRecovering();
    EXPECT_FALSE(loaded.damaged);
    ASSERT_TRUE(loaded.snapshot);
    ASSERT_EQ(loaded.snapshot->workspaces.size(), 11u);
    std::set<int> generations;
    for (const auto& w : loaded.snapshot->workspaces) {
      auto tags = tagsOf(w);
      ASSERT_EQ(tags.size(), 1u) << "a workspace mixes saves: " << w.id;
      generations.insert(std::stoi(tags.begin()->substr(1)));
      generations.insert(std::stoi(w.name.substr(std::string("project t").size())));
    }
    EXPECT_GE(*generations.begin(), saves);
    EXPECT_LE(*generations.rbegin() - *generations.begin(), 1) << "more than two saves seen";

    // The next save clears what the killed one left behind.
    ASSERT_TRUE(store.save(*loaded.snapshot));
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(at("layouts"))) files.insert(entry.path().filename().string());
    EXPECT_EQ(files.size(), 11u);
    EXPECT_FALSE(fs::exists(at("last-good.new")));
  }
}

// A save killed while it writes the layout of a new workspace (here by the
// file size limit) leaves the index it had: no workspace is listed whose
// layout was never written.
TEST_F(WorkspaceStoreRecovery, ASaveKilledBeforeANewLayoutIsWrittenListsNothingMissing) {
  ASSERT_TRUE(WorkspaceStore(dir()).save(snapshotOf(generation("t1", 2))));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit limit {64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)WorkspaceStore(dir()).save(snapshotOf(withBigLayout()));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

  auto loaded = WorkspaceStore(dir()).loadRecovering();
  EXPECT_FALSE(loaded.damaged);
  ASSERT_TRUE(loaded.snapshot);
  Strings ids;
  for (const auto& w : loaded.snapshot->workspaces) ids.push_back(w.id);
  EXPECT_EQ(ids, (Strings{"w-1", "w-2"}));
}

// A layout that cannot be written (the file size limit standing in for a
// full disk) keeps the entry the stored index has for its workspace, or
// none when the workspace is new: every later load finds what the index
// lists whole, and the other workspaces are saved.
TEST_F(WorkspaceStoreRecovery, AWorkspaceWhoseLayoutCannotBeWrittenKeepsItsStoredEntryOrNone) {
  struct Case {
    const char* name;
    bool storedBefore;
  } cases[] = {{"a new workspace", false}, {"a stored workspace", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    std::vector<Workspace> before = generation("t1", 2);
    if (c.storedBefore) before.push_back(tagged("big", "t1"));
    ASSERT_TRUE(WorkspaceStore(dir()).save(snapshotOf(before)));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto result = WorkspaceStore(dir()).save(snapshotOf(withBigLayout()));
      ::_exit(!result && test::errorOf(result).system.code == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    auto loaded = WorkspaceStore(dir()).loadRecovering();
    EXPECT_FALSE(loaded.damaged);
    ASSERT_TRUE(loaded.snapshot);
    Strings found;
    for (const auto& w : loaded.snapshot->workspaces) {
      const auto tags = tagsOf(w);
      found.push_back(w.id + " " + w.name + " " + (tags.size() == 1 ? *tags.begin() : "mixed"));
    }
    Strings expected{"w-1 project t2 t2", "w-2 project t2 t2"};
    if (c.storedBefore) expected.push_back("big project t1 t1");
    EXPECT_EQ(found, expected);
  }
}

// A save whose index cannot be written (the file size limit standing in for
// a full disk) after its layouts could be: the store keeps the previous
// index and layouts as one, never the older save's names and folders with
// the newer one's tabs.
TEST_F(WorkspaceStoreRecovery, AnIndexThatCannotBeWrittenLeavesThePreviousPair) {
  ASSERT_TRUE(WorkspaceStore(dir()).save(snapshotOf(generation("t1", 3))));
  std::vector<Workspace> next = generation("t2", 3);
  // Folders are the index's: it outgrows the limit, the layouts do not.
  for (Workspace& w : next) {
    for (int n = 0; n < 2000; ++n) w.folders.push_back("/work/a-folder-only-the-index-lists/" + std::to_string(n));
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = WorkspaceStore(dir()).save(snapshotOf(next));
    ::_exit(!result && test::errorOf(result).system.code == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto loaded = WorkspaceStore(dir()).loadRecovering();
  EXPECT_FALSE(loaded.damaged);
  ASSERT_TRUE(loaded.snapshot);
  Strings found;
  for (const auto& w : loaded.snapshot->workspaces) {
    const auto tags = tagsOf(w);
    found.push_back(w.id + " " + w.name + " " + (tags.size() == 1 ? *tags.begin() : "mixed"));
  }
  EXPECT_EQ(found, (Strings{"w-1 project t1 t1", "w-2 project t1 t1", "w-3 project t1 t1"}));
  // Nothing of the failed save is left beside the files.
  for (const auto& entry : fs::recursive_directory_iterator(dir())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}


// Runs `body` in a child process whose store calls kill it at the step
// numbered `killAt` (from 1); answers whether it died there (false: it
// finished before that step).
bool killedAtStep(int killAt, const std::function<void(const WorkspaceStore::Options&)>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    auto steps = std::make_shared<std::atomic<int>>(0);
    WorkspaceStore::Options options;
    options.lastGoodAge = std::chrono::seconds(0);  // refreshed at every save, so its steps are cut too
    options.afterStep = [steps, killAt](std::string_view) {
      if (++*steps == killAt) ::kill(::getpid(), SIGKILL);
    };
    body(options);
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return false;
}

// What a clean store gives back for a snapshot.
WorkspaceStore::Snapshot loadedBack(const fs::path& folder, const WorkspaceStore::Snapshot& snapshot) {
  EXPECT_TRUE(WorkspaceStore(folder).save(snapshot));
  auto loaded = WorkspaceStore(folder).load();
  EXPECT_TRUE(loaded);
  return loaded.value_or(WorkspaceStore::Snapshot{});
}

// A save killed at each of its steps in turn, and then the loads that finish
// it killed at each of theirs: every load gives the whole earlier save or,
// from its commit point on, the whole later one, never names or tabs of one
// with the other's; the next save leaves no file of the killed ones behind.
TEST_F(WorkspaceStoreRecovery, ASaveKilledAtAnyStepLoadsAsOneWholeSave) {
  const WorkspaceStore::Snapshot before = snapshotOf(generation("t1", 3), "w-1");
  std::vector<Workspace> changed = generation("t1", 3);
  changed[0] = tagged("w-1", "t2");   // its layout and its entry
  changed[2].name = "renamed";        // its entry only
  changed.erase(changed.begin() + 1);  // gone
  changed.push_back(tagged("w-4", "t2"));
  const WorkspaceStore::Snapshot after = snapshotOf(std::move(changed), "w-4");
  const WorkspaceStore::Snapshot older = loadedBack(temp_.path() / "older", before);
  const WorkspaceStore::Snapshot newer = loadedBack(temp_.path() / "newer", after);

  // The steps of one whole save, in order.
  std::vector<std::string> steps;
  {
    ASSERT_TRUE(WorkspaceStore(dir()).save(before));
    std::mutex guard;
    WorkspaceStore::Options options;
    options.lastGoodAge = std::chrono::seconds(0);
    options.afterStep = [&](std::string_view step) {
      std::lock_guard held(guard);
      steps.emplace_back(step);
    };
    WorkspaceStore store(dir(), options);
    ASSERT_TRUE(store.load());
    ASSERT_TRUE(store.save(after));
  }
  const auto commit = std::find(steps.begin(), steps.end(), "committed");
  ASSERT_NE(commit, steps.end());
  const int committedAt = static_cast<int>(commit - steps.begin()) + 1;
  ASSERT_GT(std::count(steps.begin(), steps.end(), "renamed"), 2);

  for (int killAt = 1; killAt <= static_cast<int>(steps.size()) + 1; ++killAt) {
    SCOPED_TRACE("killed after step " + std::to_string(killAt) + " of " + std::to_string(steps.size()));
    fs::remove_all(dir());
    ASSERT_TRUE(WorkspaceStore(dir()).save(before));
    const bool killed = killedAtStep(killAt, [&](const WorkspaceStore::Options& options) {
      WorkspaceStore store(dir(), options);
      if (!store.load() || !store.save(after)) ::_exit(3);
    });
    ASSERT_EQ(killed, killAt <= static_cast<int>(steps.size()));
    // Each load that is killed has taken one more step of the unfinished save.
    int killedLoads = 0;
    while (killedAtStep(1, [&](const WorkspaceStore::Options& options) {
      (void)WorkspaceStore(dir(), options).loadRecovering();
    })) {
      ASSERT_LT(++killedLoads, 100);
    }

    WorkspaceStore store(dir());
    auto loaded = store.loadRecovering();
    EXPECT_FALSE(loaded.damaged);
    ASSERT_TRUE(loaded.snapshot);
    const bool committed = killAt >= committedAt;
    EXPECT_TRUE(*loaded.snapshot == (committed ? newer : older))
        << "expected the " << (committed ? "later" : "earlier") << " save, got " << shown(loaded.snapshot);

    ASSERT_TRUE(store.save(*loaded.snapshot));
    std::set<std::string> layouts;
    for (const auto& entry : fs::directory_iterator(at("layouts"))) layouts.insert(entry.path().filename().string());
    EXPECT_EQ(layouts, (committed ? std::set<std::string>{"w-1.json", "w-3.json", "w-4.json"}
                                  : std::set<std::string>{"w-1.json", "w-2.json", "w-3.json"}));
    for (const auto& entry : fs::recursive_directory_iterator(dir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".tmp") || name == "saving.json") << entry.path();
    }
  }
}

// Fails the first flush of a folder once a save has renamed a staged file into place.
class FolderFlushFailsAfterARename : public FileCalls {
 public:
  int flush(int fd) const override {
    struct stat st {};
    if (armed && !failed && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      failed = true;
      errno = EIO;
      return -1;
    }
    return FileCalls::flush(fd);
  }
  mutable std::atomic<bool> armed{false};
  mutable std::atomic<bool> failed{false};
};

// The renames of a save are on the disk before the journal that would redo
// them goes: when the flush of their folder fails, the save stands (its
// journal is in place) and the journal stays for the next load to finish.
TEST_F(WorkspaceStoreRecovery, AFailedFlushAfterTheRenamesKeepsTheJournal) {
  const WorkspaceStore::Snapshot before = snapshotOf(generation("t1", 2), "w-1");
  const WorkspaceStore::Snapshot after = snapshotOf({tagged("w-1", "t2"), tagged("w-2", "t2")}, "w-2");
  const WorkspaceStore::Snapshot newer = loadedBack(temp_.path() / "newer", after);
  ASSERT_TRUE(WorkspaceStore(dir()).save(before));
  FolderFlushFailsAfterARename calls;
  WorkspaceStore::Options options;
  options.calls = &calls;
  options.afterStep = [&](std::string_view step) {
    if (step == "renamed") calls.armed = true;
  };
  ASSERT_TRUE(WorkspaceStore(dir(), options).save(after));
  ASSERT_TRUE(calls.failed);
  EXPECT_TRUE(fs::exists(at("saving.json")));

  auto loaded = WorkspaceStore(dir()).loadRecovering();
  EXPECT_FALSE(loaded.damaged);
  ASSERT_TRUE(loaded.snapshot);
  EXPECT_TRUE(*loaded.snapshot == newer) << shown(loaded.snapshot);
  EXPECT_FALSE(fs::exists(at("saving.json")));
}

// A journal no save of ours wrote whole, or one naming other files than the
// store's own, finishes nothing: it is removed and the store loads as it was.
TEST_F(WorkspaceStoreRecovery, AJournalThatIsNotASavesOwnMovesNothing) {
  struct Case {
    std::string name;
    std::string journal;
  };
  auto journal = [](const std::string& file, const std::string& staged) {
    return R"({"version":1,"files":[{"file":")" + file + R"(","staged":")" + staged + R"("}]})";
  };
  const std::vector<Case> cases{
      {"NotJSON", "{\"version\":1,\"files\":["},
      {"NewerVersion", R"({"version":2,"files":[{"file":"layouts/w-1.json","staged":".w-1.json.0A1B2C3D.tmp"}]})"},
      {"OutsideTheStore", journal("layouts/../../outside.json", ".outside.json.0A1B2C3D.tmp")},
      {"AnotherLayoutAsStaged", journal("layouts/w-1.json", "w-2.json")},
      {"ATemporaryOfAnotherFile", journal("layouts/w-1.json", ".w-2.json.0A1B2C3D.tmp")},
      {"NotAStoreFile", journal("last-good/workspaces.json", ".workspaces.json.0A1B2C3D.tmp")},
      {"StagedFileGone", journal("layouts/w-1.json", ".w-1.json.0BADF00D.tmp")},
      {"StagedIsALink", journal("layouts/w-1.json", ".w-1.json.1111AAAA.tmp")},
      {"OneLayoutTwice",
       R"({"version":1,"files":[{"file":"layouts/w-1.json","staged":".w-1.json.0A1B2C3D.tmp"},)"
       R"({"file":"layouts/w-1.json","staged":".w-1.json.0A1B2C3E.tmp"}]})"},
      {"TheIndexTwice",
       R"({"version":1,"files":[{"file":"workspaces.json","staged":".workspaces.json.0A1B2C3D.tmp"},)"
       R"({"file":"workspaces.json","staged":".workspaces.json.0A1B2C3E.tmp"}]})"},
      // One entry no save makes: the others are not put in place either.
      {"TheIndexThenALinkAsStaged",
       R"({"version":1,"files":[{"file":"workspaces.json","staged":".workspaces.json.0A1B2C3D.tmp"},)"
       R"({"file":"layouts/w-1.json","staged":".w-1.json.1111AAAA.tmp"}]})"},
      {"ALayoutThenAFolderAsStaged",
       R"({"version":1,"files":[{"file":"layouts/w-1.json","staged":".w-1.json.0A1B2C3D.tmp"},)"
       R"({"file":"layouts/w-2.json","staged":".w-2.json.2222BBBB.tmp"}]})"},
      // w-2's layout is a link to w-1's: two entries, one place.
      {"OnePlaceByTwoNames",
       R"({"version":1,"files":[{"file":"layouts/w-1.json","staged":".w-1.json.0A1B2C3D.tmp"},)"
       R"({"file":"layouts/w-3.json","staged":".w-1.json.0A1B2C3E.tmp"}]})"},
  };
  const WorkspaceStore::Snapshot stored = snapshotOf(generation("t1", 2), "w-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_.path());
    fs::create_directories(temp_.path());
    ASSERT_TRUE(WorkspaceStore(dir()).save(stored));
    const auto expected = WorkspaceStore(dir()).load();
    std::map<std::string, std::string> files;
    for (const char* name : {"workspaces.json", "layouts/w-1.json", "layouts/w-2.json"}) {
      files[name] = test::readFile(at(name));
    }
    temp_.write("outside.json", "the person's");
    temp_.write("store/.outside.json.0A1B2C3D.tmp", "{}");
    temp_.write("store/layouts/.w-2.json.0A1B2C3D.tmp", "{}");
    temp_.write("store/layouts/.w-1.json.0A1B2C3D.tmp", "{}");
    temp_.write("store/layouts/.w-1.json.0A1B2C3E.tmp", "{}");
    temp_.write("store/.workspaces.json.0A1B2C3D.tmp", "{}");
    temp_.write("store/.workspaces.json.0A1B2C3E.tmp", "{}");
    fs::create_symlink("w-1.json", at("layouts/w-3.json"));
    fs::create_directories(at("layouts/.w-2.json.2222BBBB.tmp"));
    fs::create_symlink(temp_.path() / "outside.json", at("layouts/.w-1.json.1111AAAA.tmp"));
    temp_.write("store/saving.json", c.journal);

    auto loaded = WorkspaceStore(dir()).loadRecovering();
    EXPECT_FALSE(loaded.damaged);
    EXPECT_TRUE(loaded.snapshot == expected) << shown(loaded.snapshot);
    EXPECT_FALSE(fs::exists(at("saving.json")));
    EXPECT_EQ(test::readFile(temp_.path() / "outside.json"), "the person's");
    for (const auto& [name, bytes] : files) EXPECT_EQ(test::readFile(at(name)), bytes) << name;
  }
}

}  // namespace
}  // namespace workspace_store_damage_test
}  // namespace vesk
