/*
 * Checks the source repository from beginning to end: made from an archive, brought to another
 * one, its changes read, turned off and on, and hashed by content. The fixture supplies archives
 * and commits, the calls under test act on them, and plain git then reads refs, logs and files to
 * confirm the outcome. Refusals are checked twice over, by their exact wording and by the branch,
 * refs and files staying as they were. Most tests build a fresh fixture of their own, and within a
 * test the order of steps matters, since each starts from the state the last one left.
 */
#include "VeskCore/copies/source_repo.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/platform/sha256.h"
#include "case_name.h"
#include "source_fixture.h"
#include "support/git_repository.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace source_repo_test {
namespace {

namespace fs = std::filesystem;
using test::SourceFixture;

std::string gitOf(const SourceRepo& repo, const std::vector<std::string>& arguments) {
  return SourceFixture::git(repo, arguments);
}

// Success gets a text of its own, so a call that wrongly succeeds shows up as a plain mismatch
// against the expected message.
std::string failure(const tl::expected<void, ChangeFailure>& result) {
  return result ? std::string("(no failure)") : test::errorOf(result).description();
}

TEST(SourceRepo, PrepareMakesTheRepositoryFromTheArchive) {
  SourceFixture fixture;
  auto archive = fixture.archive("release");
  SourceRepo repo(fixture / "your-vesk" / "source");
  EXPECT_FALSE(repo.exists());
  // Before anything is prepared, the list of changes is empty, not a failure.
  EXPECT_EQ(repo.changes().value(), std::vector<PersonalChange>{});

  ASSERT_TRUE(repo.prepare(archive, "1.4.0", false));
  EXPECT_TRUE(repo.exists());
  EXPECT_EQ(gitOf(repo, {"symbolic-ref", "--short", "HEAD"}), "personal");
  // The log has exactly one line, so the archive went in as a single commit; the next check shows
  // that "release" points at that same commit.
  EXPECT_EQ(gitOf(repo, {"log", "--format=%s%x09%an", "personal"}), "Vesk 1.4.0\tYour Vesk");
  EXPECT_EQ(repo.head().value(), repo.releaseCommit().value());
  EXPECT_EQ(gitOf(repo, {"ls-files"}),
            "CHANGING.md\nREADME.md\nSources/App/App.swift\nSources/App/Tabs.swift\nbuild.sh\nscripts/compile.sh\n"
            "scripts/dev-app.sh\nscripts/personal-identity.sh\nscripts/sign-bundle.sh\nscripts/test-copy/vesk\n"
            "scripts/toolchain.sh");
  // The first six characters are the file mode. 100755 means the executable bit came through both
  // the archive and the commit.
  EXPECT_EQ(gitOf(repo, {"ls-files", "-s", "build.sh"}).substr(0, 6), "100755");
  for (auto [key, value] : {std::pair{"user.name", "Your Vesk"}, std::pair{"user.email", "your-vesk@localhost"},
                            std::pair{"commit.gpgsign", "false"}, std::pair{"core.hooksPath", "/dev/null"},
                            std::pair{"core.autocrlf", "false"}, std::pair{"merge.conflictStyle", "diff3"}}) {
    EXPECT_EQ(gitOf(repo, {"config", "--local", key}), value) << key;
  }
  // The repository records the digest of the whole archive file, not of the unpacked tree, so the
  // expected value is computed here from the file's bytes.
  EXPECT_EQ(gitOf(repo, {"config", "vesk.archive"}), platform::hexDigest(platform::sha256(test::readFile(archive))));
  EXPECT_EQ(SourceRepo::digest(archive), gitOf(repo, {"config", "vesk.archive"}));
  EXPECT_TRUE(repo.isClean());
  EXPECT_TRUE(repo.changes().value().empty());
}

TEST(SourceRepo, PrepareReplacesOnlyAStaleRepository) {
  SourceFixture fixture;
  auto first = fixture.archive("first");
  auto second = fixture.archive("second", {{"Sources/App/New.swift", "struct New {}\n"}});
  auto repo = fixture.prepared("source", first);
  // Kept to show that preparing again from the same archive makes no new commit, not even one with
  // equal contents.
  const std::string made = repo.head().value();

  // The same archive: nothing happens.
  ASSERT_TRUE(repo.prepare(first, "1.4.0", false));
  EXPECT_EQ(repo.head().value(), made);
  EXPECT_FALSE(repo.isStale(first).value());

  // Another archive, no change anywhere, clean files: brought to it, the old
  // release under the new one.
  EXPECT_TRUE(repo.isStale(second).value());
  ASSERT_TRUE(repo.prepare(second, "1.5.0", false));
  // The new release is a commit on top of the old one, so both subjects stay in the history,
  // newest first.
  EXPECT_EQ(gitOf(repo, {"log", "--format=%s", "personal"}), "Vesk 1.5.0\nVesk 1.4.0");
  EXPECT_EQ(gitOf(repo, {"rev-parse", "release"}), repo.head().value());
  EXPECT_EQ(gitOf(repo, {"config", "vesk.archive"}), SourceRepo::digest(second));
  EXPECT_TRUE(fs::exists(repo.folder() / "Sources/App/New.swift"));
  EXPECT_TRUE(repo.isClean());
  // An archive of the same source under another digest moves nothing.
  auto again = fixture.archive("second again", {{"Sources/App/New.swift", "struct New {}\n"}});
  const std::string refreshed = repo.head().value();
  // Packing the same tree twice may or may not give the same bytes, since file times go into the
  // archive. Only a differing digest makes this case meaningful, so it is skipped otherwise.
  if (SourceRepo::digest(again) != SourceRepo::digest(second)) {
    ASSERT_TRUE(repo.prepare(again, "1.5.0", false));
    EXPECT_EQ(repo.head().value(), refreshed);
    // No commit was made, yet the recorded digest follows the new archive.
    EXPECT_EQ(gitOf(repo, {"config", "vesk.archive"}), SourceRepo::digest(again));
  }

  // A change being made, a change on, a change off or uncommitted edits keep it.
  const std::string kept = repo.head().value();
  ASSERT_TRUE(repo.prepare(first, "1.4.0", true));
  // At this point there are no changes, the files are clean and the archive differs, so the `true`
  // passed above is the only thing that holds the repository back.
  EXPECT_EQ(repo.head().value(), kept);

  fixture.commitChange(repo, "Make tabs blue", "c1", {{"Sources/App/App.swift", "blue\n"}});
  // The archive still differs from the recorded one, but one change is enough for the answer to be
  // false.
  EXPECT_FALSE(repo.isStale(first).value());
  ASSERT_TRUE(repo.prepare(first, "1.4.0", false));
  EXPECT_EQ(repo.changes().value().size(), 1u);

  ASSERT_TRUE(repo.turnOff(repo.change("c1").value()));
  // A change that is off is no longer on "personal" but still counts as the person's work, so the
  // repository stays as it is.
  EXPECT_FALSE(repo.isStale(first).value());
  ASSERT_TRUE(repo.prepare(first, "1.4.0", false));
  EXPECT_EQ(repo.changes().value().size(), 1u);

  auto dirty = fixture.prepared("dirty", second, "1.5.0");
  // An empty file that git doesn't track is already enough to make the repository unclean.
  std::FILE* out = std::fopen((dirty.folder() / "notes.txt").c_str(), "w");
  std::fclose(out);
  EXPECT_FALSE(dirty.isClean());
  ASSERT_TRUE(dirty.prepare(first, "1.4.0", false));
  EXPECT_EQ(gitOf(dirty, {"log", "--format=%s", "personal"}), "Vesk 1.5.0");
}

// What the person keeps in a source with no change of theirs, beside it
// being brought to another archive: nothing of it goes, since the source is
// never made again.
struct RefreshCase {
  std::string name;
  // Makes the person's state; answers the commit that must stay in a ref.
  std::function<std::string(const SourceRepo&)> arrange;
  std::string ref;        // the ref that must still hold it
  bool onPersonal = true;  // the files follow "personal"
};

// Makes a commit with HEAD's own tree and HEAD as its parent, without moving a branch or touching
// files. No ref holds it until the caller points one at it.
std::string commitOnTop(const SourceRepo& repo, const std::string& message) {
  return gitOf(repo, {"commit-tree", "-p", "HEAD", "-m", message, "HEAD^{tree}"});
}

class SourceRefresh : public testing::TestWithParam<RefreshCase> {};

// Each case sets up something of the person's, then the repository is brought to a second archive.
// The release must move on while their ref still names the same commit.
TEST_P(SourceRefresh, KeepsEverythingElseInTheRepository) {
  const RefreshCase& c = GetParam();
  SourceFixture fixture;
  auto first = fixture.archive("first");
  auto second = fixture.archive("second", {{"Sources/App/New.swift", "struct New {}\n"}});
  auto repo = fixture.prepared("source", first);
  // Read before prepare, which moves "release"; afterwards this commit should be the parent of the
  // new one.
  const std::string oldRelease = gitOf(repo, {"rev-parse", "release"});
  const std::string theirs = c.arrange(repo);
  ASSERT_TRUE(repo.isStale(second).value());

  ASSERT_TRUE(repo.prepare(second, "1.5.0", false));
  EXPECT_EQ(gitOf(repo, {"rev-parse", c.ref}), theirs);
  // "%P" lists all parents, so this also shows that the new release has exactly one: the old
  // release.
  EXPECT_EQ(gitOf(repo, {"log", "-1", "--format=%s%n%P", "release"}), "Vesk 1.5.0\n" + oldRelease);
  EXPECT_EQ(gitOf(repo, {"rev-parse", "personal"}), gitOf(repo, {"rev-parse", "release"}));
  // The new file appears only where "personal" is checked out. On a branch or a detached HEAD of
  // theirs, "personal" moves but the working files stay with their commit.
  EXPECT_EQ(fs::exists(repo.folder() / "Sources/App/New.swift"), c.onPersonal);
  EXPECT_TRUE(repo.isClean()) << gitOf(repo, {"status", "--porcelain"});
}

INSTANTIATE_TEST_SUITE_P(
    SourceRepo, SourceRefresh,
    testing::Values(
        RefreshCase{"Stash",
                    [](const SourceRepo& repo) {
                      // One tracked file and one untracked file are changed, so the stash has both
                      // kinds to hold. Each stream is a temporary that closes at the end of its
                      // statement, so the bytes are written before git runs.
                      std::ofstream(repo.folder() / "README.md", std::ios::app) << "mine\n";
                      std::ofstream(repo.folder() / "Mine.txt") << "mine\n";
                      // The stash must take the untracked file as well: left behind, it would make
                      // the source unclean, and the repository would no longer count as stale.
                      gitOf(repo, {"stash", "push", "-q", "--include-untracked"});
                      return gitOf(repo, {"rev-parse", "refs/stash"});
                    },
                    "refs/stash"},
        RefreshCase{"KeptWork",
                    [](const SourceRepo& repo) {
                      const std::string kept = commitOnTop(repo, "Kept by Vesk before something");
                      // The commit is on no branch, so this ref alone keeps it reachable.
                      gitOf(repo, {"update-ref", "refs/vesk/kept/20240501T080000Z", kept});
                      return kept;
                    },
                    "refs/vesk/kept/20240501T080000Z"},
        RefreshCase{"ABranchOfTheirs",
                    [](const SourceRepo& repo) {
                      const std::string mine = commitOnTop(repo, "Mine");
                      gitOf(repo, {"branch", "mine", mine});
                      return mine;
                    },
                    "refs/heads/mine"},
        RefreshCase{"TheirBranchCheckedOut",
                    [](const SourceRepo& repo) {
                      const std::string mine = commitOnTop(repo, "Mine");
                      // HEAD now follows their branch, so "personal" has to move without being
                      // checked out.
                      gitOf(repo, {"checkout", "-q", "-b", "mine", mine});
                      return mine;
                    },
                    "HEAD", false},
        RefreshCase{"ADetachedHeadOfTheirs",
                    [](const SourceRepo& repo) {
                      const std::string mine = commitOnTop(repo, "Mine");
                      // HEAD names the commit directly here, with no branch behind it that could
                      // be put back later.
                      gitOf(repo, {"checkout", "-q", "--detach", mine});
                      return mine;
                    },
                    "HEAD", false}),
    test::caseName<RefreshCase>);

TEST(SourceRepo, PrepareFailures) {
  SourceFixture fixture;
  SourceRepo repo(fixture / "source");
  // A missing archive gets a message of its own and isn't reported as an unpacking failure.
  EXPECT_EQ(failure(repo.prepare(fixture / "missing.tar.gz", "1.4.0", false)),
            "This copy of Vesk doesn't carry its source, so it can't be changed.");

  test::TempDir dir;
  auto broken = dir.write("broken.tar.gz", "not an archive");
  std::string message = failure(repo.prepare(broken, "1.4.0", false));
  EXPECT_TRUE(message.starts_with("Couldn't unpack Vesk's source: ")) << message;
  // Longer than the fixed beginning, so some reason follows it; the wording of that reason is left
  // open.
  EXPECT_GT(message.size(), std::string("Couldn't unpack Vesk's source: ").size());
  // Left without ".git", so the next prepare unpacks again.
  EXPECT_FALSE(repo.exists());
  // The same object is used after both failures, so neither may leave anything behind that blocks
  // a good archive.
  ASSERT_TRUE(repo.prepare(fixture.archive("good"), "1.4.0", false));
  EXPECT_TRUE(repo.exists());
}

TEST(SourceRepo, GitRunsCheckedOrUnchecked) {
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  // The message names the first argument; with none given the name is empty, which explains the
  // two blanks in "git  failed".
  auto none = repo.changed({}, true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(test::errorOf(none).description().starts_with("git  failed: usage: git")) << test::errorOf(none).description();
  // Unchecked, a code other than zero is still a result to read, not a failure.
  auto unchecked = repo.asked({"rev-parse", "--verify", "-q", "nowhere"}, false);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->code, 1);
  // Git says nothing about a key that isn't set, so the message ends right after the colon.
  auto config = repo.askedText({"config", "no.such"});
  ASSERT_FALSE(config);
  EXPECT_EQ(test::errorOf(config).description(), "git config failed: ");
  // Only the name and the date are passed in, so the address in the answer comes from the
  // repository's own settings.
  EXPECT_EQ(repo.askedText({"var", "GIT_AUTHOR_IDENT"}, {{"GIT_AUTHOR_NAME", "Ada"}, {"GIT_AUTHOR_DATE", "@0 +0000"}})
                .value(),
            "Ada <your-vesk@localhost> 0 +0000");

  // isClean is false when git can't answer.
  EXPECT_FALSE(SourceRepo(fixture / "nowhere").isClean());
}

TEST(SourceRepo, ReadsChangesFromTheirCommits) {
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  std::string plain = fixture.commitMessage(repo, "A change without trailers", {{"README.md", "# Vesk!\n"}});
  // Three touched lines are given, one blank and one with blanks around its path. Reading them
  // must give two trimmed paths.
  std::string touched = fixture.commitMessage(
      repo,
      "Repaired once\n\nVesk-Change: c-rep\nVesk-Repaired: 1.5.0\nVesk-Repair-Touched: Sources/App/App.swift\n"
      "Vesk-Repair-Touched:   \nVesk-Repair-Touched:  Sources/App/Tabs.swift \n",
      {{"Sources/App/App.swift", "struct App {}\n"}, {"Sources/App/Tabs.swift", "struct Tabs {}\n"}});
  // The length of 11 keeps the zero bytes in the contents, which make git treat the file as
  // binary.
  fixture.commitChange(repo, "Add a logo", "c-logo", {{"logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\x01", 11)}},
                       "toolbar", "Ada");
  // Both this commit and the next carry a redo trailer, but only the next one's value is a
  // version, so only that one gets `madeOn`.
  fixture.commitMessage(repo, "From elsewhere\n\nVesk-Change: c-far\nVesk-Redo: another version\n", {});
  fixture.commitMessage(repo, "From 1.3\n\nVesk-Change: c-old\nVesk-Redo: 1.3.0\n", {});
  fixture.commitChange(repo, "Check the tabs", "c-chk",
                       {{"checks/c-chk.sh", "exit 0\n"}, {"Sources/App/Tabs.swift", "struct Tabs { }\n"}});

  auto changes = repo.changes().value();
  ASSERT_EQ(changes.size(), 6u);
  const PersonalChange& first = changes[0];
  // Without an id trailer, the first eight characters of the commit serve as the id.
  EXPECT_EQ(first.id, plain.substr(0, 8));
  EXPECT_EQ(first.sentence, "A change without trailers");
  EXPECT_EQ(first.commit, plain);
  // This is the fixture's first commit, so it carries the fixture's first date.
  EXPECT_EQ(first.date, *parseISODate("2024-05-01T08:00:00Z"));
  EXPECT_EQ(first.files, 1);
  EXPECT_EQ(first.added, 1);
  // The one new line replaces the whole README, whose three old lines count as removed.
  EXPECT_EQ(first.removed, 3);
  EXPECT_TRUE(first.isOn);
  EXPECT_FALSE(first.hasCheck || first.needsRedo || first.from || first.surface || first.madeOn);

  EXPECT_EQ(changes[1].id, "c-rep");
  EXPECT_EQ(changes[1].commit, touched);
  EXPECT_EQ(changes[1].repairedFor, "1.5.0");
  EXPECT_EQ(changes[1].repairTouched, (std::vector<std::string>{"Sources/App/App.swift", "Sources/App/Tabs.swift"}));
  EXPECT_EQ(changes[1].files, 2);

  EXPECT_EQ(changes[2].id, "c-logo");
  EXPECT_EQ(changes[2].surface, "toolbar");
  EXPECT_EQ(changes[2].from, "Ada");
  // Git counts no lines for a binary file, so the logo adds one file and zero lines.
  EXPECT_EQ(changes[2].size(), "1 file, 0 lines");

  EXPECT_TRUE(changes[3].needsRedo);
  EXPECT_EQ(changes[3].madeOn, std::nullopt);
  EXPECT_EQ(changes[3].files, 0);
  EXPECT_TRUE(changes[4].needsRedo);
  EXPECT_EQ(changes[4].madeOn, "1.3.0");

  EXPECT_TRUE(changes[5].hasCheck);
  // Off, the check is looked up in the change's own commit.
  ASSERT_TRUE(repo.turnOff(changes[5]));
  // Looked up again, because the copy in `changes` still describes the change as it was when on.
  auto off = repo.change("c-chk").value();
  EXPECT_FALSE(off.isOn);
  EXPECT_TRUE(off.hasCheck);
  EXPECT_FALSE(repo.change("c-logo").value().hasCheck);

  // By id, or by the beginning of the commit.
  EXPECT_EQ(repo.change(plain.substr(0, 12)).value().commit, plain);
  EXPECT_EQ(repo.change("c-rep").value().commit, touched);
  auto missing = repo.change("c-nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(test::errorOf(missing).description(), "No change called c-nope. Run vesk change list.");
  // Every commit begins with an empty text, so an empty name must not match as the beginning of
  // one.
  EXPECT_FALSE(repo.change(""));
}

// The list is read in a few runs over all the commits; each change must read
// exactly as it does alone, whatever its commit holds.
TEST(SourceRepo, ReadingAllChangesAtOnceMatchesReadingEachAlone) {
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  fixture.commitMessage(repo, "   Leading spaces\n\nVesk-Change: c-lead\n", {{"a.txt", "a\n"}});
  // These two bytes are not valid UTF-8, so reading the message in bulk has to treat them just as
  // reading it alone does.
  fixture.commitMessage(repo, "Bad bytes \xff\xfe here\n\nVesk-Change: c-bad\n", {{"b.txt", "b\nb\n"}});
  fixture.commitMessage(repo, "Two ids\n\nVesk-Change: c-one\nVesk-Change: c-two\n", {{"c.txt", "c\n"}});
  // The path a check would have is a folder here, so the name exists in the commit without being a
  // file.
  fixture.commitChange(repo, "A folder named like a check", "c-dir", {{"checks/c-dir.sh/inside", "x\n"}});
  // "*" and "[x]" are pattern characters in git's path arguments, so this id can go wrong where
  // its check is looked up by path.
  fixture.commitChange(repo, "Odd id", "c*[x]", {{"checks/c*[x].sh", "exit 0\n"}});
  fixture.commitChange(repo, "Empty check", "c-empty", {{"checks/c-empty.sh", ""}});
  fixture.commitMessage(repo, "No changes at all\n\nVesk-Change: c-none\n", {});

  // Off: each kept by its ref, the same commit twice, one also still on.
  for (const char* id : {"c-dir", "c-empty"}) {
    auto change = repo.change(id);
    ASSERT_TRUE(change) << id;
    ASSERT_TRUE(repo.turnOff(*change)) << id;
  }
  // A merge, counted against its first parent.
  gitOf(repo, {"checkout", "-q", "-b", "side", "personal~2"});
  // Three lines are added on the side, so the merge has something to count against its first
  // parent.
  fixture.commitMessage(repo, "On the side\n\nVesk-Change: c-side\n", {{"side.txt", "1\n2\n3\n"}});
  gitOf(repo, {"checkout", "-q", "personal"});
  gitOf(repo, {"merge", "-q", "--no-ff", "-m", "Merge the side\n\nVesk-Change: c-merge", "side"});
  // The merge commit is now on "personal" and also held by an off ref, so the list must show it
  // twice, once on and once off.
  gitOf(repo, {"update-ref", "refs/vesk/off/c-again", gitOf(repo, {"rev-parse", "personal"})});

  // Reads the whole list, then each change alone, and compares the two field by field. An ASSERT
  // in here only leaves the lambda, so the test itself goes on.
  auto readsAsAlone = [&](std::size_t offCount) {
    auto all = repo.changes();
    ASSERT_TRUE(all);
    // These are the check files present on "personal", passed along so that a single reading has
    // them to go by.
    std::set<std::string> checks;
    std::istringstream listed(gitOf(repo, {"ls-tree", "-r", "--name-only", "personal", "checks/"}));
    for (std::string line; std::getline(listed, line);) checks.insert(line);
    std::size_t off = 0;
    for (const auto& change : *all) {
      auto alone = repo.change(change.commit, change.isOn, checks);
      ASSERT_TRUE(alone) << change.id;
      EXPECT_EQ(change, *alone) << change.id;
      off += change.isOn ? 0 : 1;
    }
    EXPECT_EQ(off, offCount);
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [](const auto& c) { return c.id == "c-merge"; }));
  };
  // The three are "c-dir" and "c-empty", turned off above, and the merge held under "c-again".
  readsAsAlone(3);
  // An off change whose id is no plain file name.
  auto odd = repo.change("c*[x]");
  ASSERT_TRUE(odd);
  // The commit stays on "personal" as well, so the total grows by one entry that is off, from
  // three to four.
  gitOf(repo, {"update-ref", "refs/vesk/off/c-odd", odd->commit});
  readsAsAlone(4);
}

TEST(SourceRepo, TurningOffAndOnMovesTheCommitAndKeepsIt) {
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  fixture.commitChange(repo, "Make tabs blue", "c-blue",
                       {{"Sources/App/App.swift", "struct App {\n    var tabColor = \"blue\"\n}\n"}});
  fixture.commitChange(repo, "Close on the left", "c-left",
                       {{"Sources/App/Tabs.swift", "struct Tabs {\n    var closeButton = \"left\"\n}\n"}});
  auto blue = repo.change("c-blue").value();
  // Taken before the change moves, to compare with the hash of the commit made when it comes back.
  const std::string hash = repo.contentHash(blue.commit).value();

  ASSERT_TRUE(repo.turnOff(blue));
  // The ref holds the original commit itself, not a copy, so its author, date and message are kept
  // too.
  EXPECT_EQ(gitOf(repo, {"rev-parse", "refs/vesk/off/c-blue"}), blue.commit);
  auto changes = repo.changes().value();
  ASSERT_EQ(changes.size(), 2u);
  // Changes that are on come first, so "c-left" moves ahead of "c-blue" although it was committed
  // later.
  EXPECT_EQ(changes[0].id, "c-left");
  EXPECT_EQ(changes[1].id, "c-blue");
  EXPECT_FALSE(changes[1].isOn);
  // "grey" is the text of the release, so the file went back to what it was before the change.
  EXPECT_NE(test::readFile(repo.folder() / "Sources/App/App.swift").find("grey"), std::string::npos);

  // Already off: nothing.
  ASSERT_TRUE(repo.turnOff(changes[1]));

  ASSERT_TRUE(repo.turnOn(changes[1]));
  // Code 1 from a quiet rev-parse means the ref is gone, so the change is not listed both as on
  // and as off.
  EXPECT_EQ(test::gitStatus(repo.folder(), {"rev-parse", "-q", "--verify", "refs/vesk/off/c-blue"}), 1);
  auto back = repo.change("c-blue").value();
  EXPECT_TRUE(back.isOn);
  EXPECT_NE(back.commit, blue.commit);  // a new commit on top
  // It was the first change made and is now the last, because turning it on puts it on top of the
  // others.
  EXPECT_EQ(repo.changes().value().back().id, "c-blue");
  EXPECT_NE(test::readFile(repo.folder() / "Sources/App/App.swift").find("blue"), std::string::npos);
  // What the change does is the same, so an approval by content still holds.
  EXPECT_EQ(repo.contentHash(back.commit).value(), hash);
  ASSERT_TRUE(repo.turnOn(back));  // already on: nothing
}

// Putting a branch back moves that branch only: with another branch checked
// out (an update started meanwhile), its commit, index and files stay.
TEST(SourceRepo, PuttingABranchBackTouchesNoOtherBranch) {
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  const std::string before = gitOf(repo, {"rev-parse", "personal"});
  fixture.commitChange(repo, "Make tabs blue", "c-blue",
                       {{"Sources/App/App.swift", "struct App {\n    var tabColor = \"blue\"\n}\n"}});
  const std::string blue = gitOf(repo, {"rev-parse", "personal"});
  // The new branch starts at the blue commit, so its index and files agree with blue, and any
  // stray reset would show in them.
  gitOf(repo, {"checkout", "-q", "-b", "update"});
  std::ofstream(repo.folder() / "NEW.txt") << "being replayed\n";

  for (auto how : {SourceRepo::Reset::hard, SourceRepo::Reset::mixed}) {
    SCOPED_TRACE(how == SourceRepo::Reset::hard ? "hard" : "mixed");
    // The first round has already moved "personal" back, so it is set to blue again to give each
    // round something to move.
    gitOf(repo, {"update-ref", "refs/heads/personal", blue});
    ASSERT_TRUE(repo.resetBranch("personal", before, how));
    EXPECT_EQ(gitOf(repo, {"rev-parse", "personal"}), before);
    EXPECT_EQ(gitOf(repo, {"rev-parse", "update"}), blue);
    EXPECT_EQ(gitOf(repo, {"symbolic-ref", "--short", "HEAD"}), "update");
    // The untracked file is the only entry, so the index and the tracked files still match the
    // branch checked out.
    EXPECT_EQ(gitOf(repo, {"status", "--porcelain"}), "?? NEW.txt");
    EXPECT_NE(test::readFile(repo.folder() / "Sources/App/App.swift").find("blue"), std::string::npos);
  }

  // On the branch checked out, the files follow as asked.
  gitOf(repo, {"checkout", "-q", "personal"});
  // Brings the files to blue first; otherwise finding no "blue" after the reset would prove
  // nothing.
  gitOf(repo, {"reset", "-q", "--hard", blue});
  ASSERT_TRUE(repo.resetBranch("personal", before, SourceRepo::Reset::hard));
  EXPECT_EQ(gitOf(repo, {"rev-parse", "HEAD"}), before);
  EXPECT_EQ(test::readFile(repo.folder() / "Sources/App/App.swift").find("blue"), std::string::npos);
  // A revision that reads as an option moves nothing.
  EXPECT_FALSE(repo.resetBranch("personal", "--hard", SourceRepo::Reset::hard));
  EXPECT_EQ(gitOf(repo, {"rev-parse", "personal"}), before);
}

TEST(SourceRepo, AChangeALaterOneBuildsOnStaysOn) {
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  fixture.commitChange(repo, "Make tabs blue", "c-blue", {{"Sources/App/App.swift", "blue\n"}});
  fixture.commitChange(repo, "Make tabs bluer", "c-bluer", {{"Sources/App/App.swift", "bluer\n"}});
  const std::string head = repo.head().value();

  auto blue = repo.change("c-blue").value();
  // The later change edits the same line, so the earlier one can't be taken out without a
  // conflict.
  EXPECT_EQ(failure(repo.turnOff(blue)),
            "“Make tabs blue” can't be turned off alone, because a later change builds on it.");
  EXPECT_EQ(repo.head().value(), head);
  EXPECT_TRUE(repo.isClean());
  EXPECT_EQ(test::readFile(repo.folder() / "Sources/App/App.swift"), "bluer\n");
  EXPECT_EQ(test::gitStatus(repo.folder(), {"rev-parse", "-q", "--verify", "refs/vesk/off/c-blue"}), 1);
  // This folder exists while a rebase is stopped halfway, so its absence shows the attempt was
  // fully undone.
  EXPECT_FALSE(fs::exists(repo.folder() / ".git/rebase-merge"));

  // A refusal before anything moved says so, instead of blaming a later change.
  std::FILE* out = std::fopen((repo.folder() / "Sources/App/App.swift").c_str(), "w");
  std::fputs("edited\n", out);
  std::fclose(out);
  // "c-bluer" is the latest change and nothing builds on it, so the loose edit is the only
  // possible reason to refuse.
  std::string message = failure(repo.turnOff(repo.change("c-bluer").value()));
  EXPECT_EQ(message, "The source has edits that aren't part of any change.");
  EXPECT_EQ(repo.head().value(), head);
  EXPECT_EQ(test::gitStatus(repo.folder(), {"rev-parse", "-q", "--verify", "refs/vesk/off/c-bluer"}), 1);
}

TEST(SourceRepo, AChangeThatNoLongerFitsStaysOff) {
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  fixture.commitChange(repo, "Make tabs blue", "c-blue", {{"Sources/App/App.swift", "blue\n"}});
  ASSERT_TRUE(repo.turnOff(repo.change("c-blue").value()));
  // The red change takes the same file while blue is off, so blue's starting text is no longer
  // there when it is turned on.
  fixture.commitChange(repo, "Make tabs red", "c-red", {{"Sources/App/App.swift", "red\n"}});
  const std::string head = repo.head().value();

  auto blue = repo.change("c-blue").value();
  EXPECT_EQ(failure(repo.turnOn(blue)), "“Make tabs blue” no longer fits. Ask an agent to make it again.");
  EXPECT_EQ(repo.head().value(), head);
  EXPECT_TRUE(repo.isClean());
  // The ref still holds the change after the refusal, so it stays listed as off and can be tried
  // again.
  EXPECT_EQ(gitOf(repo, {"rev-parse", "refs/vesk/off/c-blue"}), blue.commit);

  // Set on this copy only; the commit has no such trailer. The flag alone decides the message,
  // which now names the command to run in place of the conflict.
  blue.needsRedo = true;
  EXPECT_EQ(failure(repo.turnOn(blue)),
            "“Make tabs blue” doesn't go on this Vesk as it came, so it has to be redone first: "
            "vesk change revise c-blue.");
}

TEST(SourceRepo, TurningOffNeverOverwritesAnotherKeptChange) {
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  fixture.commitChange(repo, "Make tabs blue", "c-twin", {{"Sources/App/App.swift", "blue\n"}});
  ASSERT_TRUE(repo.turnOff(repo.change("c-twin").value()));
  const std::string kept = gitOf(repo, {"rev-parse", "refs/vesk/off/c-twin"});
  // This is a different change under the same id, so turning it off would need the very ref that
  // already holds the first one.
  fixture.commitChange(repo, "Close on the left", "c-twin", {{"Sources/App/Tabs.swift", "left\n"}});
  const std::string head = repo.head().value();

  // Changes that are on are listed first, so the front one is the new "c-twin" and not the one
  // already off.
  auto on = repo.changes().value().front();
  ASSERT_TRUE(on.isOn);
  std::string message = failure(repo.turnOff(on));
  EXPECT_TRUE(message.starts_with("git update-ref failed: ")) << message;
  EXPECT_EQ(gitOf(repo, {"rev-parse", "refs/vesk/off/c-twin"}), kept);
  // The branch is unchanged as well, so a change that could not be kept was not taken off
  // "personal" either.
  EXPECT_EQ(repo.head().value(), head);
}

TEST(SourceRepo, RevisionsFromOutsideAreNeverOptions) {
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  fixture.commitChange(repo, "Make tabs blue", "c-blue", {{"Sources/App/App.swift", "blue\n"}});
  const std::string head = repo.head().value();
  // A real change whose commit alone is replaced, so the commit is the only thing left to refuse.
  auto forged = repo.change("c-blue").value();
  for (std::string commit : {"--output=/tmp/x", "-h", "", "--exec=true"}) {
    forged.commit = commit;
    const std::string expected = "“" + commit + "” doesn't name a commit.";
    EXPECT_EQ(failure(repo.turnOff(forged)), expected);
    // Turning on a change that is already on does nothing, so the flag is switched for this call
    // and put back for the next round.
    forged.isOn = false;
    EXPECT_EQ(failure(repo.turnOn(forged)), expected);
    forged.isOn = true;
    auto read = repo.change(commit, true, {});
    ASSERT_FALSE(read);
    EXPECT_EQ(test::errorOf(read).description(), expected);
    EXPECT_FALSE(repo.contentHash(commit));
  }
  EXPECT_EQ(repo.head().value(), head);
  EXPECT_TRUE(repo.isClean());
}

TEST(SourceRepo, CommitMessages) {
  // No surface and an empty one give the same message, without a surface line.
  EXPECT_EQ(SourceRepo::commitMessage("Make tabs blue", "c1", std::nullopt), "Make tabs blue\n\nVesk-Change: c1\n");
  EXPECT_EQ(SourceRepo::commitMessage("Make tabs blue", "c1", ""), "Make tabs blue\n\nVesk-Change: c1\n");
  EXPECT_EQ(SourceRepo::commitMessage("Make tabs blue", "c1", "tabs"),
            "Make tabs blue\n\nVesk-Change: c1\nVesk-Surface: tabs\n");
}

TEST(SourceRepo, ContentHashNamesWhatTheChangeLeavesBehind) {
  SourceFixture fixture;
  auto repo = fixture.prepared("source", fixture.archive("release"));
  std::string one = fixture.commitChange(repo, "Make tabs blue", "c1", {{"Sources/App/App.swift", "blue\n"}});
  std::string other = fixture.commitChange(repo, "Add a note", "c2", {{"notes.txt", "note\n"}});
  // The next two commits start from the release and not from "personal", so the same edit gets
  // another parent as well.
  fixture.git(repo, {"checkout", "-q", "-b", "elsewhere", "release"});
  // The same change made again by someone else, at another time, with another message.
  std::string again = fixture.commitChange(repo, "Blue tabs please", "c9", {{"Sources/App/App.swift", "blue\n"}}, {},
                                           "Ada");
  // One character more in the same file, to show that the hash depends on the contents and not
  // just on which file changed.
  std::string near = fixture.commitChange(repo, "Almost", "c8", {{"Sources/App/App.swift", "blue!\n"}});
  fixture.git(repo, {"checkout", "-q", "personal"});

  auto hash = repo.contentHash(one).value();
  EXPECT_TRUE(hash.starts_with("sha256:"));
  // 7 characters for "sha256:" and 64 hexadecimal digits.
  EXPECT_EQ(hash.size(), 7u + 64u);
  EXPECT_EQ(repo.contentHash(again).value(), hash);
  EXPECT_NE(repo.contentHash(near).value(), hash);
  EXPECT_NE(repo.contentHash(other).value(), hash);
}

TEST(SourceRepo, MergeToolOnlyWhenItCanRun) {
  SourceFixture fixture;
  fs::create_directories(YourVesk::tools());
  fs::path tool = YourVesk::tools() / "mergiraf";
  std::FILE* out = std::fopen(tool.c_str(), "w");
  // A file made by fopen has no executable bit, so the tool is present but can't be run.
  std::fputs("#!/bin/sh\nexit 1\n", out);
  std::fclose(out);
  EXPECT_EQ(SourceRepo::mergeTool(), std::nullopt);
  auto repo = fixture.prepared("source", fixture.archive("release"));
  // Code 1 means the key isn't set, so without a usable tool the repository gets no driver, and
  // the next line finds no attributes file either.
  EXPECT_EQ(test::gitStatus(repo.folder(), {"config", "merge.mergiraf.driver"}), 1);
  EXPECT_FALSE(fs::exists(repo.folder() / ".git/info/attributes"));

  fs::remove(tool);
  // Folders usually carry the executable bit too, so checking that bit alone would accept this
  // one.
  fs::create_directories(tool);  // a folder isn't a program
  EXPECT_EQ(SourceRepo::mergeTool(), std::nullopt);
}

// The support folder's path reaches the shell through git's merge driver: a
// path with quotes, blanks and "$" must arrive as one word and run nothing else.
TEST(SourceRepo, TheMergeDriverPathIsOneShellWord) {
  SourceFixture fixture;
  // Holds a single quote, double quotes, blanks, "$" and both forms of command substitution, so
  // wrong quoting would either break the path or create a file called "injected".
  fs::path home = fixture / "it's a \"$(touch injected)\" `touch injected` $HOME";
  // Has to come before the tools folder and the source are asked for, since both should lie under
  // this home.
  test::ScopedEnv vesk("VESK_HOME", home.c_str());
  fs::create_directories(YourVesk::tools());
  fs::path tool = YourVesk::tools() / "mergiraf";
  std::FILE* out = std::fopen(tool.c_str(), "w");
  // Writes the merged file (%A is the fourth word) and notes that it ran.
  std::fputs("#!/bin/sh\nprintf 'merged by the tool\\n' > \"$4\"\ntouch \"$(dirname \"$0\")/ran\"\n", out);
  std::fclose(out);
  ::chmod(tool.c_str(), 0755);
  ASSERT_EQ(SourceRepo::mergeTool(), tool);

  SourceRepo repo(YourVesk::source());
  ASSERT_TRUE(repo.prepare(fixture.archive("release"), "1.4.0", false));
  // The whole path stands in single quotes, where the shell expands nothing. The quote in "it's"
  // is written as '\'': close the quotes, add an escaped quote, open them again.
  EXPECT_EQ(gitOf(repo, {"config", "merge.mergiraf.driver"}),
            "'" + fixture.base().string() +
                "/it'\\''s a \"$(touch injected)\" `touch injected` $HOME/your-vesk/tools/mergiraf' merge --git %O %A "
                "%B -s %S -x %X -y %Y -p %P -l %L");
  // Only Swift files go to the tool; other files keep git's own merge.
  EXPECT_EQ(test::readFile(repo.folder() / ".git/info/attributes"), "*.swift merge=mergiraf\n");

  fixture.commitChange(repo, "Make tabs blue", "c-blue", {{"Sources/App/App.swift", "blue\n"}});
  ASSERT_TRUE(repo.turnOff(repo.change("c-blue").value()));
  fixture.commitChange(repo, "Make tabs red", "c-red", {{"Sources/App/App.swift", "red\n"}});
  // Blue and red change the same file, which without a tool is refused as no longer fitting. Here
  // the driver ends with success, so git takes the file it wrote as the merged result.
  ASSERT_TRUE(repo.turnOn(repo.change("c-blue").value()));
  EXPECT_EQ(test::readFile(repo.folder() / "Sources/App/App.swift"), "merged by the tool\n");
  EXPECT_TRUE(fs::exists(YourVesk::tools() / "ran"));
  // A substitution that ran would leave the file in the shell's working folder, so the repository
  // and the fixture's base are both checked.
  EXPECT_FALSE(fs::exists(repo.folder() / "injected"));
  EXPECT_FALSE(fs::exists(fixture.base() / "injected"));
}

}  // namespace
}  // namespace source_repo_test
}  // namespace vesk
