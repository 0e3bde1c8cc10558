// Fetching files into the mirror and saving them back to the loopback
// server: bytes and times, one download for many fetches, size limits,
// conflicts and their settlement, saves during uploads, pending saves across
// an outage and a restart, file operations on the server, and the replaced
// copy a large download writes over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "VeskCore/core/unique_fd.h"
#include "VeskCore/remote/mirror_spare.h"
#include "VeskCore/remote/pending_saves_file.h"
#include "mirror_fixture.h"
#include "support/expected_error.h"

namespace vesk {
namespace mirror_saves_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MirrorSavesTest : public test::MirrorTest {
 protected:
  // The download's command, as `head` on the server's PATH and as the
  // installed remote program's fetch job, noting each run; a gated one then
  // waits until the test opens its gate. `also` runs with the file read as
  // $f: before head reads it, or in the middle of the fetch job (once the
  // job took the file's status, before it reads the file).
  std::string loggedHead(bool gated, const std::string& also = {}) {
    fs::create_directories(folder_ / "tools");
    auto log = (folder_ / "head.log").string();
    auto tool = (folder_ / "tools/head").string();
    const std::string gate = gated ? "while [ ! -e '" + headGate().string() + "' ]; do sleep 0.02; done\n" : "";
    std::ofstream(tool) << "#!/bin/sh\necho run >> '" << log << "'\neval f=\\${$#}\n"
                        << also << "\n" << gate << "exec /usr/bin/head \"$@\"\n";
    fs::permissions(tool, fs::perms(0755));
    server_->setPath((folder_ / "tools").string() + ":/usr/bin:/bin");
    const fs::path real = folder_ / "real-vesk-remote";
    std::ofstream(folder_ / "tools/also") << also;
    bool wrapped = false;
    for (const auto& version : fs::directory_iterator(home() / ".vesk/bin")) {
      const fs::path installed = version.path() / "vesk-remote";
      if (version.is_symlink() || !version.is_directory() || !fs::is_regular_file(fs::symlink_status(installed))) {
        continue;
      }
      if (!fs::exists(real)) fs::copy_file(installed, real);
      fs::remove(installed);
      const std::string r = "'" + real.string() + "'";
      const std::string during = also.empty() ? "exec " + r + " \"$@\"\n"
                                              : "exec python3 '" VESK_TEST_FIXTURES "/remote/fetch_while_changing.py' " +
                                                    r + " \"$(cat '" + (folder_ / "tools/also").string() + "')\" \"$@\"\n";
      std::ofstream(installed) << "#!/bin/sh\nif [ \"$1\" = fetch ]; then\necho run >> '" << log << "'\n"
                               << gate << during << "fi\nexec " << r << " \"$@\"\n";
      fs::permissions(installed, fs::perms(0755));
      wrapped = true;
    }
    EXPECT_TRUE(wrapped) << "no installed remote program";
    return log;
  }
  fs::path headGate() const { return folder_ / "head.open"; }
  void openHeadGate() const { std::ofstream(headGate()).flush(); }

  // The installed remote program, its write jobs noted in writes.log (the
  // path written) and held at a gate: each marks its start, then waits while
  // the gate is shut. `silent` writes print nothing (still exiting with the
  // write's status); `also` is shell text run for every other job first,
  // with the job's words in "$@".
  void gatedWrites(const std::shared_ptr<RemoteConnection>& connection, bool open, bool silent = false,
                   const std::string& also = {}) {
    const fs::path installed = *connection->binDirectory() + "/vesk-remote";
    const fs::path real = folder_ / "real-vesk-remote";
    if (!fs::exists(real)) fs::copy_file(installed, real);
    fs::remove(installed);
    const std::string r = "'" + real.string() + "'";
    std::ofstream(installed) << "#!/bin/sh\nif [ \"$1\" = write ]; then printf '%s\\n' \"$2\" >> '"
                             << (folder_ / "writes.log").string() << "'; touch '" << writeStarted().string()
                             << "'; while [ ! -e '" << (folder_ / "write.open").string()
                             << "' ]; do sleep 0.02; done\n"
                             << (silent ? "  " + r + " \"$@\" > /dev/null; exit $?\n" : std::string()) << "fi\n"
                             << also << "\nexec " << r << " \"$@\"\n";
    fs::permissions(installed, fs::perms(0755));
    if (open) {
      openGate();
    } else {
      shutGate();
    }
  }
  fs::path writeStarted() const { return folder_ / "write.started"; }
  void openGate() const { std::ofstream(folder_ / "write.open").flush(); }
  void shutGate() const {
    fs::remove(folder_ / "write.open");
    fs::remove(writeStarted());
  }
  // The server paths write jobs were started for, in order.
  std::vector<std::string> writesSeen() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "writes.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static void save(const std::string& local, const std::string& text) { std::ofstream(local, std::ios::trunc) << text; }

  // The names in a server folder.
  std::set<std::string> namesIn(const std::string& relative) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(home() / relative)) names.insert(entry.path().filename().string());
    return names;
  }

  std::string pendingFile() const { return test::readFile(folder_ / "mirror.pending-saves.json"); }
};

TEST_F(MirrorSavesTest, AFetchBringsTheServersBytesAndTime) {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  auto file = write("f/data.bin", bytes);
  setTime(file, 1700000000321);
  auto connection = mirrored({onServerPath("f")}, patientTimings());
  const std::string mirror = local(connection, "f/data.bin");
  EXPECT_TRUE(connection->needsFetch(mirror));

  ASSERT_TRUE(fetched(*connection, mirror));
  EXPECT_EQ(test::readFile(mirror), bytes);
  EXPECT_EQ(timeOf(mirror), 1700000000321);
  EXPECT_FALSE(connection->needsFetch(mirror));
  EXPECT_EQ(modeOf(mirror), 0600);
  EXPECT_EQ(modeOf(connection->map().localRoot + ".downloads"), 0700);
  EXPECT_TRUE(fs::is_empty(connection->map().localRoot + ".downloads"));

  // A path outside the mirror is no file of this server.
  auto outside = fetched(*connection, (folder_ / "elsewhere").string());
  ASSERT_FALSE(outside);
  EXPECT_EQ(test::errorOf(outside).description, "Not a file on this server.");
}

TEST_F(MirrorSavesTest, TwoFetchesOfOneFileRunHeadOnce) {
  write("f/a.txt", "shared");
  auto connection = mirrored({onServerPath("f")}, patientTimings());
  auto log = loggedHead(true);
  const std::string mirror = local(connection, "f/a.txt");
  std::mutex lock;
  std::vector<std::string> order;
  auto done = std::make_shared<std::promise<void>>();
  for (const char* who : {"first", "second"}) {
    connection->fetch(mirror, [&, who, done](const test::Outcome& outcome) {
      bool both;
      {
        std::lock_guard guard(lock);
        order.push_back(std::string(who) + (outcome ? " ok" : " failed: " + test::errorOf(outcome).description));
        both = order.size() == 2;
      }
      // Last: once told, the test may end and take `lock` and `order` with it.
      if (both) done->set_value();
    });
  }
  // The bytes come once the mirror queue took both fetches: an empty refresh runs there after them.
  ASSERT_TRUE(connection->binDirectory());
  connection->refresh({});
  openHeadGate();
  ASSERT_EQ(done->get_future().wait_for(kHung), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"first ok", "second ok"}));
  EXPECT_EQ(test::readFile(log), "run\n");
  EXPECT_EQ(test::readFile(mirror), "shared");
}

TEST_F(MirrorSavesTest, FilesOverTheSizeLimitAreNotFetched) {
  for (bool program : {true, false}) {
    SCOPED_TRACE(program ? "with the remote program" : "without it");
    adjustOptions_ = [this, program](RemoteConnectionOptions& options) {
      options.fetchLimit = 100;
      if (!program) options.helperDirectory = (folder_ / "none").string();
      options.localRoot = (folder_ / (program ? "m1" : "m2")).string();
    };
    write("big/large.bin", std::string(101, 'x'));
    write("big/limit.bin", std::string(100, 'y'));
    auto connection = mirrored({onServerPath("big")});
    auto large = fetched(*connection, local(connection, "big/large.bin"));
    ASSERT_FALSE(large);
    EXPECT_EQ(test::errorOf(large).description, "That file is too big to open here.");
    EXPECT_EQ(fs::file_size(local(connection, "big/large.bin")), 0u);
    ASSERT_TRUE(fetched(*connection, local(connection, "big/limit.bin")));
    EXPECT_EQ(test::readFile(local(connection, "big/limit.bin")), std::string(100, 'y'));
    EXPECT_TRUE(fs::is_empty(connection->map().localRoot + ".downloads"));
  }
}

TEST_F(MirrorSavesTest, AFileThatGrowsWhileItIsReadIsNeverCutShort) {
  auto file = write("g/log.txt", "line\n");
  auto connection = mirrored({onServerPath("g")});
  const std::string mirror = local(connection, "g/log.txt");
  // Each read finds the file longer than the server said just before.
  auto log = loggedHead(false, "echo more >> \"$f\"");
  auto outcome = fetched(*connection, mirror);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(test::errorOf(outcome).description, "Couldn't read log.txt. It changed while it was being read.");
  EXPECT_EQ(test::readFile(log), "run\nrun\n");
  EXPECT_EQ(fs::file_size(mirror), 0u);
  EXPECT_TRUE(fs::is_empty(connection->map().localRoot + ".downloads"));
  // Once it holds still, it comes whole.
  loggedHead(false);
  ASSERT_TRUE(fetched(*connection, mirror));
  EXPECT_EQ(test::readFile(mirror), test::readFile(file));
}

TEST_F(MirrorSavesTest, AServerFileThatCannotBeReadSaysWhy) {
  fs::create_directories(home() / "f/sub");
  auto connection = mirrored({onServerPath("f")});
  auto outcome = fetched(*connection, local(connection, "f/sub"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(test::errorOf(outcome).description, "Couldn't read sub. Is a directory.");
  EXPECT_TRUE(fs::is_directory(local(connection, "f/sub")));
}

// What is no file to read is refused at once, with why: a pipe is never
// waited on, and a file gone since the listing takes its placeholder away.
TEST_F(MirrorSavesTest, AServerEntryThatIsNoFileIsRefusedWithoutWaiting) {
  write("e/gone.txt", "soon gone");
  fs::create_symlink("nowhere", home() / "e/broken");
  ASSERT_EQ(::mkfifo((home() / "e/pipe").c_str(), 0600), 0);
  auto connection = mirrored({onServerPath("e")}, patientTimings());
  ASSERT_TRUE(connection->binDirectory());
  fs::remove(home() / "e/gone.txt");
  struct Case {
    const char* name;
    std::string message;
    bool placeholderStays;
  } cases[] = {
      {"pipe", "Couldn't read pipe. Not a regular file.", true},
      {"broken", "Couldn't read broken. No such file or directory.", true},
      {"gone.txt", "Couldn't read gone.txt. No such file or directory.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mirror = local(connection, std::string("e/") + c.name);
    auto outcome = fetched(*connection, mirror);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(test::errorOf(outcome).description, c.message);
    if (c.placeholderStays) {
      EXPECT_EQ(fs::file_size(mirror), 0u);
    } else {
      EXPECT_TRUE(test::eventually([&] { return !fs::exists(mirror); }));
    }
  }
  EXPECT_TRUE(fs::is_empty(connection->map().localRoot + ".downloads"));
}

TEST_F(MirrorSavesTest, ASaveGoesBackWithItsTime) {
  auto file = write("s/a.txt", "theirs");
  auto connection = mirrored({onServerPath("s")});
  const std::string mirror = local(connection, "s/a.txt");
  ASSERT_TRUE(fetched(*connection, mirror));
  save(mirror, "mine, saved");
  ASSERT_TRUE(pushed(*connection, mirror));
  EXPECT_EQ(test::readFile(file), "mine, saved");
  EXPECT_EQ(timeOf(mirror), timeOf(file));
  EXPECT_EQ(connection->record(mirror)->modified, timeOf(file));
  EXPECT_EQ(connection->record(mirror)->size, 11);
  EXPECT_FALSE(connection->isSaving(mirror));
  EXPECT_FALSE(connection->hasPendingSaves());
  ASSERT_TRUE(reports_.waitFor([](auto& r) { return !r.pendingCounts.empty(); }));
  EXPECT_EQ(reports_.pendingCounts.back(), 0);
  EXPECT_TRUE(reports_.conflicts.empty());

  // A folder is no save, and never waits as one.
  auto folderSave = pushed(*connection, local(connection, "s"));
  ASSERT_FALSE(folderSave);
  EXPECT_EQ(test::errorOf(folderSave).description, "Couldn't read the file here.");
  EXPECT_FALSE(connection->hasPendingSaves());
}

TEST_F(MirrorSavesTest, AChangedOrDeletedServerFileIsAConflictSettledByThePerson) {
  struct Case {
    const char* name;
    bool deleted;
    bool keepMine;
    std::optional<std::string> serverAfter;  // absent: no file
    std::optional<std::string> mirrorAfter;
  };
  const Case cases[] = {
      {"touched, keep mine", false, true, "mine", "mine"},
      {"touched, keep theirs", false, false, "theirs", "theirs"},
      {"deleted, keep mine", true, true, "mine", "mine"},
      {"deleted, keep theirs", true, false, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adjustOptions_ = [this, n](RemoteConnectionOptions& options) {
      options.localRoot = (folder_ / ("m" + std::to_string(n))).string();
    };
    const std::string relative = "c" + std::to_string(n++) + "/f.txt";
    auto file = write(relative, "theirs");
    reports_.conflicts.clear();
    auto connection = mirrored({(home() / relative).parent_path().string()});
    const std::string mirror = local(connection, relative);
    ASSERT_TRUE(fetched(*connection, mirror));
    // The server's file changes while the save is on its way, after the app
    // took it as pending: no watch event can come between.
    gatedWrites(connection, false);
    save(mirror, "mine");
    auto first = std::make_shared<std::promise<test::Outcome>>();
    auto firstDone = first->get_future();
    connection->push(mirror, [first](const test::Outcome& o) { first->set_value(o); });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(writeStarted()); }));
    if (c.deleted) {
      fs::remove(file);
    } else {
      setTime(file, timeOf(file) + 5000);
    }
    openGate();
    // The save reports the conflict and succeeds; the server keeps its file.
    ASSERT_EQ(firstDone.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(firstDone.get());
    ASSERT_TRUE(reports_.waitFor([](auto& r) { return r.conflicts.size() == 1; }));
    EXPECT_EQ(reports_.conflicts[0], mirror);
    EXPECT_TRUE(connection->isSaving(mirror));
    EXPECT_TRUE(connection->hasPendingSaves());
    EXPECT_EQ(fs::exists(file), !c.deleted);
    if (!c.deleted) {
      EXPECT_EQ(test::readFile(file), "theirs");
    }
    // Saving again changes nothing on the server either.
    save(mirror, "mine");
    ASSERT_TRUE(pushed(*connection, mirror));
    ASSERT_TRUE(reports_.waitFor([](auto& r) { return r.conflicts.size() == 2; }));

    if (c.keepMine) {
      connection->keepMine(mirror);
    } else {
      connection->keepTheirs(mirror);
    }
    ASSERT_TRUE(test::eventually([&] { return !connection->isSaving(mirror) && !connection->hasPendingSaves(); }));
    settle(*connection);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(mirror) == c.mirrorAfter.has_value(); }));
    if (c.mirrorAfter) {
      EXPECT_TRUE(test::eventually([&] { return test::readFile(mirror) == *c.mirrorAfter; }));
    }
    EXPECT_EQ(fs::exists(file), c.serverAfter.has_value());
    if (c.serverAfter) {
      EXPECT_EQ(test::readFile(file), *c.serverAfter);
    }
    connection->disconnect();
  }
}

TEST_F(MirrorSavesTest, ASaveDuringAnUploadFollowsItAndNeverOverwritesAConflict) {
  auto file = write("u/a.txt", "theirs");
  auto connection = mirrored({onServerPath("u")});
  const std::string mirror = local(connection, "u/a.txt");
  ASSERT_TRUE(fetched(*connection, mirror));

  // Two saves at once: the second follows the first, based on the time the first left.
  gatedWrites(connection, false);
  save(mirror, "first");
  auto first = std::make_shared<std::promise<test::Outcome>>();
  auto firstDone = first->get_future();
  connection->push(mirror, [first](const test::Outcome& o) { first->set_value(o); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(writeStarted()); }));
  save(mirror, "second");
  // The second save's answer comes at once, while the first upload waits at the gate.
  ASSERT_TRUE(pushed(*connection, mirror));
  EXPECT_EQ(firstDone.wait_for(0s), std::future_status::timeout);
  openGate();
  ASSERT_EQ(firstDone.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(firstDone.get());
  EXPECT_FALSE(connection->isSaving(mirror));
  EXPECT_EQ(test::readFile(file), "second");
  EXPECT_TRUE(reports_.conflicts.empty());

  // After a conflict the save made meanwhile waits for the person too.
  shutGate();
  setTime(file, timeOf(file) + 5000);
  save(mirror, "third");
  const std::size_t counted = reports_.pendingCounts.size();
  connection->push(mirror);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(writeStarted()); }));
  save(mirror, "fourth");
  ASSERT_TRUE(pushed(*connection, mirror));
  openGate();
  // The upload's end reports the conflict, then the count: nothing is sent after it.
  ASSERT_TRUE(reports_.waitFor([&](auto& r) { return !r.conflicts.empty() && r.pendingCounts.size() > counted; }));
  EXPECT_EQ(test::readFile(file), "second");
  EXPECT_TRUE(connection->isSaving(mirror));
}

// A write that says nothing of the file it made is confirmed by asking the
// server for the file's time, which the next save is then checked against.
TEST_F(MirrorSavesTest, ASaveTheServerDoesNotConfirmIsCheckedBeforeTheNextOne) {
  auto file = write("v/a.txt", "theirs");
  setTime(file, 1700000000000);
  auto connection = mirrored({onServerPath("v")});
  const std::string mirror = local(connection, "v/a.txt");
  ASSERT_TRUE(fetched(*connection, mirror));

  // A save made while the first upload runs follows it, based on the time the first left.
  gatedWrites(connection, false, true);
  save(mirror, "first");
  auto first = std::make_shared<std::promise<test::Outcome>>();
  auto firstDone = first->get_future();
  connection->push(mirror, [first](const test::Outcome& o) { first->set_value(o); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(writeStarted()); }));
  save(mirror, "second");
  ASSERT_TRUE(pushed(*connection, mirror));
  openGate();
  ASSERT_EQ(firstDone.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(firstDone.get());
  EXPECT_EQ(test::readFile(file), "second");
  EXPECT_TRUE(reports_.conflicts.empty());
  EXPECT_FALSE(connection->isSaving(mirror));
  ASSERT_TRUE(connection->record(mirror));
  EXPECT_EQ(connection->record(mirror)->modified, timeOf(file));
  EXPECT_EQ(connection->record(mirror)->size, 6);

  // When the server's time cannot be had either, the save is not taken for done.
  gatedWrites(connection, true, true, "case \"$*\" in *'--max 0'*) exit 1 ;; esac");
  save(mirror, "third");
  auto unconfirmed = pushed(*connection, mirror);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(test::errorOf(unconfirmed).description, "The server didn't confirm the save.");
  EXPECT_TRUE(connection->isSaving(mirror));
  EXPECT_TRUE(reports_.conflicts.empty());
}

// Past the server's file size limit (ulimit -f) the write fails, says why,
// and leaves no temporary file beside the server's file.
TEST_F(MirrorSavesTest, ASavePastTheServersFileSizeLimitFailsAndLeavesNothingThere) {
  auto file = write("l/a.txt", "theirs");
  auto connection = mirrored({onServerPath("l")});
  const std::string mirror = local(connection, "l/a.txt");
  ASSERT_TRUE(fetched(*connection, mirror));
  // Commands from now on run with a limit of one block of 512 bytes.
  server_->setShell(script("limited-sh", "ulimit -f 1\nexec /bin/sh \"$@\"\n"));
  save(mirror, std::string(4096, 'm'));
  auto outcome = pushed(*connection, mirror);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(test::errorOf(outcome).description, "File too large");
  EXPECT_EQ(test::readFile(file), "theirs");
  EXPECT_EQ(namesIn("l"), (std::set<std::string>{"a.txt"}));
  EXPECT_TRUE(connection->isSaving(mirror));
}

// A server name that is not UTF-8 keeps the server's bytes all the way:
// two such names that read alike are two files, each fetched and saved as
// itself, also through the pending-saves file; nothing is ever written to a
// repaired name.
TEST_F(MirrorSavesTest, ANameThatIsNotUTF8KeepsItsBytesThroughListingFetchAndSave) {
  const std::string bad = "bad\xff\xfe.txt";
  const std::string alike = "bad\xfe\xff.txt";
  const std::string repaired = "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt";
  auto file = write("w/" + bad, "the server's bytes");
  auto other = write("w/" + alike, "another file");
  auto connection = mirrored({onServerPath("w")});
  const std::string mirror = local(connection, "w/" + bad);

  // Listing: each name has its placeholder, none has a repaired one.
  EXPECT_TRUE(fs::exists(mirror));
  EXPECT_TRUE(fs::exists(local(connection, "w/" + alike)));
  EXPECT_FALSE(fs::exists(local(connection, "w/" + repaired)));
  ASSERT_TRUE(connection->record(mirror));
  EXPECT_EQ(connection->record(mirror)->path, onServerPath("w/" + bad));
  EXPECT_TRUE(reports_.collisions.empty());

  // Fetch.
  auto fetchedBad = fetched(*connection, mirror);
  ASSERT_TRUE(fetchedBad) << test::errorOf(fetchedBad).description;
  EXPECT_EQ(test::readFile(mirror), "the server's bytes");

  // Save.
  save(mirror, "mine");
  auto saved = pushed(*connection, mirror);
  ASSERT_TRUE(saved) << test::errorOf(saved).description;
  EXPECT_EQ(test::readFile(file), "mine");
  EXPECT_EQ(test::readFile(other), "another file");
  EXPECT_EQ(namesIn("w"), (std::set<std::string>{bad, alike}));
  EXPECT_TRUE(reports_.conflicts.empty());

  // A save that waits for the connection, across a restart of the app.
  connection->disconnect();
  ASSERT_TRUE(test::eventually([&] { return connection->state() == RemoteState::idle(); }));
  save(mirror, "mine, written offline");
  ASSERT_FALSE(pushed(*connection, mirror));
  connection->endForQuit();
  auto again = RemoteServerTest::connection(mirrorTimings());
  EXPECT_TRUE(again->isSaving(mirror));
  again->connect(false);
  ASSERT_TRUE(test::eventually([&] { return test::readFile(file) == "mine, written offline"; }, 60s));
  ASSERT_TRUE(test::eventually([&] { return !again->hasPendingSaves(); }));
  EXPECT_EQ(namesIn("w"), (std::set<std::string>{bad, alike}));
}

TEST_F(MirrorSavesTest, AnEmptyPlaceholderIsSentOnlyWhenTheEditorEmptiedIt) {
  auto file = write("e/a.txt", "content");
  auto connection = mirrored({onServerPath("e")});
  const std::string mirror = local(connection, "e/a.txt");
  ASSERT_EQ(fs::file_size(mirror), 0u);
  ASSERT_TRUE(pushed(*connection, mirror));
  EXPECT_EQ(test::readFile(file), "content");
  EXPECT_FALSE(connection->isSaving(mirror));
  EXPECT_FALSE(connection->hasPendingSaves());

  connection->didSaveEmpty(mirror);
  ASSERT_TRUE(pushed(*connection, mirror));
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(MirrorSavesTest, ASaveWhileTheServerIsDownWaitsAndGoesOnReconnectAlsoAfterARestart) {
  auto file = write("d/a.txt", "theirs");
  auto connection = mirrored({onServerPath("d")});
  const std::string mirror = local(connection, "d/a.txt");
  ASSERT_TRUE(fetched(*connection, mirror));
  const std::int64_t base = timeOf(file);

  server_->stop();
  ASSERT_TRUE(test::eventually([&] { return !connection->state().isReady(); }));
  save(mirror, "written offline");
  auto outcome = pushed(*connection, mirror);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(test::errorOf(outcome).description, "Waiting for the connection.");
  EXPECT_EQ(PendingSavesFile::decode(pendingFile()).saves,
            (std::map<std::string, std::int64_t>{{onServerPath("d/a.txt"), base}}));
  EXPECT_EQ(modeOf(folder_ / "mirror.pending-saves.json"), 0600);
  // The connection comes back by itself, and the save goes.
  ASSERT_TRUE(server_->start());
  ASSERT_TRUE(test::eventually([&] { return test::readFile(file) == "written offline"; }, 60s));
  ASSERT_TRUE(test::eventually([&] { return !connection->hasPendingSaves(); }));
  ASSERT_TRUE(reports_.waitFor([](auto& r) { return !r.pendingCounts.empty() && r.pendingCounts.back() == 0; }));

  // Again, but the app quits while the server is down: the save is read back at the next start.
  server_->stop();
  ASSERT_TRUE(test::eventually([&] { return !connection->state().isReady(); }));
  save(mirror, "written offline, twice");
  ASSERT_FALSE(pushed(*connection, mirror));
  connection->disconnect();
  connection->endForQuit();
  auto again = RemoteServerTest::connection(mirrorTimings());
  EXPECT_TRUE(again->isSaving(mirror));
  ASSERT_TRUE(server_->start());
  again->connect(false);
  ASSERT_TRUE(test::eventually([&] { return again->state().isReady(); }, 60s))
      << again->state().label() << ": " << again->state().message();
  ASSERT_TRUE(test::eventually([&] { return test::readFile(file) == "written offline, twice"; }, 60s));
  ASSERT_TRUE(test::eventually([&] { return !again->hasPendingSaves(); }));
  // The record is cleared before the save's own state ends.
  EXPECT_TRUE(test::eventually([&] { return !again->isSaving(mirror); }));
}

TEST_F(MirrorSavesTest, ADownloadThatEndsAfterASaveKeepsTheSave) {
  write("r/a.txt", "older server bytes");
  auto connection = mirrored({onServerPath("r")});
  loggedHead(true);
  const std::string mirror = local(connection, "r/a.txt");
  auto done = std::make_shared<std::promise<test::Outcome>>();
  connection->fetch(mirror, [done](const test::Outcome& o) { done->set_value(o); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(folder_ / "head.log"); }));
  save(mirror, "the person's newer text");
  // The server's older bytes arrive after the save.
  openHeadGate();
  ASSERT_EQ(done->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(test::readFile(mirror), "the person's newer text");
  EXPECT_TRUE(fs::is_empty(connection->map().localRoot + ".downloads"));
}

// Bytes of a large file, different for each seed.
std::string largeBytes(std::int64_t size, int seed) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(seed);
  for (std::size_t i = 0; i < bytes.size(); i += 4096) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    bytes[i] = static_cast<char>(state);
    bytes[std::min(bytes.size() - 1, i + 4095)] = static_cast<char>(seed);
  }
  return bytes;
}

ino_t inodeOf(const fs::path& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The spares kept beside a mirror, by name.
std::vector<fs::path> sparesIn(const fs::path& downloads) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(downloads, error)) {
    if (MirrorSpare::isSpareName(entry.path().filename().string())) found.push_back(entry.path());
  }
  return found;
}

// A large file fetched again writes over the copy the fetch before it
// replaced (its pages are in memory), cut to the new bytes; a connection
// keeps one such copy, and none once it ends.
TEST_F(MirrorSavesTest, ALargeFetchWritesOverTheCopyTheLastOneReplaced) {
  const std::int64_t large = MirrorSpare::kSmallest + (1 << 20);
  write("s/big.bin", largeBytes(large, 1));
  write("s/other.bin", largeBytes(large, 9));
  // Learned one by one: no watch replaces a copy meanwhile.
  auto connection = readyMirror(patientTimings());
  ASSERT_TRUE(connection->learnRecord(onServerPath("s/big.bin")));
  ASSERT_TRUE(connection->learnRecord(onServerPath("s/other.bin")));
  const std::string mirror = local(connection, "s/big.bin"), other = local(connection, "s/other.bin");
  const fs::path downloads = connection->map().localRoot + ".downloads";
  ASSERT_TRUE(fetched(*connection, mirror));
  const ino_t first = inodeOf(mirror);
  EXPECT_TRUE(sparesIn(downloads).empty());

  // Longer than before, then shorter than the copy it is written over.
  write("s/big.bin", largeBytes(large + 4096 + 5, 2));
  ASSERT_TRUE(fetched(*connection, mirror));
  EXPECT_TRUE(test::readFile(mirror) == largeBytes(large + 4096 + 5, 2));
  auto spares = sparesIn(downloads);
  ASSERT_EQ(spares.size(), 1u);
  EXPECT_EQ(inodeOf(spares[0]), first);
  const ino_t second = inodeOf(mirror);
  // Held here from now on, so that its number is not given to another file.
  UniqueFd spare(::open(spares[0].c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(spare);

  write("s/big.bin", largeBytes(MirrorSpare::kSmallest + 100, 3));
  setTime(home() / "s/big.bin", 1700000000321);
  ASSERT_TRUE(fetched(*connection, mirror));
  EXPECT_TRUE(test::readFile(mirror) == largeBytes(MirrorSpare::kSmallest + 100, 3));
  struct stat over;
  ASSERT_EQ(::fstat(spare.get(), &over), 0);
  EXPECT_EQ(over.st_ino, inodeOf(mirror));
  EXPECT_EQ(over.st_nlink, 1u);
  EXPECT_EQ(modeOf(mirror), 0600);
  EXPECT_EQ(timeOf(mirror), 1700000000321);
  EXPECT_FALSE(connection->needsFetch(mirror));
  spares = sparesIn(downloads);
  ASSERT_EQ(spares.size(), 1u);
  EXPECT_EQ(inodeOf(spares[0]), second);

  // Another file's replaced copy takes the place of the one kept.
  ASSERT_TRUE(fetched(*connection, other));
  write("s/other.bin", largeBytes(large, 10));
  ASSERT_TRUE(fetched(*connection, other));
  EXPECT_TRUE(test::readFile(other) == largeBytes(large, 10));
  EXPECT_EQ(sparesIn(downloads).size(), 1u);

  connection->disconnect();
  EXPECT_TRUE(test::eventually([&] { return sparesIn(downloads).empty(); }, kHung));
}

// A replaced copy that is not the mirror's alone is never kept to be
// written over: what the person holds of it keeps its bytes, and nothing
// of theirs rides along into the next copy.
TEST_F(MirrorSavesTest, ACopyThatIsNotTheMirrorsAloneIsNeverWrittenOver) {
  enum class Hold { secondName, openDescriptor, mapping, attribute, mode };
  struct Case {
    const char* name;
    Hold hold;
  } cases[] = {
      {"a second name", Hold::secondName},
      {"held open", Hold::openDescriptor},
      {"mapped, then closed", Hold::mapping},
      {"an extended attribute", Hold::attribute},
      {"another mode", Hold::mode},
  };
  const std::int64_t large = MirrorSpare::kSmallest + 4096;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string relative = "h" + std::to_string(n++) + "/big.bin";
    write(relative, largeBytes(large, 1));
    auto connection = readyMirror(patientTimings());
    ASSERT_TRUE(connection->learnRecord(onServerPath(relative)));
    const std::string mirror = local(connection, relative);
    ASSERT_TRUE(fetched(*connection, mirror));
    const int placedMode = modeOf(mirror);

    const fs::path linked = folder_ / ("linked-" + std::to_string(n));
    UniqueFd held;
    void* mapped = MAP_FAILED;
    switch (c.hold) {
      case Hold::secondName:
        ASSERT_EQ(::link(mirror.c_str(), linked.c_str()), 0);
        break;
      case Hold::openDescriptor:
        held = UniqueFd(::open(mirror.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(held);
        break;
      case Hold::mapping: {
        UniqueFd fd(::open(mirror.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        mapped = ::mmap(nullptr, static_cast<std::size_t>(large), PROT_READ, MAP_SHARED, fd.get(), 0);
        ASSERT_NE(mapped, MAP_FAILED);
        break;
      }
      case Hold::attribute:
        ASSERT_EQ(::setxattr(mirror.c_str(), "user.persons", "mine", 4, 0), 0) << std::strerror(errno);
        break;
      case Hold::mode:
        ASSERT_EQ(::chmod(mirror.c_str(), 0640), 0);
        break;
    }
    // The copy held is replaced, then a large download is made.
    write(relative, largeBytes(large, 2));
    ASSERT_TRUE(fetched(*connection, mirror));
    write(relative, largeBytes(large, 3));
    ASSERT_TRUE(fetched(*connection, mirror));
    EXPECT_TRUE(test::readFile(mirror) == largeBytes(large, 3));

    const std::string first = largeBytes(large, 1);
    switch (c.hold) {
      case Hold::secondName:
        EXPECT_TRUE(test::readFile(linked) == first);
        break;
      case Hold::openDescriptor: {
        std::string seen(first.size(), '\0');
        EXPECT_EQ(::pread(held.get(), seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
        EXPECT_TRUE(seen == first);
        break;
      }
      case Hold::mapping:
        EXPECT_TRUE(std::string_view(static_cast<const char*>(mapped), first.size()) == first);
        ::munmap(mapped, static_cast<std::size_t>(large));
        break;
      case Hold::attribute:
        EXPECT_EQ(::listxattr(mirror.c_str(), nullptr, 0), 0);
        break;
      case Hold::mode:
        EXPECT_EQ(modeOf(mirror), placedMode);
        break;
    }
    connection->disconnect();
  }
}

// A download over the kept copy that fails in the middle (the server's
// file grew while it was read, every time) leaves the mirror's copy whole
// and nothing beside it.
TEST_F(MirrorSavesTest, AFailedDownloadOverAKeptCopyLeavesTheMirrorWhole) {
  const std::int64_t large = MirrorSpare::kSmallest + 4096;
  auto file = write("t/big.bin", largeBytes(large, 1));
  auto connection = readyMirror(patientTimings());
  ASSERT_TRUE(connection->learnRecord(onServerPath("t/big.bin")));
  const std::string mirror = local(connection, "t/big.bin");
  const fs::path downloads = connection->map().localRoot + ".downloads";
  ASSERT_TRUE(fetched(*connection, mirror));
  write("t/big.bin", largeBytes(large, 2));
  ASSERT_TRUE(fetched(*connection, mirror));
  ASSERT_EQ(sparesIn(downloads).size(), 1u);

  write("t/big.bin", largeBytes(large, 3));
  loggedHead(false, "echo more >> \"$f\"");
  auto outcome = fetched(*connection, mirror);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(test::errorOf(outcome).description, "Couldn't read big.bin. It changed while it was being read.");
  EXPECT_TRUE(test::readFile(mirror) == largeBytes(large, 2));
  EXPECT_TRUE(fs::is_empty(downloads));
  loggedHead(false);
  ASSERT_TRUE(fetched(*connection, mirror));
  EXPECT_EQ(test::readFile(mirror), test::readFile(file));
}

TEST_F(MirrorSavesTest, WithoutTheRemoteProgramSavesStillCheckForChanges) {
  adjustOptions_ = [this](RemoteConnectionOptions& options) { options.helperDirectory = (folder_ / "none").string(); };
  auto file = write("n/a.txt", "theirs");
  ::chmod(file.c_str(), 0640);
  auto connection = mirrored({onServerPath("n")});
  const std::string mirror = local(connection, "n/a.txt");
  ASSERT_TRUE(fetched(*connection, mirror));
  EXPECT_EQ(test::readFile(mirror), "theirs");
  save(mirror, "first");
  ASSERT_TRUE(pushed(*connection, mirror));
  EXPECT_EQ(test::readFile(file), "first");
  EXPECT_EQ(modeOf(file), 0640);
  EXPECT_EQ(connection->record(mirror)->modified, timeOf(file));

  setTime(file, timeOf(file) + 5000);
  save(mirror, "second");
  ASSERT_TRUE(pushed(*connection, mirror));
  ASSERT_TRUE(reports_.waitFor([](auto& r) { return !r.conflicts.empty(); }));
  EXPECT_EQ(test::readFile(file), "first");
  for (const auto& entry : fs::directory_iterator(home() / "n")) {
    EXPECT_EQ(entry.path().filename().string().find(".vesk-"), std::string::npos);
  }
}

TEST_F(MirrorSavesTest, AFileOperationRefreshesThePathsItTouched) {
  write("o/old/a.txt", "a");
  auto connection = mirrored({onServerPath("o")});
  ASSERT_TRUE(fs::exists(local(connection, "o/old/a.txt")));
  auto moved = connection->perform("mv " + onServerPath("o/old") + " " + onServerPath("o/new"),
                                   {onServerPath("o/old"), onServerPath("o/new")});
  ASSERT_TRUE(moved);
  EXPECT_FALSE(fs::exists(local(connection, "o/old")));
  EXPECT_TRUE(fs::exists(local(connection, "o/new/a.txt")));
  auto refused = connection->perform("echo 'no such thing' >&2; exit 1", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::errorOf(refused).description, "no such thing");
  EXPECT_EQ(test::errorOf(connection->perform("exit 2", {})).description, "The server said no.");
}

// A download that ends while the file's save waits for the person (a
// conflict) leaves the person's bytes where they are.
TEST_F(MirrorSavesTest, AFetchNeverReplacesAFileWhoseSaveIsPending) {
  auto file = write("p/a.txt", "theirs");
  auto connection = mirrored({onServerPath("p")});
  const std::string mirror = local(connection, "p/a.txt");
  ASSERT_TRUE(fetched(*connection, mirror));
  setTime(file, timeOf(file) + 5000);
  save(mirror, "mine");
  ASSERT_TRUE(pushed(*connection, mirror));
  ASSERT_TRUE(reports_.waitFor([](auto& r) { return r.conflicts.size() == 1; }));
  ASSERT_TRUE(connection->isSaving(mirror));
  ASSERT_TRUE(fetched(*connection, mirror));
  EXPECT_EQ(test::readFile(mirror), "mine");
  EXPECT_EQ(test::readFile(file), "theirs");
}

// A pending save is a path the app wrote; one that climbs with ".." (a
// file made elsewhere) is never sent: its retry ends refused, as a save does,
// with the count of those still pending.
TEST_F(MirrorSavesTest, RetriedSavesNeverClimbOutOfTheirPath) {
  write("q/sub/kept.txt", "k");
  {
    auto first = readyMirror();
    gatedWrites(first, true);
    first->disconnect();
    first->endForQuit();
  }
  const std::string climbing = onServerPath("q/sub/../escaped.txt");
  std::ofstream(folder_ / "mirror.pending-saves.json") << "{\"" << climbing << "\":0}";
  auto made = connection(mirrorTimings());
  made->setOnReady([readied = readied_] { ++*readied; });
  reports_.attach(*made);
  const std::string mirror = made->map().local(climbing);
  fs::create_directories(fs::path(mirror).parent_path());
  save(mirror, "mine");
  ASSERT_EQ(made->pendingSaves().size(), 1u);
  reconnect(*made);
  ASSERT_TRUE(reports_.waitFor([](auto& r) { return !r.pendingCounts.empty(); }));
  EXPECT_EQ(reports_.pendingCounts.front(), 1);
  EXPECT_TRUE(writesSeen().empty());
  EXPECT_FALSE(fs::exists(home() / "q/escaped.txt"));
  EXPECT_EQ(namesIn("q"), std::set<std::string>{"sub"});
  EXPECT_EQ(made->pendingSaves().size(), 1u);
}

// A save is pending on disk before push() returns, even while the mirror's
// queue is busy and the connection is down.
TEST_F(MirrorSavesTest, AnOfflineSaveIsOnDiskBeforePushReturns) {
  auto connection = RemoteServerTest::connection(mirrorTimings());
  const std::string mirror = local(connection, "o/a.txt");
  fs::create_directories(fs::path(mirror).parent_path());
  save(mirror, "written offline");
  auto release = std::make_shared<std::promise<void>>();
  auto busy = std::make_shared<std::promise<void>>();
  connection->rescan([release, busy] {
    busy->set_value();
    release->get_future().wait();
  });
  busy->get_future().wait();
  connection->push(mirror);
  EXPECT_TRUE(connection->hasPendingSaves());
  EXPECT_EQ(PendingSavesFile::decode(pendingFile()).saves,
            (std::map<std::string, std::int64_t>{{onServerPath("o/a.txt"), -1}}));
  release->set_value();
}

// A pending-saves record that does not read whole is kept aside, and what
// the person changed in the mirror is never cut to a placeholder, also not by
// a later run: which mirror files may hold edits stays on disk until each was
// compared with the server, and one that differs waits for the person.
TEST_F(MirrorSavesTest, ADamagedPendingSavesFileLosesNoEditAcrossRuns) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& record, const std::string& text)> damage;
  };
  const Case cases[] = {
      {"cut short", [](const fs::path& record, const std::string& text) {
         std::ofstream(record, std::ios::trunc) << text.substr(0, 20);
       }},
      {"a value that is no integer", [](const fs::path& record, const std::string& text) {
         std::ofstream(record, std::ios::trunc) << text.substr(0, text.find(':') + 1) << "\"x\"}";
       }},
      {"past the read limit", [](const fs::path& record, const std::string& text) {
         std::ofstream(record, std::ios::trunc) << text.substr(0, text.size() - 1) << std::string(17 << 20, ' ') << "}";
       }},
      {"a folder in its place", [](const fs::path& record, const std::string&) {
         fs::remove(record);
         fs::create_directory(record);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = "m" + std::to_string(n);
    adjustOptions_ = [this, root](RemoteConnectionOptions& options) { options.localRoot = (folder_ / root).string(); };
    const std::string folder = "k" + std::to_string(n++);
    auto edited = write(folder + "/a.txt", "theirs, first");
    auto untouched = write(folder + "/b.txt", "b");
    const fs::path record = folder_ / (root + ".pending-saves.json");
    {
      auto connection = mirrored({onServerPath(folder)});
      ASSERT_TRUE(fetched(*connection, local(connection, folder + "/a.txt")));
      ASSERT_TRUE(fetched(*connection, local(connection, folder + "/b.txt")));
      connection->disconnect();
      ASSERT_TRUE(test::eventually([&] { return connection->state() == RemoteState::idle(); }));
      save(local(connection, folder + "/a.txt"), "my edit");
      ASSERT_FALSE(pushed(*connection, local(connection, folder + "/a.txt")));
      connection->endForQuit();
    }
    // The record is damaged; the server's file changes meanwhile.
    c.damage(record, test::readFile(record));
    write(folder + "/a.txt", "theirs, second");
    setTime(edited, timeOf(edited) + 5000);

    // A run that reads the damage and quits offline.
    {
      auto offline = RemoteServerTest::connection(mirrorTimings());
      EXPECT_TRUE(fs::exists(record.string() + ".damaged"));
      offline->endForQuit();
    }
    // The next run lists the server: the edit is kept and waits for the person.
    auto connection = mirrored({onServerPath(folder)});
    const std::string mirror = local(connection, folder + "/a.txt");
    ASSERT_TRUE(reports_.waitFor([&](auto& r) {
      return std::count(r.conflicts.begin(), r.conflicts.end(), mirror) == 1;
    }));
    EXPECT_EQ(test::readFile(mirror), "my edit");
    EXPECT_TRUE(connection->isSaving(mirror));
    EXPECT_EQ(test::readFile(local(connection, folder + "/b.txt")), "b");
    EXPECT_FALSE(connection->isSaving(local(connection, folder + "/b.txt")));
    EXPECT_EQ(test::readFile(edited), "theirs, second");

    // The person keeps their copy; every file was checked, so nothing is left pending.
    connection->keepMine(mirror);
    ASSERT_TRUE(test::eventually([&] { return test::readFile(edited) == "my edit"; }));
    ASSERT_TRUE(test::eventually([&] {
      auto left = PendingSavesFile::decode(test::readFile(record));
      return !connection->isSaving(mirror) && left.saves.empty() && left.unchecked.empty();
    }));
    EXPECT_EQ(test::readFile(untouched), "b");
    connection->disconnect();
  }
}

// Two apps on one home share one record of pending saves: each keeps its
// save while the server is away, and the next start delivers both.
TEST_F(MirrorSavesTest, TwoAppsOnOneHomeEachKeepASaveOffline) {
  auto a = write("t/a.txt", "theirs a");
  auto b = write("t/b.txt", "theirs b");
  auto one = mirrored({onServerPath("t")});
  auto two = mirrored({onServerPath("t")});
  ASSERT_TRUE(fetched(*one, local(one, "t/a.txt")));
  ASSERT_TRUE(fetched(*two, local(two, "t/b.txt")));
  server_->stop();
  ASSERT_TRUE(test::eventually([&] { return !one->state().isReady() && !two->state().isReady(); }));
  save(local(one, "t/a.txt"), "from one");
  EXPECT_EQ(test::errorOf(pushed(*one, local(one, "t/a.txt"))).description, "Waiting for the connection.");
  save(local(two, "t/b.txt"), "from two");
  EXPECT_EQ(test::errorOf(pushed(*two, local(two, "t/b.txt"))).description, "Waiting for the connection.");
  auto loaded = PendingSavesFile::decode(pendingFile());
  EXPECT_TRUE(loaded.whole);
  EXPECT_EQ(loaded.saves.size(), 2u);
  EXPECT_TRUE(loaded.saves.count(onServerPath("t/a.txt")));
  EXPECT_TRUE(loaded.saves.count(onServerPath("t/b.txt")));
  for (const auto& app : {one, two}) {
    app->disconnect();
    app->endForQuit();
  }

  ASSERT_TRUE(server_->start());
  auto next = readyMirror();
  ASSERT_TRUE(test::eventually([&] { return test::readFile(a) == "from one" && test::readFile(b) == "from two"; }));
  ASSERT_TRUE(test::eventually([&] { return !next->hasPendingSaves(); }));
  EXPECT_TRUE(reports_.conflicts.empty());
}

// A save made before any listing knows no server time: the file is made on
// the server only while nothing is there, and a file already there (a
// colleague's edit, maybe) is the person's to settle, also one another
// writer made while the save was on its way (the write held at a gate
// meanwhile); none there is written anew.
TEST_F(MirrorSavesTest, ASaveWithNoKnownServerTimeAsksTheServerFirst) {
  struct Case {
    const char* name;
    bool program;
    bool onServer;
    bool madeMeanwhile = false;  // another writer makes the file while the save's write waits
  };
  const Case cases[] = {
      {"remote program, a file there", true, true},
      {"remote program, none there", true, false},
      {"remote program, a file made while the save is on its way", true, false, true},
      {"no remote program, a file there", false, true},
      {"no remote program, none there", false, false},
      {"no remote program, a file made while the save is on its way", false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = "m" + std::to_string(n);
    adjustOptions_ = [this, root, program = c.program](RemoteConnectionOptions& options) {
      options.localRoot = (folder_ / root).string();
      if (!program) options.helperDirectory = (folder_ / "none").string();
    };
    const std::string relative = "w" + std::to_string(n++) + "/a.txt";
    fs::create_directories((home() / relative).parent_path());
    fs::remove(home() / relative);
    if (c.onServer) write(relative, "a colleague's edit");
    reports_.conflicts.clear();
    auto connection = readyMirror();
    const std::string mirror = local(connection, relative);
    fs::create_directories(fs::path(mirror).parent_path());
    save(mirror, "mine");
    if (c.madeMeanwhile) {
      if (c.program) {
        gatedWrites(connection, false);
      } else {
        // The shell's write reads the content with cat: held at a gate.
        fs::create_directories(folder_ / "tools");
        std::ofstream(folder_ / "tools/cat") << "#!/bin/sh\ntouch '" << writeStarted().string() << "'\nwhile [ ! -e '"
                                             << (folder_ / "write.open").string()
                                             << "' ]; do sleep 0.02; done\nexec /bin/cat \"$@\"\n";
        fs::permissions(folder_ / "tools/cat", fs::perms(0755));
        shutGate();
        server_->setPath((folder_ / "tools").string() + ":/usr/bin:/bin");
      }
      auto done = std::make_shared<std::promise<test::Outcome>>();
      auto outcome = done->get_future();
      connection->push(mirror, [done](const test::Outcome& o) { done->set_value(o); });
      ASSERT_TRUE(test::eventually([&] { return fs::exists(writeStarted()); }, kHung));
      write(relative, "a colleague's edit");
      openGate();
      ASSERT_EQ(outcome.wait_for(kHung), std::future_status::ready);
      ASSERT_TRUE(outcome.get());
      server_->setPath("");
    } else {
      // The conflict, if any, is reported before the save completes.
      ASSERT_TRUE(pushed(*connection, mirror));
    }
    if (c.onServer || c.madeMeanwhile) {
      EXPECT_EQ(reports_.conflicts, std::vector<std::string>{mirror});
      EXPECT_EQ(test::readFile(home() / relative), "a colleague's edit");
      EXPECT_TRUE(connection->isSaving(mirror));
    } else {
      EXPECT_EQ(test::readFile(home() / relative), "mine");
      EXPECT_FALSE(connection->isSaving(mirror));
      EXPECT_TRUE(reports_.conflicts.empty());
    }
    connection->disconnect();
  }
}

// An earlier version wrote a name that is not UTF-8 repaired with U+FFFD:
// that name is another file on the server (or none), so the save waits for
// the person and is never written there: not on retry, not on "keep mine".
// Each refusal ends as a save does, with the count of those pending.
TEST_F(MirrorSavesTest, ARepairedNameOfAnEarlierVersionIsNeverSavedTo) {
  const std::string bad = "bad\xff.txt";
  const std::string repaired = "bad\xEF\xBF\xBD.txt";
  write("f/" + bad, "theirs");
  {
    auto first = readyMirror();
    gatedWrites(first, true);
    first->disconnect();
    first->endForQuit();
  }
  // A base time of 0 sends without a change check: nothing but the refusal holds it back.
  std::ofstream(folder_ / "mirror.pending-saves.json") << "{\"" << onServerPath("f/" + repaired) << "\":0}";
  auto made = connection(mirrorTimings());
  made->setOnReady([readied = readied_] { ++*readied; });
  reports_.attach(*made);
  const std::string mirror = local(made, "f/" + repaired);
  fs::create_directories(fs::path(mirror).parent_path());
  save(mirror, "mine");
  reconnect(*made);
  made->setRoots({onServerPath("f")}, {});
  settle(*made);
  // The refusal reports the conflict, then the count.
  ASSERT_TRUE(reports_.waitFor([&](auto& r) { return !r.pendingCounts.empty(); }));
  EXPECT_EQ(reports_.conflicts, std::vector<std::string>{mirror});
  EXPECT_EQ(reports_.pendingCounts.front(), 1);
  EXPECT_TRUE(writesSeen().empty());
  made->keepMine(mirror);
  ASSERT_TRUE(reports_.waitFor([&](auto& r) { return r.pendingCounts.size() >= 2; }));
  EXPECT_EQ(reports_.pendingCounts[1], 1);
  EXPECT_TRUE(writesSeen().empty());
  EXPECT_EQ(namesIn("f"), std::set<std::string>{bad});
  EXPECT_EQ(test::readFile(home() / "f" / bad), "theirs");
  EXPECT_EQ(test::readFile(mirror), "mine");
  EXPECT_TRUE(made->isSaving(mirror));
}

// The line a write answers tells of the file written: one of another size
// than was sent is not taken as the save's time.
TEST_F(MirrorSavesTest, AWriteLineOfAnotherSizeIsNotTakenForTheSave) {
  auto file = write("z/a.txt", "theirs");
  auto connection = mirrored({onServerPath("z")});
  const std::string mirror = local(connection, "z/a.txt");
  ASSERT_TRUE(fetched(*connection, mirror));
  const fs::path installed = *connection->binDirectory() + "/vesk-remote";
  const fs::path real = folder_ / "real-vesk-remote";
  fs::copy_file(installed, real);
  fs::remove(installed);
  std::ofstream(installed) << "#!/bin/sh\nif [ \"$1\" = write ]; then '" << real.string()
                           << "' \"$@\" > /dev/null || exit $?; echo '1000 999999'; exit 0; fi\nexec '"
                           << real.string() << "' \"$@\"\n";
  fs::permissions(installed, fs::perms(0755));
  save(mirror, "mine");
  ASSERT_TRUE(pushed(*connection, mirror));
  EXPECT_EQ(test::readFile(file), "mine");
  ASSERT_TRUE(connection->record(mirror));
  EXPECT_EQ(connection->record(mirror)->modified, timeOf(file));
  EXPECT_EQ(connection->record(mirror)->size, 4);
}

}  // namespace
}  // namespace mirror_saves_test
}  // namespace vesk
