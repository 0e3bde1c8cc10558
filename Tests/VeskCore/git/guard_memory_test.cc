// What the guard keeps of its looks at a repository (where it is, its
// settings' drivers, its index's gitlinks, its submodules' drivers): used
// again while every file they rest on is unchanged, and looked at again
// after any change that could name a driver or move the repository. Runs
// the guard with a runner that records each child it starts, real git
// underneath, so a test sees both which listings ran and that no driver did.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <string>
#include <vector>

#include "VeskCore/core/developer_tools.h"
#include "VeskCore/git/git_look_store.h"
#include "support/git_repository.h"
#include "support/hostile_git.h"
#include "support/hostile_index.h"
#include "support/lacking.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "vesk-remote/git_guard.h"

extern char** environ;

namespace vesk {
namespace guard_memory_test {
namespace {

namespace fs = std::filesystem;

// Real git, each child's command and environment recorded.
class RecordingRunner final : public gitguard::Runner {
 public:
  struct Started {
    std::vector<std::string> arguments;  // without "git" and the pinned settings
    std::map<std::string, std::string> environment;
  };
  std::vector<Started> started;

  bool run(const gitguard::Child& child, gitguard::Bytes& output, gitguard::Ended& ended) override {
    Started one;
    std::vector<std::string> arguments;
    for (const char* const* word = child.argv + 1; *word != nullptr; ++word) arguments.emplace_back(*word);
    test::ProgramOptions options;
    options.clearEnvironment = true;
    for (const char* const* entry = child.envp; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::size_t equal = text.find('=');
      options.env[text.substr(0, equal)] = text.substr(equal + 1);
      one.environment[text.substr(0, equal)] = text.substr(equal + 1);
    }
    options.directory = child.directory;
    options.timeout = std::chrono::milliseconds(child.timeoutMs);
    options.argv0 = "git";
    // The command itself: what follows the "-c" pairs.
    std::size_t at = 0;
    while (at + 1 < arguments.size() && arguments[at] == "-c") at += 2;
    one.arguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(at), arguments.end());
    started.push_back(std::move(one));
    const test::ProgramResult result = test::runProgram(*DeveloperTools::git(), arguments, options);
    output.append(result.out.data(), result.out.size());
    if (child.errors != nullptr) child.errors->append(result.err.data(), result.err.size());
    ended.timedOut = result.timedOut;
    ended.status = result.exitCode;
    return true;
  }

  // Whether a child was started for a listing of settings since `from`.
  bool listedSettingsSince(std::size_t from) const {
    for (std::size_t i = from; i < started.size(); ++i) {
      if (!started[i].arguments.empty() && started[i].arguments[0] == "config") return true;
    }
    return false;
  }
  // The filter drivers the last child was started with turned off.
  std::vector<std::string> driversOff() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : started.back().environment) {
      if (name.starts_with("GIT_CONFIG_KEY_") && value.starts_with("filter.") && value.ends_with(".clean")) {
        names.push_back(value.substr(7, value.size() - 13));
      }
    }
    return names;
  }
};

class KeptLooks : public std::map<std::string, std::string>, public gitguard::Memory {
 public:
  bool recall(const char* key, std::size_t keyLength, gitguard::Bytes& value) override {
    auto found = find(std::string(key, keyLength));
    if (found == end()) return false;
    value.clear();
    value.append(found->second.data(), found->second.size());
    return true;
  }
  void keep(const char* key, std::size_t keyLength, const char* value, std::size_t valueLength) override {
    insert_or_assign(std::string(key, keyLength), std::string(value, valueLength));
  }
};

class GuardMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = fx.repository("repo");
    fx.write(repo / "a.txt", "one\n");
    fx.write(repo / ".gitattributes", "* filter=added filter=appeared\n");
    fx.commit(repo);
    test::addNestedSubmodules(fx, repo);
    fx.write(repo / "a.txt", "changed\n");  // a real change, so status reads the files
    global = std::make_unique<test::ScopedEnv>("GIT_CONFIG_GLOBAL", (fx / "global.conf").c_str());
  }

  // One guarded status of the repository, as the library runs it: its
  // refusal. `added` is one more "NAME=VALUE" given by the caller.
  gitguard::Refusal status(const char* added = nullptr) {
    static const char* const arguments[] = {"status", "--porcelain"};
    const char* const extra[] = {added};
    gitguard::Request request;
    request.folder = folder.c_str();
    request.arguments = arguments;
    request.argumentCount = 2;
    request.environment = environ;
    request.extra = extra;
    request.extraCount = added != nullptr ? 1 : 0;
    // A status that may take its optional locks (and write the index) is a change.
    request.asking = added == nullptr || std::string_view(added) != "GIT_OPTIONAL_LOCKS=1";
    // Each run of a later process has a store of its own on the same folder.
    std::optional<GitLookStore> store;
    if (onDisk) store.emplace(fx / "looks");
    request.memory = onDisk ? static_cast<gitguard::Memory*>(&*store) : &kept;
    gitguard::Bytes output;
    gitguard::Answer answer;
    EXPECT_TRUE(gitguard::run(request, runner, output, answer));
    ended = answer.ended.status;
    fatal = std::string(answer.fatal.data(), answer.fatal.size());
    return answer.refusal;
  }

  test::GitFixture fx;
  fs::path repo;
  std::string folder;
  std::unique_ptr<test::ScopedEnv> global;
  RecordingRunner runner;
  KeptLooks kept;
  bool onDisk = false;  // kept in a store on disk, as for later processes
  int ended = 0;        // the last run's status
  std::string fatal;    // and its fatal line
};

// One change after a kept look: the next run looks again, and the driver
// it names is turned off (and never runs).
struct Change {
  const char* name;
  std::function<void(test::GitFixture&, const fs::path& repo, const std::string& marker)> make;
  const char* driver;  // the driver the change names
};

std::ostream& operator<<(std::ostream& out, const Change& change) { return out << change.name; }

// Each change, kept in the process and kept on disk for later processes.
class GuardMemoryChange : public GuardMemory, public ::testing::WithParamInterface<std::tuple<Change, bool>> {};

TEST_P(GuardMemoryChange, AChangeIsLookedAtAgain) {
  const Change& change = std::get<0>(GetParam());
  onDisk = std::get<1>(GetParam());
  folder = repo.string();
  const fs::path marker = fx / "marker.log";
  const std::string program = test::writeMarker(test::HostilePlaces{repo, fx.base(), marker}, change.name);
  // What a change needs in place before the look that is kept.
  if (std::string(change.name) == "IncludeThatAppears") fx.git(repo, {"config", "include.path", "../appearing.conf"});
  if (std::string(change.name) == "BranchAConditionTests") {
    fx.write(fx / "on-other.conf", "[filter \"onbranch\"]\n\tclean = " + program + "\n\trequired = true\n");
    fx.git(repo, {"config", "includeIf.onbranch:other.path", (fx / "on-other.conf").string()});
    fx.write(repo / ".gitattributes", "* filter=onbranch\n");
  }

  EXPECT_EQ(status(), gitguard::Refusal::none);
  const std::size_t second = runner.started.size();
  EXPECT_EQ(status(), gitguard::Refusal::none);
  // The look was kept: the second run listed nothing, and started only git's status.
  EXPECT_FALSE(runner.listedSettingsSince(second));
  EXPECT_EQ(runner.started.size(), second + 1);

  change.make(fx, repo, program);
  const std::size_t after = runner.started.size();
  EXPECT_EQ(status(), gitguard::Refusal::none);
  EXPECT_TRUE(runner.listedSettingsSince(after));
  const std::vector<std::string> off = runner.driversOff();
  EXPECT_NE(std::find(off.begin(), off.end(), change.driver), off.end()) << ::testing::PrintToString(off);
  EXPECT_EQ(test::readFile(marker), "");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, GuardMemoryChange,
    ::testing::Combine(::testing::Values(
        Change{"DriverOfTheRepository",
               [](test::GitFixture& fx, const fs::path& repo, const std::string& m) {
                 fx.git(repo, {"config", "filter.added.clean", m});
                 fx.git(repo, {"config", "filter.added.required", "true"});
                 fs::last_write_time(repo / "a.txt", fs::last_write_time(repo / "a.txt") + std::chrono::seconds(9));
               },
               "added"},
        Change{"IncludeThatAppears",
               [](test::GitFixture& fx, const fs::path& repo, const std::string& m) {
                 // Beside the repository's settings file, as the include names it.
                 fx.write(repo / "appearing.conf", "[filter \"appeared\"]\n\tclean = " + m + "\n");
               },
               "appeared"},
        Change{"DriverOfThePerson",
               [](test::GitFixture& fx, const fs::path&, const std::string& m) {
                 fx.write(fx / "global.conf", "[filter \"added\"]\n\tclean = " + m + "\n");
               },
               "added"},
        Change{"BranchAConditionTests",
               [](test::GitFixture& fx, const fs::path& repo, const std::string&) {
                 fx.git(repo, {"checkout", "-q", "-b", "other"});
               },
               "onbranch"},
        Change{"DriverOfASubmodule",
               [](test::GitFixture&, const fs::path& repo, const std::string& m) {
                 test::git(repo / "lib", {"config", "filter.sub.clean", m});
                 test::throughDriver(repo / "lib", "sub");
               },
               "sub"},
        Change{"DriverOfASubmoduleTwoDeep",
               [](test::GitFixture&, const fs::path& repo, const std::string& m) {
                 test::git(repo / "lib/deeper", {"config", "filter.deep.clean", m});
                 test::throughDriver(repo / "lib/deeper", "deep");
               },
               "deep"},
        Change{"SubmoduleWorkTreeSettings",
               [](test::GitFixture&, const fs::path& repo, const std::string& m) {
                 test::git(repo / "lib", {"config", "extensions.worktreeConfig", "true"});
                 std::ofstream(test::gitFolderOf(repo / "lib") + "/config.worktree")
                     << "[filter \"wt\"]\n\tclean = " << m << "\n";
                 test::throughDriver(repo / "lib", "wt");
               },
               "wt"}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Change, bool>>& row) {
      return std::string(std::get<0>(row.param).name) + (std::get<1>(row.param) ? "KeptOnDisk" : "KeptInTheProcess");
    });

// Whether git may take its optional locks changes nothing the look found:
// a run with them after one without starts only git.
TEST_F(GuardMemory, OptionalLocksKeepTheLook) {
  folder = repo.string();
  EXPECT_EQ(status("GIT_OPTIONAL_LOCKS=0"), gitguard::Refusal::none);
  const std::size_t second = runner.started.size();
  EXPECT_EQ(status("GIT_OPTIONAL_LOCKS=1"), gitguard::Refusal::none);
  EXPECT_EQ(runner.started.back().environment["GIT_OPTIONAL_LOCKS"], "1");
  EXPECT_EQ(runner.started.size(), second + 1);
}

// A kept look never outlives the index it read nor the place of the
// repository: a refused path staged later, and a ".git" that comes to name
// another repository, are each seen on the next run.
// What is kept on disk holds neither the environment (a token in it) nor
// the bytes of a settings file (a credential in it), only their digests.
TEST_F(GuardMemory, NothingSecretIsWrittenInTheClear) {
  folder = repo.string();
  onDisk = true;
  const std::string inEnvironment = "canary-environment-7f3a";
  const std::string inSettings = "canary-settings-91bd";
  test::ScopedEnv token("VESK_TEST_TOKEN", inEnvironment.c_str());
  fx.git(repo, {"config", "http.extraHeader", "Authorization: Bearer " + inSettings});
  fx.write(fx / "global.conf", "[credential]\n\thelper = store " + inSettings + "\n");
  EXPECT_EQ(status(), gitguard::Refusal::none);
  const std::size_t second = runner.started.size();
  EXPECT_EQ(status(), gitguard::Refusal::none);
  EXPECT_FALSE(runner.listedSettingsSince(second)) << "the look was not kept, so the check proves nothing";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fx / "looks")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string bytes = test::readFile(entry.path());
    EXPECT_EQ(bytes.find(inEnvironment), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(inSettings), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0u);
}

class GuardMemoryKind : public GuardMemory, public ::testing::WithParamInterface<bool> {};

TEST_P(GuardMemoryKind, TheIndexAndThePlaceAreLookedAtAgain) {
  onDisk = GetParam();
  folder = repo.string();
  EXPECT_EQ(status(), gitguard::Refusal::none);
  fs::copy_file(repo / ".git/index", fx / "index-before");
  test::stageRefusedPath(repo, "../secret/key", "staged\n");
  EXPECT_EQ(status(), gitguard::Refusal::indexPath);
  fs::copy_file(fx / "index-before", repo / ".git/index", fs::copy_options::overwrite_existing);

  // A subfolder looked at, then its own ".git" made: git takes that one now.
  fx.write(repo / "inner/file.txt", "inner\n");
  folder = (repo / "inner").string();
  EXPECT_EQ(status(), gitguard::Refusal::none);
  EXPECT_EQ(runner.started.back().environment["GIT_WORK_TREE"], repo.string());
  test::initRepository(repo / "inner");
  const std::size_t after = runner.started.size();
  EXPECT_EQ(status(), gitguard::Refusal::none);
  EXPECT_EQ(runner.started.back().environment["GIT_WORK_TREE"], (repo / "inner").string());
  EXPECT_GT(runner.started.size(), after + 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GuardMemoryKind, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& row) {
  return std::string(row.param ? "KeptOnDisk" : "KeptInTheProcess");
});

// A repository another user owns is opened only while a safe.directory
// setting names it, which no file of the repository tells: once the person
// removes the setting, the next run (of this process or a later one) ends
// with git's refusal, as plain git's does, never with the answer kept.
class GuardMemoryOwner : public GuardMemory, public ::testing::WithParamInterface<bool> {};

TEST_P(GuardMemoryOwner, ARemovedSafeDirectoryIsHeeded) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::root) << "needs to give the folder away";
  onDisk = GetParam();
  folder = repo.string();
  for (const auto& entry : fs::recursive_directory_iterator(repo)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::lchown(repo.c_str(), kNobody, kNobody), 0);
  fx.write(fx / "global.conf", "[safe]\n\tdirectory = *\n");
  EXPECT_EQ(status(), gitguard::Refusal::none);
  EXPECT_EQ(ended, 0) << fatal;
  EXPECT_EQ(status(), gitguard::Refusal::none);
  EXPECT_EQ(ended, 0) << fatal;

  fx.write(fx / "global.conf", "");
  EXPECT_EQ(status(), gitguard::Refusal::none);
  EXPECT_EQ(ended, 128);
  EXPECT_EQ(fatal, "fatal: detected dubious ownership in repository at '" + repo.string() + "'");
}

INSTANTIATE_TEST_SUITE_P(Kinds, GuardMemoryOwner, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& row) {
  return std::string(row.param ? "KeptOnDisk" : "KeptInTheProcess");
});

}  // namespace
}  // namespace guard_memory_test
}  // namespace vesk
