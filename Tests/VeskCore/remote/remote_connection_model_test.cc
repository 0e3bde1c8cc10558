// A connection before it reaches any server: its fields, states, ssh argument
// lists and the sentences for a master that ended.
#include <gtest/gtest.h>

#include <algorithm>

#include <set>

#include "VeskCore/core/lock_file.h"
#include "VeskCore/remote/pending_saves_file.h"
#include "VeskCore/remote/remote_connection.h"
#include "VeskCore/remote/remote_shell.h"
#include "support/temp_dir.h"
#include "remote_printers.h"

namespace vesk {
namespace remote_connection_model_test {
namespace {

// Checks what a RemoteConnection can answer before it contacts a server. Most tests build one with
// RemoteConnection::create and read its state, path map, pending saves or ssh argument lists; the
// sentences for errors, the session refusals and the retry delays are static functions that need
// no connection. The control path set here comes back unchanged in the expected argument lists.
// Tests that touch the disk keep to a temporary folder, through VESK_HOME or a local root inside
// it, because the record of pending saves lies beside the local root.
RemoteConnectionOptions optionsFor(const std::string& destination, const std::string& localRoot) {
  RemoteConnectionOptions options;
  options.destination = destination;
  options.controlPath = "/tmp/none/s-test";
  options.localRoot = localRoot;
  return options;
}

TEST(RemoteConnectionModelTest, NewConnection) {
  auto connection = RemoteConnection::create(optionsFor("ssh://box", "/m/box"));
  EXPECT_EQ(connection->state(), RemoteState::idle());
  EXPECT_EQ(connection->state().label(), "Not connected");
  EXPECT_EQ(connection->shell(), "/bin/sh");
  EXPECT_FALSE(connection->isCShell());
  EXPECT_EQ(connection->home(), std::nullopt);
  EXPECT_EQ(connection->binDirectory(), std::nullopt);
  EXPECT_EQ(connection->runDirectory(), std::nullopt);
  EXPECT_EQ(connection->baseDirectory(), std::nullopt);
  EXPECT_FALSE(connection->hasHelper());
  EXPECT_EQ(connection->excludes(), (std::vector<std::string>{".git", ".DS_Store"}));
  EXPECT_EQ(connection->host(), "box");
  // The map keeps the destination as it was spelled, scheme included, while host() gives only the
  // name.
  EXPECT_EQ(connection->map(), (RemotePathMap{"ssh://box", "/m/box"}));
  // Neither ready nor preparing: nothing runs.
  EXPECT_EQ(connection->run("true", std::nullopt, 1), std::nullopt);
}

TEST(RemoteConnectionModelTest, MirrorFolderFromTheEnvironment) {
  test::TempDir dir;
  // Set before the connection is made and kept to the end of the test, so that create and the
  // expected value below work out the folder from the same home.
  test::ScopedEnv home("VESK_HOME", dir.path().c_str());
  RemoteConnectionOptions options;
  options.destination = "ann@box";
  auto connection = RemoteConnection::create(options);
  EXPECT_EQ(connection->map().localRoot, RemoteMirror::localRoot("ann@box"));
}

// Every destination gets a mirror folder (and so a pending-saves record) of
// its own, also an alias spelled like another destination's folder name.
TEST(RemoteConnectionModelTest, EachDestinationHasAMirrorFolderOfItsOwn) {
  test::TempDir dir;
  test::ScopedEnv home("VESK_HOME", dir.path().c_str());
  // Destinations stand beside their own keys: a user may have an alias spelled exactly like the
  // folder name made for another destination, and the two must not share a folder.
  const std::vector<std::string> destinations = {
      "root@audit", RemoteMirror::key("root@audit"), "ann@box", RemoteMirror::key("ann@box"),
      "box",        "box-1234abcd",                  "ssh://box:22", RemoteMirror::key("ssh://box:22"),
  };
  std::set<std::string> folders;
  for (const auto& destination : destinations) {
    RemoteConnectionOptions options;
    options.destination = destination;
    auto connection = RemoteConnection::create(options);
    // insert reports false for a folder already in the set, so a clash fails at the later of the
    // two destinations and prints it.
    EXPECT_TRUE(folders.insert(connection->map().localRoot).second) << destination;
    EXPECT_EQ(std::filesystem::path(connection->map().localRoot).parent_path(), RemoteMirror::root());
  }
  // A plain host name, and a destination written with other characters, keep the folder they had.
  for (const char* kept : {"box", "ann@box", "root@audit", "ssh://box:22"}) {
    RemoteConnectionOptions options;
    options.destination = kept;
    EXPECT_EQ(RemoteConnection::create(options)->map().localRoot, RemoteMirror::localRoot(kept)) << kept;
  }
}

// While another holds the record's lock nothing is written blind: the save
// is pending in the connection, waits on disk in the journal beside the
// record, and goes into the record with the next change made.
TEST(RemoteConnectionModelTest, ASaveWaitsForTheRecordsLockAndIsNeverWrittenBlind) {
  test::TempDir dir;
  const std::string root = (dir / "box").string();
  // The part of the path below the root is the server's path: box/h/a.txt stands for /h/a.txt.
  dir.write("box/h/a.txt", "mine");
  dir.write("box/h/b.txt", "mine too");
  // A save already on record, which must outlast both pushes below.
  dir.write("box.pending-saves.json", R"({"/h/other":3})");
  auto options = optionsFor("box", root);
  // The lock is held for the whole block below, so the first push can only give up; a short wait
  // keeps the test quick.
  options.timings.recordLockWait = 0.05;
  // Runs posted work at once on the calling thread, so no event loop is needed.
  options.mainQueue = [](std::function<void()> work) { work(); };
  auto connection = RemoteConnection::create(options);
  {
    // The lock lives only in this block; its release at the closing brace lets the second push
    // reach the record.
    auto held = LockFile::taken(root + ".pending-saves.lock", std::chrono::seconds(1));
    ASSERT_TRUE(held);
    connection->push(root + "/h/a.txt");
    EXPECT_EQ(test::readFile(root + ".pending-saves.json"), R"({"/h/other":3})");
    EXPECT_TRUE(std::filesystem::exists(root + ".pending-saves.journal"));
    EXPECT_TRUE(connection->isSaving(root + "/h/a.txt"));
  }
  connection->push(root + "/h/b.txt");
  // One push writes three entries: its own b.txt, a.txt left over from the push that found the
  // lock taken, and /h/other from the old record. No server was reached, so both pushed files are
  // still pending.
  EXPECT_EQ(PendingSavesFile::decode(test::readFile(root + ".pending-saves.json")).saves,
            (std::map<std::string, std::int64_t>{{"/h/a.txt", -1}, {"/h/b.txt", -1}, {"/h/other", 3}}));
  EXPECT_FALSE(std::filesystem::exists(root + ".pending-saves.journal"));
}

// The saves of a file that did not read whole are kept as far as they read,
// and the file itself is set aside, never written over.
TEST(RemoteConnectionModelTest, PendingSavesBesideTheMirror) {
  test::TempDir dir;
  const std::string root = (dir / "box").string();
  const std::string file = root + ".pending-saves.json";
  // No value in file means no record on disk. saves is what the connection must hold after
  // reading, and setAside tells whether the record must have moved to the .damaged name.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::map<std::string, std::int64_t> saves;
    bool setAside;
  };
  // In "cut short" the text ends right after the 2, which might have been the start of a longer
  // number, so only /x counts; "damaged" loses its sole entry the same way. In a name with a
  // leading "%", %FF is the byte 0xff and %25 a plain "%". A bad escape drops its own entry but
  // doesn't make the file damaged. The 17 MiB of spaces push /y past the read limit.
  const Case cases[] = {
      {"missing", std::nullopt, {}, false},
      {"saves", R"({"/home/a/x.c": 1700000000123, "/y": -5})", {{"/home/a/x.c", 1700000000123}, {"/y", -5}}, false},
      {"damaged", "{\"/x\": 12", {}, true},
      {"cut short", R"({"/x": 1, "/y": 2)", {{"/x", 1}}, true},
      {"not an object", "[1, 2]", {}, true},
      {"a value not an integer", R"({"/x": 1, "/y": "2"})", {{"/x", 1}}, true},
      // A server path that is not UTF-8, its bytes written as %XX after a first "%".
      {"a name not UTF-8", R"({"%/h/bad%FF%fe.txt": 7, "%/h/100%25": 8, "/h/\u00fc": 9})",
       {{"/h/bad\xff\xfe.txt", 7}, {"/h/100%", 8}, {"/h/\xc3\xbc", 9}}, false},
      {"an escape cut short", R"({"%/h/a%F": 7, "/h/b": 8})", {{"/h/b", 8}}, false},
      {"an escape that is no number", R"({"%/h/a%GG": 7, "/h/b": 8})", {{"/h/b", 8}}, false},
      // Past the read limit: what its first part holds.
      {"over the read limit", "{\"/x\": 1," + std::string(17 << 20, ' ') + "\"/y\": 2}", {{"/x", 1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files may remain from the case before, and a leftover would be read as this case's
    // record or taken for a set-aside one.
    std::filesystem::remove(file);
    std::filesystem::remove(file + ".damaged");
    if (c.file) dir.write("box.pending-saves.json", *c.file);
    auto connection = RemoteConnection::create(optionsFor("box", root));
    EXPECT_EQ(connection->pendingSaves(), c.saves);
    EXPECT_EQ(std::filesystem::exists(file + ".damaged"), c.setAside);
    if (c.setAside) {
      // The whole text must be there, also for the file over the read limit, so it can't have been
      // rewritten from the part that was read.
      EXPECT_EQ(test::readFile(file + ".damaged"), *c.file);
      // What was read goes on in a new file.
      EXPECT_EQ(std::filesystem::exists(file), !c.saves.empty());
    }
  }
}

// Equality takes in what a state carries, the message or the attempt number, but the label leaves
// it out: failed("x is down") reads just "Couldn't connect".
TEST(RemoteStateTest, EqualityAndLabels) {
  EXPECT_EQ(RemoteState::failed("a"), RemoteState::failed("a"));
  EXPECT_NE(RemoteState::failed("a"), RemoteState::failed("b"));
  EXPECT_NE(RemoteState::reconnecting(1), RemoteState::reconnecting(2));
  EXPECT_NE(RemoteState::idle(), RemoteState::connecting());
  EXPECT_EQ(RemoteState::failed("x is down").label(), "Couldn't connect");
  EXPECT_EQ(RemoteState::connecting().label(), "Connecting");
  EXPECT_EQ(RemoteState::ready().label(), "Connected");
  EXPECT_EQ(RemoteState::reconnecting(3).label(), "Reconnecting");
  EXPECT_TRUE(RemoteState::ready().isReady());
  EXPECT_FALSE(RemoteState::reconnecting(1).isReady());
}

TEST(SshArgumentsTest, ConfigurationComesFirstWhenSet) {
  auto connection = RemoteConnection::create(optionsFor("box", "/m/box"));
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    test::ScopedEnv config("VESK_SSH_CONFIG", unset);
    for (const auto& list : {connection->masterArguments(false), connection->masterArguments(true),
                             connection->clientArguments(false), connection->commandArguments("true")}) {
      EXPECT_EQ(std::find(list.begin(), list.end(), "-F"), list.end());
    }
    // Four arguments for -M, -N, -S and the socket, ten -o pairs and the destination: 4 + 20 + 1 =
    // 25. A configuration file adds two.
    EXPECT_EQ(connection->masterArguments(false).size(), 25u);
    // -S with the socket and five -o pairs, 2 + 10 = 12, with no destination at the end.
    EXPECT_EQ(connection->clientArguments(false).size(), 12u);
  }
  // Set after the connection was made, so the variable has to be read each time a list is built.
  // The space in the path checks that it stays one argument.
  test::ScopedEnv config("VESK_SSH_CONFIG", "/etc/alt config");
  auto master = connection->masterArguments(false);
  ASSERT_EQ(master.size(), 27u);
  EXPECT_EQ(master[0], "-F");
  EXPECT_EQ(master[1], "/etc/alt config");
  EXPECT_EQ(master.back(), "box");
  // Options on the command line win over the configuration file, so a user's RemoteCommand or
  // ControlPersist can't change how the master runs. With an interval of 10 and a count of 3, ssh
  // gives up on a silent server after about 30 seconds.
  const std::vector<std::string> expected = {
      "-F", "/etc/alt config", "-M", "-N", "-S", "/tmp/none/s-test", "-o", "ControlPersist=no", "-o",
      "RemoteCommand=none", "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3", "-o", "ConnectTimeout=20",
      "-o", "TCPKeepAlive=yes", "-o", "ExitOnForwardFailure=no", "-o", "LogLevel=ERROR", "-o", "ForwardX11=no", "-o",
      "PermitLocalCommand=no", "box"};
  EXPECT_EQ(master, expected);

  // BatchMode=yes makes ssh fail rather than ask for a password. It goes in front of everything,
  // even -F.
  auto quiet = connection->masterArguments(true);
  EXPECT_EQ(std::vector<std::string>(quiet.begin(), quiet.begin() + 4),
            (std::vector<std::string>{"-o", "BatchMode=yes", "-F", "/etc/alt config"}));

  // ControlMaster=no keeps a client from becoming a master itself. If the socket is gone, ssh
  // would connect directly, and BatchMode stops it from prompting then.
  EXPECT_EQ(connection->clientArguments(true),
            (std::vector<std::string>{"-F", "/etc/alt config", "-S", "/tmp/none/s-test", "-o", "ControlMaster=no", "-o",
                                      "RemoteCommand=none", "-o", "RequestTTY=force", "-o", "LogLevel=ERROR", "-o",
                                      "BatchMode=yes"}));
  auto command = connection->commandArguments("echo hi");
  // Two for the configuration, twelve client arguments, the destination and the command, which is
  // a single argument however many words it has.
  ASSERT_EQ(command.size(), 16u);
  EXPECT_EQ(command[9], "RequestTTY=no");
  EXPECT_EQ(command[14], "box");
  EXPECT_EQ(command[15], RemoteShell::wrap("echo hi", false));
}

TEST(SshArgumentsTest, FailedMasterSentences) {
  struct Case {
    const char* name;
    std::string errors;
    std::string sentence;
  };
  // Known errors are found anywhere in the text and whatever their case, as the capitals in
  // "refused key" show. Otherwise the last line that isn't blank is the sentence, and with no text
  // at all the connection counts as closed.
  const Case cases[] = {
      {"unknown host", "ssh: Could not resolve hostname nope: Name or service not known",
       "box isn't a host this Mac can find."},
      {"refused key", "root@127.0.0.1: PERMISSION DENIED (publickey).", "box didn't accept your key or password."},
      {"closed port", "ssh: connect to host 127.0.0.1 port 9: Connection refused",
       "box refused the connection. SSH may not be running there."},
      {"silence", "Connection timed out during banner exchange", "box didn't answer."},
      {"host key", "@@@ WARNING @@@\nHost key verification failed.",
       "box's identity couldn't be confirmed, so Vesk didn't connect."},
      {"no route", "connect to host x port 22: No route to host", "This Mac can't reach box from this network."},
      {"unreachable", "connect to host x port 22: Network is unreachable",
       "This Mac can't reach box from this network."},
      {"last line", "first\n\nsecond thing\nKex error: odd\n\n", "Kex error: odd"},
      {"nothing", "", "box closed the connection."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoteConnection::explain(c.errors, "ssh://box"), c.sentence) << c.name;
  }
  EXPECT_EQ(RemoteConnection::explain("", "ann@box"), "ann@box closed the connection.");
}

// A refused session means the server won't open another one over the shared connection, which is
// not the same as losing the connection, so "Connection closed" must not match.
TEST(SshArgumentsTest, SessionRefusalsAndRetryDelays) {
  EXPECT_TRUE(RemoteConnection::isSessionRefusal("mux_client_request_session: Session open refused by peer"));
  EXPECT_TRUE(RemoteConnection::isSessionRefusal("session request failed"));
  EXPECT_TRUE(RemoteConnection::isSessionRefusal("Too many sessions"));
  EXPECT_FALSE(RemoteConnection::isSessionRefusal("Connection closed"));

  RemoteTimings timings;
  std::vector<double> delays;
  for (int attempt = 1; attempt <= 7; ++attempt) delays.push_back(RemoteConnection::retryDelay(attempt, timings));
  // Attempts count from 1 and the delay doubles each time: the fifth would be 16, but the default
  // cap holds it at 15.
  EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 15, 15, 15}));
  timings.retryFirst = 0.05;
  timings.retryCap = 0.3;
  // 0.05 doubled twice is 0.2; the fourth attempt would give 0.4 and is capped at 0.3.
  EXPECT_DOUBLE_EQ(RemoteConnection::retryDelay(3, timings), 0.2);
  EXPECT_DOUBLE_EQ(RemoteConnection::retryDelay(4, timings), 0.3);
  // A very high attempt number must still give the cap: a doubling done in integers would have
  // overflowed long before.
  EXPECT_DOUBLE_EQ(RemoteConnection::retryDelay(1000, timings), 0.3);
}

}  // namespace
}  // namespace remote_connection_model_test
}  // namespace vesk
