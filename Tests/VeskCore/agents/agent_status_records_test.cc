/*
 * Checks the JSON records, one file per item, that keep an agent's latest status and are later
 * turned back into a state to show. missed merges an event with the previous record in memory,
 * keepMissed does the same in a folder under a lock file, and restored decides what of a record
 * comes back. Event times are passed in, so the merged records do not depend on the real clock;
 * only the tests of the lock spend real time waiting.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "VeskCore/agents/agent_status_records.h"
#include "VeskCore/core/guarded_file.h"
#include "support/json_print.h"
#include "support/temp_dir.h"

namespace vesk::AgentStatusRecords {
namespace agent_status_records_test {
namespace {

// Turns seconds since the clock's epoch into a time point, so at(200) is the event whose record
// holds 200 as its time.
Clock::time_point at(double seconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

// The last field, heard, is false here as in the records that missed and keepMissed make; a test
// that needs it true builds its record by hand.
AgentStatusRecord record(std::string state, std::optional<std::string> message, double when,
                         std::optional<double> since = std::nullopt, bool unseen = false) {
  return AgentStatusRecord{std::move(state), std::move(message), when, since, unseen, false};
}

ControlRequest notify(JSONValue::Object args) { return ControlRequest{"1", "notify", std::move(args)}; }

// since marks the start of an unbroken stretch of work. It is carried over from a working record,
// falls back to that record's time when it has none (150), and is the event's own time (200) after
// another state. Records in the other states carry none. done and needs-input come out unseen,
// working and idle do not.
TEST(AgentStatusRecords, MissedEventMerge) {
  struct Case {
    const char* name;
    std::optional<std::string> state, message;
    std::optional<AgentStatusRecord> previous;
    // Empty where the event makes no record: the state is missing or is not one of the known
    // lower-case words.
    std::optional<AgentStatusRecord> expected;
  } cases[] = {
      {"working keeps the stretch's start", "working", std::nullopt, record("working", std::nullopt, 150, 100),
       record("working", std::nullopt, 200, 100)},
      {"working after working without since", "working", std::nullopt, record("working", std::nullopt, 150),
       record("working", std::nullopt, 200, 150)},
      {"working after done starts now", "working", std::nullopt, record("done", std::nullopt, 150),
       record("working", std::nullopt, 200, 200)},
      {"a repeated state keeps its message", "done", std::nullopt, record("done", "M", 150),
       record("done", "M", 200, std::nullopt, true)},
      {"a new state drops the old message", "done", std::nullopt, record("working", "M", 150),
       record("done", std::nullopt, 200, std::nullopt, true)},
      {"a given message wins", "needs-input", "N", record("needs-input", "M", 150),
       record("needs-input", "N", 200, std::nullopt, true)},
      {"idle is seen", "idle", std::nullopt, std::nullopt, record("idle", std::nullopt, 200)},
      {"upper case is no state", "DONE", std::nullopt, std::nullopt, std::nullopt},
      {"no state", std::nullopt, "M", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(missed(c.state, c.message, c.previous, at(200)), c.expected) << c.name;
}

TEST(AgentStatusRecords, KeepMissedWritesAPrivateRecord) {
  test::TempDir dir;
  // Neither folder exists yet, so keepMissed has to create both levels.
  auto folder = dir / "support" / "agent-status";
  keepMissed(notify({{"item", "i-ab12cd"}, {"state", "done"}, {"tool", "claude"}}), folder, at(1700000000));
  auto text = test::readFile(folder / "i-ab12cd.json");
  auto value = JSONValue::decode(text);
  ASSERT_TRUE(value) << text;
  // The whole object is compared, so the tool and the item must not be stored, and an absent
  // message or since is left out rather than written as null.
  EXPECT_EQ(*value, JSONValue(JSONValue::Object{{"state", "done"},
                                               {"at", 1700000000},
                                               {"unseen", true},
                                               {"heard", false}}));
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. Only the owner may enter the folder or read a
  // record, which can hold an agent's message.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "i-ab12cd.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later working event merges with what is there.
  keepMissed(notify({{"item", "i-ab12cd"}, {"state", "working"}, {"message", "on it"}}), folder, at(1700000010));
  // This event has no message, so the repeated state keeps "on it". since stays at 1700000010,
  // when work began after done, while the record's time moves on to 1700000020.
  keepMissed(notify({{"item", "i-ab12cd"}, {"state", "working"}}), folder, at(1700000020));
  EXPECT_EQ(read("i-ab12cd", folder), record("working", "on it", 1700000020, 1700000010));
}

TEST(AgentStatusRecords, KeepMissedIgnoresWhatItCannotStore) {
  test::TempDir dir;
  auto folder = dir / "agent-status";
  // Right item and state, but the command is not notify.
  keepMissed(ControlRequest{"1", "hook", {{"item", "i-1"}, {"state", "done"}}}, folder, at(1));
  keepMissed(notify({{"item", 7}, {"state", "done"}}), folder, at(1));
  keepMissed(notify({{"state", "done"}}), folder, at(1));
  keepMissed(notify({{"item", "i-1"}, {"state", "finished"}}), folder, at(1));
  // The id becomes a file name, so an id with a slash, a dot, a space or an accented letter is
  // refused, and so is an empty one.
  for (const char* id : {"../x", "a.b", "a b", "é", ""}) {
    keepMissed(notify({{"item", id}, {"state", "done"}}), folder, at(1));
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "i-1.json"));
  EXPECT_TRUE(all(folder).empty());
  // This is where "../x" would have landed, one level above the folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.json"));
}

TEST(AgentStatusRecords, ReadWriteRemoveAndList) {
  test::TempDir dir;
  auto folder = dir.path();
  auto r = record("needs-input", "Allow?", 12.5, std::nullopt, true);
  write(r, "t-1", folder);
  EXPECT_EQ(read("t-1", folder), r);
  // An id with a slash gives no record, and write does not report it here; the read that follows
  // simply finds nothing.
  write(r, "a/b", folder);
  EXPECT_EQ(read("a/b", folder), std::nullopt);
  // A record must have heard, and a message of the wrong type spoils all of it. A state word that
  // is not known and an extra member are let through.
  dir.write("no-heard.json", R"({"state":"done","at":1,"unseen":true})");
  dir.write("odd-state.json", R"({"state":"thinking","at":1,"unseen":false,"heard":true,"extra":1})");
  dir.write("bad-message.json", R"({"state":"done","at":1,"unseen":true,"heard":false,"message":3})");
  dir.write("b.txt", "");
  dir.write(".json", "");
  EXPECT_EQ(read("no-heard", folder), std::nullopt);
  EXPECT_EQ(read("odd-state", folder), (AgentStatusRecord{"thinking", std::nullopt, 1, std::nullopt, false, true}));
  EXPECT_EQ(read("bad-message", folder), std::nullopt);
  // Listing goes by file name alone, in sorted order: files that read refuses are listed, .json
  // gives an empty id, and b.txt is left out.
  EXPECT_EQ(all(folder), (std::vector<std::string>{"", "bad-message", "no-heard", "odd-state", "t-1"}));
  remove("t-1", folder);
  // Removing a record that is already gone does nothing.
  remove("t-1", folder);
  EXPECT_EQ(read("t-1", folder), std::nullopt);
  EXPECT_TRUE(all(dir / "missing").empty());
  remove("t-1", dir / "missing");
  // Removing from a missing folder must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// Work comes back with the start of its stretch, or the record's own time (150) when there is no
// since. A question comes back even if it was seen, done only while unseen, and idle not at all.
TEST(AgentStatusRecords, Restored) {
  EXPECT_EQ(restored(record("working", "M", 150)), (Restored{"working", "M", 150.0, false}));
  EXPECT_EQ(restored(record("working", std::nullopt, 150, 100)), (Restored{"working", std::nullopt, 100.0, false}));
  EXPECT_EQ(restored(record("needs-input", "Q", 1, std::nullopt, false)), (Restored{"needs-input", "Q", std::nullopt, false}));
  EXPECT_EQ(restored(record("done", "D", 1, std::nullopt, true)), (Restored{"done", "D", std::nullopt, true}));
  EXPECT_EQ(restored(record("done", "D", 1, std::nullopt, false)), std::nullopt);
  EXPECT_EQ(restored(record("idle", std::nullopt, 1)), std::nullopt);
}

// Another writer's lock is waited for, up to kLockWait, and then given up
// on so that a hook never hangs. Held throughout, it shows as the time the
// merge took, whatever the machine's load (a merge that did not wait ends
// at once); a look at the folder after a fixed pause could come too early.
TEST(AgentStatusRecords, AMergeWaitsForAnotherWritersLock) {
  test::TempDir dir;
  auto folder = dir.path();
  // flock belongs to the open file description, so a second open of .lock conflicts with this one
  // just as another process's would.
  int held = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  keepMissed(notify({{"item", "i-1"}, {"state", "done"}}), folder, at(5));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLockWait) << "wrote while another process held the lock";
  ::close(held);
  // keepMissed returned while the lock was still held, so it wrote its record without the lock
  // rather than lose the event.
  EXPECT_EQ(read("i-1", folder), record("done", std::nullopt, 5, std::nullopt, true));
}

// Two writers of one item, the first stalled past the give-way while it
// holds the lock with its record staged: the second's event is kept and its
// sweep leaves the first's staged file, and the first's event, older but
// merged after, does not take the newer one's place.
TEST(AgentStatusRecords, AWriterStalledPastTheGiveWayNeitherLosesNorUndoes) {
  test::TempDir dir;
  auto folder = dir.path();
  {
    // With a wait of zero the lock is had at once or not at all; nobody else holds it yet.
    auto stalled = GuardedFile::Lock::at(folder / ".lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(stalled);
    // Staged but not put in place, this is the state of a writer stopped halfway through its save.
    auto staged = GuardedFile::stage(*stalled, folder / "i-1.json", "{}", GuardedFile::Options{});
    ASSERT_TRUE(staged);
    // The lock is still held in this scope, so this call waits out kLockWait and then writes
    // without it.
    ASSERT_TRUE(keepMissed(notify({{"item", "i-1"}, {"state", "done"}}), folder, at(200)));
    EXPECT_EQ(read("i-1", folder), record("done", std::nullopt, 200, std::nullopt, true));
    EXPECT_TRUE(std::filesystem::exists(staged->temporary())) << "the stalled writer's staged file was swept";
  }
  // The stalled writer goes on: its event came first.
  ASSERT_TRUE(keepMissed(notify({{"item", "i-1"}, {"state", "needs-input"}}), folder, at(100)));
  // The call above succeeds though it changes nothing: its event, at 100, is older than the
  // record's 200.
  EXPECT_EQ(read("i-1", folder), record("done", std::nullopt, 200, std::nullopt, true));
  // A newer one than both is kept.
  ASSERT_TRUE(keepMissed(notify({{"item", "i-1"}, {"state", "working"}}), folder, at(300)));
  // The record before this was done, so the stretch of work starts at the event's own time, 300.
  EXPECT_EQ(read("i-1", folder), record("working", std::nullopt, 300, 300));
}

}  // namespace
}  // namespace agent_status_records_test
}  // namespace vesk::AgentStatusRecords
