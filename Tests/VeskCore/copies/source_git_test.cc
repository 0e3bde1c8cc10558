/*
 * Runs real git in temporary repositories to pin down how the source runner behaves: its
 * environment, its error texts, and the split between asking and changing runs. Some tests check
 * git's own output formats instead, because callers parse them. Setup goes through the changing
 * way, and the asking way is then tried on what that left behind.
 */
#include "VeskCore/copies/source_git.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace source_git_test {
namespace {

namespace fs = std::filesystem;

// A repository as the source repository keeps one: commits by "Your Vesk"
// carrying trailers, a text file and a binary one.
struct Repository {
  // Declared before `folder`, which is built from it; members are initialised in the order they
  // are declared.
  test::TempDir dir;
  std::string folder = (dir / "source").string();

  // The branch is named outright, so the machine's default branch name doesn't matter, and the
  // identity is set locally because git needs one to commit.
  Repository() {
    fs::create_directories(folder);
    must({"init", "-q", "-b", "personal"});
    must({"config", "user.name", "Your Vesk"});
    must({"config", "user.email", "vesk@localhost"});
  }
  // Records a failure but doesn't stop the test: a failed run answers "", which the comparisons
  // that follow then see.
  std::string must(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& extra = {}) {
    auto out = SourceGit::changedChecked(arguments, folder, extra);
    EXPECT_TRUE(out) << test::errorOf(out).description();
    return out.value_or("");
  }
  void write(const std::string& name, const std::string& bytes) const { dir.write("source/" + name, bytes); }
};

TEST(SourceGit, RunsWithTheThreeVariables) {
  EXPECT_EQ(SourceGit::environment(), (std::map<std::string, std::string>{
                                          {"GIT_EDITOR", "true"}, {"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}}));
  Repository repo;
  EXPECT_EQ(repo.must({"var", "GIT_EDITOR"}), "true");
  // An alias that starts with "!" runs as a shell command, so this prints the environment that git
  // itself received. The line ends around each searched text make it match a whole line.
  auto shown = SourceGit::changed({"-c", "alias.env=!env", "env"}, repo.folder);
  EXPECT_NE(shown.output.find("\nGIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_NE(shown.output.find("\nLC_ALL=C\n"), std::string::npos);
}

TEST(SourceGit, ACheckedRunFailsWithGitsOwnWords) {
  Repository repo;
  auto failed = SourceGit::askedChecked({"rev-parse", "--verify", "no-such-branch"}, repo.folder);
  ASSERT_FALSE(failed);
  // The message names only the subcommand, the first argument, and then gives what git printed.
  EXPECT_EQ(test::errorOf(failed), ChangeFailure("git rev-parse failed: fatal: Needed a single revision"));
  // Unchecked, the caller reads the code itself.
  auto unchecked = SourceGit::asked({"rev-parse", "--verify", "-q", "no-such-branch"}, repo.folder);
  // With "-q", a revision that doesn't resolve ends in code 1 without a word, so the code is all
  // there is to read.
  EXPECT_EQ(unchecked.code, 1);
  EXPECT_EQ(unchecked.output, "");
}

// The asking way starts no git for a command that could change the
// repository, and takes no lock to refresh the index on its way; the
// changing way runs what it refuses.
TEST(SourceGit, TheAskingWayWritesNothing) {
  Repository repo;
  repo.write("a.txt", "one\n");
  repo.must({"add", "-A"});
  repo.must({"commit", "-q", "-m", "Start"});
  const fs::path index = fs::path(repo.folder) / ".git" / "index";
  repo.write("a.txt", "one\n");
  // The same bytes under a newer time make the file's entry in the index out of date without a
  // real edit. Git would normally refresh the index for that, which is what the time check below
  // watches for.
  fs::last_write_time(fs::path(repo.folder) / "a.txt",
                      fs::last_write_time(fs::path(repo.folder) / "a.txt") + std::chrono::seconds(5));
  const auto indexTime = fs::last_write_time(index);
  // The last entry is a reading command that writes a file through one of its options, so judging
  // by the subcommand alone would not be enough.
  const std::vector<std::vector<std::string>> changing{
      {"branch", "other"}, {"tag", "v1"}, {"stash"}, {"config", "vesk.x", "y"}, {"update-ref", "refs/x", "HEAD"},
      {"diff", "--output=" + (fs::path(repo.folder) / "out.txt").string()}};
  for (const auto& arguments : changing) {
    auto refused = SourceGit::asked(arguments, repo.folder);
    EXPECT_EQ(refused.code, 128) << arguments.front();
    EXPECT_NE(refused.output.find("could change the repository"), std::string::npos) << refused.output;
    EXPECT_FALSE(SourceGit::askedChecked(arguments, repo.folder));
  }
  // Only the first branch is listed, so no refused command left a branch, a tag, a stash or
  // another ref.
  EXPECT_EQ(repo.must({"for-each-ref", "--format=%(refname)"}), "refs/heads/personal");
  EXPECT_FALSE(fs::exists(fs::path(repo.folder) / "out.txt"));
  EXPECT_EQ(SourceGit::asked({"status", "--porcelain"}, repo.folder).code, 0);
  EXPECT_EQ(SourceGit::asked({"diff", "--stat"}, repo.folder).code, 0);
  // Status and diff both had the out-of-date entry to look at, and still the index file was not
  // written again.
  EXPECT_EQ(fs::last_write_time(index), indexTime);
  EXPECT_TRUE(SourceGit::changedChecked({"branch", "other"}, repo.folder));
  EXPECT_EQ(repo.must({"branch", "--list", "other"}), "other");
}

TEST(SourceGit, FormatsTrailersAndAuthorsAsCallersReadThem) {
  Repository repo;
  repo.write("a.txt", "one\n");
  repo.must({"add", "-A"});
  repo.must({"commit", "-q", "-m", "Start"});
  repo.write("a.txt", "one\ntwo\nthree\n");
  // The length is given because the bytes include zeros, where a plain C string would end: four
  // for the signature text and four after it make 8.
  repo.write("logo.bin", std::string("\x89PNG\0\0\x01\x02", 8));
  repo.must({"add", "-A"});
  // Each "-m" becomes a paragraph of its own, so the second one is the trailer block. The extra
  // blank before "logo.bin" shows that git trims trailer values.
  repo.must({"commit", "-q", "-m", "Make tabs blue", "-m",
             "Vesk-Change: c-42\nVesk-Repair-Touched: a.txt\nVesk-Repair-Touched:  logo.bin"},
            {{"GIT_AUTHOR_NAME", "Ada"}, {"GIT_AUTHOR_EMAIL", "ada@example.com"},
             {"GIT_AUTHOR_DATE", "2024-05-01T09:30:00+02:00"}});

  auto line = repo.must({"log", "-1", "--format=%H%x00%s%x00%aI%x00%an%x00%(trailers:key=Vesk-Change,valueonly)"});
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Four zero bytes separate five values: the loop takes the first four, and the rest of the line
  // after the last zero is the fifth.
  for (std::size_t at; (at = line.find('\0', start)) != std::string::npos; start = at + 1) {
    fields.push_back(line.substr(start, at - start));
  }
  fields.push_back(line.substr(start));
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0], repo.must({"rev-parse", "HEAD"}));
  EXPECT_EQ(fields[1], "Make tabs blue");
  EXPECT_EQ(fields[2], "2024-05-01T09:30:00+02:00");
  EXPECT_EQ(fields[3], "Ada");
  EXPECT_EQ(fields[4], "c-42");
  EXPECT_EQ(repo.must({"log", "-1", "--format=%(trailers:key=Vesk-Repair-Touched,valueonly)"}), "a.txt\nlogo.bin");
  EXPECT_EQ(repo.must({"log", "-1", "--format=%(trailers:key=Vesk-Surface,valueonly)"}), "");
  EXPECT_NE(repo.must({"show", "-s", "--format=%B", "HEAD"}).find("Vesk-Change: c-42"), std::string::npos);

  // Binary files count "-" in numstat.
  EXPECT_EQ(repo.must({"diff", "--numstat", "HEAD~1", "HEAD"}), "2\t0\ta.txt\n-\t-\tlogo.bin");
}

TEST(SourceGit, NoEditorEverWaits) {
  Repository repo;
  repo.write("a.txt", "one\n");
  repo.must({"add", "-A"});
  repo.must({"commit", "-q", "-m", "Kept subject"});
  // Amending without a message would open an editor; "true" keeps the message.
  repo.must({"commit", "-q", "--amend"});
  EXPECT_EQ(repo.must({"log", "-1", "--format=%s"}), "Kept subject");
}

TEST(SourceGit, GitDirWorkTreeAndIndexFromTheEnvironment) {
  Repository repo;
  repo.write("a.txt", "one\n");
  test::TempDir elsewhere;
  // The run starts in an unrelated folder, so these variables are the only thing that leads git to
  // the repository.
  std::map<std::string, std::string> outside{{"GIT_DIR", repo.folder + "/.git"},
                                             {"GIT_WORK_TREE", repo.folder},
                                             {"GIT_INDEX_FILE", (elsewhere / "index").string()}};
  auto added = SourceGit::changedChecked({"add", "a.txt"}, elsewhere.path().string(), outside);
  ASSERT_TRUE(added) << test::errorOf(added).description();
  EXPECT_TRUE(fs::exists(elsewhere / "index"));
  // The tree is built from the outside index but stored among the repository's objects, so the
  // repository can list it by its id.
  auto tree = SourceGit::changedChecked({"write-tree"}, elsewhere.path().string(), outside);
  ASSERT_TRUE(tree);
  EXPECT_NE(repo.must({"ls-tree", *tree}).find("\ta.txt"), std::string::npos);
  // The repository's own index was not touched.
  EXPECT_EQ(repo.must({"diff", "--cached", "--name-only"}), "");
}

TEST(SourceGit, TrimsWhiteSpaceAndLineEnds) {
  EXPECT_EQ(SourceGit::trimmed(" \n\tabc def\r\n\n"), "abc def");
  EXPECT_EQ(SourceGit::trimmed("\n\n"), "");
}

}  // namespace
}  // namespace source_git_test
}  // namespace vesk
