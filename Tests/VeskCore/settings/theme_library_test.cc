/*
 * Exercises a folder of theme files through listing, lookup, saving and deleting, each test in a
 * temporary directory of its own. Files are either written by the library or put in the folder
 * directly, which allows names and contents that a save would not produce. The central rule is
 * that a theme is identified by the name inside its file, not by the file's name: saving and
 * deleting first look for the file that holds the theme. The built-in themes take part in lookups
 * and in the choice of free names, but have no file here.
 */
#include "VeskCore/settings/theme_library.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/lacking.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace theme_library_test {
namespace {

namespace fs = std::filesystem;
using test::readFile;

// The standard dark theme under another name, so two themes made with the same name compare equal.
Theme named(std::string name) { return Theme::vesk(true, std::move(name)); }

std::vector<std::string> names(const std::vector<Theme>& themes) {
  std::vector<std::string> out;
  for (const Theme& t : themes) out.push_back(t.name);
  return out;
}

// Sorted because a directory iterator gives its entries in no particular order.
std::vector<std::string> files(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ThemeLibraryTest : public ::testing::Test {
 protected:
  // Declared before the library, whose folder path is built from it during construction.
  test::TempDir dir_;
  ThemeLibrary library_{dir_ / "themes"};

  // Writes past the library, so a test can choose a file name that doesn't match the theme or
  // leave broken text behind.
  void put(std::string_view file, std::string_view text) { dir_.write("themes/" + std::string(file), text); }
  void put(std::string_view file, const Theme& theme) { put(file, theme.encoded()); }
};

TEST_F(ThemeLibraryTest, MissingFolder) {
  EXPECT_TRUE(library_.all().empty());
  EXPECT_EQ(library_.theme("System Dark"), Theme::veskDark());
  EXPECT_EQ(library_.freeName("Harbor"), "Harbor");
  EXPECT_TRUE(library_.deleteTheme("Harbor"));
}

TEST_F(ThemeLibraryTest, DefaultFolderIsInTheConfigurationFolder) {
  // The library has to be constructed while the variable is set, since the folder is worked out
  // from it.
  test::ScopedEnv config("VESK_CONFIG_HOME", (dir_ / "config").c_str());
  EXPECT_EQ(ThemeLibrary().directory(), dir_ / "config" / "themes");
}

TEST_F(ThemeLibraryTest, ListsReadableThemesInNaturalOrder) {
  put("a.json", named("Theme 10"));
  put("b.json", named("Theme 2"));
  put("notes.txt", named("Notes"));
  put("c.JSON", named("Upper Case Extension"));
  put("d.json", "{");
  put(".hidden.json", named("theme 2"));
  put("e.json", "[1, 2]");
  fs::create_directories(dir_ / "themes" / "folder.json");
  ::mkfifo((dir_ / "themes" / "pipe.json").c_str(), 0600);  // never read, never waited on
  // Order goes by theme name, not file name, and 2 comes before 10 because digits compare as
  // numbers. A hidden file counts; an extension in capitals doesn't, and unreadable entries are
  // left out without an error.
  EXPECT_EQ(names(library_.all()), (std::vector<std::string>{"theme 2", "Theme 2", "Theme 10"}));
}

TEST_F(ThemeLibraryTest, FindsBuiltInsFirstWithoutRegardToCase) {
  Theme mine = named("High Contrast Light");
  mine.editor.background = "#123456";
  put("mine.json", mine);
  put("harbor.json", named("Harbor"));
  // A file with a built-in's name can't replace the built-in, so the changed background is not
  // what comes back.
  EXPECT_EQ(library_.theme("high contrast light"), Theme::veskHighContrastLight());
  EXPECT_EQ(library_.theme("HARBOR"), named("Harbor"));
  EXPECT_EQ(library_.theme("Nothing"), std::nullopt);
}

TEST_F(ThemeLibraryTest, FileNames) {
  struct Case {
    const char* name;
    const char* file;
  };
  // Letters are lower-cased beyond ASCII too, each run of other characters becomes one dash, and
  // dashes at the ends go. No path separator survives, so the file stays in the folder. Nothing
  // left means theme.json.
  for (const Case& c : {Case{"Vesk Pink Dark", "vesk-pink-dark.json"}, Case{" Sea (Light) ", "sea-light.json"},
                        Case{"One_Two", "one-two.json"}, Case{"!!!", "theme.json"}, Case{"", "theme.json"},
                        Case{"Café Noir", "café-noir.json"}, Case{"海 Dark", "海-dark.json"},
                        Case{"../../etc/passwd", "etc-passwd.json"}, Case{"A B", "a-b.json"}, Case{"A-B", "a-b.json"},
                        Case{"Ⅻ Roman", "ⅻ-roman.json"}}) {
    EXPECT_EQ(library_.file(c.name), dir_ / "themes" / c.file) << c.name;
  }
}

TEST_F(ThemeLibraryTest, SaveMakesTheFolderAndReplacesItsOwnFile) {
  Theme mine = named("My Theme");
  auto first = library_.save(mine);
  ASSERT_TRUE(first) << test::errorOf(first).description();
  EXPECT_EQ(*first, dir_ / "themes" / "my-theme.json");
  ::chmod(first->c_str(), 0600);

  // A result from set is an error message, so false here means the colour was accepted.
  ASSERT_FALSE(mine.set("editor.keyword", "#abcdef"));
  auto second = library_.save(mine);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(files(dir_ / "themes"), std::vector<std::string>{"my-theme.json"});
  EXPECT_EQ(Theme::decodeText(readFile(*first)), mine);
  EXPECT_EQ(readFile(*first), mine.encoded());
  struct stat st;
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The second save must keep the permissions given by hand above, even though it replaces the
  // contents.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ThemeLibraryTest, SaveRefusesToWriteOverAFileThatNeedsFixing) {
  put("my-theme.json", "not json");
  auto saved = library_.save(named("My Theme"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(test::errorOf(saved).kind, ThemeLibraryFailure::Kind::needsFixing);
  EXPECT_EQ(test::errorOf(saved).needsFixing.file, dir_ / "themes" / "my-theme.json");
  EXPECT_EQ(test::errorOf(saved).description(), "Vesk can't read my-theme.json.");
  // The refused save leaves the text as it was, so the person can still repair it.
  EXPECT_EQ(readFile(dir_ / "themes" / "my-theme.json"), "not json");
}

TEST_F(ThemeLibraryTest, SaveNeverOverwritesAnotherThemeOfTheSameFileName) {
  ASSERT_TRUE(library_.save(named("A B")));
  auto other = library_.save(named("A-B"));
  ASSERT_TRUE(other) << test::errorOf(other).description();
  EXPECT_EQ(*other, dir_ / "themes" / "a-b-2.json");
  EXPECT_EQ(names(library_.all()), (std::vector<std::string>{"A B", "A-B"}));

  // Saved again, each theme goes back to its own file.
  Theme changed = named("A-B");
  changed.terminal.cursor = "#010203";
  EXPECT_EQ(library_.save(changed), dir_ / "themes" / "a-b-2.json");
  EXPECT_EQ(library_.theme("A-B"), changed);
  EXPECT_EQ(library_.save(named("A B")), dir_ / "themes" / "a-b.json");

  // With the first theme gone, the second stays where it is rather than appearing twice.
  ASSERT_TRUE(library_.deleteTheme("A B"));
  // The name a-b.json is free now, but the theme already has a file, and that one wins over the
  // name derived from the theme.
  EXPECT_EQ(library_.save(changed), dir_ / "themes" / "a-b-2.json");
  EXPECT_EQ(names(library_.all()), std::vector<std::string>{"A-B"});
}

TEST_F(ThemeLibraryTest, SaveReplacesTheFileAThemeWasReadFrom) {
  put("by-hand.json", named("Harbor"));
  Theme harbor = named("Harbor");
  harbor.editor.string = "#00ff00";
  EXPECT_EQ(library_.save(harbor), dir_ / "themes" / "by-hand.json");
  EXPECT_EQ(library_.all(), std::vector<Theme>{harbor});
}

TEST_F(ThemeLibraryTest, SaveReportsAFolderThatCannotBeMade) {
  dir_.write("blocked", "a file where the folder should be");
  ThemeLibrary blocked(dir_ / "blocked" / "themes");
  auto saved = blocked.save(named("X"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(test::errorOf(saved).kind, ThemeLibraryFailure::Kind::system);
  // The parent is a regular file, so no directory can be made beneath it.
  EXPECT_EQ(test::errorOf(saved).system.call, "mkdir");
}

TEST_F(ThemeLibraryTest, DeleteRemovesTheFileTheThemeWasReadFrom) {
  ASSERT_TRUE(library_.save(named("My Theme")));
  ASSERT_TRUE(library_.deleteTheme("MY THEME"));
  EXPECT_FALSE(fs::exists(dir_ / "themes" / "my-theme.json"));

  put("copied by hand.json", named("Dusk"));
  ASSERT_TRUE(library_.deleteTheme("dusk"));
  EXPECT_TRUE(library_.all().empty());

  put("keep.json", named("Keep"));
  EXPECT_TRUE(library_.deleteTheme("Nothing Here"));
  // Neither an unknown name nor a built-in has a file to remove; both count as success and touch
  // nothing else.
  EXPECT_TRUE(library_.deleteTheme("System Dark"));
  EXPECT_EQ(names(library_.all()), std::vector<std::string>{"Keep"});
}

// Keeps files from being removed from a folder for one scope: no write
// access for others, the immutable flag for root.
class LockedFolder {
 public:
  explicit LockedFolder(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // Mode 0500 takes away write access, which renaming and removing entries need. Root isn't held
    // back by mode bits, hence the flag below.
    if (::geteuid() != 0) {
      locked_ = ::fchmod(fd_, 0500) == 0;
      return;
    }
    int flags = 0;
    // Not every file system has these flags. The lock then stays off and the test is skipped.
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags_ = flags;
    flags |= FS_IMMUTABLE_FL;
    locked_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Undoes only a lock that took hold, because a folder left locked could not be emptied
  // afterwards.
  ~LockedFolder() {
    if (locked_ && ::geteuid() != 0) ::fchmod(fd_, 0700);
    if (locked_ && ::geteuid() == 0) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  int flags_ = 0;
  bool locked_ = false;
};

TEST_F(ThemeLibraryTest, DeleteReportsAFileThatCannotBeRemoved) {
  put("keep.json", named("Keep"));
  tl::expected<void, ThemeLibraryFailure> deleted;
  {
    // The inner block ends the lock before the checks below and before the temporary directory is
    // cleaned up.
    LockedFolder lock(dir_ / "themes");
    if (!lock.locked()) VESK_SKIP_LACKING(::vesk::test::Lacking::folderLocks) << "this file system cannot lock a folder";
    deleted = library_.deleteTheme("Keep");
  }
  ASSERT_FALSE(deleted);
  // Taken away from its name first, which the lock refuses.
  EXPECT_EQ(test::errorOf(deleted).system.call, "rename");
  EXPECT_EQ(names(library_.all()), std::vector<std::string>{"Keep"});
}

TEST_F(ThemeLibraryTest, FreeNames) {
  EXPECT_EQ(library_.freeName("system dark"), "system dark 2");
  put("harbor.json", named("Harbor"));
  put("harbor-2.json", named("harbor 2"));
  // Harbor is taken, and so is Harbor 2 because letter case is ignored, which leaves 3.
  EXPECT_EQ(library_.freeName("Harbor"), "Harbor 3");
  EXPECT_EQ(library_.freeName("Dusk"), "Dusk");
}

}  // namespace
}  // namespace theme_library_test
}  // namespace vesk
