/*
 * Exercises the store that keeps unsaved editor text as one JSON file per key. An edit holds a
 * path, the text and a base, which is the hash of the disk text it started from, so a later change
 * on disk can be noticed. The store's calls take the folder as an argument, which lets the tests
 * work in temporary folders; only directory() is asked for the default place.
 */
#include "VeskCore/text/unsaved_text_store.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace unsaved_text_store_test {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits, so the result compares with a plain mode such as 0600. If
// stat fails, st stays zeroed and 0 comes back, which no expectation here accepts.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(UnsavedEditTest, HashIsHalfOfSHA256) {
  EXPECT_EQ(UnsavedEdit::hash(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(UnsavedEdit::hash("abc"), "ba7816bf8f01cfea414140de5dae2223");
  UnsavedEdit edit("/a.txt", "new", "old");
  EXPECT_EQ(edit.base, UnsavedEdit::hash("old"));
  EXPECT_FALSE(edit.diskChanged("old"));
  EXPECT_TRUE(edit.diskChanged("old "));
}

TEST(UnsavedEditsTest, WriteReadRemoveAndPermissions) {
  test::TempDir dir;
  const fs::path folder = dir / "deep" / "unsaved";
  // The quotes, line breaks and two-byte character must come back unchanged through the JSON
  // escaping.
  UnsavedEdit edit("/p/a \"b\".txt", "line 1\nline 2\n\xC3\xA9", "disk");
  ASSERT_TRUE(UnsavedEdits::write(edit, "a1-B_2", folder));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "a1-B_2.json"), 0600u);
  EXPECT_EQ(UnsavedEdits::read("a1-B_2", folder), edit);

  // A rewrite puts the mode back to 0600.
  chmod((folder / "a1-B_2.json").c_str(), 0644);
  edit.text = "changed";
  ASSERT_TRUE(UnsavedEdits::write(edit, "a1-B_2", folder));
  EXPECT_EQ(modeOf(folder / "a1-B_2.json"), 0600u);
  EXPECT_EQ(UnsavedEdits::read("a1-B_2", folder)->text, "changed");

  UnsavedEdits::remove("a1-B_2", folder);
  EXPECT_FALSE(UnsavedEdits::read("a1-B_2", folder));
  UnsavedEdits::remove("a1-B_2", folder);  // nothing there: ignored
}

TEST(UnsavedEditsTest, KeysThatAreNotPlainNeverReachTheDisk) {
  test::TempDir dir;
  dir.write("outside.json", R"({"path":"p","text":"t","base":"b"})");
  const fs::path folder = dir / "unsaved";
  for (const char* key : {"", "a.b", "a/b", "\xC3\xA9", "a b", "../outside"}) {
    // A refused key still counts as a successful write; only the absent folder below shows that
    // nothing was stored.
    EXPECT_TRUE(UnsavedEdits::write(UnsavedEdit("p", "t", ""), key, folder)) << key;
    EXPECT_FALSE(UnsavedEdits::read(key, folder)) << key;
    UnsavedEdits::remove(key, folder);
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(dir / "outside.json"));
}

TEST(UnsavedEditsTest, ListingAndDamagedEntries) {
  test::TempDir dir;
  dir.write("b.json", R"({"path":"p","text":"t","base":"b","extra":1})");
  dir.write("a.json", R"({"path":"p","text":"t"})");
  dir.write("notes.txt", "x");
  dir.write(".json", "{}");
  dir.write("c.json", "not json");
  // Listing goes by the ".json" ending alone: ".json" gives the empty key, and the damaged "a" and
  // "c" are listed although read refuses them.
  EXPECT_EQ(UnsavedEdits::all(dir.path()), (std::vector<std::string>{"", "a", "b", "c"}));
  EXPECT_FALSE(UnsavedEdits::read("a", dir.path()));  // no "base"
  EXPECT_FALSE(UnsavedEdits::read("c", dir.path()));
  EXPECT_TRUE(UnsavedEdits::read("b", dir.path()));
  EXPECT_TRUE(UnsavedEdits::all(dir / "missing").empty());
}

TEST(UnsavedEditsTest, WriteFailsWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  dir.write("file", "x");
  // A regular file stands where the parent folder should be, so making "unsaved" under it must
  // fail.
  auto written = UnsavedEdits::write(UnsavedEdit("p", "t", ""), "k", dir / "file" / "unsaved");
  ASSERT_FALSE(written);
  EXPECT_EQ(test::errorOf(written).call, "mkdir");
}

TEST(UnsavedEditsTest, DirectoryIsInTheSupportFolder) {
  test::TempDir dir;
  test::ScopedEnv home("VESK_HOME", dir.path().c_str());
  EXPECT_EQ(UnsavedEdits::directory(), dir / "unsaved");
}

}  // namespace
}  // namespace unsaved_text_store_test
}  // namespace vesk
