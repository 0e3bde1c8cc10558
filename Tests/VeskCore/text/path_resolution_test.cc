/*
 * Checks how a written path becomes files on disk, and how spelling is corrected to the stored
 * names. The resolver expands a candidate against the terminal folder and then the workspace
 * folders, probes each result, and turns to a search by name when none of them exists. Most
 * resolver tests use a temporary tree that records probes and searches, so they can assert which
 * lookups were made, and in what order, as well as the answer. The search's matching and ranking
 * and the case correction are tested apart from the resolver with small in-memory tables.
 */
#include "VeskCore/text/path_resolution.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "VeskCore/text/path_case.h"
#include "VeskCore/text/path_standardization.h"
#include "path_candidate_print.h"
#include "support/temp_dir.h"

namespace vesk {
namespace path_resolution_test {
namespace {

namespace fs = std::filesystem;

// The fixed range 2..9 has no link to the path's length. It is a marker that shows the resolver
// carrying the candidate's range over into its result.
PathCandidate candidate(std::string path, std::optional<std::int64_t> line = std::nullopt,
                        std::optional<std::int64_t> col = std::nullopt) {
  return PathCandidate{std::move(path), line, col, {2, 9}};
}

// A resolver over a temporary tree whose probe counts and records its calls.
struct CountingTree {
  test::TempDir root;
  // Grows over the whole test, so a test that checks later calls has to clear it first.
  std::vector<std::string> probed;
  std::vector<std::string> searched;
  // Keyed by the exact text passed to the search, with no normalizing.
  std::map<std::string, std::vector<std::string>> known;  // written path -> search answer

  std::string at(const std::string& relative) const { return (root / relative).string(); }

  // The callbacks capture this, so the tree must outlive the resolver and stay where it is in
  // memory.
  PathResolver resolver() {
    PathResolver r;
    // Keeps "~" inside the temporary tree, away from the real home folder of whoever runs the
    // test.
    r.home = at("home");
    // Records the path before asking the real file system, so failed probes are listed too.
    r.probe = [this](const std::string& path) {
      probed.push_back(path);
      return PathResolver::fileSystemProbe(path);
    };
    // Never touches the disk: a path without an entry in known gets an empty answer, but the
    // request is still recorded.
    r.search = [this](const std::string& path) {
      searched.push_back(path);
      auto it = known.find(path);
      return it == known.end() ? std::vector<std::string>{} : it->second;
    };
    return r;
  }
};

// The clean-up is purely textual. Climbing above the root stays at the root, so "/../x" becomes
// "/x". Relative paths and "~other" come back unchanged, because neither has a known starting
// folder here.
TEST(PathStandardization, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a/b/../c.txt", "/a/c.txt"}, {"/a//b/./c/", "/a/b/c"}, {"/../x", "/x"},   {"/", "/"},
      {"~", "/home/me"},             {"~/x/../y", "/home/me/y"}, {"a/../b", "a/../b"}, {"~other/x", "~other/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(standardizedPath(c.in, "/home/me"), c.out) << c.in;
}

TEST(PathResolver, VariantsInOrder) {
  PathResolver r;
  r.home = "/home/me";
  r.workspaceFolders = {"/w1", "/w2/"};
  EXPECT_EQ(r.candidatePaths("~"), std::vector<std::string>{"/home/me"});
  EXPECT_EQ(r.candidatePaths("~/notes.md"), std::vector<std::string>{"/home/me/notes.md"});
  // With no terminal folder set, the workspace folders alone supply the variants. The trailing
  // slash of "/w2/" does not double.
  EXPECT_EQ(r.candidatePaths("src/./a.c"), (std::vector<std::string>{"/w1/src/a.c", "/w2/src/a.c"}));
  r.cwd = "/work/";
  // The terminal folder now comes first. Climbing out of /work, /w1 and /w2 gives "/a.c" each
  // time, and the repeats are kept.
  EXPECT_EQ(r.candidatePaths("../a.c"), (std::vector<std::string>{"/a.c", "/a.c", "/a.c"}));
  EXPECT_EQ(r.candidatePaths("/a/b/../c.txt"), std::vector<std::string>{"/a/c.txt"});
  // This hook maps a path that was written as absolute, and its result replaces the path.
  r.absolute = [](const std::string& p) { return "/mirror" + p; };
  EXPECT_EQ(r.candidatePaths("/etc/hosts"), std::vector<std::string>{"/mirror/etc/hosts"});
}

TEST(PathResolver, TriesTheTerminalFolderThenTheWorkspaceFolders) {
  CountingTree t;
  t.root.write("cwd/only-cwd.c", "");
  t.root.write("w1/both.c", "");
  t.root.write("w2/both.c", "");
  t.root.write("w2/only-w2.c", "");
  t.root.write("home/notes.md", "");
  PathResolver r = t.resolver();
  r.cwd = t.at("cwd");
  r.workspaceFolders = {t.at("w1"), t.at("w2")};

  EXPECT_EQ(r.resolve(candidate("both.c", 3, 4)), (ResolvedPath{t.at("w1/both.c"), false, 3, 4, {2, 9}}));
  // Probing stops at the first hit: w2 also holds both.c but is never asked. This has to be
  // checked before the resolves below add their own probes.
  EXPECT_EQ(t.probed, (std::vector<std::string>{t.at("cwd/both.c"), t.at("w1/both.c")}));
  EXPECT_EQ(r.resolve(candidate("only-w2.c"))->path, t.at("w2/only-w2.c"));
  EXPECT_EQ(r.resolve(candidate("only-cwd.c"))->path, t.at("cwd/only-cwd.c"));
  EXPECT_EQ(r.resolve(candidate("~/notes.md"))->path, t.at("home/notes.md"));
  auto home = r.resolve(candidate("~"));
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->isDirectory);

  r.cwd.reset();
  t.probed.clear();
  EXPECT_FALSE(r.resolve(candidate("only-cwd.c")));
  // Clearing cwd removes its probe entirely, and the file that exists there is no longer found.
  EXPECT_EQ(t.probed, (std::vector<std::string>{t.at("w1/only-cwd.c"), t.at("w2/only-cwd.c")}));
}

TEST(PathResolver, FoldersDotsAndClimbs) {
  CountingTree t;
  t.root.write("a/c.txt", "");
  t.root.write("cwd/src/app.c", "");
  PathResolver r = t.resolver();
  r.cwd = t.at("cwd");

  // The folder a/b does not exist, so this works only because ".." is removed from the text before
  // the disk is asked.
  EXPECT_EQ(r.resolve(candidate(t.at("a/b/../c.txt")))->path, t.at("a/c.txt"));
  auto folder = r.resolve(candidate(t.at("a") + "/"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->path, t.at("a"));
  EXPECT_TRUE(folder->isDirectory);

  // ../../src/app.c that exists only as src/app.c below the terminal's folder.
  t.probed.clear();
  EXPECT_EQ(r.resolve(candidate("../../src/app.c", 12, 5)),
            (ResolvedPath{t.at("cwd/src/app.c"), false, 12, 5, {2, 9}}));
  EXPECT_EQ(t.probed.size(), 2u);  // one probe for the path as written, one without its climb
  EXPECT_TRUE(t.searched.empty());
}

TEST(PathResolver, SearchesKnownFilesOnlyForPathsThatLookLikeFiles) {
  CountingTree t;
  t.root.write("p/src/Makefile", "");
  t.root.write("p/Makefile.am", "");
  t.root.write("p/x/app.c", "");
  t.root.write("p/y/app.c", "");
  PathResolver r = t.resolver();
  // This folder is never created, so direct probes fail and the outcome depends on the search.
  r.cwd = t.at("elsewhere");
  t.known = {{"Makefile", {t.at("p/src/Makefile")}},
             {"src/Makefile", {t.at("p/src/Makefile")}},
             {"Makefile.am", {t.at("p/Makefile.am")}},
             {"app.c", {t.at("p/x/app.c"), t.at("p/gone/app.c"), t.at("p/y/app.c")}},
             {"~/app.c", {t.at("p/x/app.c")}}};

  // Has an entry in known, yet a bare name with neither a dot nor a slash is not searched for. The
  // next path shows that "~" paths are not either.
  EXPECT_FALSE(r.resolve(candidate("Makefile")));
  EXPECT_FALSE(r.resolve(candidate("~/app.c")));
  EXPECT_EQ(t.searched, std::vector<std::string>{});
  // A slash is enough to allow the search, and in the next case a dot is.
  EXPECT_EQ(r.resolve(candidate("src/Makefile"))->path, t.at("p/src/Makefile"));
  EXPECT_EQ(r.resolve(candidate("Makefile.am"))->path, t.at("p/Makefile.am"));

  // Every existing hit, in the search's order; the exact file alone when there is one.
  t.probed.clear();
  auto all = r.resolveAll(candidate("app.c", 7));
  // The search also returned p/gone/app.c, which was never written; its probe fails and it is left
  // out.
  EXPECT_EQ(all, (std::vector<ResolvedPath>{{t.at("p/x/app.c"), false, 7, std::nullopt, {2, 9}},
                                            {t.at("p/y/app.c"), false, 7, std::nullopt, {2, 9}}}));
  EXPECT_EQ(t.probed.size(), 4u);  // the terminal folder, then one per hit
  r.cwd = t.at("p/x");
  // Here p/x/app.c exists in the terminal folder, so the single exact file is returned without the
  // other known one.
  EXPECT_EQ(r.resolveAll(candidate("app.c")).size(), 1u);

  // A resolver without a search function is valid and simply has no fallback.
  r.search = nullptr;
  r.cwd = t.at("elsewhere");
  EXPECT_TRUE(r.resolveAll(candidate("app.c")).empty());
}

TEST(PathResolver, ResolvesTheReferenceUnderAColumn) {
  CountingTree t;
  t.root.write("repo/src/app.c", "");
  t.root.write("repo/My Documents/report final.pdf", "");
  t.root.write("lib/util.c", "");
  PathResolver r = t.resolver();
  r.cwd = t.at("repo");
  t.known = {{"lib/util.c", {t.at("lib/util.c")}}, {"see src/gone.c", {t.at("repo/src/app.c")}}};

  // The candidate without "b/" is the one that exists, but the reported range still starts at the
  // prefix, at 4.
  auto diff = r.resolveAll(7, "+++ b/src/app.c");
  EXPECT_EQ(diff, (std::vector<ResolvedPath>{{t.at("repo/src/app.c"), false, std::nullopt, std::nullopt, {4, 15}}}));
  auto spaced = r.resolve(20, "open My Documents/report final.pdf now");
  ASSERT_TRUE(spaced);
  // The longer reading ending in "now" does not exist, so the one shorter by a word wins: 29
  // characters from 5 give 5..34.
  EXPECT_EQ(spaced->path, t.at("repo/My Documents/report final.pdf"));
  EXPECT_EQ(spaced->range, (CharacterRange{5, 34}));

  // Nothing exact: the first candidate with search hits decides.
  auto searched = r.resolveAll(13, "warning in lib/util.c:4:2 here");
  // The eleven characters of "warning in " come before the range, which then covers
  // "lib/util.c:4:2" up to 25.
  EXPECT_EQ(searched, (std::vector<ResolvedPath>{{t.at("lib/util.c"), false, 4, 2, {11, 25}}}));

  // A span of words whose last component has no space is not searched.
  t.root.write("repo/other/x.c", "");
  t.searched.clear();
  // The table has an answer for the whole text "see src/gone.c", so a result here would mean that
  // the span with spaces had been searched.
  EXPECT_TRUE(r.resolveAll(5, "see src/gone.c").empty());
  for (const auto& s : t.searched) EXPECT_EQ(s.find(' '), std::string::npos) << s;
  EXPECT_FALSE(r.resolve(30, "short"));
}

// Files are fetched by their last name and then narrowed to those ending in the written
// components. Whole components count, so "src/app.c" does not match "/p/mysrc/app.c". If none
// fits, a name with a dot falls back to every file of that name, while "x/Makefile" gives nothing.
TEST(PathSearch, MatchesTheLongestTrailingPart) {
  const std::map<std::string, std::vector<std::string>> byName = {
      {"app.c", {"/p/src/app.c", "/p/test/app.c", "/p/mysrc/app.c"}},
      {"Makefile", {"/p/build/Makefile"}},
  };
  int calls = 0;
  auto filesNamed = [&](const std::string& name) {
    ++calls;
    auto it = byName.find(name);
    return it == byName.end() ? std::vector<std::string>{} : it->second;
  };
  struct Case {
    std::string written;
    std::vector<std::string> expected;
  } cases[] = {
      {"src/app.c", {"/p/src/app.c"}},
      {"./src/../src/app.c", {"/p/src/app.c"}},
      {"app.c", {"/p/src/app.c", "/p/test/app.c", "/p/mysrc/app.c"}},
      {"other/app.c", {"/p/src/app.c", "/p/test/app.c", "/p/mysrc/app.c"}},  // by name only
      {"Makefile", {}},                                                       // a bare name without "."
      {"build/Makefile", {"/p/build/Makefile"}},
      {"x/Makefile", {}},
      {"nothing.c", {}},
      {"/", {}},
  };
  for (const auto& c : cases) {
    calls = 0;
    EXPECT_EQ(PathSearch::matches(c.written, filesNamed), c.expected) << c.written;
    // One lookup by name must be enough, even when the match falls back from the full path to the
    // name.
    EXPECT_LE(calls, 1) << c.written;
  }
}

TEST(PathSearch, Ranked) {
  // The second list goes first, which puts "/z/a.c" ahead although it lies outside "/p", and its
  // duplicate is merged. The other two are in the folder, so the shorter one leads.
  EXPECT_EQ(PathSearch::ranked({"/z/a.c", "/p/long/name.c", "/p/b.c", "/z/a.c"}, {"/z/a.c"}, "/p"),
            (std::vector<std::string>{"/z/a.c", "/p/b.c", "/p/long/name.c"}));
  // Without a folder: length, then text.
  EXPECT_EQ(PathSearch::ranked({"/b/x.c", "/a/x.c", "/a/xy.c"}, {}, std::nullopt),
            (std::vector<std::string>{"/a/x.c", "/b/x.c", "/a/xy.c"}));
  // The folder counts only as a whole component.
  EXPECT_EQ(PathSearch::ranked({"/pp/a.c", "/p/bb.c"}, {}, std::string("/p/")),
            (std::vector<std::string>{"/p/bb.c", "/pp/a.c"}));
}

TEST(PathCase, WalksStoredNamesUntilAComponentIsMissing) {
  // A case-insensitive volume holding /Users/me/Project/README.md.
  const std::map<std::string, std::string> stored = {
      {"/users", "Users"}, {"/users/me", "me"}, {"/users/me/project", "Project"},
      {"/users/me/project/readme.md", "README.md"}, {"/users/me/caf\xC3\xA9", "CAF\xC3\x89"},
  };
  std::vector<std::string> looked;
  // Imitates a case-insensitive volume: it finds an entry by its lower-case path and answers with
  // the stored spelling of the last component.
  PathCase::NameLookup lookup = [&](const std::string& path) -> std::optional<std::string> {
    looked.push_back(path);
    std::string lower;
    // The cast is needed because tolower is undefined for negative values, which the UTF-8 bytes
    // of an accented letter can be when char is signed.
    for (char ch : path) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto it = stored.find(lower);
    if (it == stored.end()) it = stored.find(path);
    if (it == stored.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(PathCase::onDisk("/users/me/project/readme.md", "/", lookup), "/Users/me/Project/README.md");
  looked.clear();
  EXPECT_EQ(PathCase::onDisk("/users/me/nothing/project/readme.md", "/", lookup),
            "/Users/me/nothing/project/readme.md");
  // The three are /users, /users/me and /users/me/nothing; what follows is copied as written.
  EXPECT_EQ(looked.size(), 3u);  // no lookups after the missing component
  EXPECT_EQ(PathCase::onDisk("/users/me/caf\xC3\xA9", "/", lookup), "/Users/me/CAF\xC3\x89");
  // The base folder is kept as written, so "users" stays in lower case and correction starts below
  // it. The trailing slash survives.
  EXPECT_EQ(PathCase::onDisk("/users/me/project/", "/users/", lookup), "/users/me/Project/");
  // A "." component stops the correction, so "project" keeps its lower case although "Project" is
  // stored.
  EXPECT_EQ(PathCase::onDisk("/users/me/./project", "/users", lookup), "/users/me/./project");
  EXPECT_EQ(PathCase::onDisk("/other/x", "/users", lookup), "/other/x");
  // The base must match whole components: "/usersx" merely begins with the same letters and is
  // left alone.
  EXPECT_EQ(PathCase::onDisk("/usersx/me", "/users", lookup), "/usersx/me");
}

TEST(PathCase, StoredNamesOnThisDisk) {
  test::TempDir root;
  root.write("Project/README.md", "");
  fs::create_symlink("Project", root / "Link");
  const std::string base = root.path().string();
  EXPECT_EQ(PathCase::diskName(base + "/Project/README.md"), "README.md");
  // A link answers with its own name, not with that of the folder it points to.
  EXPECT_EQ(PathCase::diskName(base + "/Link"), "Link");
  fs::create_symlink("missing-target", root / "Dangling");
  EXPECT_EQ(PathCase::diskName(base + "/Dangling"), "Dangling");  // the link's own name
  EXPECT_FALSE(PathCase::diskName(base + "/Missing"));
  // Nothing can exist below a regular file, so the last component is returned as written.
  EXPECT_EQ(PathCase::onDisk(base + "/Project/README.md/x", base), base + "/Project/README.md/x");
  // Without a base the walk also covers the folders above the temporary one, so this expects their
  // names to be spelled as stored already.
  EXPECT_EQ(PathCase::onDisk(base + "/Project/README.md"), base + "/Project/README.md");
}

}  // namespace
}  // namespace path_resolution_test
}  // namespace vesk
