#include "VeskCore/git/file_diff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "VeskCore/core/l10n.h"
#include "VeskCore/git/diff_parser.h"
#include "VeskCore/git/target_diff.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/git/git_runner.h"
#include "support/fake_servers.h"
#include "support/git_repository.h"

namespace vesk {

void PrintTo(const FileDiff& diff, std::ostream* out) {
  *out << "{binary " << diff.isBinary << ", too large " << diff.isTooLarge << ", note "
       << ::testing::PrintToString(diff.note) << ", old " << ::testing::PrintToString(diff.oldRelative) << ",";
  for (const DiffLine& line : diff.lines) {
    *out << " " << static_cast<int>(line.kind) << ":" << ::testing::PrintToString(line.oldLine) << ":"
         << ::testing::PrintToString(line.newLine) << ":" << ::testing::PrintToString(line.text);
  }
  *out << "}";
}

void PrintTo(const FileVersions& versions, std::ostream* out) {
  *out << "{old " << ::testing::PrintToString(versions.old) << ", new " << ::testing::PrintToString(versions.new_)
       << "}";
}

namespace file_diff_test {
namespace {

namespace fs = std::filesystem;
using K = DiffLine::Kind;

std::vector<std::tuple<K, std::optional<LineNumber>, std::optional<LineNumber>, std::string>> rows(const FileDiff& d) {
  std::vector<std::tuple<K, std::optional<LineNumber>, std::optional<LineNumber>, std::string>> out;
  for (const DiffLine& l : d.lines) {
    if (l.kind != K::hunk) out.emplace_back(l.kind, l.oldLine, l.newLine, l.text);
  }
  return out;
}

struct FileDiffFixture : ::testing::Test {
  void SetUp() override {
    repo = fx.repository();
    fx.write(repo / "edited.txt", "one\ntwo\nthree\n");
    fx.write(repo / "moved.txt", "a\nb\nc\nd\ne\nf\ng\nh\n");
    fx.write(repo / "empty.txt", "");
    fx.write(repo / "mode.sh", "echo\n");
    fx.write(repo / "picture.bin", std::string("\x89PNG\0\0\1", 7));
    fx.write(repo / "[id].txt", "pattern\n");
    fx.write(repo / "i.txt", "matched by the pattern\n");
    fx.write(repo / "dir/inner.txt", "x\ny\n");
    fx.write(repo / "caf\xE9.txt", "old\n");
    fx.commit(repo, "first");
  }
  std::string at(const std::string& relative) const { return (repo / relative).string(); }
  // Deletes the committed blob of a file, so that git cannot diff it.
  void loseCommittedBytes(const std::string& relative) {
    std::string id = fx.git(repo, {"rev-parse", "HEAD:" + relative});
    id.pop_back();
    ASSERT_TRUE(fs::remove(repo / ".git/objects" / id.substr(0, 2) / id.substr(2)));
  }

  test::GitFixture fx;
  fs::path repo;
};

TEST_F(FileDiffFixture, TrackedFilesAgainstTheLastCommit) {
  fx.write(repo / "edited.txt", "one\n2\nthree\n");
  FileDiff edited = Git::diff(at("edited.txt"));
  EXPECT_EQ(rows(edited), (decltype(rows(edited)){{K::context, 1, 1, "one"},
                                                  {K::removed, 2, std::nullopt, "two"},
                                                  {K::added, std::nullopt, 2, "2"},
                                                  {K::context, 3, 3, "three"}}));
  EXPECT_EQ(edited.lines.front().kind, K::hunk);
  EXPECT_FALSE(edited.oldRelative);

  // Renamed and edited: the hunks, and where it came from.
  fx.git(repo, {"mv", "moved.txt", "renamed.txt"});
  fx.write(repo / "renamed.txt", "a\nb\nc\nd\ne\nf\ng\nH\n");
  FileDiff renamed = Git::diff(at("renamed.txt"));
  EXPECT_EQ(renamed.oldRelative, "moved.txt");
  EXPECT_EQ(renamed.additions(), 1u);
  EXPECT_EQ(renamed.deletions(), 1u);

  EXPECT_TRUE(Git::diff(at("empty.txt")).isEmpty());  // unchanged

  fs::permissions(repo / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(Git::diff(at("mode.sh")).note, "Only its mode changed, from 100644 to 100755.");

  fx.write(repo / "staged-empty.txt", "");
  fx.git(repo, {"add", "staged-empty.txt"});
  EXPECT_EQ(Git::diff(at("staged-empty.txt")).note, "This new file is empty.");
  fx.git(repo, {"rm", "-q", "--cached", "staged-empty.txt"});
  fs::remove(repo / "staged-empty.txt");  // else git pairs the two empty files as a rename
  fs::remove(repo / "empty.txt");
  EXPECT_EQ(Git::diff(at("empty.txt")).note, "This deleted file was empty.");

  fx.write(repo / "picture.bin", std::string("\x89PNG\0\0\2", 7));
  FileDiff binary = Git::diff(at("picture.bin"));
  EXPECT_TRUE(binary.isBinary);
  EXPECT_TRUE(binary.lines.empty());

  // A file in a folder that is gone is looked up from the nearest folder still there.
  fs::remove_all(repo / "dir");
  EXPECT_EQ(rows(Git::diff(at("dir/inner.txt"))),
            (decltype(rows(edited)){{K::removed, 1, std::nullopt, "x"}, {K::removed, 2, std::nullopt, "y"}}));
}

TEST_F(FileDiffFixture, NamesAreNeverPatterns) {
  fx.write(repo / "[id].txt", "pattern changed\n");
  fx.write(repo / "i.txt", "also changed\n");
  FileDiff diff = Git::diff(at("[id].txt"));
  EXPECT_EQ(rows(diff), (decltype(rows(diff)){{K::removed, 1, std::nullopt, "pattern"},
                                              {K::added, std::nullopt, 1, "pattern changed"}}));
  fx.write(repo / "caf\xE9.txt", "new\n");
  EXPECT_EQ(Git::diff(at("caf\xE9.txt")).additions(), 1u);
}

TEST_F(FileDiffFixture, UntrackedFilesAreShownWhole) {
  fx.write(repo / "notes.txt", "first\nsecond\nthird\n");
  EXPECT_EQ(rows(Git::diff(at("notes.txt"))), (decltype(rows(FileDiff{})){{K::added, std::nullopt, 1, "first"},
                                                                          {K::added, std::nullopt, 2, "second"},
                                                                          {K::added, std::nullopt, 3, "third"}}));
  fx.write(repo / "blank.txt", "");
  FileDiff blank = Git::diff(at("blank.txt"));
  EXPECT_TRUE(blank.isEmpty());
  EXPECT_EQ(blank, FileDiff{});

  std::string binary(9000, 'a');
  binary[8191] = '\0';
  fx.write(repo / "data.bin", binary);
  EXPECT_EQ(Git::diff(at("data.bin")), (FileDiff{{}, true}));
  binary[8191] = 'a';
  binary[8192] = '\0';  // past the sample: text
  fx.write(repo / "late-nul.txt", binary);
  EXPECT_FALSE(Git::diff(at("late-nul.txt")).isBinary);

  // Outside any repository, and a path that is not a file at all.
  fx.write(fx / "loose.txt", "alone\n");
  EXPECT_EQ(Git::diff((fx / "loose.txt").string()).additions(), 1u);
  EXPECT_EQ(Git::diff((fx / "missing.txt").string()), FileDiff{});
  ASSERT_EQ(mkfifo((fx / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(Git::diff((fx / "pipe").string()), FileDiff{});  // never waits for a writer

  // Only the first 4 MiB of a large untracked file are shown.
  std::string big;
  while (big.size() < 5 * 1024 * 1024) big += "a line of forty bytes, give or take....\n";
  fx.write(repo / "big.txt", big);
  FileDiff shown = Git::diff(at("big.txt"));
  EXPECT_FALSE(shown.isTooLarge);
  EXPECT_EQ(shown.lines.size(), static_cast<std::size_t>((Git::untrackedReadLimit + 39) / 40));
}

TEST_F(FileDiffFixture, SizeLimits) {
  // A working copy over 50 MiB is never diffed.
  fx.sparseFile(repo / "edited.txt", 60 * 1024 * 1024);
  EXPECT_EQ(Git::diff(at("edited.txt")), FileDiff::tooLarge());

  // Nor a file whose last committed version is over 50 MiB.
  fx.sparseFile(repo / "huge.dat", 60 * 1024 * 1024);
  fx.write(repo / "edited.txt", "one\n");
  fx.commit(repo, "huge");
  fx.write(repo / "huge.dat", "small now\n");
  EXPECT_TRUE(Git::tooLargeToDiff(repo.string(), {"huge.dat"}, {"HEAD"}, std::nullopt));
  EXPECT_FALSE(Git::tooLargeToDiff(repo.string(), {"edited.txt", "no-such-file"}, {"HEAD"}, at("edited.txt")));
  EXPECT_EQ(Git::diff(at("huge.dat")), FileDiff::tooLarge());

  // A diff of more than 8 MiB is stopped and not parsed.
  std::string lines;
  while (lines.size() < 9 * 1024 * 1024) lines += "another added line that makes the diff grow\n";
  fx.write(repo / "edited.txt", "one\n" + lines);
  EXPECT_EQ(Git::diff(at("edited.txt")), FileDiff::tooLarge());
}

// A tracked file whose diff git does not give is never shown as all new.
TEST_F(FileDiffFixture, AFailedDiffOfATrackedFileSaysSo) {
  loseCommittedBytes("edited.txt");
  fx.write(repo / "edited.txt", "changed\n");
  fx.write(repo / "moved.txt", "changed\n");
  EXPECT_EQ(Git::diff(at("edited.txt")), FileDiff::noted(std::string(Git::diffFailedNote)));

  // The diff waits on the file's attributes: a pipe no one writes.
  ASSERT_EQ(::mkfifo((repo / ".gitattributes").c_str(), 0600), 0);
  EXPECT_EQ(Git::diff(at("moved.txt"), {.timeout = 2}), FileDiff::noted(std::string(Git::diffTimedOutNote)));
}

// The sentences in place of lines are shown in the interface language.
TEST_F(FileDiffFixture, NotesAreTranslated) {
  loseCommittedBytes("edited.txt");
  fx.write(repo / "edited.txt", "changed\n");
  fs::permissions(repo / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
  L10n::setTables({{"zh-Hans",
                    {{std::string(Git::diffFailedNote), "Git 无法显示这个文件的改动。"},
                     {"Only its mode changed, from %@ to %@.", "只改了权限，从 %@ 到 %@。"}}}});
  L10n::setLanguage("zh-Hans");
  EXPECT_EQ(Git::diff(at("edited.txt")).note, "Git 无法显示这个文件的改动。");
  EXPECT_EQ(Git::diff(at("mode.sh")).note, "只改了权限，从 100644 到 100755。");
  L10n::setLanguage(std::nullopt);
  L10n::setTables({});
}

// Before the first commit there is no HEAD to diff against: a staged file is all new.
TEST(FileDiffWithoutCommits, StagedFilesAreAllAdded) {
  test::GitFixture fx;
  const fs::path repo = fx.repository();
  fx.write(repo / "staged.txt", "one\ntwo\n");
  fx.write(repo / "sub/deeper.txt", "deep\n");
  fx.git(repo, {"add", "-A"});
  EXPECT_EQ(Git::diff((repo / "staged.txt").string()), FileDiff::allAdded("one\ntwo\n"));
  EXPECT_EQ(Git::diff((repo / "sub/deeper.txt").string()), FileDiff::allAdded("deep\n"));
  EXPECT_EQ(Git::diff((repo / "staged.txt").string(), DiffTarget::branch()), FileDiff::allAdded("one\ntwo\n"));
}

// A symbolic link is diffed as git stores it: the text of where it points.
TEST_F(FileDiffFixture, LinksAreDiffedAsLinks) {
  fs::create_symlink("edited.txt", repo / "link");
  fx.commit(repo, "link");
  fs::remove(repo / "link");
  fs::create_symlink("moved.txt", repo / "link");
  EXPECT_EQ(rows(Git::diff(at("link"))), (decltype(rows(FileDiff{})){{K::removed, 1, std::nullopt, "edited.txt"},
                                                                     {K::added, std::nullopt, 1, "moved.txt"}}));
  EXPECT_EQ(Git::versions(at("link"), DiffTarget::head()), (FileVersions{"edited.txt", "moved.txt"}));
  EXPECT_EQ(Git::workingCopy(at("link")), "moved.txt");

  // A link git does not know yet, also one that points outside the repository.
  fs::create_symlink(fx / "outside.txt", repo / "new-link");
  fx.write(fx / "outside.txt", "outside\n");
  EXPECT_EQ(Git::diff(at("new-link")), FileDiff::allAdded((fx / "outside.txt").string()));

  // A link to a folder of the repository leaves the file's own name alone.
  fs::create_directory_symlink("dir", repo / "dir-link");
  fx.write(repo / "dir/inner.txt", "x\nY\n");
  EXPECT_EQ(Git::diff(at("dir-link/inner.txt")).additions(), 1u);
}

TEST(FileDiffMirror, ServerFilesAreDiffedAndReadThere) {
  test::TempDir dir;
  test::FakeServers servers((dir / "Remote.noindex").string());
  auto server = servers.add("host");
  server->base = "/home/me/.vesk";
  const std::string mirror = server->map().localRoot;
  std::string statusAnswer;
  server->respond = [&](const std::string& command) -> std::optional<RemoteResult> {
    if (command.find(" rev-parse ") != std::string::npos) return RemoteResult{0, "/srv/repo\n", "", false};
    if (command.find(" status ") != std::string::npos) return RemoteResult{0, statusAnswer, "", false};
    if (command.find(" diff -M ") != std::string::npos) {
      return RemoteResult{0, "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-x\n+y\n", "", false};
    }
    if (command.find(" read-beneath ") != std::string::npos) return RemoteResult{0, "fone\ntwo\n", "", false};
    return RemoteResult{1, "", "", false};
  };
  const Git::QueryOptions options{.servers = &servers};
  fs::create_directories(mirror + "/srv/repo");  // the mirror's listing made it

  FileDiff tracked = Git::diff(mirror + "/srv/repo/a.txt", options);
  EXPECT_EQ(tracked.additions(), 1u);
  EXPECT_EQ(tracked.deletions(), 1u);
  // One run of the server's git job, which guards git there as here.
  EXPECT_EQ(server->commands.back(),
            "/home/me/.vesk/bin/vesk-remote git --timeout-ms=20000 --output-limit=8388608 -- /srv/repo "
            "diff -M --no-color --no-ext-diff -U3 --end-of-options HEAD -- ':(literal)a.txt'");

  // An untracked file is read beneath the repository's top, links not followed.
  statusAnswer = std::string("?? new file.txt\0", 16);
  EXPECT_EQ(Git::diff(mirror + "/srv/repo/new file.txt", options).additions(), 2u);
  EXPECT_EQ(server->commands.back(), "/home/me/.vesk/bin/vesk-remote read-beneath /srv/repo 'new file.txt' 4194304");

  // A server that is not ready: nothing to show, and nothing read here.
  server->respond = nullptr;
  EXPECT_EQ(Git::diff(mirror + "/srv/repo/a.txt", options), FileDiff{});
}

}  // namespace
}  // namespace file_diff_test
}  // namespace vesk
