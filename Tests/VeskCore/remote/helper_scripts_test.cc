// The install scripts, byte for byte, and the folder check run by a real
// shell against folders made to look hostile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "VeskCore/core/process_run.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/remote/remote_helper_scripts.h"
#include "support/lacking.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace helper_scripts_test {
namespace {

namespace Scripts = RemoteHelperScripts;

// A path of plain characters stays bare; one with a space or a quote goes in single quotes. A
// quote inside closes the string, adds an escaped quote and opens it again, so the shell reads
// '/h/it'\''s me' as /h/it's me.
TEST(HelperScriptsTest, OursQuotesEveryPath) {
  // The order matters. mkdir -p also succeeds on a link to a folder, and -O follows links, so -L
  // has to ask about the link itself. chmod follows links too and therefore comes last.
  EXPECT_EQ(Scripts::ours("/h/.vesk"), "mkdir -p /h/.vesk && [ -O /h/.vesk ] && [ ! -L /h/.vesk ] && chmod 700 /h/.vesk");
  EXPECT_EQ(Scripts::ours("/h/it's me"),
            "mkdir -p '/h/it'\\''s me' && [ -O '/h/it'\\''s me' ] && [ ! -L '/h/it'\\''s me' ] && "
            "chmod 700 '/h/it'\\''s me'");
}

// Folders are checked from the outside in, and the && chain stops at the first that fails. The
// program then has to run before touch renews its folder's time, which is the age the tidy script
// goes by.
TEST(HelperScriptsTest, CheckScript) {
  EXPECT_EQ(Scripts::check("/h/.vesk", "/h/.vesk/bin/dev-linux-x86_64", "/h/.vesk/run"),
            "mkdir -p /h/.vesk && [ -O /h/.vesk ] && [ ! -L /h/.vesk ] && chmod 700 /h/.vesk && "
            "mkdir -p /h/.vesk/bin && [ -O /h/.vesk/bin ] && [ ! -L /h/.vesk/bin ] && chmod 700 /h/.vesk/bin && "
            "mkdir -p /h/.vesk/bin/dev-linux-x86_64 /h/.vesk/run /h/.vesk/tmp && "
            "[ -O /h/.vesk/run ] && [ ! -L /h/.vesk/run ] && chmod 700 /h/.vesk/run && "
            "/h/.vesk/bin/dev-linux-x86_64/vesk-remote version && touch /h/.vesk/bin/dev-linux-x86_64");
  // A run folder moved out of the home: its parent is checked before it is used.
  EXPECT_EQ(Scripts::check("/h b/.vesk", "/h b/.vesk/bin/v-linux-aarch64", "/tmp/.vesk-7/run"),
            "mkdir -p '/h b/.vesk' && [ -O '/h b/.vesk' ] && [ ! -L '/h b/.vesk' ] && chmod 700 '/h b/.vesk' && "
            "mkdir -p '/h b/.vesk/bin' && [ -O '/h b/.vesk/bin' ] && [ ! -L '/h b/.vesk/bin' ] && "
            "chmod 700 '/h b/.vesk/bin' && "
            "mkdir -p /tmp/.vesk-7 && [ -O /tmp/.vesk-7 ] && [ ! -L /tmp/.vesk-7 ] && chmod 700 /tmp/.vesk-7 && "
            "mkdir -p '/h b/.vesk/bin/v-linux-aarch64' /tmp/.vesk-7/run '/h b/.vesk/tmp' && "
            "[ -O /tmp/.vesk-7/run ] && [ ! -L /tmp/.vesk-7/run ] && chmod 700 /tmp/.vesk-7/run && "
            "'/h b/.vesk/bin/v-linux-aarch64/vesk-remote' version && touch '/h b/.vesk/bin/v-linux-aarch64'");
}

// The program arrives on standard input and is written under a temporary name. It gets its final
// name only after its size and digest match; where the machine has no digest tool, s is set to the
// expected digest and the size alone decides. The EXIT trap removes the temporary file on failure,
// and the signal trap turns a signal into an exit so that the EXIT trap runs.
TEST(HelperScriptsTest, UploadScript) {
  const std::string sha(64, 'a');
  const std::string script = Scripts::upload("/h/.vesk", "/h/.vesk/bin/dev-linux-x86_64", "/h/.vesk/run", 1234, sha);
  const std::size_t at = script.find("t=/h/.vesk/bin/.upload-");
  // Must stop here on failure: npos plus 23 wraps round to 22 and would read from an unrelated
  // place.
  ASSERT_NE(at, std::string::npos);
  // 23 is the length of the text searched for, so the name starts right after "upload-".
  const std::string name = script.substr(at + 23, 8);
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(c) && !std::islower(c); }))
      << name;
  // The name differs on each call, so it is read from the script and put back into the expected
  // text. A name longer than eight characters still fails the comparison, because the line has to
  // end after it.
  const std::string tmp = "/h/.vesk/bin/.upload-" + name;
  EXPECT_EQ(script,
            "mkdir -p /h/.vesk && [ -O /h/.vesk ] && [ ! -L /h/.vesk ] && chmod 700 /h/.vesk && "
            "mkdir -p /h/.vesk/bin && [ -O /h/.vesk/bin ] && [ ! -L /h/.vesk/bin ] && chmod 700 /h/.vesk/bin && "
            "mkdir -p /h/.vesk/run && [ -O /h/.vesk/run ] && [ ! -L /h/.vesk/run ] && chmod 700 /h/.vesk/run || exit 1\n"
            "t=" + tmp + "\n"
            "trap 'rm -f \"$t\"' EXIT\n"
            "trap 'exit 1' HUP INT TERM\n"
            "cat > \"$t\" || exit 1\n"
            "[ \"$(wc -c < \"$t\" | tr -d ' ')\" = 1234 ] || exit 1\n"
            "if command -v sha256sum >/dev/null 2>&1; then s=\"$(sha256sum < \"$t\")\"\n"
            "elif command -v shasum >/dev/null 2>&1; then s=\"$(shasum -a 256 < \"$t\")\"\n"
            "else s=" + sha + "; fi\n"
            "[ \"${s%% *}\" = " + sha + " ] || exit 1\n"
            "chmod 755 \"$t\" && mkdir -p /h/.vesk/bin/dev-linux-x86_64 && "
            "mv -f \"$t\" /h/.vesk/bin/dev-linux-x86_64/vesk-remote || exit 1\n"
            "/h/.vesk/bin/dev-linux-x86_64/vesk-remote version");
  // Each upload has a temporary name of its own.
  EXPECT_NE(script, Scripts::upload("/h/.vesk", "/h/.vesk/bin/dev-linux-x86_64", "/h/.vesk/run", 1234, sha));
}

// The path is split into its parent, which the script enters, and its last name, which the loops
// skip or run. The 14 becomes -mtime +14; find counts whole days, so a folder must be at least 15
// days old. Leftover uploads use +0, at least one full day.
TEST(HelperScriptsTest, TidyScript) {
  // index looks for plain text, so dots in a path are not taken as a pattern. The exit code is
  // turned round to give the shell success when a line matched.
  const std::string awk = " awk 'index($0, ENVIRON[\"N\"]) { f = 1 } END { exit !f }'\n";
  // in_use gets folder names with their slash, so a running "dev2/" doesn't count as "dev". The
  // path for /proc is built from pwd -P because the exe links there show resolved paths. A folder
  // without vesk-remote, a link, or one that is young or in use is passed over before anything is
  // removed.
  EXPECT_EQ(Scripts::tidy("/h/my bin/it's-linux-x86_64", 14),
            "cd '/h/my bin' || exit 0\n"
            "[ -e 'it'\\''s-linux-x86_64'/vesk ] || ln -sf vesk-remote 'it'\\''s-linux-x86_64'/vesk\n"
            "here=\"$(pwd -P)\"\n"
            "# Whether a process runs a program from there. The path goes in the environment, so the check's\n"
            "# own command line never matches.\n"
            "in_use() {\n"
            "  if [ -d /proc/self ]; then\n"
            "    ls -l /proc/[0-9]*/exe 2>/dev/null | N=\" -> $here/$1\"" + awk +
            "  else\n"
            "    ps -A -o command= 2>/dev/null | N='/h/my bin'/\"$2\"" + awk +
            "  fi\n"
            "}\n"
            "old() { [ -n \"$(find \"$1\" -prune -mtime +14 2>/dev/null)\" ]; }\n"
            "for d in */; do\n"
            "  d=\"${d%/}\"\n"
            "  [ \"$d\" = 'it'\\''s-linux-x86_64' ] && continue\n"
            "  [ -f \"$d/vesk-remote\" ] && [ ! -L \"$d\" ] || continue\n"
            "  old \"$d\" || continue\n"
            "  in_use \"$d/\" \"$d/\" && continue\n"
            "  # Idle on every machine and in every process namespace that shares the folder: each run holds its\n"
            "  # program's lock. Taken aside first, so that only the folder judged goes.\n"
            "  a=\"$('it'\\''s-linux-x86_64'/vesk-remote tidy-version \"$d\")\" && [ -n \"$a\" ] && rm -rf \"./$a\"\n"
            "done\n"
            "# Uploads that a kill ended before they were moved into place.\n"
            "for u in .upload-*; do\n"
            "  [ -f \"$u\" ] && [ ! -L \"$u\" ] || continue\n"
            "  [ -n \"$(find \"$u\" -prune -mtime +0 2>/dev/null)\" ] || continue\n"
            "  'it'\\''s-linux-x86_64'/vesk-remote tidy-file \"$u\"\n"
            "done\n"
            "# From before versions had folders. Started through the plain name, so without /proc any of them counts.\n"
            "for f in vesk-remote-*; do\n"
            "  [ -f \"$f\" ] && [ ! -L \"$f\" ] || continue\n"
            "  old \"$f\" || continue\n"
            "  in_use \"$f\" vesk-remote && continue\n"
            "  rm -f \"./$f\"\n"
            "done\n"
            "for name in vesk vesk-remote; do [ -x \"$name\" ] || ln -sf 'it'\\''s-linux-x86_64'/vesk-remote \"$name\"; done\n"
            "true");
}

// Hands the script to sh as one argument, so only the script's own quoting is at work. A shell
// that could not be started also gives false.
bool runs(const std::string& script) {
  ProcessCommand command;
  command.executable = "/bin/sh";
  command.arguments = {"-c", script};
  auto result = ProcessRun::wait(command);
  return result && result->succeeded();
}

TEST(HelperScriptsTest, OursRefusesFoldersThatAreNotPrivate) {
  test::TempDir folder;
  std::filesystem::create_directories(folder / "elsewhere");
  std::filesystem::create_directories(folder / "theirs");
  // Wide open, so that a chmod 700 that got through would show.
  std::filesystem::permissions(folder / "theirs", std::filesystem::perms(0777));
  std::filesystem::create_directory_symlink(folder / "elsewhere", folder / "link");
  // Only root can give a folder away, and even root may be refused, so the result of chown decides
  // whether that part runs.
  const bool canGiveAway = ::geteuid() == 0 && ::chown((folder / "theirs").c_str(), 65534, 65534) == 0;
  // Taken before any script runs, to compare with afterwards.
  const auto targetMode = std::filesystem::status(folder / "elsewhere").permissions();

  // Two missing levels: mkdir -p makes both, and the last one ends up private.
  EXPECT_TRUE(runs(Scripts::ours((folder / "new/deeper").string())));
  EXPECT_EQ(std::filesystem::status(folder / "new/deeper").permissions(), std::filesystem::perms(0700));
  // The link's target belongs to this user and passes -O, so the -L test alone has to refuse it.
  EXPECT_FALSE(runs(Scripts::ours((folder / "link").string())));
  EXPECT_EQ(std::filesystem::status(folder / "elsewhere").permissions(), targetMode)
      << "the link's target was changed";
  if (canGiveAway) {
    // Run as root, where chmod would succeed on anyone's folder, so the owner test has to stop the
    // chain first.
    EXPECT_FALSE(runs(Scripts::ours((folder / "theirs").string())));
    EXPECT_EQ(std::filesystem::status(folder / "theirs").permissions(), std::filesystem::perms(0777));
  }
}

// A unix socket bound at the path; listening when asked, else closed at once (dead).
UniqueFd boundSocket(const std::filesystem::path& path, bool listening) {
  // Closing a bound socket leaves its file in place, which is how a dead one is made here.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    // The caller has to keep the descriptor, since the socket listens only while it is open.
    return fd;
  }
  return UniqueFd();
}

// A socket listening in a network namespace of its own, as a forward of
// another container sharing the home holds it; the child ends with the object.
class ListenerElsewhere {
 public:
  // Forks a child that binds the socket and reports one byte through a pipe. The parent waits for
  // that byte, so the socket is already listening, or known to have failed, when the constructor
  // returns.
  explicit ListenerElsewhere(const std::filesystem::path& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Sent on failure too, so the parent gets an answer either way.
      char ok = 0;
      // Takes rights an ordinary user lacks. The socket's file still shows in the shared folder,
      // while /proc/net/unix lists only sockets of the reader's own network namespace.
      if (::unshare(CLONE_NEWNET) == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0) ok = 1;
      }
      (void)!::write(ready[1], &ok, 1);
      // Keeps the socket open until the destructor kills the child; pause returns after a handled
      // signal, hence the loop.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    // If the child dies before writing, read gives 0 because the parent has closed its own write
    // end, and this counts as not listening.
    listening_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~ListenerElsewhere() {
    // After a failed pipe or fork the pid is -1, and kill(-1) would signal every process this one
    // may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

// A file goes only if it is a socket, nobody listens on it, its name is fwd- with eight lowercase
// hex digits and .sock, and it belongs to this user. Each row that must stay breaks one of these.
TEST(HelperScriptsTest, TidyForwardsRemovesOnlyTheDeadSocketsOfForwards) {
  test::TempDir folder;
  // The space makes the script's quoting count.
  const auto run = folder / "run dir";
  const std::string versioned = test::builtProgram("vesk-remote").parent_path().string();
  std::filesystem::create_directories(run);
  struct Entry {
    const char* name;
    enum { dead, listening, elsewhere, file } kind;
    bool othersOwn;
    bool removed;
  } entries[] = {
      {"fwd-0123abcd.sock", Entry::dead, false, true},
      {"fwd-00ff00ff.sock", Entry::listening, false, false},  // a forward that lives
      {"fwd-0a0b0c0d.sock", Entry::elsewhere, false, false},  // one that lives in another network namespace
      {"fwd-89abcdef.sock", Entry::file, false, false},       // no socket
      {"fwd-0123ABCD.sock", Entry::dead, false, false},       // no name of ours
      {"fwd-12345.sock", Entry::dead, false, false},
      {"fwd-0123abcd.sock.x", Entry::dead, false, false},
      {"test-control.sock", Entry::dead, false, false},
      {"fwd-deadbeef.sock", Entry::dead, true, false},        // someone else's
  };
  // Both lists live to the end of the test, so the listeners are still up when the script runs.
  std::vector<UniqueFd> held;
  // Held by pointer: a growing vector would copy the objects, and destroying the old ones would
  // kill their children.
  std::vector<std::unique_ptr<ListenerElsewhere>> elsewhere;
  for (const auto& entry : entries) {
    const auto path = run / entry.name;
    if (entry.kind == Entry::file) {
      folder.write((std::filesystem::path("run dir") / entry.name).string(), "x");
    } else if (entry.kind == Entry::elsewhere) {
      elsewhere.push_back(std::make_unique<ListenerElsewhere>(path));
      if (!elsewhere.back()->listening()) VESK_SKIP_LACKING(::vesk::test::Lacking::networkNamespaces) << "no network namespace can be made here";
    } else {
      held.push_back(boundSocket(path, entry.kind == Entry::listening));
    }
    if (entry.othersOwn) {
      // Giving a file away also takes rights an ordinary user lacks; the network namespace row
      // comes earlier in the table and meets that limit first.
      ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    }
  }
  // One run over all rows together, so a living socket is judged right beside dead ones.
  EXPECT_TRUE(runs(Scripts::tidyForwards(versioned, run.string())));
  for (const auto& entry : entries) {
    // symlink_status asks about the name itself, without following a link.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(run / entry.name)), !entry.removed)
        << entry.name;
  }
  // A run folder that is not there is nothing to tidy.
  EXPECT_TRUE(runs(Scripts::tidyForwards(versioned, (folder / "missing").string())));
}

}  // namespace
}  // namespace helper_scripts_test
}  // namespace vesk
