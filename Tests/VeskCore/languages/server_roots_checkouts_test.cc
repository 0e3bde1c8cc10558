// Server roots and programs on real checkouts made here: a CMake project with
// a compile database, and a node project with its own node_modules/.bin.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "VeskCore/languages/language_server_catalog.h"
#include "support/git_repository.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk {
namespace server_roots_checkouts_test {
namespace {

namespace fs = std::filesystem;

// Handed to root() as its test for a file, so the real disk answers. fs::exists follows links, so
// a link counts when its target is there.
bool exists(const std::string& path) { return fs::exists(path); }

// Writes a stub and makes it executable afterwards. The tests compare command lines and don't
// start it.
void executable(const test::TempDir& dir, const std::string& relative) {
  fs::path file = dir.write(relative, "#!/bin/sh\nexit 0\n");
  ::chmod(file.c_str(), 0755);
}

TEST(ServerRootsOnCheckouts, CMakeProjectWithACompileDatabase) {
  test::TempDir work;
  work.write("proj/CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.16)\nproject(demo CXX)\nadd_executable(demo src/app/main.cpp)\n");
  work.write("proj/src/app/main.cpp", "int main() { return 0; }\n");
  const fs::path proj = work / "proj";
  test::initRepository(proj);
  test::commitAll(proj);
  // This configures and doesn't build: CMake writes the database while generating, and only with
  // Makefile or Ninja generators. With another, the assertion on the file stops the test before
  // any root is compared.
  auto made = test::runProgram(
      "/usr/bin/cmake", {"-S", proj.string(), "-B", (proj / "build").string(), "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ASSERT_TRUE(fs::exists(proj / "build/compile_commands.json"));
  // The target is relative to the link's own folder, so it leads into proj/build whatever folder
  // the test runs in. From here proj and proj/build both hold a database of that name.
  fs::create_symlink("build/compile_commands.json", proj / "compile_commands.json");

  const std::string file = (proj / "src/app/main.cpp").string();
  auto server = LanguageServerCatalog::definition(file);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->id, "c");
  // The server's id isn't the file's language: the server "c" names main.cpp "cpp".
  EXPECT_EQ(server->languageID(file), "cpp");
  EXPECT_EQ(LanguageServerCatalog::root(file, *server, {work.path().string()}, exists), proj.string());
  EXPECT_EQ(LanguageServerCatalog::root(file, *server, {}, exists), proj.string());
  // The walk never goes above the deepest workspace folder.
  EXPECT_EQ(LanguageServerCatalog::root(file, *server, {work.path().string(), (proj / "src").string()}, exists),
            (proj / "src").string());
  // A file of the build folder finds the database there first.
  const std::string generated = (proj / "build/CMakeFiles/x.cpp").string();
  // x.cpp is never written, since its path is enough. Going up from build/CMakeFiles, build comes
  // before proj.
  EXPECT_EQ(LanguageServerCatalog::root(generated, *server, {proj.string()}, exists), (proj / "build").string());
}

TEST(ServerRootsOnCheckouts, NodeProjectProgramsOnlyWhenTrusted) {
  test::TempDir work;
  work.write("proj/package.json", R"({"name": "demo", "private": true})");
  work.write("proj/tsconfig.json", R"({"compilerOptions": {"strict": true}})");
  work.write("proj/src/app/x.ts", "export const x: number = 1;\n");
  work.write("proj/.gitignore", "node_modules\n");
  const fs::path proj = work / "proj";
  test::initRepository(proj);
  test::commitAll(proj);
  // Both stubs have the same file name, so the path in the returned command shows which search
  // entry was taken.
  executable(work, "proj/node_modules/.bin/typescript-language-server");
  executable(work, "tools/typescript-language-server");

  const std::string file = (proj / "src/app/x.ts").string();
  auto server = LanguageServerCatalog::definition(file);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->id, "typescript");
  const std::string root = LanguageServerCatalog::root(file, *server, {work.path().string()}, exists);
  EXPECT_EQ(root, proj.string());

  LanguageServerCatalog::ProgramSearch search;
  search.root = root;
  // The project's relative entry stands first, so it wins as soon as it may be used. Getting the
  // tools path instead means that the entry was passed over.
  search.searchPath = "node_modules/.bin:" + (work / "tools").string();
  using Line = std::vector<std::string>;
  const Line fromPath = {(work / "tools/typescript-language-server").string(), "--stdio"};
  const Line fromProject = {(proj / "node_modules/.bin/typescript-language-server").string(), "--stdio"};
  EXPECT_EQ(LanguageServerCatalog::command(*server, search), fromPath) << "untrusted by default";
  search.trustedFolders = {(work / "elsewhere").string()};
  EXPECT_EQ(LanguageServerCatalog::command(*server, search), fromPath);
  // Trusting a folder above the project covers the project too.
  search.trustedFolders = {work.path().string()};
  EXPECT_EQ(LanguageServerCatalog::command(*server, search), fromProject);
  search.trustedFolders = {proj.string()};
  EXPECT_EQ(LanguageServerCatalog::command(*server, search), fromProject);

  // With nothing on the PATH an untrusted project has no server.
  search.trustedFolders = {};
  // Both entries are relative, so no absolute folder is left to fall back on, and the result is no
  // command at all.
  search.searchPath = "node_modules/.bin:.";
  EXPECT_EQ(LanguageServerCatalog::command(*server, search), std::nullopt);
}

}  // namespace
}  // namespace server_roots_checkouts_test
}  // namespace vesk
