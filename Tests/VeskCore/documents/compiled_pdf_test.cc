// The PDF a TeX file was built into, among real files in a temporary folder.
#include "VeskCore/documents/compiled_pdf.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk {
namespace compiled_pdf_test {
namespace {

class CompiledPDFLookup : public ::testing::Test {
 protected:
  // A file with a modification time of `seconds` after the epoch.
  std::string make(const std::string& relative, long seconds = 1000) {
    std::string path = folder.write(relative, "%PDF").string();
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  std::string at(const std::string& relative) { return (folder / relative).string(); }

  test::TempDir folder;
};

TEST_F(CompiledPDFLookup, BesideTheTeXFile) {
  make("w/paper.tex");
  EXPECT_EQ(CompiledPDF::find(at("w/paper.tex")), std::nullopt);
  std::string pdf = make("w/paper.pdf");
  EXPECT_EQ(CompiledPDF::find(at("w/paper.tex")), pdf);
}

TEST_F(CompiledPDFLookup, NewestWinsAndTiesKeepTheOrder) {
  std::string beside = make("w/paper.pdf", 1000);
  std::string built = make("w/build/paper.pdf", 1000);
  EXPECT_EQ(CompiledPDF::find(at("w/paper.tex")), beside);
  make("w/build/paper.pdf", 2000);
  EXPECT_EQ(CompiledPDF::find(at("w/paper.tex")), built);
  std::string aux = make("w/aux/paper.pdf", 3000);
  EXPECT_EQ(CompiledPDF::find(at("w/paper.tex")), aux);
}

TEST_F(CompiledPDFLookup, FoldersOneLevelUp) {
  std::string pdf = make("w/out/paper.pdf");
  EXPECT_EQ(CompiledPDF::find(at("w/src/paper.tex")), pdf);
  // Only the folders of the list count.
  make("w/elsewhere/paper.pdf", 5000);
  EXPECT_EQ(CompiledPDF::find(at("w/src/paper.tex")), pdf);
}

TEST_F(CompiledPDFLookup, NamesAndPaths) {
  std::string pdf = make("w/notes.final.pdf");
  make("w/notes.pdf", 9000);
  EXPECT_EQ(CompiledPDF::find(at("w/notes.final.tex")), pdf) << "only the last extension goes";
  make("w/upper.PDF");
  EXPECT_EQ(CompiledPDF::find(at("w/upper.tex")), std::nullopt) << "the name built is lower-case .pdf";
  EXPECT_EQ(CompiledPDF::find(at("w/nothing.tex")), std::nullopt);
}

TEST_F(CompiledPDFLookup, RelativePathsStayRelative) {
  std::filesystem::path previous = std::filesystem::current_path();
  make("w/paper.pdf");
  make("w/.latex/draft.pdf");
  std::filesystem::current_path(folder / "w");
  EXPECT_EQ(CompiledPDF::find("paper.tex"), "./paper.pdf");
  EXPECT_EQ(CompiledPDF::find("draft.tex"), "./.latex/draft.pdf");
  std::filesystem::current_path(previous);
}

TEST_F(CompiledPDFLookup, FoldersNamedByDots) {
  std::filesystem::path previous = std::filesystem::current_path();
  // A TeX file one folder up: the build folders beside it, and one more level up.
  make("top/out/up.pdf", 1000);
  make("top/w/sub/out/up.pdf", 5000);  // an unrelated PDF of the same name, where the dots were once read
  make("top/w/build/up.pdf", 2000);
  std::filesystem::current_path(folder / "top/w/sub");
  EXPECT_EQ(CompiledPDF::find("../up.tex"), "../build/up.pdf");
  make("top/out/up.pdf", 3000);
  EXPECT_EQ(CompiledPDF::find("../up.tex"), "../../out/up.pdf");
  EXPECT_EQ(CompiledPDF::find("../sub/../up.tex"), "../sub/../../out/up.pdf");
  EXPECT_EQ(CompiledPDF::find("./../up.tex"), "./../../out/up.pdf");
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace compiled_pdf_test
}  // namespace vesk
