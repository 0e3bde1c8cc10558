/*
 * Checks how child processes are started, fed, limited, ended and reaped. Most tests run a short
 * shell script whose output or exit reveals what the child saw, so the child itself reports its
 * descriptors, group, session and environment. Runs come in two forms, one blocking the caller and
 * one finishing on a shared event thread, and several tests put the same command through both. The
 * later tests go below that, to single children and the close-on-exec flag, and then to a runner
 * that collects output in temporary files instead of pipes. Time limits in the scripts are short,
 * but a child's own sleep is long, so a missed kill shows up as a slow or failed test.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "VeskCore/core/bounded_run.h"
#include "VeskCore/core/child_process.h"
#include "VeskCore/core/close_on_exec.h"
#include "VeskCore/core/process_run.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace process_layer_test {
namespace {

// The last field asks for a session of its own; it is off here, so the shell only leads a new
// process group.
ProcessCommand sh(std::string script) { return ProcessCommand{"/bin/sh", {"-c", std::move(script)}, {}, {}, false}; }

// A run that couldn't start is reported here and answered with an empty result, so callers can go
// on to their own checks without reading a value that isn't there.
ProcessRunResult runOK(const ProcessCommand& command, const ProcessRunOptions& options = ProcessRunOptions()) {
  auto result = ProcessRun::wait(command, options);
  EXPECT_TRUE(result) << (result ? "" : test::errorOf(result).description());
  return result ? *result : ProcessRunResult{};
}

// Waits up to two seconds for a process to end; with `zombieCounts`, one left
// for another parent to reap counts as ended.
bool goneSoon(pid_t pid, bool zombieCounts = true) {
  // 200 rounds of 10 ms make up the two seconds.
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and only asks whether the id exists. A process that has ended but
    // isn't reaped still exists, so this alone can't tell that it is over.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the last parenthesis, as the program's name may contain some
    // itself.
    auto close = stat.rfind(')');
    if (zombieCounts && close != std::string::npos && stat.compare(close, 4, ") Z ") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProcessRun, KeepsBothStreamsAndTheExitCode) {
  auto r = runOK(sh("printf out; printf err >&2; exit 3"));
  // An exit code other than zero is still a completed run: there is a result, and only succeeded()
  // is false.
  EXPECT_EQ(r.exit, ProcessExit::exited(3));
  EXPECT_EQ(r.output, "out");
  EXPECT_EQ(r.errors, "err");
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.succeeded());
}

TEST(ProcessRun, CombinedStreamsKeepTheirOrder) {
  ProcessRunOptions options;
  // Both streams then share one pipe, which is what keeps their order; with two pipes nothing
  // would tell which line came first.
  options.combineErrors = true;
  auto r = runOK(sh("echo 1; echo 2 >&2; echo 3"), options);
  EXPECT_EQ(r.output, "1\n2\n3\n");
  EXPECT_EQ(r.errors, "");
  EXPECT_TRUE(r.succeeded());
}

TEST(ProcessRun, FeedsInputWhileReadingOutput) {
  // Larger than a pipe buffer both ways: feeding and reading must overlap.
  std::string input(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
  ProcessRunOptions options;
  options.input = input;
  auto r = runOK(ProcessCommand{"/bin/cat", {}, {}, {}, false}, options);
  EXPECT_EQ(r.output.size(), input.size());
  // Compared as a plain condition so that a mismatch doesn't print megabytes of text.
  EXPECT_TRUE(r.output == input);
}

TEST(ProcessRun, InputThatTheChildNeverReadsDoesNotKillUs) {
  ProcessRunOptions options;
  // Far more than a pipe holds by default, so input is still waiting when the child ends. Writing
  // to a pipe without a reader raises SIGPIPE, which by default would end the test process.
  options.input = std::string(1024 * 1024, 'y');
  auto r = runOK(sh("exit 0"), options);
  EXPECT_TRUE(r.succeeded());
}

TEST(ProcessRun, ChildSetup) {
  // Standard input is /dev/null, SIGPIPE is at its default even when we ignore
  // it, the child leads its own process group, and no open descriptor of ours
  // leaks into it.
  struct sigaction ignore {}, old{};
  // An ignored signal stays ignored across exec, so without a reset at the start the child would
  // inherit this. The old handling comes back right after the spawn.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  // F_DUPFD gives the lowest free number from 57 up and leaves close-on-exec off, so an ordinary
  // exec would pass the descriptor on.
  int leaky = ::fcntl(1, F_DUPFD, 57);  // no close-on-exec
  ASSERT_GE(leaky, 0);

  auto child = ChildProcess::spawn(
      sh("readlink /proc/self/fd/0; grep SigIgn /proc/self/status; cut -d' ' -f5 /proc/$$/stat; ls /proc/$$/fd"),
      ChildStreams{ChildStream::null(), ChildStream::pipe(), ChildStream::inherit()});
  ::close(leaky);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(child);
  UniqueFd out = child->takeOutput();
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  auto text = readAll(out.get());
  ASSERT_TRUE(text);
  EXPECT_TRUE(child->wait().succeeded());

  std::istringstream lines(*text);
  std::string stdinTarget, sigIgn, groupId, fd;
  std::getline(lines, stdinTarget);
  std::getline(lines, sigIgn);
  std::getline(lines, groupId);
  EXPECT_EQ(stdinTarget, "/dev/null");
  // The mask is hexadecimal, with signal n at bit n - 1. SIGPIPE is 13, so its bit is 0x1000.
  unsigned long long ignored = std::strtoull(sigIgn.substr(sigIgn.find(':') + 1).c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << sigIgn;
  EXPECT_EQ(groupId, std::to_string(child->pid()));
  std::vector<std::string> fds;
  while (std::getline(lines, fd)) fds.push_back(fd);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "57"), 0);
  // Numbers up to 10 are left for the shell's own use; anything higher would have come from us.
  for (const auto& name : fds) EXPECT_LE(std::atoi(name.c_str()), 10) << name;
}

TEST(ProcessRun, NewSessionLeavesTheTerminalBehind) {
  // Fields 5 and 6 of stat: process group and session.
  ProcessCommand command{"/bin/sh", {"-c", "echo $$; cut -d' ' -f5,6 /proc/$$/stat"}, {}, {}, true};
  auto r = runOK(command);
  std::istringstream lines(r.output);
  std::string pid, ids;
  std::getline(lines, pid);
  std::getline(lines, ids);
  // The leader of a new session also leads its group, so both numbers equal its own id: shell 123
  // prints "123 123".
  EXPECT_EQ(ids, pid + " " + pid);
}

TEST(ProcessRun, DirectoryAndWholeEnvironment) {
  test::TempDir dir;
  // The map replaces the environment instead of adding to it, which is why HOME must be missing.
  // The shell finds env through its built-in default path.
  ProcessCommand command{"/bin/sh", {"-c", "pwd; env"}, std::map<std::string, std::string>{{"ONLY", "this"}},
                         dir.path().string(), false};
  auto r = runOK(command);
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), dir.path().string());
  EXPECT_NE(r.output.find("ONLY=this\n"), std::string::npos);
  EXPECT_EQ(r.output.find("HOME="), std::string::npos);
}

TEST(ProcessRun, RelativeProgramIsFoundFromTheCallersFolder) {
  test::TempDir dir;
  auto here = std::filesystem::current_path();
  std::filesystem::current_path("/bin");
  // The child's folder holds no echo. The program must be looked up from the folder the caller is
  // in, /bin, and not from the one the child is moved to.
  ProcessCommand command{"./echo", {"hi"}, {}, dir.path().string(), false};
  auto r = ProcessRun::wait(command);
  // The current folder belongs to the whole process, and a failed assertion leaves the test at
  // once, so it is put back before the first one.
  std::filesystem::current_path(here);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "hi\n");
}

TEST(ProcessRun, StartFailuresNameTheCall) {
  test::TempDir dir;
  auto plain = dir.write("not-executable", "#!/bin/sh\n");
  struct Case {
    ProcessCommand command;
    int code;
  } cases[] = {
      {ProcessCommand{(dir / "missing").string(), {}, {}, {}, false}, ENOENT},
      {ProcessCommand{plain.string(), {}, {}, {}, false}, EACCES},
      {ProcessCommand{"/bin/true", {}, {}, (dir / "no-folder").string(), false}, ENOENT},
  };
  // A program that can't be started is an error of the call, not a run with an exit code. A
  // missing working folder gives ENOENT just like a missing program, so the code alone doesn't
  // tell them apart.
  for (const auto& c : cases) {
    auto r = ProcessRun::wait(c.command);
    ASSERT_FALSE(r) << c.command.executable;
    EXPECT_EQ(test::errorOf(r).call, "posix_spawn");
    EXPECT_EQ(test::errorOf(r).code, c.code) << c.command.executable;
  }
}

TEST(ProcessRun, LimitStopsTheWholeGroup) {
  // The shell and its sleeping child both ignore SIGTERM; SIGKILL to the group
  // ends both, so the pipe closes and nothing waits for the drain.
  ProcessRunOptions options;
  options.timeout = 0.3;  // time enough for the trap to be set
  options.killAfter = 0.2;
  // Much longer than the ten seconds allowed below. If only the shell were killed, its sleeping
  // child would keep the pipe open and the run would sit out this drain.
  options.drainAfterExit = 20;
  auto begin = std::chrono::steady_clock::now();
  auto r = runOK(sh("trap '' TERM; sleep 30 & echo $!; wait; wait"), options);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exit, ProcessExit::killedBy(SIGKILL));
  // The sleeping child lost its parent, so reaping it is another process's job; being a zombie is
  // enough here.
  EXPECT_TRUE(goneSoon(std::atoi(r.output.c_str())));
}

TEST(ProcessRun, LimitEndsAChildThatHeedsSigterm) {
  // Zero and negative limits mean stop at once, not run without a limit.
  for (double limit : {0.1, 0.0, -1.0}) {
    ProcessRunOptions options;
    options.timeout = limit;
    auto r = runOK(ProcessCommand{"/bin/sleep", {"30"}, {}, {}, false}, options);
    EXPECT_TRUE(r.timedOut) << limit;
    EXPECT_EQ(r.exit, ProcessExit::killedBy(SIGTERM)) << limit;
  }
}

TEST(ProcessRun, DescendantsHoldingThePipeDoNotHoldTheRun) {
  ProcessRunOptions options;
  // The background sleep inherits the output pipe, so its end wouldn't come for 30 seconds. The
  // run reads on for only this long after the shell has exited.
  options.drainAfterExit = 0.1;
  auto r = runOK(sh("sleep 30 & echo $!"), options);
  EXPECT_TRUE(r.succeeded());
  pid_t sleeper = std::atoi(r.output.c_str());
  // Text that isn't a number would give 0, and kill(0, ...) signals the whole group of the test
  // process.
  ASSERT_GT(sleeper, 1);
  ::kill(sleeper, SIGKILL);
}

TEST(ProcessRun, StreamsOutputAsItArrives) {
  std::promise<std::string> firstPiece;
  bool first = true;
  ProcessRunOptions options;
  options.onOutput = [&](std::string_view piece) {
    // A promise takes only one value and throws on the second, so later pieces are skipped.
    if (first) firstPiece.set_value(std::string(piece));
    first = false;
  };
  // Runs on another thread so that this one can wait for the first piece while the child is still
  // going.
  auto done = std::async(std::launch::async, [&] { return runOK(sh("echo early; sleep 0.3; echo late"), options); });
  EXPECT_EQ(firstPiece.get_future().get(), "early\n");
  // Watching the output doesn't use it up: the result still holds all of it.
  EXPECT_EQ(done.get().output, "early\nlate\n");
}

TEST(ProcessRun, BlockingFromTheEventThreadFailsInsteadOfHanging) {
  std::promise<int> code;
  // The callback runs on the event thread. A blocking run there would wait for work that only this
  // same thread can do, so it is refused with EDEADLK.
  ProcessRun::start(ProcessCommand{"/bin/true", {}, {}, {}, false}, {}, [&](auto) {
    auto inner = ProcessRun::wait(ProcessCommand{"/bin/true", {}, {}, {}, false});
    code.set_value(inner ? 0 : test::errorOf(inner).code);
  });
  EXPECT_EQ(code.get_future().get(), EDEADLK);
}

// The blocking form waits on the caller's thread and the asynchronous one on
// the event thread; both must give the same result for the same run.
TEST(ProcessRun, BothFormsAgreeOnLimitsAndEnds) {
  // Builds the options inside a table row, so each case names only the fields it changes.
  auto options = [](auto&& set) {
    ProcessRunOptions o;
    set(o);
    return o;
  };
  // Records end with a zero byte: "a\0b\0" holds two and reaches the limit, "a\0" holds one and
  // doesn't. Of the two size limits only the record limit sets `limited`; the output limit shows
  // just in the SIGTERM exit. Killing at once skips SIGTERM and goes straight to SIGKILL.
  struct Case {
    const char* name;
    ProcessCommand command;
    ProcessRunOptions options;
    ProcessExit exit;
    bool timedOut, limited;
    std::optional<std::string> output;  // absent: not compared
  } cases[] = {
      {"streams and code", sh("printf out; printf err >&2; exit 3"), {}, ProcessExit::exited(3), false, false, "out"},
      {"combined", sh("echo 1; echo 2 >&2"), options([](auto& o) { o.combineErrors = true; }), ProcessExit::exited(0),
       false, false, "1\n2\n"},
      {"errors discarded", sh("echo 1; echo 2 >&2"), options([](auto& o) { o.discardErrors = true; }),
       ProcessExit::exited(0), false, false, "1\n"},
      {"time limit", ProcessCommand{"/bin/sleep", {"30"}, {}, {}, false}, options([](auto& o) { o.timeout = 0.1; }),
       ProcessExit::killedBy(SIGTERM), true, false, ""},
      {"time limit at once", ProcessCommand{"/bin/sleep", {"30"}, {}, {}, false},
       options([](auto& o) { o.timeout = 0.1; o.killAtOnce = true; }), ProcessExit::killedBy(SIGKILL), true, false, ""},
      {"SIGTERM ignored", sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"),
       options([](auto& o) { o.timeout = 1.0; o.killAfter = 0.2; }), ProcessExit::killedBy(SIGKILL), true, false,
       "ready\n"},
      {"record limit", sh("printf 'a\\0b\\0'; sleep 30"), options([](auto& o) { o.recordLimit = 2; }),
       ProcessExit::killedBy(SIGTERM), false, true, std::nullopt},
      {"output limit", sh("head -c 300000 /dev/zero; sleep 30"), options([](auto& o) { o.outputLimit = 1000; }),
       ProcessExit::killedBy(SIGTERM), false, false, std::nullopt},
      {"limit never reached", sh("printf 'a\\0'"), options([](auto& o) { o.recordLimit = 2; o.timeout = 30; }),
       ProcessExit::exited(0), false, false, std::string("a\0", 2)},
  };
  using Answer = tl::expected<ProcessRunResult, SystemError>;
  for (const auto& c : cases) {
    auto blocking = ProcessRun::wait(c.command, c.options);
    // Blocks this thread until the event thread hands over the answer, so both results can be
    // compared side by side.
    auto eventThread = waitForCompletion<Answer>(
        [&](std::function<void(Answer)> done) { ProcessRun::start(c.command, c.options, std::move(done)); });
    for (const auto* r : {&blocking, &eventThread}) {
      const char* form = r == &blocking ? "wait" : "start";
      ASSERT_TRUE(*r) << c.name << " " << form;
      EXPECT_EQ((*r)->exit, c.exit) << c.name << " " << form;
      EXPECT_EQ((*r)->timedOut, c.timedOut) << c.name << " " << form;
      EXPECT_EQ((*r)->limited, c.limited) << c.name << " " << form;
      if (c.output) {
        EXPECT_EQ((*r)->output, *c.output) << c.name << " " << form;
      }
    }
    if (c.options.outputLimit) {
      // Output is not cut to the limit: what had arrived when it was crossed stays in the result,
      // so the size lies somewhere above 1000.
      EXPECT_GT(blocking->output.size(), 1000u);
      EXPECT_LE(blocking->output.size(), 300000u);
    }
    if (c.options.recordLimit && c.limited) {
      // The length is given because a plain literal would end at its first zero byte.
      EXPECT_EQ(blocking->output.substr(0, 4), std::string("a\0b\0", 4));
    }
  }
}

// Output handed to the caller's sink: all of it, none kept in the result,
// and the limits count it as if kept.
TEST(ProcessRun, OutputHandedOnCountsTowardsItsLimits) {
  using Answer = tl::expected<ProcessRunResult, SystemError>;
  struct Case {
    const char* name;
    ProcessCommand command;
    std::optional<std::int64_t> outputLimit;
    std::optional<std::int64_t> recordLimit;
  } cases[] = {
      {"whole", sh("head -c 300000 /dev/zero | tr '\\0' x; printf 'a\\0b'"), std::nullopt, std::nullopt},
      {"past its output limit", sh("head -c 300000 /dev/zero; sleep 30"), 1000, std::nullopt},
      {"at its record limit", sh("printf 'a\\0b\\0'; sleep 30"), std::nullopt, 2},
  };
  for (const auto& c : cases) {
    for (const bool blocking : {true, false}) {
      std::string handed;
      ProcessRunOptions options;
      options.outputLimit = c.outputLimit;
      options.recordLimit = c.recordLimit;
      // Unlike onOutput, this takes the output away from the result, which must stay empty. The
      // string is looked at only after the run has finished, since in the second form the pieces
      // don't arrive on this thread.
      options.outputTo = [&](std::string_view piece) { handed.append(piece); };
      auto r = blocking ? ProcessRun::wait(c.command, options)
                        : waitForCompletion<Answer>([&](std::function<void(Answer)> done) {
                            ProcessRun::start(c.command, options, std::move(done));
                          });
      const char* form = blocking ? "wait" : "start";
      ASSERT_TRUE(r) << c.name << " " << form;
      EXPECT_EQ(r->output, "") << c.name << " " << form;
      if (c.outputLimit) {
        EXPECT_EQ(r->exit, ProcessExit::killedBy(SIGTERM)) << c.name << " " << form;
        EXPECT_GT(handed.size(), 1000u) << c.name << " " << form;
        // Fewer than the script writes: the child was stopped partway, although nothing had piled
        // up in the result.
        EXPECT_LT(handed.size(), 300000u) << c.name << " " << form;
      } else if (c.recordLimit) {
        EXPECT_TRUE(r->limited) << c.name << " " << form;
        EXPECT_EQ(handed, std::string("a\0b\0", 4)) << c.name << " " << form;
      } else {
        EXPECT_EQ(r->exit, ProcessExit::exited(0)) << c.name << " " << form;
        // The last "b" has no zero byte after it. An unfinished record must be handed on as well
        // when the output ends.
        EXPECT_EQ(handed, std::string(300000, 'x') + std::string("a\0b", 3)) << c.name << " " << form;
      }
    }
  }
}

TEST(ProcessRun, DescendantsHoldingThePipeDoNotHoldEitherForm) {
  ProcessRunOptions options;
  options.drainAfterExit = 0.1;
  using Answer = tl::expected<ProcessRunResult, SystemError>;
  auto blocking = ProcessRun::wait(sh("sleep 30 & echo $!"), options);
  auto eventThread = waitForCompletion<Answer>(
      [&](std::function<void(Answer)> done) { ProcessRun::start(sh("sleep 30 & echo $!"), options, std::move(done)); });
  // Each form started its own sleep, so each result names a process that has to be ended here.
  for (const auto* r : {&blocking, &eventThread}) {
    ASSERT_TRUE(*r);
    EXPECT_TRUE((*r)->succeeded());
    pid_t sleeper = std::atoi((*r)->output.c_str());
    ASSERT_GT(sleeper, 1);
    ::kill(sleeper, SIGKILL);
  }
}

TEST(ChildProcess, ACallerMayWaitAndReapOnItsOwnThread) {
  auto child = ChildProcess::spawnToWaitHere(ProcessCommand{"/bin/sh", {"-c", "exit 5"}, {}, {}, false});
  ASSERT_TRUE(child);
  // The descriptor becomes readable when the child ends. That lets a caller wait in poll, here for
  // at most ten seconds, without the event thread.
  pollfd end{child->endDescriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&end, 1, 10000), 1);
  // Collects the child without blocking and remembers the exit, so asking again gives the same
  // answer although the system reports it only once.
  EXPECT_EQ(child->reapIfEnded(), ProcessExit::exited(5));
  EXPECT_EQ(child->reapIfEnded(), ProcessExit::exited(5));  // answered again
  EXPECT_TRUE(child->hasEnded());
  // After reaping, the id may be given to another process, so no signal is sent and the answer is
  // false.
  EXPECT_FALSE(child->signal(SIGTERM));
  EXPECT_EQ(child->wait(), ProcessExit::exited(5));  // reaped here: nothing is left for the event thread

  auto running = ChildProcess::spawnToWaitHere(ProcessCommand{"/bin/sleep", {"30"}, {}, {}, false});
  ASSERT_TRUE(running);
  // No value means the child still runs; nothing has been reaped.
  EXPECT_EQ(running->reapIfEnded(), std::nullopt);
  // An end callback brings the event thread in, which then reaps the child.
  std::promise<ProcessExit> ended;
  running->whenEnded([&](ProcessExit exit) { ended.set_value(exit); });
  ASSERT_TRUE(running->signal(SIGKILL));
  EXPECT_EQ(ended.get_future().get(), ProcessExit::killedBy(SIGKILL));
}

TEST(ChildProcess, ChildrenLeftToTheCallerAreReapedWhenDropped) {
  pid_t pid;
  {
    // Still running when it goes out of scope, so the exit has to be collected later by someone
    // other than this caller.
    auto child = ChildProcess::spawnToWaitHere(ProcessCommand{"/bin/sleep", {"0.2"}, {}, {}, false});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Here a zombie counts as not gone: the child is ours, and only reaping makes its id disappear.
  EXPECT_TRUE(goneSoon(pid, false));
  // Moving another child over one that runs lets go of it the same way.
  auto first = ChildProcess::spawnToWaitHere(ProcessCommand{"/bin/sleep", {"0.2"}, {}, {}, false});
  auto second = ChildProcess::spawnToWaitHere(ProcessCommand{"/bin/true", {}, {}, {}, false});
  ASSERT_TRUE(first && second);
  pid = first->pid();
  *first = std::move(*second);
  EXPECT_TRUE(goneSoon(pid, false));
  // After the move the first object stands for the second child, and waiting on it must give that
  // child's exit.
  EXPECT_TRUE(first->wait().succeeded());
}

TEST(ChildProcess, DroppedChildrenAreStillReaped) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn(ProcessCommand{"/bin/true", {}, {}, {}, false});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_TRUE(goneSoon(pid, false));  // our unreaped zombie would still answer kill(pid, 0)
}

TEST(ChildProcess, EndCallbackAfterTheEndStillArrives) {
  auto child = ChildProcess::spawn(ProcessCommand{"/bin/sh", {"-c", "exit 7"}, {}, {}, false});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), ProcessExit::exited(7));
  std::promise<ProcessExit> ended;
  // Registered after the child was reaped. The callback still has to be called with the remembered
  // exit, or the wait below would never return.
  child->whenEnded([&](ProcessExit exit) { ended.set_value(exit); });
  EXPECT_EQ(ended.get_future().get(), ProcessExit::exited(7));
}

TEST(ChildProcess, SignalsStopOnceReaped) {
  auto child = ChildProcess::spawn(ProcessCommand{"/bin/true", {}, {}, {}, false});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait().succeeded());
  EXPECT_TRUE(child->hasEnded());
  EXPECT_FALSE(child->signal(SIGTERM));
}

TEST(CloseOnExec, MarksAndPipes) {
  auto pipe = notInherited();
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(CloseOnExec::isMarked(pipe->read.get()));
  EXPECT_TRUE(CloseOnExec::isMarked(pipe->write.get()));

  // A duplicate made with F_DUPFD starts without the flag, whatever descriptor 0 has.
  UniqueFd plain(::fcntl(0, F_DUPFD, 3));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(CloseOnExec::isMarked(plain.get()));
  // An entry of -1 is passed over and the rest are still marked, so a list may contain descriptors
  // that aren't open.
  CloseOnExec::mark({-1, plain.get()});
  EXPECT_TRUE(CloseOnExec::isMarked(plain.get()));
  // A descriptor that isn't open answers false rather than failing.
  EXPECT_FALSE(CloseOnExec::isMarked(-1));
  EXPECT_FALSE(CloseOnExec::isMarked(1000000));
}

TEST(CloseOnExec, MarkAllOpenSparesTheStandardStreams) {
  bool before[3];
  // Remembered first, as the streams may be marked or not depending on how the tests were started;
  // the call must leave them as they were.
  for (int fd = 0; fd < 3; ++fd) before[fd] = CloseOnExec::isMarked(fd);
  // One low number and one from 90 up, to show that marking doesn't stop at the first gap.
  UniqueFd a(::fcntl(0, F_DUPFD, 3)), b(::fcntl(0, F_DUPFD, 90));
  ASSERT_TRUE(a && b);
  CloseOnExec::markAllOpen();
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(CloseOnExec::isMarked(fd), before[fd]) << fd;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    // A descriptor listed here may be closed by now; F_GETFD then fails and it is skipped.
    if (fd > 2 && ::fcntl(fd, F_GETFD) >= 0) {
      EXPECT_TRUE(CloseOnExec::isMarked(fd)) << fd;
    }
  }
}

class BoundedRunTest : public ::testing::Test {
 protected:
  // Declared before the variable that points to it, and so destroyed after it.
  test::TempDir tmp;
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};

  std::optional<BoundedRun::Result> run(const std::string& script, double timeout = 10, double killAfter = 2) {
    return BoundedRun::runAndWait("/bin/sh", {"-c", script}, std::nullopt, std::nullopt, timeout, killAfter);
  }
  // The runner keeps its output files in TMPDIR, so an empty folder after a run shows that it
  // cleaned up.
  bool tmpIsEmpty() const { return std::filesystem::is_empty(tmp.path()); }
};

TEST_F(BoundedRunTest, OneByteOnErrorsAndExitThree) {
  auto r = run("printf x >&2; exit 3");
  ASSERT_TRUE(r);
  // The fields are the status, the output, the errors and whether time ran out.
  EXPECT_EQ(*r, (BoundedRun::Result{3, "", "x", false}));
  EXPECT_FALSE(r->succeeded());
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(BoundedRunTest, FilesArePrivateAndNamedForTheRun) {
  // Descriptor 1 is the output file itself, so following its link prints that file's mode, 600,
  // and name. Listing the folder during the run shows both files while they still exist.
  auto r = run("stat -L -c '%a %n' /proc/self/fd/1; ls $TMPDIR");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->succeeded());
  EXPECT_EQ(r->output.substr(0, 4), "600 ");
  EXPECT_NE(r->output.find(".out\n"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find(".err\n"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("vesk-run-"), std::string::npos) << r->output;
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(BoundedRunTest, FiveMegabytesWhole) {
  auto r = run("head -c 5242880 /dev/zero");
  ASSERT_TRUE(r);
  // 5 * 1024 * 1024 bytes, far beyond a pipe's buffer, must come back complete.
  EXPECT_EQ(r->output.size(), 5242880u);
  EXPECT_TRUE(r->succeeded());
}

TEST_F(BoundedRunTest, TimeLimits) {
  struct Case {
    const char* script;
    double timeout;
    int status;
  } cases[] = {
      {"exec sleep 30", 0.1, SIGTERM},           // ends on SIGTERM: no SIGKILL needed
      {"exec sleep 30", 0, SIGTERM},             // a limit of zero stops it at once
      {"trap '' TERM; sleep 30", 0.3, SIGKILL},  // ignores SIGTERM (once the trap is set)
  };
  // A child ended by a signal has the signal's number as its status, in the same field as an exit
  // code. `timedOut` is what tells a stopped run from one that exited with 15 or 9.
  for (const auto& c : cases) {
    auto r = run(c.script, c.timeout, 0.2);
    ASSERT_TRUE(r) << c.script;
    EXPECT_TRUE(r->timedOut) << c.script;
    EXPECT_EQ(r->status, c.status) << c.script;
    EXPECT_FALSE(r->succeeded());
  }
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(BoundedRunTest, ProgramsThatCannotStartLeaveNothing) {
  auto plain = tmp.write("sub/plain", "x");
  for (const std::string& path : {(tmp / "missing").string(), plain.string()}) {
    // No value at all means the program never started, which keeps it apart from a program that
    // ran and failed.
    EXPECT_EQ(BoundedRun::runAndWait(path, {}, std::nullopt, std::nullopt, 1), std::nullopt) << path;
  }
  // Only the test's own file is taken away, so anything still in the folder came from the runner.
  std::filesystem::remove_all(tmp / "sub");
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(BoundedRunTest, NoTemporaryFolderAnswersNothing) {
  // Replaces the fixture's TMPDIR with a folder that doesn't exist. Without a place for its output
  // files the runner gives no result, even for a program that would succeed.
  test::ScopedEnv gone("TMPDIR", (tmp / "absent").c_str());
  EXPECT_EQ(run("true"), std::nullopt);
}

}  // namespace
}  // namespace process_layer_test
}  // namespace vesk
