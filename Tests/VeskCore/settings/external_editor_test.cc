/*
 * Checks how an external editor is found, named and started. The fixture puts small programs into
 * a temporary folder; locate() looks for a name on the search path and then in the extra folders,
 * and displayName() uses the same kind of lookup to name the first editor that is installed.
 * arguments() needs no installed program, since it goes by the editor's name alone.
 */
#include "VeskCore/settings/external_editor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "VeskCore/core/vesk_paths.h"
#include "support/temp_dir.h"

namespace vesk {
namespace external_editor_test {
namespace {

class ExternalEditorTest : public ::testing::Test {
 protected:
  // A program (or a plain file) of that name in a folder of the temporary folder.
  std::string put(const std::string& folder, const std::string& name, bool executable = true) {
    auto path = dir.write(folder + "/" + name, "#!/bin/sh\n");
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path.string();
  }
  std::string folder(const std::string& name) const { return (dir / name).string(); }

  test::TempDir dir;
};

TEST_F(ExternalEditorTest, LocatesProgramsOnTheSearchPathThenTheExtraFolders) {
  // The search path lists folder a before folder b, so a lookup that only asked whether the file
  // exists would stop at this one.
  std::string plain = put("a", "zed", false);
  std::string zed = put("b", "zed");
  std::string extra = put("extra", "subl");
  std::vector<std::string> extras = {folder("extra")};

  // A non-executable file is passed over; empty pieces are skipped.
  std::string path = "::" + folder("a") + "::" + folder("b") + ":";
  EXPECT_EQ(ExternalEditor::locate("zed", path, extras), zed);
  EXPECT_EQ(ExternalEditor::locate("subl", path, extras), extra);
  EXPECT_EQ(ExternalEditor::locate("subl", std::nullopt, extras), extra);
  EXPECT_FALSE(ExternalEditor::locate("zed", std::nullopt, extras));
  EXPECT_FALSE(ExternalEditor::locate("code", path, extras));
  // A folder of that name is no program.
  std::filesystem::create_directories(dir / "b" / "cursor");
  // Folders normally carry execute permission too, so testing that bit alone would take this one
  // for a program.
  EXPECT_FALSE(ExternalEditor::locate("cursor", path, extras));

  // An absolute path is only ever that path.
  EXPECT_EQ(ExternalEditor::locate(zed, std::nullopt, extras), zed);
  EXPECT_FALSE(ExternalEditor::locate(plain, path, extras));
  // Simply joining "/zed" to the folder would give the path of the real program in b, and the
  // lookup would wrongly succeed.
  EXPECT_FALSE(ExternalEditor::locate("/zed", folder("b"), extras));
}

TEST_F(ExternalEditorTest, RelativeFoldersAreNeverSearched) {
  // Programs planted where the app happens to run: in its working folder,
  // under a relative folder of the search path, and under a relative home.
  put("work", "vesk-planted");
  put("work/bin", "vesk-planted");
  put("work/home/.local/bin", "vesk-planted-2");
  std::string real = put("real", "vesk-planted");
  // The working folder belongs to the whole process, so it is kept here and put back at the end
  // for the tests that follow. The checks between are EXPECTs, which go on after a failure and so
  // still reach that line.
  auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir / "work");

  // By shell custom an empty piece of a search path means the working folder, so the "::" here is
  // tested along with "." and the relative names.
  EXPECT_EQ(ExternalEditor::locate("vesk-planted", ".:bin::./bin", {}), std::nullopt);
  EXPECT_EQ(ExternalEditor::locate("vesk-planted", ".:bin:" + folder("real"), {}), real);
  EXPECT_EQ(ExternalEditor::locate("vesk-planted", std::nullopt, {".", "bin", folder("real")}), real);
  EXPECT_EQ(ExternalEditor::locate("vesk-planted-2", std::nullopt, {"home/.local/bin", "home/bin"}), std::nullopt);
  EXPECT_EQ(ExternalEditor::displayName({"vesk-planted"}, "."), "External Editor");

  std::filesystem::current_path(before);
}

TEST_F(ExternalEditorTest, ExtraFoldersIncludeTheHomeFolder) {
  const auto& extras = ExternalEditor::extraSearchPaths();
  std::string home = VeskPaths::homeDirectory().string();
  EXPECT_EQ(extras, (std::vector<std::string>{"/usr/local/bin", "/opt/homebrew/bin", home + "/.local/bin",
                                              home + "/bin"}));
  // The test binary's private home: a program put in ~/.local/bin is found without a search path.
  auto program = std::filesystem::path(home) / ".local" / "bin" / "vesk-test-editor";
  std::filesystem::create_directories(program.parent_path());
  {
    std::FILE* f = std::fopen(program.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ::chmod(program.c_str(), 0755);
  // Without a third argument the extra folders are those of extraSearchPaths(), which is how the
  // home folder gets searched.
  EXPECT_EQ(ExternalEditor::locate("vesk-test-editor", std::nullopt), program.string());
  std::filesystem::remove(program);
}

TEST_F(ExternalEditorTest, ArgumentsThatOpenAFileAtALine) {
  using Args = std::vector<std::string>;
  // The last part of the path decides the form, in whatever case. The code family gets --goto, zed
  // and subl take the position on the path itself, and other editors get the bare path. A column
  // without a line is ignored.
  struct Case {
    const char* editor;
    std::optional<std::int64_t> line, col;
    Args args;
  } cases[] = {
      {"code", 12, 5, {"--goto", "/p/a.c:12:5"}},
      {"code", 12, std::nullopt, {"--goto", "/p/a.c:12"}},
      {"code", std::nullopt, 5, {"/p/a.c"}},
      {"/Applications/bin/Cursor", 3, std::nullopt, {"--goto", "/p/a.c:3"}},
      {"code-insiders", 1, 1, {"--goto", "/p/a.c:1:1"}},
      {"windsurf", 1, std::nullopt, {"--goto", "/p/a.c:1"}},
      {"codium", 1, std::nullopt, {"--goto", "/p/a.c:1"}},
      {"zed", 12, std::nullopt, {"/p/a.c:12"}},
      {"subl", 12, 2, {"/p/a.c:12:2"}},
      {"sublime", std::nullopt, std::nullopt, {"/p/a.c"}},
      {"mate", 12, 5, {"/p/a.c"}},
      {"vim", 12, std::nullopt, {"/p/a.c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExternalEditor::arguments(c.editor, "/p/a.c", c.line, c.col), c.args) << c.editor;
  }
}

TEST_F(ExternalEditorTest, NamesForTheMenu) {
  for (const char* name : {"cursor", "SUBL", "windsurf", "code-insiders"}) put("bin", name);
  std::string path = folder("bin");
  // The first editor that can be located gives the name: zed and code are not in the folder, so
  // cursor does. A bare "SUBL" is known as Sublime Text, but the same program given by its path is
  // named after its file, as "Subl".
  struct Case {
    std::vector<std::string> editors;
    std::string name;
  } cases[] = {
      {{"zed", "code", "cursor"}, "Cursor"},
      {{"SUBL"}, "Sublime Text"},
      {{"windsurf"}, "Windsurf"},
      {{"code-insiders"}, "Code-Insiders"},
      {{folder("bin") + "/SUBL"}, "Subl"},
      {{folder("bin") + "/cursor"}, "Cursor"},
      {{"zed", "code"}, "External Editor"},
      {{}, "External Editor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExternalEditor::displayName(c.editors, path), c.name) << (c.editors.empty() ? "" : c.editors[0]);
  }
}

}  // namespace
}  // namespace external_editor_test
}  // namespace vesk
