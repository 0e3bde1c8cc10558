/*
 * Checks three separate helpers: the search for listening TCP ports below a process, the
 * arithmetic of dragging a row in a list, and the command line tool's link in a home folder. The
 * port tests start with a real server run through a shell, then go on to a made-up process folder
 * passed as the last argument, so that ids, parents and socket tables are fixed. The list tests
 * are plain calls compared with expected values. The link tests share a fixture with a temporary
 * home, and check the state, the error text and what is left on disk around install and remove.
 */
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/command_line_tool.h"
#include "VeskCore/core/list_reorder.h"
#include "VeskCore/core/listening_ports.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace ports_and_link_test {
namespace {

namespace fs = std::filesystem;
using CommandLineTool::State;

// A perl server (part of every Debian system) started by a shell, so that it
// is a grandchild of ours: it listens on one port over IPv4 and IPv6, and also
// holds a connected pair, a bound socket that does not listen and a UDP socket.
constexpr const char* kServer = R"PERL(
use Socket qw(:all);
socket(my $v4, AF_INET, SOCK_STREAM, 0) or die;
bind($v4, pack_sockaddr_in(0, inet_aton("127.0.0.1"))) or die;
listen($v4, 5) or die;
my ($port) = unpack_sockaddr_in(getsockname($v4));
socket(my $v6, AF_INET6, SOCK_STREAM, 0) or die;
bind($v6, pack_sockaddr_in6($port, inet_pton(AF_INET6, "::1"))) or die;
listen($v6, 5) or die;
socket(my $client, AF_INET, SOCK_STREAM, 0) or die;
connect($client, pack_sockaddr_in($port, inet_aton("127.0.0.1"))) or die;
accept(my $served, $v4) or die;
socket(my $idle, AF_INET, SOCK_STREAM, 0) or die;
bind($idle, pack_sockaddr_in(0, inet_aton("127.0.0.1"))) or die;
socket(my $udp, AF_INET, SOCK_DGRAM, 0) or die;
bind($udp, pack_sockaddr_in(0, inet_aton("127.0.0.1"))) or die;
$| = 1;
print "$port\n";
sleep 30;
)PERL";

TEST(ListeningPorts, FindsAGrandchildsServerOnce) {
  // With `sh -c`, the first argument after the script becomes `$0`, so the Perl source reaches
  // perl without any quoting. Running it in the background and waiting keeps the shell alive as
  // the parent in between.
  auto shell = ChildProcess::spawn(ProcessCommand{"/bin/sh", {"-c", "perl -e \"$0\" & wait", kServer}, {}, {}, false},
                                   ChildStreams{ChildStream::null(), ChildStream::pipe(), ChildStream::inherit()});
  ASSERT_TRUE(shell);
  UniqueFd out = shell->takeOutput();
  // The server prints its port after its last socket is set up, so a whole line means it is ready.
  // If perl dies first, the stream ends, the line stays empty, and atoi gives 0, which the next
  // check refuses.
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  int port = std::atoi(line.c_str());
  ASSERT_GT(port, 0) << line;

  // Exactly one entry: the IPv4 and IPv6 listeners share a port and are merged, while the
  // connected pair, the idle socket and the UDP socket don't count.
  EXPECT_EQ(ListeningPorts::under(shell->pid()), std::vector<int>{port});
  EXPECT_TRUE(ListeningPorts::listening(shell->pid()).empty());  // the shell itself listens on nothing
  auto below = ListeningPorts::descendants(shell->pid());
  ASSERT_EQ(below.size(), 1u);
  auto own = ListeningPorts::listening(below[0]);
  // For a single process nothing is merged, so the port comes once for each of the two listening
  // sockets.
  EXPECT_EQ(own, (std::vector<int>{port, port}));
  // Searched rather than compared whole, as something else below the test process might be
  // listening too.
  auto fromUs = ListeningPorts::under(::getpid());
  EXPECT_NE(std::find(fromUs.begin(), fromUs.end(), port), fromUs.end());

  shell->signal(SIGKILL);
  shell->wait();
}

TEST(ListeningPorts, NothingForAQuietOrMissingProcess) {
  auto child = ChildProcess::spawn(ProcessCommand{"/bin/sleep", {"30"}, {}, {}, false});
  ASSERT_TRUE(child);
  EXPECT_TRUE(ListeningPorts::under(child->pid()).empty());
  EXPECT_TRUE(ListeningPorts::descendants(child->pid()).empty());
  child->signal(SIGKILL);
  child->wait();
  // Once reaped, the id has no process folder left; that must give an empty list, not an error.
  EXPECT_TRUE(ListeningPorts::under(child->pid()).empty());
}

// A fake process folder: stat lines, descriptor links and TCP tables.
class FakeProc : public ::testing::Test {
 protected:
  // Stands in for /proc: the tests pass its path as the last argument of the calls they check.
  test::TempDir proc;

  // Writes the start of a stat line, with the parent as the fourth field, and an empty fd folder.
  // Call it before socket() for the same id, which puts its link in that folder.
  void process(int pid, int parent, const std::string& name = "x") {
    proc.write(std::to_string(pid) + "/stat", std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) +
                                                  " 1 1 0 -1\n");
    fs::create_directories(proc / std::to_string(pid) / "fd");
  }
  // The link's target is only text, as in /proc, and names no file. It has to be read as a link;
  // following it would fail.
  void socket(int pid, int fd, int inode) {
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", proc / std::to_string(pid) / "fd" / std::to_string(fd));
  }
  // Each table gets the heading line that a reader has to skip, so an empty string makes a table
  // without sockets.
  void tables(int pid, const std::string& tcp, const std::string& tcp6) {
    std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    proc.write(std::to_string(pid) + "/net/tcp", head + tcp);
    proc.write(std::to_string(pid) + "/net/tcp6", head + tcp6);
  }
  // Address and port are in hexadecimal, state 0A means listening and 01 connected, and the inode
  // in the tenth column is what ties a row to a descriptor link.
  static std::string row(const std::string& local, const std::string& state, int inode) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
           std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
  }
};

TEST_F(FakeProc, WalkIsDepthFirstLaterChildrenFirst) {
  process(10, 1);
  // The name has to end at the last parenthesis. Cut at the first one, the line would give "b" as
  // the state and "(c)" as the parent.
  process(20, 10, "a) b (c");  // a name with parentheses and blanks
  process(30, 10);
  process(40, 20);
  process(50, 30);
  process(60, 99);
  // 10 has the children 20 and 30. The later one comes first, each followed by its own child: 30,
  // 50, then 20, 40. 60 hangs below 99 and stays out.
  EXPECT_EQ(ListeningPorts::descendants(10, proc.path().string()), (std::vector<pid_t>{30, 50, 20, 40}));
  EXPECT_TRUE(ListeningPorts::descendants(60, proc.path().string()).empty());
  EXPECT_TRUE(ListeningPorts::descendants(10, (proc / "missing").string()).empty());
}

TEST_F(FakeProc, ALoopInTheTableStopsAtTheCap) {
  // A process that is its own parent turns up below itself again and again. Repeated ids aren't
  // filtered out, so only the cap ends the walk, and the result is exactly that long.
  process(7, 7);
  auto ids = ListeningPorts::descendants(7, proc.path().string());
  EXPECT_EQ(ids.size(), ListeningPorts::kMaxDescendants);
}

TEST_F(FakeProc, PortsFromTheTablesAscending) {
  process(10, 1);
  process(11, 10);
  socket(10, 3, 100);  // listening on 8080 (0x1F90)
  socket(10, 4, 101);  // connected
  socket(10, 9, 103);  // IPv6 listener on 3000 (0x0BB8)
  socket(11, 3, 102);  // listening on 22 (0x0016)
  socket(11, 5, 104);  // a listener bound to port 0
  // An ordinary file among the descriptors can't be read as a link and must be passed over without
  // ending the search.
  proc.write("10/fd/7", "not a link");
  // A table also lists sockets of other processes: 102 and 104 belong to process 11. Only rows
  // whose inode matches one of a process's own descriptors may count for it.
  tables(10,
         row("0100007F:1F90", "0A", 100) + row("0100007F:9C40", "01", 101) + row("00000000:0016", "0A", 102) +
             row("00000000:0000", "0A", 104) + "garbage line\n",
         row("00000000000000000000000001000000:0BB8", "0A", 103));
  tables(11,
         row("0100007F:1F90", "0A", 100) + row("00000000:0016", "0A", 102) + row("00000000:0000", "0A", 104), "");
  // One process's ports come unsorted, 8080 before 3000, while the search over the whole tree
  // sorts them and adds 22 from process 11. Port 0 is dropped in both.
  EXPECT_EQ(ListeningPorts::listening(10, proc.path().string()), (std::vector<int>{8080, 3000}));
  EXPECT_EQ(ListeningPorts::under(10, proc.path().string()), (std::vector<int>{22, 3000, 8080}));
}

TEST(ListReorder, Target) {
  struct Case {
    int from;
    double translation, height;
    int count, expected;
  } cases[] = {
      {2, 30, 20, 10, 4},      {2, -2000, 20, 10, 0}, {2, 5, 0, 10, 2},  {2, 10, 20, 10, 3},
      {2, -10, 20, 10, 1},     {2, 9.9, 20, 10, 2},   {8, 100, 20, 10, 9}, {3, 20, 20, 0, 3},
      {0, 20, -5, 10, 0},
  };
  // The distance is divided by the row height and rounded, halves away from zero: 30 / 20 = 1.5
  // moves row 2 to 4, and -10 / 20 = -0.5 moves it to 1. The result is held within the list, so 8
  // + 5 becomes 9 of 10 rows. A height or count of zero leaves the row where it is.
  for (const auto& c : cases) {
    EXPECT_EQ(ListReorder::target(c.from, c.translation, c.height, c.count), c.expected)
        << c.from << " " << c.translation << " " << c.height << " " << c.count;
  }
}

TEST(ListReorder, ClampShiftAndMove) {
  // A row may travel only as far as the first or last place: from row 0 of 5 that is 0 to 4 * 20 =
  // 80, from row 4 it is -80 to 0. An empty list allows no movement.
  EXPECT_EQ(ListReorder::clamped(-10, 0, 20, 5), 0);
  EXPECT_EQ(ListReorder::clamped(500, 0, 20, 5), 80);
  EXPECT_EQ(ListReorder::clamped(-500, 4, 20, 5), -80);
  EXPECT_EQ(ListReorder::clamped(33, 2, 20, 5), 33);
  EXPECT_EQ(ListReorder::clamped(33, 2, 20, 0), 0);

  // Only rows passed over make way: dragging 1 to 3 moves rows 2 and 3 up by one, and dragging 3
  // to 1 moves rows 1 and 2 down. The dragged row itself has no shift.
  int expected[] = {0, 0, -1, -1, 0};
  for (int row = 0; row < 5; ++row) EXPECT_EQ(ListReorder::shift(row, 1, 3), expected[row]) << row;
  int upwards[] = {0, 1, 1, 0, 0};
  for (int row = 0; row < 5; ++row) EXPECT_EQ(ListReorder::shift(row, 3, 1), upwards[row]) << row;

  std::vector<char> list{'a', 'b', 'c', 'd', 'e'};
  // The second index is the place in the finished list, after the row has been taken out. An index
  // outside the list on either side gives the list back unchanged.
  EXPECT_EQ(ListReorder::moved(list, 0, 4), (std::vector<char>{'b', 'c', 'd', 'e', 'a'}));
  EXPECT_EQ(ListReorder::moved(list, 3, 1), (std::vector<char>{'a', 'd', 'b', 'c', 'e'}));
  EXPECT_EQ(ListReorder::moved(list, 4, 4), list);
  EXPECT_EQ(ListReorder::moved(list, 5, 0), list);
  EXPECT_EQ(ListReorder::moved(list, 0, -1), list);
}

class LinkTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are built from it, and members are initialized
  // in the order they are declared.
  test::TempDir home;
  fs::path link = CommandLineTool::link(home.path());
  // No test puts a program here, so even a correct link leads nowhere. The state therefore has to
  // come from the link's text, not from what it opens.
  fs::path bundled = home / "Applications/Vesk.app/Contents/MacOS/vesk";

  State state() { return CommandLineTool::state(link, bundled); }
};

TEST_F(LinkTest, InstallIntoAFreshHomeThenRemove) {
  EXPECT_EQ(link, home / ".local/bin/vesk");
  EXPECT_EQ(state(), State::notInstalled);
  ASSERT_TRUE(CommandLineTool::install(link, bundled));
  EXPECT_EQ(state(), State::installed);
  EXPECT_EQ(fs::read_symlink(link), bundled);
  ASSERT_TRUE(CommandLineTool::remove(link));
  EXPECT_EQ(state(), State::notInstalled);
  // Install made the missing folders; remove takes away the link alone.
  EXPECT_TRUE(fs::is_directory(home / ".local/bin"));
}

TEST_F(LinkTest, OtherSpellingsAndBrokenLinksAreStale) {
  fs::create_directories(link.parent_path());
  // The first target leads to the same place but has a doubled slash. The text differs from what
  // install writes, which is enough to be stale.
  for (const std::string& target : {home.path().string() + "/Applications//Vesk.app/Contents/MacOS/vesk",
                                    (home / "elsewhere/vesk").string(), (home / "gone").string()}) {
    // A link can't be created over an existing one. In the first round there is nothing to remove,
    // which is no error.
    fs::remove(link);
    fs::create_symlink(target, link);
    EXPECT_EQ(state(), State::stale) << target;
  }
  ASSERT_TRUE(CommandLineTool::install(link, bundled));  // replaces the broken link
  EXPECT_EQ(state(), State::installed);
  fs::remove(link);
  fs::create_symlink(home / "gone", link);
  ASSERT_TRUE(CommandLineTool::remove(link));
  // Looks at the link itself. Plain exists() follows it, and would answer false for a broken link
  // that was still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(LinkTest, ThePersonsOwnThingsAreNeverRemoved) {
  home.write(".local/bin/vesk", "my own script");
  EXPECT_EQ(state(), State::otherFile);
  // Finding something other than a link counts as success for remove, yet nothing may be deleted;
  // the script is read back below to prove it.
  EXPECT_TRUE(CommandLineTool::remove(link));
  auto refused = CommandLineTool::install(link, bundled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::errorOf(refused).description(),
            "Something that isn't a link is already at " + link.string() + ". Move it away first, then try again.");
  EXPECT_EQ(test::readFile(link), "my own script");

  fs::remove(link);
  // A folder in the link's place is treated like a file: neither replaced nor emptied.
  home.write(".local/bin/vesk/inside", "kept");
  EXPECT_EQ(state(), State::otherFile);
  EXPECT_FALSE(CommandLineTool::install(link, bundled));
  EXPECT_EQ(test::readFile(link / "inside"), "kept");
}

TEST_F(LinkTest, FileSystemFailuresNameTheCall) {
  // A file sits where the folder should go, so creating the folder fails before any link is tried.
  // The error then carries the system's reason and the path.
  home.write(".local/bin", "a file where the folder should be");
  auto failed = CommandLineTool::install(link, bundled);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(test::errorOf(failed).system);
  EXPECT_EQ(test::errorOf(failed).description(), "mkdir " + (home / ".local/bin").string() + ": Not a directory");
}

TEST(CommandLineTool, ProblemPlaces) {
  const std::string sentence =
      "Move Vesk to your Applications folder first. From where it's running now, the link would stop working.";
  EXPECT_EQ(CommandLineTool::problem("/Volumes/Vesk/Vesk.app"), sentence);
  EXPECT_EQ(CommandLineTool::problem("/private/var/folders/x/AppTranslocation/123/d/Vesk.app"), sentence);
  EXPECT_EQ(CommandLineTool::problem("/Applications/Vesk.app"), std::nullopt);
  // "Volumes" deeper in a path doesn't count; only a path that starts there is on a mounted
  // volume.
  EXPECT_EQ(CommandLineTool::problem("/Users/me/Volumes/Vesk.app"), std::nullopt);
}

}  // namespace
}  // namespace ports_and_link_test
}  // namespace vesk
