// What of the mirror needs no server: the record reader, and the
// scripts it sends, run here by /bin/sh on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "VeskCore/remote/mirror_files.h"
#include "VeskCore/remote/mirror_scripts.h"
#include "VeskCore/remote/remote_record.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "remote_printers.h"

namespace vesk {
namespace mirror_records_test {
namespace {

namespace fs = std::filesystem;
using Kind = RemoteRecord::Kind;
using Event = RemoteRecordReader::Event;

// Sets the record alone; isSignal and signal keep the values a new Event has. The tables below
// compare such events with the reader's output.
Event recordEvent(Kind kind, std::int64_t modified, std::int64_t size, std::string path) {
  Event event;
  event.record = RemoteRecord{kind, modified, size, std::move(path)};
  return event;
}

// The counterpart for pieces that start with a bang: the text is passed without the bang, and the
// record stays as a new Event has it.
Event signalEvent(std::string text) {
  Event event;
  event.isSignal = true;
  event.signal = std::move(text);
  return event;
}

TEST(RemoteRecordReaderTest, ParsesPieces) {
  struct Case {
    const char* name;
    std::string piece;
    std::optional<Event> event;
  };
  // Each piece is given without its closing NUL. The first three tabs part kind, time, size and
  // path; later tabs belong to the path, so "f\t1\t2\t/a\tb\nc" has the path "/a\tb\nc". An event
  // of nullopt means the piece is refused whole. The time 99999999999999999999 is refused because
  // a signed 64-bit number ends at 9223372036854775807. A size of -1 must pass, since the find
  // listing sends it for files.
  const Case cases[] = {
      {"file", "f\t1700000000123\t42\t/home/a/x.c", recordEvent(Kind::file, 1700000000123, 42, "/home/a/x.c")},
      {"folder", "d\t5\t4096\t/home", recordEvent(Kind::folder, 5, 4096, "/home")},
      {"each kind", "L\t1\t2\t/l", recordEvent(Kind::folderLink, 1, 2, "/l")},
      {"broken link", "?\t1\t2\t/b", recordEvent(Kind::brokenLink, 1, 2, "/b")},
      {"gone", "-\t0\t0\t/x", recordEvent(Kind::gone, 0, 0, "/x")},
      {"signed numbers", "f\t-5\t+7\t/x", recordEvent(Kind::file, -5, 7, "/x")},
      {"find listing", "f\t0\t-1\t/x", recordEvent(Kind::file, 0, -1, "/x")},
      {"tabs and newlines in the path", "f\t1\t2\t/a\tb\nc", recordEvent(Kind::file, 1, 2, "/a\tb\nc")},
      {"a name not UTF-8 keeps its bytes", "f\t1\t2\t/a\xff\xfe", recordEvent(Kind::file, 1, 2, "/a\xff\xfe")},
      {"signal not UTF-8 repaired", "!a\xff", signalEvent("a\xEF\xBF\xBD")},
      {"signal", "!truncated", signalEvent("truncated")},
      {"a lone bang is an empty signal", "!", signalEvent("")},
      {"empty", "", std::nullopt},
      {"relative path", "f\t1\t2\tx/y", std::nullopt},
      {"climbing path", "f\t1\t2\t/a/../etc", std::nullopt},
      {"dot component", "f\t1\t2\t/a/./b", std::nullopt},
      {"two-character kind", "ff\t1\t2\t/x", std::nullopt},
      {"unknown kind", "x\t1\t2\t/x", std::nullopt},
      {"time not a number", "f\tsoon\t2\t/x", std::nullopt},
      {"size with trailing text", "f\t1\t2k\t/x", std::nullopt},
      {"time out of range", "f\t99999999999999999999\t2\t/x", std::nullopt},
      {"three fields", "f\t1\t2", std::nullopt},
      {"empty path", "f\t1\t2\t", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoteRecordReader::parse(c.piece), c.event) << c.name;
  }
}

TEST(RemoteRecordReaderTest, ReadsRecordsSplitAnywhere) {
  // A \0 in this literal must not be followed by a digit from 0 to 7, which C++ would read as part
  // of the same octal escape. Letters and the bang are fine.
  static constexpr char bytes[] = "d\t1\t0\t/r\0f\t2\t3\t/r/a\0bad\0!ready\0f\t4\t5\t/r/b";
  // The size is passed because a string built from the bare pointer would stop at the first NUL,
  // after "/r".
  const std::string stream(bytes, sizeof bytes);  // the closing NUL ends the last record
  // The piece "bad" has no entry here: it does not parse, yields no event, and must not disturb
  // the pieces after it.
  const std::vector<Event> expected = {recordEvent(Kind::folder, 1, 0, "/r"), recordEvent(Kind::file, 2, 3, "/r/a"),
                                       signalEvent("ready"), recordEvent(Kind::file, 4, 5, "/r/b")};
  // The stream is 42 bytes long. Chunks of 1 cut at every byte, chunks of 7 make six reads, the
  // first ending between the slash and the r of "/r", and 1000 hands over everything in one read.
  for (std::size_t chunk : {1u, 2u, 7u, 1000u}) {
    RemoteRecordReader reader;
    std::vector<Event> events;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      for (auto& event : reader.read(std::string_view(stream).substr(at, chunk))) events.push_back(event);
    }
    EXPECT_EQ(events, expected) << "chunks of " << chunk;
    // The stream ends in a NUL, so an unfinished piece left here would mean the reader kept bytes
    // it had already turned into events.
    EXPECT_TRUE(reader.pending().empty());
  }
}

TEST(RemoteRecordReaderTest, AnOverlongPieceIsDroppedAndTheNextNulStartsAfresh) {
  RemoteRecordReader reader;
  // A piece of exactly pendingLimit bytes is still held, as its NUL may come next; the limit is
  // the largest size allowed, not the first one refused.
  EXPECT_TRUE(reader.read(std::string(RemoteRecordReader::pendingLimit, 'x')).empty());
  EXPECT_EQ(reader.pending().size(), RemoteRecordReader::pendingLimit);
  // One byte more: the unfinished piece goes.
  EXPECT_TRUE(reader.read("y").empty());
  EXPECT_TRUE(reader.pending().empty());
  // The length 14 counts both NULs: "tail" and its NUL are 5 bytes, the record and its NUL are 9.
  // "tail" is the end of the dropped piece, so it gives no event, and the record after the first
  // NUL is read normally.
  auto events = reader.read(std::string("tail\0f\t1\t2\t/x\0", 14));
  EXPECT_EQ(events, std::vector<Event>{recordEvent(Kind::file, 1, 2, "/x")});
}

TEST(MirrorScriptsTest, CommandsQuoteEveryWord) {
  const std::vector<std::string> excludes = {".DS_Store", ".git", "a,b", "node_modules", "x/y"};
  // The comma parts the names in this one argument, so "a,b" is left out: sent along, it would be
  // read as the two names "a" and "b".
  EXPECT_EQ(MirrorScripts::excludeArgument(excludes), ".DS_Store,.git,node_modules,x/y");
  EXPECT_EQ(MirrorScripts::scan("/h/.vesk/bin/v1", "/srv/my app", excludes, 0),
            "/h/.vesk/bin/v1/vesk-remote scan '/srv/my app' --exclude .DS_Store,.git,node_modules,x/y");
  // With no excludes the value is still sent as '', or the shell would drop the empty word and
  // --exclude would take --depth as its value. A depth of 0, as above, adds no --depth option.
  EXPECT_EQ(MirrorScripts::scan("/b", "/r", {}, 1), "/b/vesk-remote scan /r --exclude '' --depth 1");
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
  // added, and the word opened again: '/it'\''s'. The backslash is doubled here just for C++.
  EXPECT_EQ(MirrorScripts::entry("/b", "/it's"), "/b/vesk-remote scan '/it'\\''s' --depth 1 --max 0");
  // With exec the program takes the shell's place, so no shell process stays between the
  // connection and a long-running watch.
  EXPECT_EQ(MirrorScripts::watch("/b", {"/r one", "/r2"}, {".git"}),
            "exec /b/vesk-remote watch '/r one' /r2 --exclude .git --heartbeat");
  // A base time of 0 stands for "no change check" and leaves out --if-modified, where the next
  // call sends it.
  EXPECT_EQ(MirrorScripts::write("/b", "/r/f", 12, 0), "/b/vesk-remote write /r/f 12");
  EXPECT_EQ(MirrorScripts::write("/b", "/r/f", 12, 1700000000123), "/b/vesk-remote write /r/f 12 --if-modified 1700000000123");
  // Single quotes keep the shell from expanding $x, and -- keeps head from reading the path as an
  // option.
  EXPECT_EQ(MirrorScripts::download("/r/$x", 9), "head -c 9 -- '/r/$x'");
  EXPECT_EQ(MirrorScripts::fetch("/b", "/r/-$x", 9), "/b/vesk-remote fetch '/r/-$x' 9");
}

// The fetch's record is taken only whole, for the path asked, from within
// one record's length of its start; what is left is the error text.
TEST(MirrorScriptsTest, TheFetchRecordIsTakenOutOfTheErrors) {
  using namespace std::string_literals;
  // The tab, the newline and the byte that is not UTF-8 show that the record's end is found by its
  // NUL, not by a line break, and that the path is compared byte for byte.
  const std::string path = "/srv/a\tb\nc\xff";
  const std::string record = "\036vesk-fetch f\t1700000000123\t42\t"s + path + '\0';
  struct Case {
    const char* name;
    std::string errors;
    std::optional<RemoteRecord> found;
    std::string left;
  } cases[] = {
      {"the record alone", record + "\n", RemoteRecord{RemoteRecord::Kind::file, 1700000000123, 42, path}, ""},
      {"after login noise, before an error",
       "warning: noise\n" + record + "\nvesk-remote fetch: Is a directory\n",
       RemoteRecord{RemoteRecord::Kind::file, 1700000000123, 42, path},
       "warning: noise\nvesk-remote fetch: Is a directory\n"},
      {"a gone path", "\036vesk-fetch -\t0\t0\t"s + path + '\0' + "\n",
       RemoteRecord{RemoteRecord::Kind::gone, 0, 0, path}, ""},
      {"no record", "head: cannot open: Permission denied\n", std::nullopt,
       "head: cannot open: Permission denied\n"},
      {"another path's record", "\036vesk-fetch f\t1\t2\t/srv/other"s + '\0', std::nullopt,
       "\036vesk-fetch f\t1\t2\t/srv/other"s + '\0'},
      {"a record of a longer path", "\036vesk-fetch f\t1\t2\t"s + path + "/x" + '\0', std::nullopt,
       "\036vesk-fetch f\t1\t2\t"s + path + "/x" + '\0'},
      {"a record without its end", record.substr(0, record.size() - 1) + std::string(1000, 'x'), std::nullopt,
       record.substr(0, record.size() - 1) + std::string(1000, 'x')},
      {"a record that does not parse", "\036vesk-fetch f\tsoon\t42\t"s + path + '\0', std::nullopt,
       "\036vesk-fetch f\tsoon\t42\t"s + path + '\0'},
  };
  // Taken by reference and not const, as takeFetchRecord cuts the record out of c.errors itself.
  // When it finds none, the text must stay as it was. A record that is taken goes together with
  // the newline after it, so the first case leaves an empty string.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = MirrorScripts::takeFetchRecord(c.errors, path);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(c.errors, c.left);
  }
}

// Runs a script here as a server's sh would, with the given input.
test::ProgramResult sh(const std::string& script, const std::string& input = {}) {
  test::ProgramOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(20);
  return test::runProgram("/bin/sh", {"-c", script}, options);
}

// Leaves out signals. A last piece without its NUL stays pending in the local reader and is
// missing from the result.
std::vector<RemoteRecord> records(const std::string& output) {
  std::vector<RemoteRecord> out;
  RemoteRecordReader reader;
  for (const auto& event : reader.read(output)) {
    if (!event.isSignal) out.push_back(event.record);
  }
  return out;
}

// Converts through MirrorFiles, so the tests compare times in the same unit as the records and the
// scripts' output.
std::int64_t modifiedOf(const fs::path& path) {
  struct stat status;
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return MirrorFiles::modifiedOf(status);
}

TEST(MirrorScriptsTest, TheFindListingReportsFoldersAndFilesAndLeavesOutExcludedNames) {
  test::TempDir dir;
  dir.write("r/a.txt", "a");
  dir.write("r/sub/b.txt", "b");
  dir.write("r/.git/HEAD", "x");
  dir.write("r/sub/node_modules/m.js", "m");
  dir.write("r/it's here/c", "c");
  const std::string root = (dir / "r").string();
  auto result = sh(MirrorScripts::findScan(root, {".git", "node_modules", "x/y"}, 0));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::set<std::pair<char, std::string>> seen;
  for (const auto& record : records(result.out)) {
    EXPECT_EQ(record.modified, 0);
    // The find listing carries no real times or sizes: the time is 0, and the size is 0 for a
    // folder and -1 for a file.
    EXPECT_EQ(record.size, record.kind == Kind::folder ? 0 : -1);
    // Kind's values are the letters of the record format, which is why the cast can be compared
    // with 'd' and 'f'. The root itself becomes the empty path. A set is used because find
    // promises no order; it would also hide a path listed twice.
    seen.emplace(static_cast<char>(record.kind), record.path.substr(root.size()));
  }
  const std::set<std::pair<char, std::string>> expected = {
      {'d', ""}, {'d', "/sub"}, {'d', "/it's here"}, {'f', "/a.txt"}, {'f', "/sub/b.txt"}, {'f', "/it's here/c"}};
  EXPECT_EQ(seen, expected);

  auto shallow = sh(MirrorScripts::findScan(root, {".git"}, 1));
  ASSERT_EQ(shallow.exitCode, 0);
  for (const auto& record : records(shallow.out)) {
    // Counts the slashes after the root: the root has 0 and "/a.txt" has 1, while "/sub/b.txt"
    // would have 2 and lie too deep for a depth of 1.
    EXPECT_EQ(std::count(record.path.begin() + static_cast<long>(root.size()), record.path.end(), '/'),
              record.path == root ? 0 : 1)
        << record.path;
  }
}

TEST(MirrorScriptsTest, TheShellSaveKeepsTheChangeCheckAndLeavesNothingBehind) {
  test::TempDir dir;
  auto file = dir.write("f.txt", "theirs");
  ::chmod(file.c_str(), 0750);
  // Read after the chmod, which changes the mode but not the modification time.
  const std::int64_t seen = modifiedOf(file);
  struct Case {
    const char* name;
    fs::path path;
    std::int64_t base;
    std::string input;
    std::int64_t announced;
    int exit;
    std::string after;  // the file's contents afterwards; "-" for no file
  };
  // The order matters, as the cases share one file. The first three must leave it untouched so
  // that seen still matches in the fourth, which changes both contents and time; the fifth then
  // needs a base of 0. Exit 9 is a conflict, and exit 1 is input shorter than announced, here 3
  // bytes of 4.
  const Case cases[] = {
      {"another time is a conflict", file, seen - 1000, "mine", 4, 9, "theirs"},
      {"a deleted file with a base time is a conflict", dir / "gone.txt", seen, "mine", 4, 9, "-"},
      {"short input changes nothing", file, seen, "min", 4, 1, "theirs"},
      {"the seen time writes", file, seen, "mine", 4, 0, "mine"},
      {"no base time writes whatever the state", file, 0, "again", 5, 0, "again"},
      {"a new file without a base time is made", dir / "new.txt", 0, "new", 3, 0, "new"},
  };
  for (const auto& c : cases) {
    auto result = sh(MirrorScripts::shellWrite(c.path.string(), c.announced, c.base), c.input);
    EXPECT_EQ(result.exitCode, c.exit) << c.name << ": " << result.err;
    if (c.after == "-") {
      EXPECT_FALSE(fs::exists(c.path)) << c.name;
    } else {
      EXPECT_EQ(test::readFile(c.path), c.after) << c.name;
    }
    if (c.exit == 9) {
      EXPECT_EQ(result.err, "changed on the server\n") << c.name;
    }
    if (c.exit == 0) {
      // A write answers with one line, the new file's time and its size: for "again" the time, a
      // space and 5. The time must be that of the file now in place, as the next save is checked
      // against it.
      EXPECT_EQ(result.out, std::to_string(modifiedOf(c.path)) + " " + std::to_string(c.announced) + "\n") << c.name;
    }
    // No temporary file is left beside it, whatever happened.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".vesk-"), std::string::npos) << c.name;
    }
  }
  // The old file's mode stays.
  struct stat status;
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions, which must have outlived the two
  // writes that succeeded on this file.
  EXPECT_EQ(status.st_mode & 07777, 0750u);
}

TEST(MirrorScriptsTest, FolderNamesAndRealPaths) {
  test::TempDir dir;
  fs::create_directories(dir / "r/file10");
  fs::create_directories(dir / "r/file2");
  fs::create_directories(dir / "r/.hidden");
  dir.write("r/plain", "x");
  fs::create_directory_symlink(dir / "r", dir / "link");
  auto names = sh(MirrorScripts::folders((dir / "r").string()));
  EXPECT_EQ(names.exitCode, 0);
  std::set<std::string> got;
  // Names end in a NUL because a folder name may hold a newline. For "file10\0file2\0" the first
  // NUL is at 6 and the next name starts at 7. A name without its NUL would not be counted.
  for (std::size_t at = 0, nul; (nul = names.out.find('\0', at)) != std::string::npos; at = nul + 1) {
    got.insert(names.out.substr(at, nul - at));
  }
  EXPECT_EQ(got, (std::set<std::string>{".hidden", "file10", "file2"}));
  // Exit 3 tells that the path is not a folder, as distinct from a folder with nothing in it.
  EXPECT_EQ(sh(MirrorScripts::folders((dir / "r/plain").string())).exitCode, 3);
  auto real = sh(MirrorScripts::resolve((dir / "link").string()));
  // The expected path is made canonical too, since the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(real.out, fs::canonical(dir / "r").string() + "\n");
}

TEST(MirrorFilesTest, PlaceholdersTimesAndPrivateFolders) {
  test::TempDir dir;
  const std::string file = (dir / "a/b/c.txt").string();
  // The folders a and b do not exist yet, so this also checks that missing parents are made.
  EXPECT_TRUE(MirrorFiles::createPlaceholder(file, 1700000000123));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(modifiedOf(file), 1700000000123);
  // An existing file is never truncated.
  dir.write("a/b/c.txt", "kept");
  EXPECT_FALSE(MirrorFiles::createPlaceholder(file, 5000));
  EXPECT_EQ(test::readFile(file), "kept");
  // Times below 1 change nothing.
  MirrorFiles::setModified(file, 1600000000999);
  EXPECT_EQ(modifiedOf(file), 1600000000999);
  MirrorFiles::setModified(file, 0);
  EXPECT_EQ(modifiedOf(file), 1600000000999);

  const std::string folder = (dir / "p/q").string();
  fs::create_directories(folder);
  // The mode is set explicitly so that the umask has no say, and privateFolder has wider
  // permissions to take away.
  fs::permissions(folder, fs::perms(0755));
  EXPECT_TRUE(MirrorFiles::privateFolder(folder));
  EXPECT_EQ(static_cast<int>(fs::status(folder).permissions()), 0700);
  EXPECT_TRUE(MirrorFiles::privateFolder((dir / "new/one").string()));
  // Looks at the parent: folders made on the way to "new/one" must be private as well, not just
  // the last one.
  EXPECT_EQ(static_cast<int>(fs::status(dir / "new").permissions()), 0700);
  EXPECT_FALSE(MirrorFiles::privateFolder(file));
}

}  // namespace
}  // namespace mirror_records_test
}  // namespace vesk
