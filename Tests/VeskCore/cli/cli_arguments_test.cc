/*
 * Checks the helpers that turn command-line words into absolute paths, file locations, web
 * addresses and JSON arguments. Most tests walk a table of words and compare each result with a
 * literal. Where the outcome depends on what exists on disk, a temporary directory is set up first
 * and its canonical path becomes the working directory. The rest use the made-up directory "/w"
 * and need no files.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "VeskCore/cli/cli_arguments.h"
#include "VeskCore/core/vesk_paths.h"
#include "support/temp_dir.h"

namespace vesk::CLIParser {
namespace cli_arguments_test {
namespace {

// Unlike a fixed answer, fileExists asks the real disk, so a test can steer the parser by creating
// files.
Environment at(std::string cwd) {
  Environment env;
  env.cwd = std::move(cwd);
  env.fileExists = [](const std::string& p) { return std::filesystem::exists(p); };
  return env;
}

TEST(CLIArguments, AbsoluteWords) {
  // Pins the home directory, since "~" expands from HOME; "~x" is an ordinary name and stays under
  // the working directory.
  test::ScopedEnv home("HOME", "/home/pat");
  struct Case {
    const char* word;
    const char* cwd;
    const char* expected;
  } cases[] = {
      {"~", "/w", "/home/pat"},
      {"~/x", "/w", "/home/pat/x"},
      {"~x", "/w", "/w/~x"},
      {"a/../b", "/w", "/w/b"},
      {"./x/", "/w", "/w/x"},
      {"x//y/./z", "/w", "/w/x/y/z"},
      {"/a/b/../../..", "/w", "/"},
      {"", "/w", "/w"},
      {"f", "/", "/f"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute(c.word, c.cwd), c.expected) << c.word;
}

// The link is followed before ".." is applied: "link" leads to real/sub, whose parent is real,
// giving real/x. Plain text folding would give x in the root, which is right only for "gone", as
// it doesn't exist.
TEST(CLIArguments, ParentOfALinkIsTheLinkTargetsParent) {
  test::TempDir dir;
  // The temporary directory may itself lie behind a link, and the expected paths would then differ
  // from the resolved ones.
  auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "real" / "sub");
  std::filesystem::create_directory_symlink(root / "real" / "sub", root / "link");
  EXPECT_EQ(absolute("link/../x", root.string()), (root / "real" / "x").string());
  EXPECT_EQ(absolute("gone/../x", root.string()), (root / "x").string());
}

TEST(CLIArguments, Locations) {
  test::TempDir dir;
  auto root = std::filesystem::canonical(dir.path()).string();
  dir.write("a:1", "");
  auto env = at(root);
  struct Case {
    const char* word;
    std::string path;
    std::optional<std::int64_t> line, col;
  } cases[] = {
      {"a:1", root + "/a:1", std::nullopt, std::nullopt},
      {"a.txt:12:3", root + "/a.txt", 12, 3},
      {"a.txt:12", root + "/a.txt", 12, std::nullopt},
      {"a:b:7", root + "/a:b", 7, std::nullopt},
      {"a.txt:", root + "/a.txt:", std::nullopt, std::nullopt},
      {":12", root + "/:12", std::nullopt, std::nullopt},
      {"a.txt:99999999999999999999", root + "/a.txt", std::nullopt, std::nullopt},
      {"a.txt:\xD9\xA3", root + "/a.txt", std::nullopt, std::nullopt},  // an Arabic-Indic three
      {"a\nb:3", root + "/a\nb:3", std::nullopt, std::nullopt},
  };
  // The twenty-digit number exceeds the 64-bit maximum of 9223372036854775807: the suffix is still
  // cut from the path, but no line is given.
  for (const auto& c : cases) {
    EXPECT_EQ(parseLocation(c.word, env), (Location{c.path, c.line, c.col})) << c.word;
  }
}

TEST(CLIArguments, WebTargets) {
  test::TempDir dir;
  auto root = std::filesystem::canonical(dir.path()).string();
  // Because this directory exists, "site" gains a trailing slash in its file address.
  std::filesystem::create_directory(root + "/site");
  struct Case {
    std::string word;
    std::string expected;
  } cases[] = {
      {"localhost:3000/x", "http://localhost:3000/x"},
      {"127.0.0.1", "http://127.0.0.1"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"https://example.org/a b", "https://example.org/a b"},
      {"example.org:3000", "file://" + root + "/example.org:3000"},
      {"localhost:x", "file://" + root + "/localhost:x"},
      {"my page#1.html", "file://" + root + "/my%20page%231.html"},
      {"site", "file://" + root + "/site/"},
      {"é", "file://" + root + "/%C3%A9"},
  };
  // Only loopback hosts with no port or a numeric one become http; "localhost:x" is a file. File
  // names are escaped per UTF-8 byte, so "é" gives %C3%A9.
  for (const auto& c : cases) EXPECT_EQ(normalizeWebTarget(c.word, root), c.expected) << c.word;
}

TEST(CLIArguments, WordFilters) {
  auto env = at("/w");
  EXPECT_EQ(dropShowAndClear({"--show", "a", "--clear", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dropDryRun({"cursor", "--dry-run"}), (std::vector<std::string>{"cursor"}));
  EXPECT_EQ(countSetFlags({true, false, true}), 2u);
  // Relative words are joined to "/w", while "/b" is already absolute and stays.
  EXPECT_EQ(JSONValue(absolutePathList({"a", "/b"}, env)), JSONValue(JSONValue::Array{"/w/a", "/b"}));
  // An absent word gives an empty object, so no "path" member is sent at all.
  EXPECT_TRUE(optionalPathArgument(std::nullopt, env).empty());
  EXPECT_EQ(JSONValue(optionalPathArgument("p", env)), JSONValue(JSONValue::Object{{"path", JSONValue("/w/p")}}));
}

}  // namespace
}  // namespace cli_arguments_test
}  // namespace vesk::CLIParser
