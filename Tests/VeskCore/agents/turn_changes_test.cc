/*
 * Checks what a user sees of a turn: which files changed, their diffs and their old and new
 * contents, all read from pairs of snapshot trees. A test edits a real repository on disk, takes a
 * snapshot before and after, and asks either with the two tree ids or with an AgentTurn that maps
 * each folder to its start and end tree. The order of edits and snapshots is the test itself,
 * since a tree holds just what was on disk when it was taken. The first test needs no repository
 * and checks how placeholder text is recognised in a diff.
 */
#include <set>

#include <gtest/gtest.h>

#include "VeskCore/agents/turn_snapshots.h"
#include "VeskCore/git/file_diff.h"
#include "snapshot_fixture.h"

namespace vesk {
namespace turn_changes_test {
namespace {

namespace fs = std::filesystem;
using S = ChangeStatus;
using test::SnapshotTest;

// A hit needs a diff mark (plus, minus or space), then exactly the placeholder line, then a line
// feed or the end of the text. The context case has no line feed and covers that last ending.
TEST(TurnChanges, MentionsPlaceholder) {
  const std::string line(TurnSnapshots::placeholderLine);
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  } cases[] = {
      {"an added placeholder", "@@ -0,0 +1,3 @@\n+" + line + "\n+size 1\n", true},
      {"a removed placeholder", "-" + line + "\n", true},
      {"a context placeholder", " " + line, true},
      {"quoted inside other text", "+see \"" + line + "\" here\n", false},
      {"followed by more on the line", "+" + line + " and more\n", false},
      {"the bare line without a mark", line + "\n", false},
      {"no placeholder", "+plain\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TurnSnapshots::mentionsPlaceholder(c.text), c.expected) << c.name;
}

class TurnChangesTest : public SnapshotTest {
 protected:
  std::string root;
  void SetUp() override { root = repository(); }

  // Uses EXPECT because ASSERT cannot return from a function with a result. A failed snapshot is
  // reported here and the test goes on with an empty id.
  std::string snap() {
    auto tree = snapshots.snapshot(root);
    EXPECT_TRUE(tree);
    return tree.value_or("");
  }

  // Both maps go from a folder to its tree id. With `open` set, `ended` stays empty, which is what
  // separates a running turn from an ended one whose end trees are missing.
  AgentTurn turnOf(std::map<std::string, std::string> start, std::map<std::string, std::string> end,
                   bool open = false) {
    AgentTurn turn{"t", "w", "i", "title", std::nullopt, {}, std::nullopt, std::move(start), std::move(end)};
    if (!open) turn.ended = AgentTurn::Clock::now();
    return turn;
  }
};

TEST_F(TurnChangesTest, ChangesBetweenTwoSnapshots) {
  fx.write(fx / "repo/moved-from.txt", "moving\n");
  fx.write(fx / "repo/gone.txt", "bye\n");
  const std::string from = snap();
  EXPECT_TRUE(snapshots.changes(root, from, from).empty());

  fs::rename(fx / "repo/moved-from.txt", fx / "repo/moved-to.txt");
  fs::remove(fx / "repo/gone.txt");
  fx.write(fx / "repo/a.txt", "edited\n");
  fx.write(fx / "repo/dir/new.txt", "new\n");
  const std::string to = snap();
  auto file = [&](const std::string& relative, S status) {
    return ChangedFile{root + "/" + relative, root, relative, status, std::nullopt};
  };
  // Moves are not detected: one deleted and one added file.
  EXPECT_EQ(snapshots.changes(root, from, to),
            (std::vector<ChangedFile>{file("a.txt", S::modified), file("dir/new.txt", S::added),
                                      file("gone.txt", S::deleted), file("moved-from.txt", S::deleted),
                                      file("moved-to.txt", S::added)}));

  FileDiff edited = snapshots.diff(root, "a.txt", from, to);
  EXPECT_EQ(edited.additions(), 1u);
  EXPECT_EQ(edited.deletions(), 1u);
  EXPECT_FALSE(edited.isTooLarge);

  // Ids from outside that look like options name nothing.
  EXPECT_TRUE(snapshots.changes(root, "--output=" + (fx / "x").string(), to).empty());
  EXPECT_TRUE(snapshots.diff(root, "a.txt", "--output=" + (fx / "x").string(), to).isEmpty());
  // Had git read the id as an option, `--output=` would have made it create this file.
  EXPECT_FALSE(fs::exists(fx / "x"));
  EXPECT_TRUE(snapshots.changes(root, from, "0000000000000000000000000000000000000000").empty());

  // A tree written by hand as git never writes one, naming ".GIT/x": it
  // names no file of this folder, and the whole list is refused.
  auto object = [&](const std::string& type, const std::string& bytes) {
    // Stores the bytes as an object of the given type; `--literally` skips the format checks that
    // would reject the odd tree below. Returns the id both as hex and as raw bytes, because a tree
    // entry holds the raw form: 40 hex digits become 20 bytes.
    fx.write(fx / "object", bytes);
    std::string id = fx.git(root, {"hash-object", "--literally", "-t", type, "-w", (fx / "object").string()});
    id.pop_back();
    std::string raw;
    for (std::size_t i = 0; i + 1 < id.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16)));
    return std::pair{id, raw};
  };
  const auto blob = object("blob", "hidden\n");
  // A tree entry is mode, space, name, a zero byte and the raw id. The zero byte is added as a
  // string of length one, since a literal would end at it.
  const auto inner = object("tree", "100644 x" + std::string(1, '\0') + blob.second);
  const auto hostile = object("tree", "40000 .GIT" + std::string(1, '\0') + inner.second);
  // git itself lists it.
  EXPECT_NE(test::git(root, {"diff", "--name-only", from, hostile.first}, storeEnvironment(snapshots, root)).find(".GIT/x"),
            std::string::npos);
  EXPECT_TRUE(snapshots.changes(root, from, hostile.first).empty());
}

TEST_F(TurnChangesTest, LargeFilesChangeButShowNoLines) {
  // Both sizes are over the limit, so both trees hold placeholders. They still differ, because the
  // placeholder text records the size.
  fx.sparseFile(fx / "repo/big.bin", TurnSnapshots::largestFile + 1);
  const std::string from = snap();
  fx.sparseFile(fx / "repo/big.bin", TurnSnapshots::largestFile + 2);
  const std::string to = snap();
  AgentTurn turn = turnOf({{root, from}}, {{root, to}});
  EXPECT_EQ(snapshots.changes(turn, {root}),
            (std::vector<ChangedFile>{{root + "/big.bin", root, "big.bin", S::modified, std::nullopt}}));
  // The two blobs are short texts that git could diff, but those lines are not the file's own, so
  // the answer is "too large".
  EXPECT_EQ(snapshots.diff(root + "/big.bin", turn), FileDiff::tooLarge());
  auto versions = snapshots.versions(root + "/big.bin", turn);
  ASSERT_TRUE(versions);
  ASSERT_TRUE(versions->old && versions->new_);
  EXPECT_TRUE(versions->old->starts_with(TurnSnapshots::placeholderLine));
  // The limit of 5,242,880 plus 2. This literal has to follow if `largestFile` changes.
  EXPECT_NE(versions->new_->find("size 5242882\n"), std::string::npos);
}

// The file diff's output limit, at the byte: two files of about 4 MiB whose
// every line differs, the last line lengthened until git prints exactly 8 MiB.
TEST_F(TurnChangesTest, TheDiffOutputLimitIsExact) {
  // Each line is 100 bytes, so a file is 4,100,000 bytes and the diff prints 82,000 lines of 101
  // bytes with their marks: 8,282,000 plus headers, a little under 8,388,608. The lengthened file
  // also stays below `largestFile`, or it would become a placeholder.
  const int lines = 41'000;
  std::string old, replaced;
  for (int i = 0; i < lines; ++i) {
    old += std::string(99, 'x') + "\n";
    replaced += std::string(99, 'y') + "\n";
  }
  fx.write(fx / "repo/text.txt", old);
  const std::string from = snap();
  fx.write(fx / "repo/text.txt", replaced);
  const std::string measured = snap();
  // The measured size carries over only if these arguments print the same bytes as the diff under
  // test.
  const std::int64_t printed = static_cast<std::int64_t>(
      inStore(root, {"diff", "--no-color", "--no-ext-diff", "--no-renames", "-U3", from, measured, "--", "text.txt"})
          .size());
  // Must stop here: a negative difference would turn into a huge string length below.
  ASSERT_LT(printed, Git::largestDiffOutput);
  // Inserted before the final line feed, so the line count stays the same and each added byte is
  // one more byte of output.
  replaced.insert(replaced.size() - 1, std::string(Git::largestDiffOutput - printed, 'y'));
  fx.write(fx / "repo/text.txt", replaced);
  const std::string exact = snap();
  FileDiff parsed = snapshots.diff(root, "text.txt", from, exact);
  EXPECT_FALSE(parsed.isTooLarge);
  EXPECT_EQ(parsed.additions(), static_cast<std::size_t>(lines));

  // One byte past the limit, where the result turns from a full diff into "too large".
  replaced.insert(replaced.size() - 1, "y");
  fx.write(fx / "repo/text.txt", replaced);
  EXPECT_EQ(snapshots.diff(root, "text.txt", from, snap()), FileDiff::tooLarge());
}

TEST_F(TurnChangesTest, AnOpenTurnEndsNow) {
  const std::string start = snap();
  fx.write(fx / "repo/saved.txt", "a moment ago\n");
  // No end tree is given and `saved.txt` was written after the last snapshot, so only a fresh
  // snapshot taken by the call can find it.
  AgentTurn open = turnOf({{root, start}}, {}, true);
  auto files = snapshots.changes(open, {root});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].relative, "saved.txt");
  auto versions = snapshots.versions(root + "/saved.txt", open);
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, (FileVersions{std::nullopt, "a moment ago\n"}));

  // An ended turn without an end tree for its folder shows nothing, and takes no snapshot.
  AgentTurn ended = turnOf({{root, start}}, {});
  EXPECT_TRUE(snapshots.changes(ended, {root}).empty());
  EXPECT_FALSE(snapshots.diff(root + "/saved.txt", ended));
  EXPECT_FALSE(snapshots.versions(root + "/saved.txt", ended));

  // A file outside the turn's folders has no diff.
  EXPECT_FALSE(snapshots.diff((fx / "elsewhere.txt").string(), open));
}

TEST_F(TurnChangesTest, VersionsOfCreatedAndDeletedFiles) {
  fx.write(fx / "repo/doomed.txt", "soon gone\n");
  const std::string start = snap();
  fs::remove(fx / "repo/doomed.txt");
  fx.write(fx / "repo/born.txt", "new\n");
  AgentTurn turn = turnOf({{root, start}}, {{root, snap()}});
  // A missing side is nullopt, not an empty string, which keeps a deleted file apart from an
  // emptied one.
  EXPECT_EQ(snapshots.versions(root + "/doomed.txt", turn), (FileVersions{"soon gone\n", std::nullopt}));
  EXPECT_EQ(snapshots.versions(root + "/born.txt", turn), (FileVersions{std::nullopt, "new\n"}));
  auto diff = snapshots.diff(root + "/born.txt", turn);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->additions(), 1u);
}

// A submodule that is a clone of the repository itself: its entry names a
// commit the repository holds, whose log and patch are no version of a file.
TEST_F(TurnChangesTest, ASubmoduleEntryHasNoFileVersions) {
  // Cuts off the line feed after the 40 digit id.
  const std::string first = fx.git(root, {"rev-parse", "HEAD"}).substr(0, 40);
  fx.write(fx / "repo/a.txt", "two\n");
  const std::string second = fx.commit(root);
  // Cloned after the second commit, so `lib` holds both commits and can move from one to the
  // other.
  fx.git(root, {"clone", "-q", root, root + "/lib"});
  fx.git(root + "/lib", {"checkout", "-q", "--detach", first});
  fx.git(root, {"add", "lib"});
  const std::string start = snap();
  fx.git(root + "/lib", {"checkout", "-q", "--detach", second});
  fx.write(fx / "repo/a.txt", "three\n");
  AgentTurn turn = turnOf({{root, start}}, {{root, snap()}});
  std::set<std::string> changed;
  for (const ChangedFile& file : snapshots.changes(turn, {root})) changed.insert(file.relative);
  EXPECT_EQ(changed, (std::set<std::string>{"a.txt", "lib"}));
  // The entry is known, so there is a result, but a commit is not file content and both sides stay
  // empty. The edit to `a.txt` shows that ordinary files in the same turn still have theirs.
  EXPECT_EQ(snapshots.versions(root + "/lib", turn), (FileVersions{std::nullopt, std::nullopt}));
  EXPECT_EQ(snapshots.versions(root + "/a.txt", turn), (FileVersions{"two\n", "three\n"}));
}

// A blob past 64 MiB is never read whole: a side of the versions is absent.
TEST_F(TurnChangesTest, VersionsPastTheLimitAreAbsent) {
  fx.sparseFile(fx / "repo/huge.bin", TurnSnapshots::largestVersion + 1);
  fx.commit(fx / "repo");  // in the repository, the snapshot reads it as it is
  const std::string start = snap();
  // Now changed from the committed blob, the file is over `largestFile` and goes in as a
  // placeholder. So the old side is a blob one byte too long to read, and the new side is short
  // text.
  fx.sparseFile(fx / "repo/huge.bin", TurnSnapshots::largestVersion + 2);
  AgentTurn turn = turnOf({{root, start}}, {{root, snap()}});
  auto versions = snapshots.versions(root + "/huge.bin", turn);
  ASSERT_TRUE(versions);
  EXPECT_FALSE(versions->old);
  ASSERT_TRUE(versions->new_);
  EXPECT_TRUE(versions->new_->starts_with(TurnSnapshots::placeholderLine));
}

TEST_F(TurnChangesTest, FilesAreSeenThroughTheFoldersAndSortedNaturally) {
  const std::string other = (fx / "other").string();
  fx.repository("other");
  const std::string start = snap();
  auto otherStart = snapshots.snapshot(other);
  ASSERT_TRUE(otherStart);
  fx.write(fx / "repo/f10.txt", "1");
  fx.write(fx / "repo/f9.txt", "1");
  fx.write(fx / "repo/z.txt", "1");
  fx.write(fx / "other/b.txt", "1");
  AgentTurn turn = turnOf({{root, start}, {other, *otherStart}}, {}, true);
  fs::create_directory_symlink(root, fx / "link");
  const std::string link = (fx / "link").string();

  // Only the link is passed, yet the other repository's file is listed too, under its own path.
  auto files = snapshots.changes(turn, {link});
  std::vector<std::string> paths;
  for (const auto& f : files) {
    paths.push_back(f.path);
    // `root` stays the real repository even where `path` is shown under the link.
    EXPECT_TRUE(f.root == root || f.root == other);
  }
  // The later root's b.txt comes first; 9 before 10; the repository shows under the link.
  EXPECT_EQ(paths, (std::vector<std::string>{other + "/b.txt", link + "/f9.txt", link + "/f10.txt", link + "/z.txt"}));
  EXPECT_EQ(files[1].relative, "f9.txt");

  // A file named through the link is found in its repository.
  auto diff = snapshots.diff(link + "/f9.txt", turn);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->additions(), 1u);
}

}  // namespace
}  // namespace turn_changes_test
}  // namespace vesk
