/*
 * Builds what the source tests run against: it packs the checked-in tree into an archive, prepares
 * a repository from one, and commits to that repository through git. Failed steps are recorded
 * with EXPECT, so a helper still returns and the test goes on with whatever value it got. Commit
 * dates come from a counter in the fixture, so the order of the commit calls decides them.
 */
#include "source_fixture.h"

#include <gtest/gtest.h>

#include "VeskCore/copies/tool.h"
#include "support/expected_error.h"

namespace vesk::test {

namespace fs = std::filesystem;

fs::path SourceFixture::archive(const std::string& name, const std::map<std::string, std::string>& files) {
  fs::path tree = dir_ / (".tree-" + name);
  // The copy below has no overwrite option and throws on a file that already exists, so the tree
  // has to start absent.
  fs::remove_all(tree);
  fs::copy(fs::path(VESK_TEST_FIXTURES) / "copies" / "source-tree", tree, fs::copy_options::recursive);
  for (const auto& [path, contents] : files) dir_.write(".tree-" + name + "/" + path, contents);
  fs::path out = dir_ / (name + ".tar.gz");
  // With "-C" and ".", the entries are relative to the tree, so the temporary folder's name
  // doesn't end up in the archive.
  auto made = Tool::run("/usr/bin/tar", {"-czf", out.string(), "-C", tree.string(), "."});
  EXPECT_TRUE(made.ok()) << made.output;
  fs::remove_all(tree);
  return out;
}

SourceRepo SourceFixture::prepared(const std::string& name, const fs::path& archive, const std::string& version) {
  SourceRepo repo(dir_ / name);
  auto made = repo.prepare(archive, version, false);
  EXPECT_TRUE(made) << test::errorOf(made).description();
  return repo;
}

std::string SourceFixture::git(const SourceRepo& repo, const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment) {
  auto out = repo.changedText(arguments, environment);
  EXPECT_TRUE(out) << test::errorOf(out).description();
  return out.value_or("");
}

std::string SourceFixture::commitMessage(const SourceRepo& repo, const std::string& message,
                                         const std::map<std::string, std::optional<std::string>>& files,
                                         const std::optional<std::string>& author) {
  for (const auto& [path, contents] : files) {
    if (contents) {
      fs::create_directories((repo.folder() / path).parent_path());
      std::FILE* out = std::fopen((repo.folder() / path).c_str(), "wb");
      std::fwrite(contents->data(), 1, contents->size(), out);
      std::fclose(out);
    } else {
      fs::remove(repo.folder() / path);
    }
  }
  // "@seconds +0000" is git's raw date form: a fresh fixture gives "@1714550400 +0000" first and
  // "@1714550460 +0000" next.
  const std::string date = "@" + std::to_string(next_) + " +0000";
  next_ += 60;
  std::map<std::string, std::string> environment{{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
  if (author) {
    environment["GIT_AUTHOR_NAME"] = *author;
    environment["GIT_AUTHOR_EMAIL"] = "";
  }
  git(repo, {"add", "-A"});
  fs::path file = dir_ / ".message";
  dir_.write(".message", message);
  // "--allow-empty" lets a commit through when `files` is empty, and "-F" takes a message of
  // several lines, trailers included, as it stands.
  git(repo, {"commit", "-q", "--allow-empty", "-F", file.string()}, environment);
  return git(repo, {"rev-parse", "HEAD"});
}

std::string SourceFixture::commitChange(const SourceRepo& repo, const std::string& sentence, const std::string& id,
                                        const std::map<std::string, std::optional<std::string>>& files,
                                        const std::optional<std::string>& surface,
                                        const std::optional<std::string>& author) {
  return commitMessage(repo, SourceRepo::commitMessage(sentence, id, surface), files, author);
}

}  // namespace vesk::test
