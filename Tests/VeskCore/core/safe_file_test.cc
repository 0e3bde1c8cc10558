/*
 * Runs file reading, replacing, link following and folder making on real temporary folders, then
 * judges each call by what is left on disk: contents, mode bits, link or not, and the names in the
 * folder. Tests that check the modes of new files fix the umask first, since that process-wide
 * setting would otherwise decide the outcome. The shell script for replacing a file in a home
 * folder is checked twice: as exact text, then by running it under two shells with HOME set to a
 * temporary folder and the new contents on standard input.
 */
#include "VeskCore/core/safe_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "file_test_helpers.h"
#include "support/program_run.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace safe_file_test {
namespace {

using test::modeOf;
using test::readFile;

// Reading has three outcomes: text, an empty optional for a missing file, and an error. A missing
// file therefore counts as success, and callers must check both layers.
TEST(SafeFile, ReadText) {
  test::TempDir dir;
  // In UTF-8, E9 opens a three-byte sequence, but a space follows it here, so the bytes can't be
  // valid UTF-8. The next file spells the same letter as C3 A9, which is.
  dir.write("latin1.txt", "caf\xE9 cr\xE8me");
  dir.write("utf8.txt", "caf\xC3\xA9\n");
  dir.write("empty.txt", "");

  // Folds an error into a marker string, so that a failed read can't pass for the empty optional
  // of a missing file.
  auto text = [](const std::filesystem::path& path) {
    auto read = SafeFile::readText(path);
    return read ? *read : std::optional<std::string>("<failed: " + test::errorOf(read).description() + ">");
  };
  EXPECT_EQ(text(dir / "missing.txt"), std::nullopt);
  EXPECT_EQ(text(dir / "utf8.txt"), "caf\xC3\xA9\n");
  EXPECT_EQ(text(dir / "empty.txt"), "");

  auto latin = SafeFile::readText(dir / "latin1.txt");
  ASSERT_FALSE(latin);
  EXPECT_EQ(test::errorOf(latin).kind, SafeFileFailure::Kind::notUTF8);
  EXPECT_EQ(test::errorOf(latin).description(), (dir / "latin1.txt").string() + " isn't UTF-8 text, so Vesk left it alone.");

  // Linux lets a folder be opened for reading and refuses the read itself, so the error names
  // "read" with EISDIR rather than "open".
  auto folder = SafeFile::readText(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(test::errorOf(folder), SafeFileFailure::system("read", dir.path().string(), EISDIR));
}

// The mode is chosen in a fixed order: a forced mode first, then the bits of the file being
// replaced, then the mode given for new files.
TEST(SafeFile, ReplaceModes) {
  // A mask of 077 would cut 0644 to 0600 and 0755 to 0700, so the cases for missing files pass
  // only if the mode is set exactly, whatever the umask.
  test::ScopedUmask mask(077);
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    mode_t newMode;
    std::optional<mode_t> forcing;
    mode_t expected;
  } cases[] = {
      {"existing keeps its bits", 0640, 0600, std::nullopt, 0640},
      {"missing gets the new-file mode exactly", std::nullopt, 0644, std::nullopt, 0644},
      {"forced wins over existing", 0640, 0644, 0600, 0600},
      {"forced wins over new", std::nullopt, 0644, 0755, 0755},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto file = dir / "notes.md";
    if (c.existing) {
      dir.write("notes.md", "old");
      // chmod ignores the umask, so the old file really has 0640 before the replacement looks at
      // it.
      ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
    }
    ASSERT_TRUE(SafeFile::replace(file, "new text", c.newMode, c.forcing)) << c.name;
    EXPECT_EQ(readFile(file), "new text") << c.name;
    EXPECT_EQ(modeOf(file), c.expected) << c.name;
    // A single name in the folder shows that no temporary file outlives a successful replacement.
    EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{"notes.md"}) << c.name;
  }
}

// The last argument decides what a link means: true writes to the file it points at and keeps the
// link, false puts a plain file in place of the link.
TEST(SafeFile, ReplaceThroughLinks) {
  test::TempDir dir;
  dir.write("real/notes.md", "old");
  std::filesystem::create_symlink("real/notes.md", dir / "link");

  ASSERT_TRUE(SafeFile::replace(dir / "link", "followed", 0644, std::nullopt, true));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(readFile(dir / "real/notes.md"), "followed");

  // The same link is used again, so the target must still hold "followed" from the first call if
  // this one replaced just the link.
  ASSERT_TRUE(SafeFile::replace(dir / "link", "replaced", 0644, std::nullopt, false));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(readFile(dir / "link"), "replaced");
  EXPECT_EQ(readFile(dir / "real/notes.md"), "followed");
}

// A folder can't be overwritten by renaming a file onto it, so this replacement fails at its last
// step, when the new contents already sit in a temporary file. The listing then proves that file
// was removed, and the error carries the destination's path, not the temporary name.
TEST(SafeFile, FailedReplaceLeavesNothingBehind) {
  test::TempDir dir;
  dir.write("target/inside", "keep");
  auto replaced = SafeFile::replace(dir / "target", "x", 0644);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(test::errorOf(replaced).call, "rename");
  EXPECT_EQ(test::errorOf(replaced).path, (dir / "target").string());
  EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{"target"});

  // Parent folders aren't created here: the call stops at open with ENOENT.
  auto missingFolder = SafeFile::replace(dir / "nowhere/x", "x", 0644);
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(test::errorOf(missingFolder).call, "open");
  EXPECT_EQ(test::errorOf(missingFolder).code, ENOENT);
}

// A chain of 31 links is followed to its end, one of 32 is not. Past the limit the starting path
// comes back unchanged, not an error and not a link from halfway along.
TEST(SafeFile, ResolvingLinksStopsAt32) {
  struct Case {
    int links;
    bool followed;
  } cases[] = {{1, true}, {31, true}, {32, false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    dir.write("file", "x");
    auto first = test::linkChain(dir.path(), c.links, "file");
    EXPECT_EQ(SafeFile::resolvingLinks(first), c.followed ? dir / "file" : first) << c.links;
  }
  test::TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  // Neither c nor d exists, so the answer has to come from the text of the path: a/b joined with
  // ../c/./d becomes a/c/d. Path comparison goes element by element, so leftover dots would fail.
  std::filesystem::create_symlink("../c/./d", dir / "a/b/link");
  EXPECT_EQ(SafeFile::resolvingLinks(dir / "a/b/link"), dir / "a/c/d");
}

// Both calls refuse a name that is taken. keepFirstCopy reports that as a successful false,
// writeNew as an EEXIST error.
TEST(SafeFile, WriteNewAndFirstCopy) {
  test::ScopedUmask mask(022);
  test::TempDir dir;
  auto copy = dir / "notes.md.first";
  EXPECT_EQ(SafeFile::keepFirstCopy("first", copy), true);
  EXPECT_EQ(modeOf(copy), 0600u);
  EXPECT_EQ(SafeFile::keepFirstCopy("second", copy), false);
  EXPECT_EQ(readFile(copy), "first");

  // exists() follows links and would call this name free. The link still counts as taken, and
  // nothing may be created at its destination.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(SafeFile::keepFirstCopy("x", dir / "dangling"), false);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

  auto existing = SafeFile::writeNew("x", copy, 0600);
  ASSERT_FALSE(existing);
  EXPECT_EQ(test::errorOf(existing), SafeFileFailure::system("open", copy.string(), EEXIST));
  EXPECT_EQ(test::errorOf(existing).description(), "open " + copy.string() + ": File exists");

  ASSERT_TRUE(SafeFile::writeNew("exact", dir / "exec", 0751));
  EXPECT_EQ(modeOf(dir / "exec"), 0751u);
}

// Success doesn't always mean that a mode was changed: new folders and the caller's own get 0700,
// while another owner's folder or a plain file at the path is accepted as it stands.
TEST(SafeFile, MakePrivateDirectory) {
  test::ScopedUmask mask(022);
  test::TempDir dir;
  ASSERT_TRUE(SafeFile::makePrivateDirectory(dir / "a/b/c"));
  // Each level made on the way gets 0700, not just the last one.
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir / folder), 0700u) << folder;

  std::filesystem::create_directories(dir / "open");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
  ASSERT_TRUE(SafeFile::makePrivateDirectory(dir / "open"));
  EXPECT_EQ(modeOf(dir / "open"), 0700u);

  if (::geteuid() == 0) {  // only root can give a folder away
    std::filesystem::create_directories(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0750), 0);
    // Root could change this mode, so the untouched 0750 shows that ownership is what holds the
    // call back, not a refused chmod.
    ASSERT_TRUE(SafeFile::makePrivateDirectory(dir / "theirs"));
    EXPECT_EQ(modeOf(dir / "theirs"), 0750u);
  }

  dir.write("file", "x");
  ASSERT_EQ(::chmod((dir / "file").c_str(), 0644), 0);
  ASSERT_TRUE(SafeFile::makePrivateDirectory(dir / "file"));
  EXPECT_EQ(modeOf(dir / "file"), 0644u);

  // A plain file in the middle of the path does fail, since no folder can be made below it.
  auto blocked = SafeFile::makePrivateDirectory(dir / "file/below");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(test::errorOf(blocked).call, "mkdir");
}

// Pins the script word for word, so a change to its text has to be made here as well. The tests
// further down show what the steps do.
TEST(SafeFile, RemoteReplaceScriptText) {
  // This part is the same for every path. $f is the name as given and $t the file behind it, found
  // by readlink -f or, where that fails, by up to 32 hops by hand. umask 077 has to come before
  // the backup and the temporary file so that both start private. set -C makes the shell refuse to
  // write over an existing temporary file, and mv comes last, so a failure before it leaves the
  // old contents in place.
  const std::string body =
      "\nmkdir -p \"$(dirname -- \"$f\")\" || exit 1"
      "\nt=$(readlink -f -- \"$f\" 2>/dev/null) || t="
      "\nif [ -z \"$t\" ]; then"
      "\n  t=$f; n=0"
      "\n  while [ -L \"$t\" ] && [ \"$n\" -lt 32 ]; do"
      "\n    l=$(readlink -- \"$t\") || exit 1"
      "\n    case $l in /*) t=$l ;; *) t=$(dirname -- \"$t\")/$l ;; esac"
      "\n    n=$((n + 1))"
      "\n  done"
      "\nfi"
      "\numask 077"
      "\nif [ -e \"$f\" ] && [ ! -e \"$f.vesk-backup\" ] && [ ! -L \"$f.vesk-backup\" ]; then"
      "\n  cat -- \"$f\" > \"$f.vesk-backup\" || exit 1"
      "\nfi"
      "\ntmp=\"$t.vesk-new.$$\""
      "\nrm -f -- \"$tmp\""
      "\n(set -C; cat > \"$tmp\") || { rm -f -- \"$tmp\"; exit 1; }"
      "\nif [ -e \"$t\" ]; then"
      "\n  chmod --reference=\"$t\" -- \"$tmp\" 2>/dev/null || chmod \"$(stat -c %a -- \"$t\" 2>/dev/null || stat -f %Lp -- \"$t\")\" \"$tmp\" 2>/dev/null || true"
      "\nfi"
      "\nmv -f -- \"$tmp\" \"$t\" || { rm -f -- \"$tmp\"; exit 1; }";
  // $HOME stays in double quotes for the shell to expand, while the path is quoted apart so that
  // nothing in it is expanded. A single quote closes the string, adds \' and opens it again, and
  // an empty path becomes ''.
  struct Case {
    std::string path, firstLine;
  } cases[] = {
      {"notes/todo.md", "f=\"$HOME\"/notes/todo.md"},
      {"", "f=\"$HOME\"/''"},
      {"my notes/it's.md", "f=\"$HOME\"/'my notes/it'\\''s.md'"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFile::remoteReplaceScript(c.path), c.firstLine + body) << c.path;
}

// The script run for real by dash and by bash, against a home folder of its own.
class RemoteReplaceScript : public ::testing::TestWithParam<const char*> {
 protected:
  struct Run {
    int exitCode;
    std::string err;
  };

  // The input reaches the script's cat as standard input. A folder in extraPath is searched before
  // /usr/bin and /bin, so its commands hide the real ones.
  Run run(const std::string& path, const std::string& input, const std::string& extraPath = {}) {
    test::ProgramOptions options;
    options.env["HOME"] = home.path().string();
    if (!extraPath.empty()) options.env["PATH"] = extraPath + ":/usr/bin:/bin";
    options.input = input;
    auto result = test::runProgram(GetParam(), {"-c", SafeFile::remoteReplaceScript(path)}, options);
    return {result.exitCode, result.err};
  }

  // A folder of stand-in commands that behave like those of other systems.
  std::string fakeCommands(const std::map<std::string, std::string>& scripts) {
    for (const auto& [name, text] : scripts) {
      auto file = tools.write(name, "#!/bin/sh\n" + text + "\n");
      // Without the execute bit the shell's search of PATH would not run these scripts.
      std::filesystem::permissions(file, std::filesystem::perms(0755));
    }
    return tools.path().string();
  }

  // Kept apart so that the fake commands don't show up in listings of the home folder. The
  // framework builds a new fixture for each test and shell, so both start empty.
  test::TempDir home, tools;
};

// With no earlier file there is no mode to copy and nothing to back up, so 0600 comes straight
// from the script's umask: 0666 without 077.
TEST_P(RemoteReplaceScript, NewFileInNewFolder) {
  auto r = run("deep/er/new.txt", "hello\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(home / "deep/er/new.txt"), "hello\n");
  EXPECT_EQ(modeOf(home / "deep/er/new.txt"), 0600u);  // private from birth
  EXPECT_EQ(test::namesIn(home / "deep/er"), std::vector<std::string>{"new.txt"});
}

// The second run finds a backup and skips the copy, which is why it holds version 1 and not
// version 2. It has 0600 although the file has 0640, because cat creates it under the script's
// umask. The space and the quote in the name test the quoting in a real shell.
TEST_P(RemoteReplaceScript, KeepsModeAndTheFirstCopyOnly) {
  auto file = home.write("notes/a b's.md", "version 1");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(run("notes/a b's.md", "version 2").exitCode, 0);
  ASSERT_EQ(run("notes/a b's.md", "version 3").exitCode, 0);
  EXPECT_EQ(readFile(file), "version 3");
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(readFile(home / "notes/a b's.md.vesk-backup"), "version 1");
  EXPECT_EQ(modeOf(home / "notes/a b's.md.vesk-backup"), 0600u);
  EXPECT_EQ(test::namesIn(home / "notes"), (std::vector<std::string>{"a b's.md", "a b's.md.vesk-backup"}));
}

TEST_P(RemoteReplaceScript, FollowsLinksWithAndWithoutReadlinkF) {
  // Each fake refuses just the one option that other systems lack and hands the rest to the real
  // command by its full path, since a bare name would find the fake again.
  struct Case {
    const char* name;
    std::map<std::string, std::string> fakes;
  } cases[] = {
      {"readlink -f", {}},
      {"links by hand", {{"readlink", "[ \"$1\" = -f ] && exit 1\nexec /usr/bin/readlink \"$@\""}}},
      {"BSD chmod", {{"chmod", "case $1 in --reference=*) exit 1 ;; esac\nexec /bin/chmod \"$@\""}}},
  };
  for (const auto& c : cases) {
    home.write("real/target.txt", "old");
    // 0604 differs from the 0600 that the umask gives, so finding it afterwards proves the mode
    // was copied.
    ASSERT_EQ(::chmod((home / "real/target.txt").c_str(), 0604), 0);
    std::filesystem::remove(home / "link.txt");
    // A backup left by the case before would make the script skip its copy, and the check below
    // would then pass on the old one.
    std::filesystem::remove(home / "link.txt.vesk-backup");
    std::filesystem::create_symlink("real/target.txt", home / "link.txt");
    std::string extra = c.fakes.empty() ? std::string() : fakeCommands(c.fakes);
    auto r = run("link.txt", "new", extra);
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(home / "link.txt")) << c.name;
    EXPECT_EQ(readFile(home / "real/target.txt"), "new") << c.name;
    EXPECT_EQ(modeOf(home / "real/target.txt"), 0604u) << c.name;
    EXPECT_EQ(readFile(home / "link.txt.vesk-backup"), "old") << c.name;  // beside the name, not the target
    EXPECT_EQ(test::namesIn(home / "real"), std::vector<std::string>{"target.txt"}) << c.name;
    // The tools folder is shared by the cases, so a fake left here would still be in force for the
    // next one that sets PATH.
    for (const auto& [name, text] : c.fakes) std::filesystem::remove(tools / name);
  }
}

// mkdir -p can't make a folder where a plain file stands, so the script exits with 1 before
// reading its input. With an empty path, $f is the home folder, and the backup step fails because
// cat can't read a folder.
TEST_P(RemoteReplaceScript, Failures) {
  home.write("blocked", "a file where a folder should be");
  EXPECT_EQ(run("blocked/x.txt", "new").exitCode, 1);
  // The home folder itself cannot be copied or replaced.
  EXPECT_EQ(run("", "new").exitCode, 1);
  EXPECT_EQ(readFile(home / "blocked"), "a file where a folder should be");
}

// Test names can't contain slashes, so the first five characters are dropped: "/bin/dash" becomes
// "dash".
INSTANTIATE_TEST_SUITE_P(Shells, RemoteReplaceScript, ::testing::Values("/bin/dash", "/bin/bash"),
                         [](const ::testing::TestParamInfo<const char*>& shell) { return std::string(shell.param).substr(5); });

}  // namespace
}  // namespace safe_file_test
}  // namespace vesk
