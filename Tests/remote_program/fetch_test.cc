// The `fetch` job: a file's record on standard error and that same open
// file's bytes on standard output, or a refusal that sends no byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "remote_harness.h"
#include "support/lacking.h"
#include "support/open_watch.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace fetch_test {

namespace fs = std::filesystem;
using namespace vesk::test;

namespace {

ProgramResult remote(const std::vector<std::string>& args) {
  ProgramOptions options;
  options.timeout = std::chrono::seconds(20);
  return runProgram(builtProgram("vesk-remote"), args, options);
}

long long ms(const struct stat& s) { return s.st_mtim.tv_sec * 1000LL + s.st_mtim.tv_nsec / 1000000; }

std::string recordLine(char kind, long long time, long long size, const std::string& path) {
  return "\036vesk-fetch " + std::string(1, kind) + "\t" + std::to_string(time) + "\t" + std::to_string(size) + "\t" +
         path + std::string(1, '\0') + "\n";
}

void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct Status {
  long long time = 0;
  long long size = 0;
};
Status statusOf(const fs::path& path, bool follow) {
  struct stat s {};
  EXPECT_EQ(follow ? ::stat(path.c_str(), &s) : ::lstat(path.c_str(), &s), 0) << path;
  return {ms(s), static_cast<long long>(s.st_size)};
}

}  // namespace

// What each kind of entry gives: the record `scan` would print for it (a
// link's own time, its target's size), then the bytes of a regular file
// only, at most its size and one more; every refusal sends no byte, and a
// pipe is never waited on. What is no regular file is judged without being
// opened: opening a device can do something of its own (the pipe stands in).
TEST(RemoteFetch, TellsTheRecordAndSendsOnlyARegularFileWithinTheLimit) {
  TempDir dir;
  writeFile(dir / "a.txt", "hello");
  fs::create_symlink("a.txt", dir / "link");
  fs::create_symlink("nowhere", dir / "broken");
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("pipe", dir / "pipe link");
  OpenWatch pipeOpens(dir / "pipe");
  struct Case {
    const char* name;
    std::string entry;
    std::string limit;
    int code;
    std::string out;
    char kind;
    bool linkTime;  // the record's time is the link's own
    bool sizeOfTarget;
    std::string error;  // the end of standard error after the record
  } cases[] = {
      {"a file", "a.txt", "100", 0, "hello", 'f', false, true, ""},
      {"a file at the limit", "a.txt", "5", 0, "hello", 'f', false, true, ""},
      {"a file over the limit", "a.txt", "4", 4, "", 'f', false, true, ""},
      {"a link to a file", "link", "100", 0, "hello", 'l', true, true, ""},
      {"a link over the limit", "link", "4", 4, "", 'l', true, true, ""},
      {"a gone path", "missing", "100", 3, "", '-', false, false, ""},
      {"a path below a file", "a.txt/below", "100", 3, "", '-', false, false, ""},
      {"a broken link", "broken", "100", 1, "", '?', true, false, "vesk-remote fetch: No such file or directory\n"},
      {"a folder", "folder", "1000000", 1, "", 'd', false, false, "vesk-remote fetch: Is a directory\n"},
      {"a pipe", "pipe", "100", 1, "", 'f', false, false, "vesk-remote fetch: Not a regular file\n"},
      {"a link to a pipe", "pipe link", "100", 1, "", 'l', true, true, "vesk-remote fetch: Not a regular file\n"},
      // No record: the file may well be there.
      {"a name too long to look at", std::string(300, 'n'), "100", 1, "", 0, false, false,
       "vesk-remote fetch: File name too long\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.entry).string();
    auto r = remote({"fetch", path, c.limit});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    std::string record = c.kind == 0 ? "" : recordLine('-', 0, 0, path);
    if (c.kind != '-' && c.kind != 0) {
      const Status own = statusOf(path, false);
      const Status target = c.sizeOfTarget ? statusOf(path, true) : own;
      record = recordLine(c.kind, c.linkTime ? own.time : statusOf(path, c.kind != '?').time, target.size, path);
    }
    EXPECT_EQ(r.err, record + c.error);
    EXPECT_FALSE(pipeOpens.opened());
  }
}

// A system that shows a process no view of its own handles (no /proc): the
// file is opened by name again, and only the file that was looked at is read.
TEST(RemoteFetch, ReadsTheFileWhereTheSystemShowsNoHandles) {
  TempDir dir;
  writeFile(dir / "a.txt", "hello");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const auto withoutProc = [&](const std::string& path) {
    return runProgram("/usr/bin/unshare",
                      {"-rm", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\"",
                       builtProgram("vesk-remote").string(), "fetch", path, "100"},
                      ProgramOptions{});
  };
  const auto probe = runProgram("/usr/bin/unshare", {"-rm", "true"}, ProgramOptions{});
  if (probe.exitCode != 0) VESK_SKIP_LACKING(::vesk::test::Lacking::userNamespaces) << "no user namespaces here: " << probe.err;
  auto file = withoutProc((dir / "a.txt").string());
  EXPECT_EQ(file.exitCode, 0) << file.err;
  EXPECT_EQ(file.out, "hello");
  auto pipe = withoutProc((dir / "pipe").string());
  EXPECT_EQ(pipe.exitCode, 1);
  EXPECT_EQ(pipe.out, "");
  EXPECT_NE(pipe.err.find("Not a regular file"), std::string::npos) << pipe.err;
}

TEST(RemoteFetch, RefusesWrongArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"a relative path", {"fetch", "a.txt", "100"}},
      {"no limit", {"fetch", "/etc/hostname"}},
      {"a limit that is no number", {"fetch", "/etc/hostname", "12x"}},
      {"a negative limit", {"fetch", "/etc/hostname", "-1"}},
      {"one word too many", {"fetch", "/etc/hostname", "100", "more"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = remote(c.args);
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// The file is changed once the job told its record: the bytes are still the
// ones of the file it opened, and one that grew shows by one byte more than
// its record's size.
TEST(RemoteFetch, SendsTheBytesOfTheFileItOpened) {
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    const char* name;
    std::string bytes;
    std::string change;
    std::string out;
  } cases[] = {
      {"grown in place", "first one", "printf 'more' >> \"$f\"", "first onem"},
      {"replaced by another", "first one", "printf 'another file' > \"$f.new\" && mv \"$f.new\" \"$f\"", "first one"},
      {"a large file grown in place", large, "printf 'more' >> \"$f\"", large + "m"},
      {"a large file replaced by another", large, "printf 'another file' > \"$f.new\" && mv \"$f.new\" \"$f\"",
       large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "a.txt";
    writeFile(file, c.bytes);
    const Status before = statusOf(file, false);
    ProgramOptions options;
    options.timeout = std::chrono::seconds(20);
    auto r = runProgram("/usr/bin/python3",
                        {VESK_TEST_FIXTURES "/remote/fetch_while_changing.py", builtProgram("vesk-remote").string(),
                         c.change, "fetch", file.string(), "100000000"},
                        options);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.size(), c.out.size());
    EXPECT_TRUE(r.out == c.out);
    EXPECT_EQ(r.err, recordLine('f', before.time, static_cast<long long>(c.bytes.size()), file.string()));
  }
}

}  // namespace fetch_test
