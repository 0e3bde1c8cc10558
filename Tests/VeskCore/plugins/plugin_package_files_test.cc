#include "VeskCore/plugins/plugin_package_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/expected_error.h"
#include "support/temp_dir.h"

namespace vesk {
namespace plugin_package_files_test {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using PluginPackageFiles::copyTree;
using PluginPackageFiles::CopyProblem;
using PluginPackageFiles::Tally;

// Files are copied by several threads while the walk goes on; the failure
// given is still the first one in the walk's order, whichever side met it.
TEST(PluginPackageFilesCopy, GivesTheFailureFirstInTheWalksOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // in the source, each a file of its own
    std::string pipe;                // in the source: a pipe, which the walk refuses
    std::string taken;               // in the target already: copying that file fails
    CopyProblem::Kind kind;
    std::string path;  // a walk's failure names the entry; a file's, the target it couldn't make
  };
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) many.push_back("f" + std::to_string(1000 + i));
  const std::vector<Case> cases = {
      {"a file taken, the pipe later", many, "z.pipe", "f1003", CopyProblem::Kind::system, "f1003"},
      {"the pipe first, a file taken later", many, "f.pipe", "f1390", CopyProblem::Kind::notPlain, "f.pipe"},
      {"the pipe in the middle of the files", many, "f1200x.pipe", "f1399", CopyProblem::Kind::notPlain,
       "f1200x.pipe"},
      {"a file taken just before the pipe, met by the walk while it waits to be copied", many, "f1398x.pipe",
       "f1398", CopyProblem::Kind::system, "f1398"},
      {"only a file taken, the last", many, "", "f1399", CopyProblem::Kind::system, "f1399"},
      {"only the pipe", many, "zz.pipe", "", CopyProblem::Kind::notPlain, "zz.pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& file : c.files) dir.write("source/" + file, file);
    if (!c.pipe.empty()) {
      ASSERT_EQ(::mkfifo((dir / "source" / c.pipe).c_str(), 0600), 0);
    }
    fs::create_directories(dir / "target");
    if (!c.taken.empty()) dir.write("target/" + c.taken, "mine");
    std::vector<std::string> leftOut;
    Tally tally;
    auto copied = copyTree(dir / "source", dir / "target", leftOut, tally, 100000, 1u << 30, 100000, 1u << 20);
    ASSERT_FALSE(copied);
    const CopyProblem& problem = test::errorOf(copied);
    EXPECT_EQ(problem.kind, c.kind);
    if (c.kind == CopyProblem::Kind::system) {
      EXPECT_EQ(problem.system.call, "open");
      EXPECT_EQ(problem.system.path, (dir / "target" / c.path).string());
      EXPECT_EQ(test::readFile(dir / "target" / c.taken), "mine") << "what stood there is left alone";
    } else {
      EXPECT_EQ(problem.path, c.path);
    }
  }
}

// Without a failure, every file arrives whole with its mode, whatever thread copied it.
TEST(PluginPackageFilesCopy, CopiesEveryFileWhole) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) dir.write("source/d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::string(i * 37, 'a' + i % 26));
  ASSERT_EQ(::chmod((dir / "source/d3/f3").c_str(), 0755), 0);
  fs::create_directories(dir / "target");
  std::vector<std::string> leftOut;
  Tally tally;
  ASSERT_TRUE(copyTree(dir / "source", dir / "target", leftOut, tally, 100000, 1u << 30, 100000, 1u << 20));
  EXPECT_EQ(tally.files, 300u);
  for (int i = 0; i < 300; ++i) {
    const std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    ASSERT_EQ(test::readFile(dir / "target" / path), std::string(i * 37, 'a' + i % 26)) << path;
  }
  struct stat status {};
  ASSERT_EQ(::stat((dir / "target/d3/f3").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace plugin_package_files_test
}  // namespace vesk
