// Suggestions over a workspace's real folders and their subfolders, the
// subfolders worth guessing in, ports read from dev servers' output, the
// page's port and a start's title.
#include <gtest/gtest.h>

#include <filesystem>

#include "VeskCore/workspace/start_folders.h"
#include "support/temp_dir.h"

namespace vesk {
namespace start_suggestions_test {
namespace {

namespace fs = std::filesystem;
using Ports = std::vector<std::int64_t>;

// The same root is given twice, yet its guesses come out once. A root gives all its guesses, a
// subfolder only its first: "item 9" has dev, start and a compose file but yields just "npm run
// dev". The folders scripted, docs and node_modules yield nothing.
TEST(StartSuggestions, FoldersThenTheFirstGuessOfEachSubfolderOnce) {
  test::TempDir dir;
  const std::string root = (dir / "app").string(), other = (dir / "svc").string();
  dir.write("app/package.json", R"({"scripts":{"dev":"vite"}})");
  dir.write("app/scripts/start-web.sh", "");
  dir.write("app/Item 10/Cargo.toml", "");
  dir.write("app/item 9/package.json", R"({"scripts":{"dev":"x","start":"y"}})");
  dir.write("app/item 9/compose.yaml", "");
  dir.write("app/same/package.json", R"({"scripts":{"dev":"vite"}})");
  dir.write("app/scripted/bin/dev", "#!/bin/sh");  // subfolders' scripts are not looked at
  dir.write("app/docs/Cargo.toml", "");
  dir.write("app/node_modules/x/package.json", R"({"scripts":{"dev":"x"}})");
  dir.write("svc/go.mod", "module svc");
  dir.write("svc/main.go", "package main");

  auto guesses = StartFolders::suggestions({root, root, other}, StartFolders::readFile, StartFolders::listSubfolders);
  std::vector<std::pair<std::string, std::string>> got;
  // Cuts the temporary folder's own path off the front, so the expected list can hold fixed paths
  // such as "/app/item 9".
  for (const StartGuess& g : guesses) got.emplace_back(g.folder.substr(dir.path().string().size()), g.command);
  // Order matters here: a root comes first, then its subfolders, then the next root. Subfolder
  // names compare without case and by number, so "item 9" stands before "Item 10". "/app/same"
  // keeps a command its root also has, since the folder differs.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"/app", "scripts/start-web.sh"},  {"/app", "npm run dev"},       {"/app/item 9", "npm run dev"},
      {"/app/Item 10", "cargo run"},     {"/app/same", "npm run dev"},  {"/svc", "go run ."},
  };
  EXPECT_EQ(got, expected);
}

TEST(StartSuggestions, TheCallersFunctionsServeAnySource) {
  // An empty string means the file exists with nothing in it, which is enough for a Cargo.toml to
  // give a guess; nullopt means there is no such file.
  StartFolders::Reader read = [](const std::string& path) -> std::optional<std::string> {
    if (path == "/srv/a/Cargo.toml" || path == "/srv/a/b/Cargo.toml") return "";
    return std::nullopt;
  };
  // "/srv/a/c" is listed, but the reader finds no file in it, so it adds no guess and two remain.
  StartFolders::SubfolderLister list = [](const std::string& folder) {
    return folder == "/srv/a" ? std::vector<std::string>{"/srv/a/b", "/srv/a/c"} : std::vector<std::string>{};
  };
  auto guesses = StartFolders::suggestions({"/srv/a"}, read, list);
  ASSERT_EQ(guesses.size(), 2u);
  EXPECT_EQ(guesses[1].folder, "/srv/a/b");
  EXPECT_EQ(guesses[1].name, "b");
  // With a null lister no subfolders are visited, and only the root's own guess is left.
  EXPECT_TRUE(StartFolders::suggestions({"/srv/a"}, read, nullptr).size() == 1);
}

TEST(ListSubfolders, ProjectFoldersOnly) {
  test::TempDir dir;
  // "Build", "DIST" and "Venv" are spelled in mixed case to show that the skipped names match
  // whatever their case.
  for (const char* folder : {".git", "node_modules", "Build", "DIST", "__pycache__", "Venv", "api", "docs"}) {
    fs::create_directories(dir / "p" / folder);
  }
  dir.write("p/web", "a plain file");
  fs::create_directories(dir / "elsewhere");
  // A link to a folder counts as a folder and is returned under the link's path, not its target's.
  // The dangling link below and the plain file above are left out.
  fs::create_directory_symlink(dir / "elsewhere", dir / "p/linked");
  fs::create_directory_symlink(dir / "nowhere", dir / "p/dangling");

  auto found = StartFolders::listSubfolders((dir / "p").string());
  // Directory iteration has no fixed order, so the result is sorted before it is compared.
  std::sort(found.begin(), found.end());
  const std::string p = (dir / "p").string();
  EXPECT_EQ(found, (std::vector<std::string>{p + "/api", p + "/linked"}));
  // A missing folder and a plain file both give an empty list rather than an error.
  EXPECT_TRUE(StartFolders::listSubfolders((dir / "missing").string()).empty());
  EXPECT_TRUE(StartFolders::listSubfolders((dir / "p/web").string()).empty());
}

TEST(ListSubfolders, AtMostSixtyLookedAt) {
  test::TempDir dir;
  // A hundred folders exceed the limit of sixty; only the size is checked, because which sixty are
  // found depends on the directory's order.
  for (int n = 0; n < 100; ++n) fs::create_directories(dir / "p" / ("f" + std::to_string(n)));
  EXPECT_EQ(StartFolders::listSubfolders((dir / "p").string()).size(), 60u);
}

struct OutputCase {
  // Becomes the suffix of the generated test's name, so it must be unique and hold only letters
  // and digits.
  std::string name;
  std::string output;
  // Expected in printed order with repeats kept: Puma's two addresses give 3000 twice.
  Ports ports;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OutputCase.
void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

class PrintedPorts : public ::testing::TestWithParam<OutputCase> {};

TEST_P(PrintedPorts, PortsOfLocalAddresses) {
  EXPECT_EQ(StartFolders::printedPorts(GetParam().output), GetParam().ports);
  // The single port is the last of the list, or nullopt when the list is empty: 8443, 8000, 3000
  // gives 3000.
  std::optional<std::int64_t> last;
  if (!GetParam().ports.empty()) last = GetParam().ports.back();
  EXPECT_EQ(StartFolders::printedPort(GetParam().output), last);
}

// The cases without ports mark the limits: 0 and 99999 are out of range, and 123456 is dropped
// whole, not cut to 12345. Letters after the digits do no harm, so "3000abc" gives 3000.
// "app.localhost" counts as local, "localhost.com" does not.
INSTANTIATE_TEST_SUITE_P(
    DevServers, PrintedPorts,
    ::testing::Values(
        OutputCase{"Vite",
                   "\n  VITE v5.2.8  ready in 312 ms\n\n  \xe2\x9e\x9c  Local:   http://localhost:5173/\n"
                   "  \xe2\x9e\x9c  Network: use --host to expose\n",
                   {5173}},
        OutputCase{"NextJs", "   \xe2\x96\xb2 Next.js 14.1.0\n   - Local:        http://localhost:3000\n\n \xe2\x9c\x93 Ready in 1.6s\n",
                   {3000}},
        OutputCase{"Django",
                   "System check identified no issues (0 silenced).\nDjango version 5.0, using settings 'site.settings'\n"
                   "Starting development server at http://127.0.0.1:8000/\nQuit the server with CONTROL-C.\n",
                   {8000}},
        OutputCase{"Puma", "* Listening on http://127.0.0.1:3000\n* Listening on http://[::1]:3000\nUse Ctrl-C to stop\n",
                   {3000, 3000}},
        OutputCase{"Uvicorn", "INFO:     Uvicorn running on http://0.0.0.0:8000 (Press CTRL+C to quit)\n", {8000}},
        OutputCase{"ColouredAddress", "\x1b[32m  Local: \x1b[36mhttp://localhost:4321/\x1b[39m\n", {4321}},
        OutputCase{"SecureUpperCaseAndSubdomain",
                   "HTTPS://LOCALHOST:8443/ then http://127.0.0.1:8000 and http://app.localhost:3000/x",
                   {8443, 8000, 3000}},
        OutputCase{"AnyIPv6", "serving on http://[::]:9000", {9000}},
        OutputCase{"PortsOutOfRange", "http://localhost:0 http://localhost:00 http://localhost:99999 http://localhost:8", {}},
        OutputCase{"SixDigitsAreNoPort", "http://localhost:123456/ and http://localhost:3000123", {}},
        OutputCase{"FollowedByLetters", "http://localhost:3000abc", {3000}},
        OutputCase{"OtherHosts", "http://example.com:8080 http://192.168.1.2:3000 http://localhost.com:80 ftp://localhost:21",
                   {}},
        OutputCase{"NonAsciiDigits", "http://localhost:\xd9\xa3\xd9\xa0\xd9\xa0\xd9\xa0", {}},
        OutputCase{"Nothing", "", {}}),
    [](const ::testing::TestParamInfo<OutputCase>& param) { return param.param.name; });

TEST(PagePort, ListeningAndPrinted) {
  EXPECT_EQ(StartFolders::pagePort(Ports{}, Ports{3000, 3001}), 3001);
  EXPECT_EQ(StartFolders::pagePort(Ports{5173, 24678}, Ports{5173}), 5173);
  // A printed port that nobody listens on gives way to a listening one.
  EXPECT_EQ(StartFolders::pagePort(Ports{9000, 8080}, Ports{3000}), 8080);
  // Both printed ports are listening, and the one printed last is chosen.
  EXPECT_EQ(StartFolders::pagePort(Ports{9000, 3001, 3000}, Ports{3001, 3000}), 3000);
  EXPECT_EQ(StartFolders::pagePort(Ports{}, Ports{}), std::nullopt);
  // The explicit optional selects the overload that takes one printed port instead of a list.
  EXPECT_EQ(StartFolders::pagePort(Ports{}, std::optional<std::int64_t>{4000}), 4000);
  EXPECT_EQ(StartFolders::pagePort(Ports{}, std::optional<std::int64_t>{}), std::nullopt);
  EXPECT_EQ(StartFolders::pagePort(Ports{80}, std::optional<std::int64_t>{}), 80);
}

TEST(Title, ShortTitleOfACommand) {
  // Leading assignments and one leading "cd … &&" are dropped, then at most three words are kept,
  // joined by single spaces. So "cd a && cd b && make run" loses only "cd a &&" and becomes "cd b
  // &&", while a command of assignments alone has an empty title.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PORT=3000 npm run dev", "npm run dev"},
      {"cd ./web && pnpm dev --host", "pnpm dev --host"},
      {"cd a && cd b && make run", "cd b &&"},
      {"  python3\tmanage.py \n runserver 0.0.0.0:8000", "python3 manage.py runserver"},
      {"A=1 B=2", ""},
      {"node\xe2\x80\x83server.js", "node server.js"},
      {"", ""},
  };
  for (const auto& [command, title] : cases) EXPECT_EQ(StartFolders::title(command), title) << command;
}

}  // namespace
}  // namespace start_suggestions_test
}  // namespace vesk
