// The person's own state beside every command of the change and update
// flows: a stash, kept work, a branch of theirs, loose edits, "personal" or a
// detached HEAD checked out by hand, a record put back from an older backup,
// a live git holding index.lock. Each command runs once without any of it,
// and once beside each, at the step of the flow where it matters; when that
// run refuses, the way out its message names is taken and the command runs
// again. It must end where the run without it ended, with everything of the
// person's still in the repository or in a kept place a message named.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeskCore/copies/change_commands.h"
#include "VeskCore/copies/change_repair.h"
#include "VeskCore/copies/copy_state.h"
#include "VeskCore/copies/kept_work.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/core/shell_quote.h"
#include "case_name.h"
#include "support/eventually.h"
#include "stops_fixture.h"

namespace vesk {
namespace persons_state_test {
namespace {

namespace fs = std::filesystem;
using test::Outcome;
using test::Phase;
using test::UpdateFixture;
using ChangeAction = ChangeTools::Action;
using UpdateAction = UpdateTools::Action;

// A person's `git commit -a` at work in the source: it holds index.lock
// while its editor waits, until let go; then the editor gives up, so no
// commit is made and git takes its lock away.
class LiveGit {
 public:
  LiveGit(const fs::path& source, const fs::path& scratch) : fifo_(scratch / "editor"), lock_(source / ".git/index.lock") {
    fs::create_directories(scratch);
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    const std::string editor = "read line < " + ShellQuote::quote(fifo_.string()) + "; false";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(source.c_str()) != 0) ::_exit(126);
      ::setenv("GIT_EDITOR", editor.c_str(), 1);
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::execl("/usr/bin/git", "git", "-c", "user.name=Person", "-c", "user.email=person@example.org", "commit", "-a",
              "--allow-empty", "-q", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Its lock is there once it waits for its editor.
    struct stat info {};
    EXPECT_TRUE(test::eventually([&] { return ::lstat(lock_.c_str(), &info) == 0; }, std::chrono::seconds(60)))
        << "the person's git never took its lock";
    inode_ = info.st_ino;
  }
  ~LiveGit() { letGo(); }
  LiveGit(const LiveGit&) = delete;
  LiveGit& operator=(const LiveGit&) = delete;

  // Whether the lock it took is still the one in place.
  bool holdsItsLock() const {
    struct stat info {};
    return ::lstat(lock_.c_str(), &info) == 0 && info.st_ino == inode_;
  }
  const fs::path& lock() const { return lock_; }

  void letGo() {
    if (pid_ <= 0) return;
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  fs::path fifo_, lock_;
  pid_t pid_ = -1;
  ino_t inode_ = 0;
};

// The source, the update area and the plain app's facts, with every command
// of both flows as the person's terminal or the app runs it, and all they said.
struct World {
  test::Stops s{false};
  test::ScopedEnv scripts{"VESK_FIXTURE_STATE", (s.dir / "fixture-state").c_str()};
  std::string said;
  std::unique_ptr<LiveGit> live;

  World() {
    CopyState facts;
    facts.plainPath = s.installed.string();
    facts.plainBundleID = "com.example.vesk";
    facts.plainVersion = "1.4.0";
    EXPECT_TRUE(facts.save(YourVesk::stateFile()));
  }

  std::string git(const std::vector<std::string>& arguments) { return s.fixture.git(arguments); }
  const SourceRepo& repo() { return s.fixture.repo(); }

  Outcome heard(Outcome outcome) {
    said += outcome.output + outcome.errors;
    return outcome;
  }
  Outcome change(const ChangeAction& action) { return heard(ChangeTools::run(action, {})); }
  Outcome update(const UpdateAction& action) { return heard(s.run(action)); }
  // The app's own work ends with where the update stands, as it shows it.
  Outcome makeCurrent() {
    auto made = UpdateTools::commitToUpdate(s.fixture.repo());
    Outcome outcome = made ? Outcome{"", "", 0} : Outcome{"", test::errorOf(made).description() + "\n", 1};
    heard(s.run(UpdateAction{UpdateAction::Status{}}));
    return heard(outcome);
  }
  // The desktop app's start: an install stopped part-way finished, then the recovery.
  Outcome appStart() {
    Outcome outcome{"", "", 0};
    if (fs::exists(UpdateTools::makingCurrentFile())) outcome = makeCurrent();
    (void)UpdateTools::recoverIfInterrupted(s.fixture.repo(), s.steps());
    UpdateTools::letGoOfLock();
    heard(s.run(UpdateAction{UpdateAction::Status{}}));
    return outcome;
  }
  // A command that must succeed while the world is made.
  void ran(const Outcome& outcome) { ASSERT_EQ(outcome.code, 0) << outcome.output << outcome.errors; }
};

// ---- The steps of the flows, each made by running the commands before it.

const fs::path kDock = "Sources/App/Dock.swift";

void quiet(World& w) {
  // A change shared earlier, to import again.
  w.ran(w.change(ChangeAction{ChangeAction::Share{UpdateFixture::kFine, (w.s.dir / "fine.veskchange").string()}}));
}
void oneOff(World& w) { w.ran(w.change(ChangeAction{ChangeAction::Off{UpdateFixture::kRetired, false}})); }
void changeBeingMade(World& w) {
  w.ran(w.change(ChangeAction{ChangeAction::Start{"Make the dock wider", std::nullopt}}));
  test::write(w.repo().folder() / kDock, "struct Dock { var width = 2 }\n");
}
void waitingForRepair(World& w) { w.ran(w.update(w.s.prepareSame())); }
void repairUnderway(World& w) {
  waitingForRepair(w);
  w.ran(w.update(UpdateAction{UpdateAction::Repair{UpdateFixture::kConflicting}}));
  test::write(w.repo().folder() / "Sources/App/App.swift",
              test::replaced(test::kReleaseApp, "fontSize = 14", "fontSize = 15"));
}
void updateReady(World& w) {
  waitingForRepair(w);
  w.ran(w.update(UpdateAction{UpdateAction::LeaveOut{UpdateFixture::kConflicting}}));
  w.ran(w.update(UpdateAction{UpdateAction::LeaveOut{UpdateFixture::kBreaking}}));
}

struct Step {
  std::string name;
  void (*arrange)(World&);
};

const Step kQuiet{"Quiet", quiet};
const Step kOneOff{"OneChangeOff", oneOff};
const Step kBeingMade{"ChangeBeingMade", changeBeingMade};
const Step kWaiting{"WaitingForRepair", waitingForRepair};
const Step kRepairing{"RepairUnderway", repairUnderway};
const Step kReady{"UpdateReady", updateReady};

// ---- What the person has beside the steps.

// One piece of the person's work: a commit, a file's contents, or a lock.
struct Work {
  std::string commit;
  std::string path = {}, contents = {};
};

// A commit of the person's on top of HEAD, with HEAD's files.
std::string theirCommit(World& w, const std::string& message) {
  return w.git({"commit-tree", "-p", "HEAD", "-m", message, "HEAD^{tree}"});
}

struct State {
  std::string name;
  bool beforeTheStep;  // made before the step's commands run (else after)
  std::function<std::vector<Work>(World&)> make;
  std::vector<std::string> steps = {};  // the steps where it matters; empty: every one
  bool movesHead = false;          // it checks something out by hand
  bool editsFiles = false;         // it leaves edits of its own in the files
};

const State kStates[] = {
    {"AStash", true,
     [](World& w) {
       test::write(w.repo().folder() / "README.md", "# Vesk, as I like it\n");
       test::write(w.repo().folder() / "Mine.txt", "mine\n");
       w.git({"stash", "push", "-q", "--include-untracked"});
       return std::vector<Work>{{w.git({"rev-parse", "refs/stash"})}};
     }},
    {"KeptWorkOfAnEarlierRun", true,
     [](World& w) {
       const std::string kept = theirCommit(w, "Kept by Vesk before something long ago");
       w.git({"update-ref", "refs/vesk/kept/20200101T000000Z", kept});
       return std::vector<Work>{{kept}};
     }},
    {"ABranchOfTheirs", true,
     [](World& w) {
       const std::string mine = theirCommit(w, "Mine");
       w.git({"branch", "mine", mine});
       return std::vector<Work>{{mine}};
     }},
    {"LooseEdits", false,
     [](World& w) {
       test::write(w.repo().folder() / "README.md", "# Vesk, edited by hand\n");
       test::write(w.repo().folder() / "Loose.txt", "loose\n");
       return std::vector<Work>{{"", "README.md", "# Vesk, edited by hand\n"}, {"", "Loose.txt", "loose\n"}};
     },
     {"Quiet", "OneChangeOff", "WaitingForRepair", "UpdateReady"}, false, true},
    {"PersonalCheckedOutByHand", false,
     [](World& w) {
       w.git({"checkout", "-q", "personal"});
       return std::vector<Work>{};
     },
     {"WaitingForRepair", "UpdateReady"}, true},
    {"ADetachedHeadOfTheirs", false,
     [](World& w) {
       const std::string mine = theirCommit(w, "Mine, on no branch");
       w.git({"checkout", "-q", "--detach", mine});
       return std::vector<Work>{{mine}};
     },
     // (A repair with conflicts marked can't be checked out from.)
     {"Quiet", "OneChangeOff", "ChangeBeingMade", "WaitingForRepair", "UpdateReady"}, true},
    {"ARecordFromAnOlderBackup", false,
     [](World& w) {
       const std::string old = w.git({"rev-parse", "release"});
       test::write(UpdateTools::makingCurrentFile(),
                   R"({"format":1,"step":"refs","version":"1.3.0","switch":true,"promote":false,)"
                   R"("copy":{"device":0,"inode":0},"keep":[],"drop":[],)"
                   R"("news":{"title":"Updated to Vesk 1.3.0","retired":false},"update":")" +
                       old + R"("})");
       return std::vector<Work>{};
     }},
    {"ALiveGitHoldingTheIndex", false,
     [](World& w) {
       w.live = std::make_unique<LiveGit>(w.repo().folder(), w.s.dir / "person");
       return std::vector<Work>{};
     }},
    {"ALiveGitAfterAStoppedRun", false,
     [](World& w) {
       test::leftByAKill();
       w.live = std::make_unique<LiveGit>(w.repo().folder(), w.s.dir / "person");
       return std::vector<Work>{};
     }},
};

bool appliesTo(const State& state, const Step& step) {
  return state.steps.empty() ||
         std::find(state.steps.begin(), state.steps.end(), step.name) != state.steps.end();
}

// ---- The commands, each at the step where it runs.

struct Command {
  std::string name;
  const Step* step;
  std::function<Outcome(World&)> run;
};

const Command kCommands[] = {
    {"ChangeStart", &kQuiet,
     [](World& w) { return w.change(ChangeAction{ChangeAction::Start{"Round the tabs", std::nullopt}}); }},
    {"ChangeOff", &kQuiet,
     [](World& w) { return w.change(ChangeAction{ChangeAction::Off{UpdateFixture::kRetired, false}}); }},
    {"ChangeRevise", &kQuiet, [](World& w) { return w.change(ChangeAction{ChangeAction::Revise{std::nullopt}}); }},
    {"ChangeImport", &kQuiet,
     [](World& w) {
       return w.change(ChangeAction{ChangeAction::ImportShared{(w.s.dir / "fine.veskchange").string()}});
     }},
    {"UpdatePrepare", &kQuiet, [](World& w) { return w.update(w.s.prepareSame()); }},
    {"ChangeOn", &kOneOff, [](World& w) { return w.change(ChangeAction{ChangeAction::On{UpdateFixture::kRetired}}); }},
    {"ChangeDrop", &kBeingMade, [](World& w) { return w.change(ChangeAction{ChangeAction::Drop{}}); }},
    {"ChangeReady", &kBeingMade, [](World& w) { return w.change(ChangeAction{ChangeAction::Ready{}}); }},
    {"UpdatePrepareWhileAChangeIsMade", &kBeingMade, [](World& w) { return w.update(w.s.prepareSame()); }},
    {"UpdateRepair", &kWaiting,
     [](World& w) { return w.update(UpdateAction{UpdateAction::Repair{UpdateFixture::kConflicting}}); }},
    {"UpdateLeaveOut", &kWaiting,
     [](World& w) { return w.update(UpdateAction{UpdateAction::LeaveOut{UpdateFixture::kConflicting}}); }},
    {"UpdateRetire", &kWaiting,
     [](World& w) { return w.update(UpdateAction{UpdateAction::Retire{UpdateFixture::kBreaking}}); }},
    {"TheAppStarts", &kWaiting, [](World& w) { return w.appStart(); }},
    {"UpdateRepaired", &kRepairing, [](World& w) { return w.update(UpdateAction{UpdateAction::Repaired{}}); }},
    {"MakingCurrent", &kReady, [](World& w) { return w.makeCurrent(); }},
    {"ChangeStartOverAReadyUpdate", &kReady,
     [](World& w) { return w.change(ChangeAction{ChangeAction::Start{"Round the tabs", std::nullopt}}); }},
};

void PrintTo(const Command& c, std::ostream* out) { *out << c.name; }

// ---- Where a run ends, and whether the person's work is still there.

std::string treeOf(World& w, const std::string& ref) {
  auto ran = w.repo().asked({"rev-parse", "-q", "--verify", ref + "^{tree}"}, false);
  return ran && ran->ok() ? SourceGit::trimmed(ran->output) : std::string("-");
}

std::string ids(const std::vector<UpdateStatus::Named>& list) {
  std::string out;
  for (const auto& entry : list) out += " " + entry.id;
  return out;
}

// What a run ends with, as lines to compare: the refs' files, what is
// checked out and the files' state against it, the update, the change being
// made, a record of an install, the copy in use.
std::string ending(World& w, int code, bool withHead, bool withFiles) {
  std::string out = "code " + std::to_string(code) + "\n";
  for (const char* ref : {"refs/heads/personal", "refs/heads/release", "refs/heads/update", "refs/vesk/next-release"}) {
    out += std::string(ref) + " " + treeOf(w, ref) + "\n";
  }
  const std::string off = w.git({"for-each-ref", "--format=%(refname)", "refs/vesk/off/"});
  for (std::string_view line : SourceGit::pieces(off, '\n')) {
    if (!line.empty()) out += std::string(line) + " " + treeOf(w, std::string(line)) + "\n";
  }
  if (withHead) {
    auto head = w.repo().asked({"symbolic-ref", "-q", "HEAD"}, false);
    out += "HEAD " + (head->ok() ? SourceGit::trimmed(head->output) : std::string("detached")) + "\n";
  }
  if (withFiles) out += "files:\n" + w.git({"status", "--porcelain", "--untracked-files=all"}) + "\n";
  if (auto status = UpdateStatus::load(UpdateStatus::file())) {
    out += "status " + std::string(UpdateStatus::phaseName(status->phase)) + " carried" + ids(status->carried) +
           " repaired" + ids(status->repaired) + " needsRepair" + ids(status->needsRepair) + " leftOut" +
           ids(status->leftOut) + " retired" + ids(status->retired) + "\n";
  }
  if (auto draft = ChangeTools::loadDraft()) out += "being made: " + draft->sentence + "\n";
  if (fs::exists(UpdateTools::makingCurrentFile())) out += "an install part-way\n";
  if (auto state = CopyState::load(YourVesk::stateFile())) {
    out += std::string("in use: ") + (state->active == CopyState::Active::personal ? "personal" : "plain") + "\n";
  }
  return out;
}

// Whether a ref holds the path with these contents.
bool holds(World& w, const std::string& ref, const std::string& path, const std::string& contents) {
  auto shown = w.repo().asked({"show", ref + ":" + path}, false);
  return shown && shown->ok() && shown->output == contents;
}

// Every piece of the person's work is in the repository, or in kept work a
// message named; and every kept commit was named.
void expectKept(World& w, const std::vector<Work>& work) {
  std::vector<std::string> named;
  for (const auto& ref : KeptWork::all(w.repo())) {
    if (w.said.find(ref) != std::string::npos) {
      named.push_back(ref);
    } else {
      ADD_FAILURE() << ref << " was kept, and no message named it";
    }
  }
  for (const Work& piece : work) {
    if (!piece.commit.empty()) {
      bool found = false;
      const std::string holders = w.git({"for-each-ref", "--contains", piece.commit, "--format=%(refname)"});
      for (std::string_view ref : SourceGit::pieces(holders, '\n')) {
        if (ref.empty()) continue;
        const bool kept = ref.starts_with("refs/vesk/kept/");
        if (!kept || std::find(named.begin(), named.end(), ref) != named.end()) found = true;
      }
      auto onHead = w.repo().asked({"merge-base", "--is-ancestor", piece.commit, "HEAD"}, false);
      EXPECT_TRUE(found || onHead->ok()) << "the person's commit " << piece.commit << " is in no ref";
      continue;
    }
    std::vector<std::string> places{"refs/stash", "refs/stash^3"};
    places.insert(places.end(), named.begin(), named.end());
    bool found = test::readFile(w.repo().folder() / piece.path) == piece.contents;
    for (const auto& place : places) found = found || holds(w, place, piece.path, piece.contents);
    EXPECT_TRUE(found) << "the person's " << piece.path << " is nowhere";
  }
}

// Takes the way out the message names; false when it names none.
bool followWayOut(World& w, const std::string& message) {
  if (message.find("Git is at work in the source") != std::string::npos ||
      message.find("index.lock") != std::string::npos) {
    if (!w.live) return false;
    w.live->letGo();
    return true;
  }
  if (const std::size_t at = message.find("git -C "); at != std::string::npos) {
    const std::size_t end = message.find(" stash --include-untracked", at);
    if (end != std::string::npos) {
      // As the person would type it.
      const std::string typed = message.substr(at, end - at) + " stash --include-untracked";
      return Tool::run("/bin/bash", {"-c", typed}).ok();
    }
  }
  if (message.find("Open Vesk to finish") != std::string::npos) {
    (void)w.appStart();
    return true;
  }
  const std::string leaveOut = "vesk update leave-out ";
  if (const std::size_t at = message.find(leaveOut); at != std::string::npos) {
    const std::size_t from = at + leaveOut.size();
    w.update(UpdateAction{UpdateAction::LeaveOut{message.substr(from, message.find_first_of(", \n", from) - from)}});
    return true;
  }
  if (message.find("vesk update prepare.") != std::string::npos ||
      message.find("vesk update prepare gets it ready") != std::string::npos) {
    w.update(UpdateAction{UpdateAction::Prepare{"", std::nullopt}});
    return true;
  }
  return message.find("install the update again") != std::string::npos;
}

class PersonsOwnState : public testing::TestWithParam<Command> {};

TEST_P(PersonsOwnState, EndsAsWithoutItAndLosesNothingOfTheirs) {
  const Command& command = GetParam();
  Outcome plain;
  std::string withHead, withoutHead, withoutFiles;
  {
    World w;
    command.step->arrange(w);
    if (testing::Test::HasFatalFailure()) return;
    plain = command.run(w);
    withHead = ending(w, plain.code, true, true);
    withoutHead = ending(w, plain.code, false, true);
    withoutFiles = ending(w, plain.code, true, false);
    expectKept(w, {});
  }
  for (const State& state : kStates) {
    if (!appliesTo(state, *command.step)) continue;
    SCOPED_TRACE(state.name);
    World w;
    std::vector<Work> work;
    if (state.beforeTheStep) work = state.make(w);
    command.step->arrange(w);
    if (testing::Test::HasFatalFailure()) return;
    if (!state.beforeTheStep) work = state.make(w);

    Outcome outcome = command.run(w);
    if (w.live) {
      EXPECT_TRUE(w.live->holdsItsLock()) << "the person's git lost its lock";
    }
    // Where it ends elsewhere, the way out it names, then the command again.
    const std::string& expected = state.movesHead ? withoutHead : state.editsFiles ? withoutFiles : withHead;
    auto ended = [&] { return ending(w, outcome.code, !state.movesHead, !state.editsFiles); };
    for (int tries = 0; ended() != expected && tries < 3; ++tries) {
      if (!followWayOut(w, outcome.output + outcome.errors)) {
        ADD_FAILURE() << "no way out named: " << outcome.output << outcome.errors;
        break;
      }
      outcome = command.run(w);
    }
    if (w.live) w.live->letGo();
    EXPECT_EQ(ended(), expected) << "said: " << w.said;
    expectKept(w, work);
  }
}

INSTANTIATE_TEST_SUITE_P(PersonsOwnState, PersonsOwnState, testing::ValuesIn(kCommands),
                         test::caseName<Command>);

}  // namespace
}  // namespace persons_state_test
}  // namespace vesk
