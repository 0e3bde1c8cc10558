// The store meets damaged files and a process killed in the middle of saving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "VeskCore/workspace/workspace_store.h"
#include "store_fixtures.h"
#include "support/expected_error.h"

namespace vesk {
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

enum class Target { index, layout };
enum class Damage { truncated, zeroFilled, emptied, folder };

struct DamageCase {
  std::string name;
  Target target;
  Damage damage;
  unsigned seed = 0;
};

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

// A child saves generation after generation of ten workspaces until it is
// killed; the load that follows finds each workspace whole, of the last
// generation saved or the one being saved, and nothing damaged.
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
        if (!store.save(snapshotOf(generation("t" + std::to_string(n), 10), "w-1"))) ::_exit(3);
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
    ASSERT_EQ(loaded.snapshot->workspaces.size(), 10u);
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
    EXPECT_EQ(files.size(), 10u);
    EXPECT_FALSE(fs::exists(at("last-good.new")));
  }
}

}  // namespace
}  // namespace vesk
